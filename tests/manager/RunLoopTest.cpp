// The diagnostics run against the development server on loopback: client
// status, commands, results, the test-file upload and the string table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "DevServer.hpp"
#include "DiagnosticsLines.hpp"
#include "client/Managers/DAConnectionManager.hpp"
#include "dispatch/Dispatch.hpp"
#include "foundation/Json.hpp"
#include "http/NUCRestResponse.hpp"
#include "log/Log.hpp"
#include "net/Errors.hpp"
#include "preferences/Preferences.hpp"
#include "records/DACommandResponse.hpp"
#include "records/DADeviceModel.hpp"

namespace tamsor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvos::Value;

// Preferences domain that pointAt writes Server and CustomServerURL into.
constexpr const char* kDomain = "com.velmora.Diagnostics";
// Serial number that openSession passes to sessionForSerialNumber.
constexpr const char* kSerial = "C02XK1ZQJGH5";

// Reads key as text. A string gives its contents, and anything else gives description(). A missing
// key or a v that is not a dictionary gives an empty Value. So numbers such as bodySize compare as
// strings like "0".
std::string field(const Value& v, const char* key) {
    const torvos::Dictionary* d = v.asDictionary();
    const Value item = d != nullptr ? d->get(key) : Value();
    return item.isString() ? *item.asString() : item.description();
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// iterator range is then empty.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback server that keeps the raw bytes of one request (headers in the
// order they came) and answers it with a success envelope.
class RawRecorder {
  public:
    // Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads back.
    // serveOne runs on its own thread and accepts one connection only.
    RawRecorder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    // shutdown wakes an accept4 that never got a client, so join cannot hang. The listening socket
    // is closed only after the thread is done with it.
    ~RawRecorder() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // No trailing slash; UploadHeadersGoOutInTheirOrder checks that exactly one is added before
    // "results".
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Returns the request line and headers, without the blank line that ends them. It is read
    // under the lock because serveOne writes it on the other thread.
    std::string head() {
        std::lock_guard lock(mutex_);
        return head_;
    }

  private:
    // Keeps receiving until the header terminator has arrived and then until Content-Length body
    // bytes follow it, so the whole request is in before the answer goes out.
    void serveOne() {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string data;
        char buffer[65536];
        std::size_t end = std::string::npos;
        std::size_t expected = 0;
        while (true) {
            // The header end is searched for only until it is found. Content-Length counts only if
            // it appears before that point; otherwise the body is taken as empty. Example:
            // terminator at 200 with Content-Length: 1000 needs 200 + 4 + 1000 = 1204 bytes.
            if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
                const auto at = data.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the CR after the
                // digits.
                expected = at < end ? std::stoul(data.substr(at + 16)) : 0;
            }
            if (end != std::string::npos && data.size() >= end + 4 + expected) {
                break;
            }
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // If the peer closes early, head_ keeps what arrived; with end still npos, substr
            // takes all of data.
            if (n <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            head_ = data.substr(0, end);
        }
        // The same success envelope is returned whatever was asked. Connection: close tells the
        // client this socket is not reused.
        const std::string body = R"({"status":{"code":"NoError"}})";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string head_;
};

// Each test gets its own temporary and preferences directories, a fresh development server and a
// fresh manager. The log capture exists before both, so lines they log at startup are caught.
class RunLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid plus the test name keeps concurrent runs and separate tests apart. remove_all
        // clears anything left at that path.
        dir_ = fs::temp_directory_path() /
               ("runloop-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("TORVOS_PREFERENCES_DIR", (dir_ / "preferences").c_str(), 1);
        torvos::preferences::resetCache();
        log_ = std::make_unique<testing::DiagnosticsLines>();
        server_ = std::make_unique<devserver::DevServer>();
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        // Written before the manager exists; tests call pointAt again later to redirect the same
        // manager.
        pointAt(server_->baseURL());
        manager_ = std::make_unique<DAConnectionManager>();
    }
    void TearDown() override {
        manager_.reset();
        // Completions still queued run now, after their calls have gone.
        torvos::dispatch::mainQueue().drain();
        // The server stops after the drain, and the log capture is released after both, so lines
        // logged while stopping still reach a live observer.
        server_->stop();
        log_.reset();
        fs::remove_all(dir_);
        // Resets the cache again so no value read from the deleted directory outlives the test.
        torvos::preferences::resetCache();
    }

    // Stores Server as 5 alongside CustomServerURL. A failing ASSERT inside this void helper
    // returns only from the helper, not from the test.
    void pointAt(const std::string& baseURL) {
        ASSERT_TRUE(torvos::preferences::setValue("Server", Value(5), kDomain));
        ASSERT_TRUE(torvos::preferences::setValue("CustomServerURL", Value(baseURL), kDomain));
    }
    // Without this call requests carry no session header; see
    // WithoutASessionNoSessionHeaderIsSent.
    void openSession() { ASSERT_TRUE(manager_->sessionForSerialNumber(Value(kSerial))); }

    std::vector<std::string> lines() { return log_->lines(); }
    void clearLines() { log_->clear(); }
    // Matches a whole line, including its level number and trailing text.
    bool logged(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // rfind(prefix, 0) == 0 is a starts-with test, so lines whose tail varies can still be
    // counted.
    std::size_t loggedWithPrefix(const std::string& prefix) {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Picks the server's recorded requests for one endpoint, in arrival order.
    std::vector<Value> requests(const std::string& endpoint) {
        std::vector<Value> out;
        const Value all = server_->requests();
        for (const Value& r : *all.asArray()) {
            if (field(r, "endpoint") == endpoint) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Each byte is (i * 131 + 17) & 0xFF, so the content is not constant and a digest notices
    // reordering. Example: bytes 0, 1 and 2 are 17, 148 and 279 - 256 = 23.
    fs::path writeFile(const std::string& name, std::size_t size) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>((i * 131 + 17) & 0xFF));
        }
        return path;
    }

    // The upload, from another thread while this one runs the main queue
    // (where the answer is delivered).
    bool upload(const fs::path& file, const Value& testId, const std::string& dataId,
                const std::string& sequence = "1", std::chrono::milliseconds wait = 20s) {
        // done is atomic because the queue predicate polls it while the caller thread sets it.
        // result is a plain bool and is read only after join.
        std::atomic<bool> done{false};
        bool result = false;
        std::thread caller([&] {
            result =
                manager_->sendFilenamed(Value(file.string()), Value(sequence), Value("2"), testId,
                                        Value(dataId), Value("DEV-0001"), nullptr, wait);
            done = true;
        });
        // The limit is wait plus 10 s, so a call that keeps to its own wait finishes before the
        // queue stops being run.
        torvos::dispatch::mainQueue().runUntil([&] { return done.load(); }, wait + 10s);
        caller.join();
        return result;
    }

    fs::path dir_;
    std::unique_ptr<devserver::DevServer> server_;
    std::unique_ptr<DAConnectionManager> manager_;
    std::unique_ptr<testing::DiagnosticsLines> log_;
};

// Only the id and name are set; tests add status fields themselves.
std::shared_ptr<DADeviceModel> device(const char* id) {
    auto record = DADeviceModel::modelWithDictionary();
    record->setDeviceId(Value(id));
    record->setDeviceName(Value("bench phone"));
    return record;
}

// Wraps a dictionary Value as the record sendResultsObject takes.
std::shared_ptr<CDictionaryModel> resultsRecord(const Value& dictionary) {
    auto record = CDictionaryModel::modelWithDictionary();
    record->setInternalDictionary(dictionary);
    return record;
}

TEST_F(RunLoopTest, StatusCommandAndResultsInOneSession) {
    openSession();
    // Queued before the status call, so the status answer can carry it back.
    server_->enqueueCommand(
        "DEV-1", torvos::json::read(R"({"command":"RunTest","testId":7,"data":{"loops":2}})"));
    auto phone = device("DEV-1");
    phone->setClientStatus(kDMTestInProgressState);
    phone->setCurrentTest(Value("T7"));
    phone->setProgress(Value(40));
    torvos::Error error;
    // The returned record is the command taken from the status answer.
    const auto command = manager_->sendClientStatus(phone, &error);
    ASSERT_TRUE(command);
    EXPECT_FALSE(error);
    EXPECT_EQ(command->command(), Value("RunTest"));
    EXPECT_EQ(command->testId(), Value(7));
    EXPECT_EQ(command->deviceId(), Value("DEV-1"));
    EXPECT_TRUE(
        logged("6 [Status] > DeviceID: DEV-1 Test: T7 Status: TestInProgress Progress: 40% "));
    // Prefix match only: the text of the data object after "data: " is not compared.
    EXPECT_EQ(loggedWithPrefix("6 [Command] < DeviceID: DEV-1 Command: RunTest TestId: 7 data: "),
              1u);
    // Only the device facts travel; the run state stays local.
    const auto status = requests("clientstatus");
    ASSERT_EQ(status.size(), 1u);
    // The recorded body is JSON text, so it is parsed before its keys are checked.
    const Value body = torvos::json::read(field(status[0], "body"));
    EXPECT_EQ(body.asDictionary()->get("deviceName"), Value("bench phone"));
    EXPECT_TRUE(body.asDictionary()->get("clientStatus").isAbsent());
    EXPECT_TRUE(body.asDictionary()->get("progress").isAbsent());

    // Nothing queued any more: the server says wait; the whole answer is the record.
    const auto next = manager_->getCommandForDeviceId(Value("DEV-1"), &error);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->command(), Value("Wait"));
    EXPECT_TRUE(next->dictionary().asDictionary()->get("status").isAbsent());
    EXPECT_TRUE(logged("6 [Command] > DeviceID: DEV-1 GET COMMAND"));
    EXPECT_EQ(loggedWithPrefix("6 [Command] < DeviceID: DEV-1 Command: Wait TestId: 0 Data: "), 1u);
    const auto commands = requests("command");
    ASSERT_EQ(commands.size(), 1u);
    // Fetching a command is a bodiless GET; the device and the session travel as headers.
    EXPECT_EQ(field(commands[0], "method"), "GET");
    EXPECT_EQ(field(commands[0], "bodySize"), "0");
    const Value headers = commands[0].asDictionary()->get("headers");
    EXPECT_EQ(field(headers, "Diagnostic-Device-ID"), "DEV-1");
    // The header must carry exactly the session id the manager holds after openSession.
    EXPECT_EQ(field(headers, "Diagnostic-Session-ID"), *manager_->sessionIdStr());

    EXPECT_TRUE(manager_->sendResultsObject(
        resultsRecord(torvos::json::read(R"({"testId":7,"passed":true})")), &error));
    EXPECT_FALSE(error);
    // Prefix match because the outgoing line includes the serialized record.
    EXPECT_EQ(loggedWithPrefix("6 [Results] > "), 1u);
    EXPECT_TRUE(logged("6 [Results] < ResultsReceived"));
    // An empty record is still sent, as an empty object.
    EXPECT_TRUE(manager_->sendResultsObject(resultsRecord(Value::dictionary())));
    const auto results = requests("results");
    ASSERT_EQ(results.size(), 2u);
    // results[1] is the second send, the one with the empty record.
    EXPECT_EQ(field(results[1], "body"), "{}");
}

TEST_F(RunLoopTest, RefusedInputSendsNothing) {
    openSession();
    // The error starts set so the test can see refused input clear it rather than leave it stale.
    torvos::Error error(torvos::net::kURLErrorDomain, 1);
    EXPECT_FALSE(manager_->getCommandForDeviceId(Value(""), &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(manager_->getCommandForDeviceId(Value::null()));
    EXPECT_FALSE(manager_->sendResultsObject(nullptr));
    auto noStorage = CDictionaryModel::modelWithDictionary();
    // Storage that is an empty Value, unlike an empty dictionary, is refused.
    noStorage->setInternalDictionary(Value());
    EXPECT_FALSE(manager_->sendResultsObject(noStorage));
    EXPECT_FALSE(manager_->sendClientStatus(nullptr, &error));
    // None of the refused calls reached the server.
    for (const char* endpoint : {"clientstatus", "command", "results"}) {
        EXPECT_TRUE(requests(endpoint).empty()) << endpoint;
    }
}

TEST_F(RunLoopTest, WithoutASessionNoSessionHeaderIsSent) {
    // No openSession here, so the server knows no session for these calls.
    torvos::Error error;
    EXPECT_FALSE(manager_->getCommandForDeviceId(Value("DEV-1"), &error));
    EXPECT_FALSE(error);  // the server's envelope says SessionInvalid
    EXPECT_FALSE(manager_->sendResultsObject(resultsRecord(Value::dictionary()), &error));
    const Value all = server_->requests();
    // Both calls still reach the server; only the session header is missing.
    ASSERT_EQ(all.asArray()->size(), 2u);
    for (const Value& r : *all.asArray()) {
        EXPECT_TRUE(r.asDictionary()
                        ->get("headers")
                        .asDictionary()
                        ->get("Diagnostic-Session-ID")
                        .isAbsent());
    }
}

// What a failed operation shows: its error (domain and code) and one error
// line with the error's description; or, for an answer that is not a
// successful envelope, no error and no error line.
struct Expected {
    std::string domain;                // empty: no error
    std::optional<std::int64_t> code;  // none: not compared (the parser's depends on the text)
    std::string description;           // the error line's text; empty: not compared
};

// Expected error for a transport failure, with its text taken from makeURLError for the same code.
Expected transport(std::int64_t code) {
    return {torvos::net::kURLErrorDomain, code,
            torvos::net::makeURLError(code).localizedDescription()};
}

// Domain, code and text all come from NUCRestResponse's own mapping of the status.
Expected httpStatus(int status) {
    const torvos::Error e = NUCRestResponse::errorForStatusCode(status);
    return {e.domain(), e.code(), e.localizedDescription()};
}

// error stays default-constructed when the call does not set it, which the checks read as no
// error.
struct Outcome {
    bool ok = false;
    torvos::Error error;
};

TEST_F(RunLoopTest, EveryServerFailureFailsEachOperationAndTheNextCallSucceeds) {
    // Long enough for a body over the bound to arrive under a sanitizer.
    constexpr auto kTimeout = 3000ms;
    // The timeout is given in seconds: 3000 ms becomes 3.0, below the 4000 ms delay case, so that
    // case times out.
    ASSERT_TRUE(manager_->setRequestTimeout(std::chrono::duration<double>(kTimeout).count()));
    openSession();
    auto phone = device("DEV-1");
    auto results = resultsRecord(Value::dictionary({{"a", Value(1)}}));
    // Counter for fresh file names, since a successful upload deletes its file.
    int files = 0;

    // endpoint names the server route that a fault is set on; errorLine is the expected start of
    // the failure line.
    struct Operation {
        const char* name;
        const char* endpoint;
        std::string errorLine;
        std::function<Outcome()> call;
    };
    const std::vector<Operation> operations = {
        {"status", "clientstatus", "3 [STATUS] <ERROR> ",
         [&] {
             Outcome o;
             o.ok = manager_->sendClientStatus(phone, &o.error) != nullptr;
             return o;
         }},
        {"command", "command", "3 [Command] <ERROR> ",
         [&] {
             Outcome o;
             o.ok = manager_->getCommandForDeviceId(Value("DEV-1"), &o.error) != nullptr;
             return o;
         }},
        {"results", "results", "3 [Results] <ERROR> ",
         [&] {
             Outcome o;
             o.ok = manager_->sendResultsObject(results, &o.error);
             return o;
         }},
        // The upload reports no error; its line names it. A failed upload
        // keeps its file.
        {"upload", "upload", "3 [File] <ERROR> ",
         [&] {
             // A new file per call: data-0, data-1 and so on.
             const fs::path file = writeFile("data-" + std::to_string(files++), 100);
             Outcome o;
             o.ok = upload(file, Value(7), "L", "1", kTimeout);
             // Success deletes the file and failure keeps it, so ok and exists must differ.
             EXPECT_NE(o.ok, fs::exists(file));
             return o;
         }},
    };

    // A valid success envelope padded with spaces to one byte over kMaxResponseBytes; the text is
    // still JSON, so only the size bound can reject it.
    std::string padded = R"({"status":{"code":"NoError"},"response":"ProfileSuccess"})";
    padded.resize(kMaxResponseBytes + 1, ' ');
    // The fault keeps the JSON content type, and its body is replaced by the padded envelope.
    devserver::Fault overTheBound = *devserver::parseFault("type=application/json");
    overTheBound.body = padded;

    struct FaultCase {
        const char* name;
        std::optional<devserver::Fault> fault;  // none: the server is down
        Expected expected;
    };
    // Cases with an empty Expected are answers that are not a successful envelope: they must fail
    // with no error and no error line.
    const std::vector<FaultCase> cases = {
        {"server down", std::nullopt, transport(torvos::net::URLError::CannotConnectToHost)},
        {"dropped before answering", devserver::parseFault("drop"),
         transport(torvos::net::URLError::NetworkConnectionLost)},
        {"dropped mid-answer", devserver::parseFault("cut=10"),
         transport(torvos::net::URLError::NetworkConnectionLost)},
        {"dropped mid-chunk", devserver::parseFault("cut=10,chunked"),
         transport(torvos::net::URLError::NetworkConnectionLost)},
        // The upload's wait ends with it: timed out or cancelled.
        {"slower than the request timeout",
         devserver::parseFault("delay=4000"),
         {torvos::net::kURLErrorDomain, std::nullopt, {}}},
        {"HTTP 404", devserver::parseFault("status=404"), httpStatus(404)},
        {"HTTP 500", devserver::parseFault("status=500"), httpStatus(500)},
        {"not JSON",
         devserver::parseFault("body=<html>busy</html>"),
         {torvos::json::kErrorDomain, std::nullopt, {}}},
        {"a JSON array", devserver::parseFault("type=application/json,body=[1,2]"), {}},
        {"an unsuccessful envelope", devserver::parseFault("code=RetryRequested"), {}},
        {"a body over the bound", overTheBound,
         transport(torvos::net::URLError::DataLengthExceedsMaximum)},
    };

    for (const FaultCase& c : cases) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(c.name) + ", " + op.name);
            // The port is saved before a stopped server is replaced, so the new one listens where
            // the manager still points.
            const int port = server_->port();
            if (c.fault) {
                devserver::Fault once = *c.fault;
                // times = 1 lets only the failing call meet the fault; the follow-up call on the
                // same endpoint gets a normal answer.
                once.times = 1;
                ASSERT_TRUE(server_->setFault(op.endpoint, once));
            } else {
                // With no fault, the server itself is stopped for the server-down case.
                server_->stop();
            }
            // Cleared so that line counts cover this call alone.
            clearLines();
            const Outcome failed = op.call();
            EXPECT_FALSE(failed.ok);
            // The upload never reports through error, so for it only its line is checked.
            const bool reportsError = std::string_view(op.name) != "upload";
            if (reportsError && !c.expected.domain.empty()) {
                EXPECT_EQ(failed.error.domain(), c.expected.domain);
                if (c.expected.code) {
                    EXPECT_EQ(failed.error.code(), *c.expected.code);
                }
                // The failure line is the operation's prefix followed by the error's own
                // description.
                EXPECT_TRUE(logged(op.errorLine + failed.error.localizedDescription()));
            } else {
                EXPECT_FALSE(failed.error);
            }
            if (c.expected.domain.empty()) {
                // No level-3 line at all for these cases.
                EXPECT_EQ(loggedWithPrefix("3 "), 0u);
            } else {
                // A late upload answer is logged when the main queue runs it.
                torvos::dispatch::mainQueue().runUntil(
                    [&] { return loggedWithPrefix(op.errorLine) > 0; }, 5s);
                // The failure is logged once, and no other level-3 line appears.
                EXPECT_EQ(loggedWithPrefix("3 "), 1u);
                EXPECT_EQ(loggedWithPrefix(op.errorLine), 1u);
                if (!c.expected.description.empty()) {
                    EXPECT_TRUE(logged(op.errorLine + c.expected.description));
                }
            }

            if (!c.fault) {
                // Back on the same port; the new server knows no session yet.
                devserver::Options options;
                options.port = port;
                // Assigning server_ destroys the stopped server before the new one starts.
                server_ = std::make_unique<devserver::DevServer>(options);
                std::string error;
                ASSERT_TRUE(server_->start(&error)) << error;
                openSession();
            }
            // The fault is used up, so the next call must succeed; the failure left no state that
            // blocks it.
            const Outcome next = op.call();
            EXPECT_TRUE(next.ok);
            EXPECT_FALSE(next.error);
        }
    }
}

TEST_F(RunLoopTest, SuccessfulAnswersWithoutTheUsualKeys) {
    openSession();
    torvos::Error error;
    // A successful status answer without a "statusResponse" object: an empty record.
    ASSERT_TRUE(server_->setFault(
        "clientstatus",
        *devserver::parseFault(
            R"(type=application/json,body={"status":{"code":"NoError"},"statusResponse":[1]})")));
    // statusResponse is an array rather than an object.
    const auto empty = manager_->sendClientStatus(device("DEV-1"), &error);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(error);
    EXPECT_TRUE(empty->command().isAbsent());
    // Any success word will do for results.
    ASSERT_TRUE(server_->setFault(
        "results",
        *devserver::parseFault(R"(type=application/json,body={"response":"ProfileSuccess"})")));
    EXPECT_TRUE(
        manager_->sendResultsObject(resultsRecord(Value::dictionary({{"a", Value(1)}})), &error));
    EXPECT_FALSE(error);
    // The answer line reads (null) here rather than the success word.
    EXPECT_TRUE(logged("6 [Results] < (null)"));
}

TEST_F(RunLoopTest, UploadHeadersGoOutInTheirOrder) {
    RawRecorder recorder;
    pointAt(recorder.baseURL());  // no trailing "/": exactly one is added
    // Set directly because RawRecorder keeps no sessions.
    manager_->setSessionIdStr("S-1");
    const fs::path file = writeFile("data.bin", 1000);
    ASSERT_TRUE(upload(file, Value(7), "L"));
    const std::string head = recorder.head();
    // Checks that the head starts with the request line: /v1 plus results/<testId>/data/<dataId>.
    EXPECT_EQ(head.rfind("POST /v1/results/7/data/L HTTP/1.1\r\n", 0), 0u) << head;
    std::vector<std::size_t> positions;
    // Each name is searched after a CRLF, so it matches the start of a header, not text inside
    // another value.
    for (const char* name : {"Diagnostic-Session-ID: S-1", "Diagnostic-Device-ID: DEV-0001",
                             "QVR-file-sequence: 1", "QVR-total-files: 2", "QVR-file-MD5: ",
                             "QVR-file-size: 1000", "Content-Type: application/octet-stream"}) {
        positions.push_back(head.find(std::string("\r\n") + name));
        EXPECT_NE(positions.back(), std::string::npos) << name << " in " << head;
    }
    // Sorted positions mean the headers went out in the listed order; a missing one would sort
    // last as npos but already failed above.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << head;
    // The recorder answers success, so the file is deleted.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(RunLoopTest, UploadSendsTheFileOnceWithItsSizeAndDigest) {
    openSession();
    // 1048577 bytes is one byte over 1 MiB.
    const fs::path file = writeFile("capture.bin", 1048577);
    const auto md5 = DAConnectionManager::getFileMD5(file);
    ASSERT_TRUE(md5);
    ASSERT_TRUE(upload(file, Value(7), "L"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(loggedWithPrefix("6 [File] < "), 1u);
    const auto uploads = requests("upload");
    ASSERT_EQ(uploads.size(), 1u);
    // The development server serves under /torvos/v1.01, unlike the /v1 used with RawRecorder.
    EXPECT_EQ(field(uploads[0], "path"), "/torvos/v1.01/results/7/data/L");
    const Value headers = uploads[0].asDictionary()->get("headers");
    EXPECT_EQ(field(headers, "QVR-file-size"), "1048577");
    EXPECT_EQ(field(headers, "QVR-file-MD5"), *md5);
    EXPECT_EQ(field(uploads[0], "bodyMD5"), *md5);  // what arrived is the file
    EXPECT_EQ(field(uploads[0], "bodySize"), "1048577");

    // Refused by the server: sent once, the file stays.
    const fs::path kept = writeFile("kept.bin", 5000);
    server_->setFault("upload", *devserver::parseFault("code=RetryRequested"));
    // Here the test identifier is given as the string "7".
    EXPECT_FALSE(upload(kept, Value("7"), "L"));
    server_->setFault("upload", *devserver::parseFault("status=500"));
    EXPECT_FALSE(upload(kept, Value("7"), "L"));
    EXPECT_TRUE(fs::exists(kept));
    // One request for the first upload plus one per refusal, with no retries.
    EXPECT_EQ(requests("upload").size(), 3u);
    EXPECT_EQ(loggedWithPrefix("3 [File] <ERROR> "), 1u);  // the HTTP status error
}

TEST_F(RunLoopTest, UploadIdentifiersAreEscapedPathSegments) {
    openSession();
    ASSERT_TRUE(upload(writeFile("a", 10), Value("log/1"), "x y%"));
    ASSERT_TRUE(upload(writeFile("b", 10), Value("plain-7"), "L.txt"));
    ASSERT_TRUE(upload(writeFile("c", 10), Value(""), "L"));    // an empty test identifier is fine
    ASSERT_TRUE(upload(writeFile("d", 10), Value(".."), "."));  // not steps up the path
    const auto uploads = requests("upload");
    ASSERT_EQ(uploads.size(), 4u);
    // "/" becomes %2F, a space %20 and "%" %25, so each identifier stays one path segment.
    EXPECT_EQ(field(uploads[0], "target"), "/torvos/v1.01/results/log%2F1/data/x%20y%25");
    EXPECT_EQ(field(uploads[1], "target"), "/torvos/v1.01/results/plain-7/data/L.txt");
    EXPECT_EQ(field(uploads[2], "target"), "/torvos/v1.01/results//data/L");
    // The dots are escaped too, so the server does not treat them as path steps.
    EXPECT_EQ(field(uploads[3], "target"), "/torvos/v1.01/results/%2E%2E/data/%2E");
    // The server read each identifier whole.
    const Value files = server_->state()
                            .asDictionary()
                            ->get("sessions")
                            .asArray()
                            ->at(0)
                            .asDictionary()
                            ->get("files");
    ASSERT_EQ(files.asArray()->size(), 4u);
    EXPECT_EQ(field(files.asArray()->at(0), "testId"), "log/1");
    EXPECT_EQ(field(files.asArray()->at(0), "dataId"), "x y%");
    EXPECT_EQ(field(files.asArray()->at(2), "testId"), "");
    EXPECT_EQ(field(files.asArray()->at(3), "testId"), "..");
    EXPECT_EQ(field(files.asArray()->at(3), "dataId"), ".");
}

TEST_F(RunLoopTest, UploadRefusesBadArgumentsAndUnreadableFiles) {
    openSession();
    const fs::path file = writeFile("data.bin", 10);
    const Value path(file.string());
    // Preset so the test can check that refusal clears it.
    torvos::Error error(torvos::net::kURLErrorDomain, 1);
    // Refused because the sequence is empty.
    EXPECT_FALSE(manager_->sendFilenamed(path, Value(""), Value("1"), Value(7), Value("L"),
                                         Value("D"), &error, 1s));
    EXPECT_FALSE(error);
    // Refused for an empty data id; the next calls are refused for a missing test id, a null
    // device id, a missing file and a FIFO in turn.
    EXPECT_FALSE(manager_->sendFilenamed(path, Value("1"), Value("1"), Value(7), Value(""),
                                         Value("D"), nullptr, 1s));
    EXPECT_FALSE(manager_->sendFilenamed(path, Value("1"), Value("1"), Value(), Value("L"),
                                         Value("D"), nullptr, 1s));
    EXPECT_FALSE(manager_->sendFilenamed(path, Value("1"), Value("1"), Value(7), Value("L"),
                                         Value::null(), nullptr, 1s));
    EXPECT_FALSE(manager_->sendFilenamed(Value((dir_ / "missing").string()), Value("1"), Value("1"),
                                         Value(7), Value("L"), Value("D"), nullptr, 1s));
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(manager_->sendFilenamed(Value(fifo.string()), Value("1"), Value("1"), Value(7),
                                         Value("L"), Value("D"), nullptr, 1s));
    // A server base URL that is no URL.
    pointAt("not a url");
    EXPECT_FALSE(manager_->sendFilenamed(path, Value("1"), Value("1"), Value(7), Value("L"),
                                         Value("D"), nullptr, 1s));
    // No refused call reached the server.
    EXPECT_TRUE(requests("upload").empty());
    // The file is kept after every refusal.
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(RunLoopTest, AnAnswerAfterTheWaitIsSafe) {
    openSession();
    // The server answers after the wait: the call gives up, the exchange is
    // cancelled and its completion, run after the manager is gone, keeps the file.
    server_->setFault("upload", *devserver::parseFault("delay=1500,times=1"));
    const fs::path slow = writeFile("slow.bin", 100);
    const auto start = std::chrono::steady_clock::now();
    // A 200 ms wait against a 1500 ms delay.
    EXPECT_FALSE(upload(slow, Value(1), "L", "1", 200ms));
    // Under 1200 ms shows the call returned near its own wait, not when the answer came.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    // The manager is gone before the queue runs the late completion.
    manager_.reset();
    EXPECT_TRUE(torvos::dispatch::mainQueue().runUntil(
        [&] { return loggedWithPrefix("3 [File] <ERROR> ") == 1; }, 10s));
    EXPECT_TRUE(fs::exists(slow));

    // The answer came, but nobody ran the main queue during the wait: the
    // call said no, and the late completion still deletes the accepted file.
    manager_ = std::make_unique<DAConnectionManager>();
    openSession();
    const fs::path late = writeFile("late.bin", 100);
    // Called on this thread, which does not run the main queue during the 500 ms wait, so the
    // answer cannot be delivered in time.
    EXPECT_FALSE(manager_->sendFilenamed(Value(late.string()), Value("1"), Value("1"), Value(1),
                                         Value("L"), Value("D"), nullptr, 500ms));
    // Not yet deleted, because the completion has not run.
    EXPECT_TRUE(fs::exists(late));
    // Running the queue lets the late completion delete the file.
    EXPECT_TRUE(torvos::dispatch::mainQueue().runUntil([&] { return !fs::exists(late); }, 10s));
    EXPECT_EQ(loggedWithPrefix("6 [File] < "), 1u);
}

TEST_F(RunLoopTest, UploadFromTheMainQueueRunsItWhileWaiting) {
    openSession();
    const fs::path file = writeFile("data.bin", 100);
    std::atomic<bool> done{false};
    bool uploaded = false;
    // The call runs inside a main-queue block, so its wait must run the queue itself for its own
    // answer to be delivered.
    torvos::dispatch::mainQueue().async([&] {
        uploaded = manager_->sendFilenamed(Value(file.string()), Value("1"), Value("1"), Value(1),
                                           Value("L"), Value("D"), nullptr, 20s);
        done = true;
    });
    ASSERT_TRUE(torvos::dispatch::mainQueue().runUntil([&] { return done.load(); }, 30s));
    EXPECT_TRUE(uploaded);
    EXPECT_FALSE(fs::exists(file));
}

class LocalizationTest : public RunLoopTest {
  protected:
    fs::path bundle() const { return dir_ / "App.bundle"; }
    fs::path table() const { return bundle() / "Base.l10n" / "Localized.strings"; }
    bool save(std::chrono::milliseconds wait = 10s) {
        return manager_->saveLocalizationToBundleURL(torvos::net::Url::fileUrl(bundle(), true),
                                                     wait);
    }
    // An old table plus an extra file, so a later check can tell whether the whole directory was
    // replaced.
    void installOld() {
        fs::create_directories(bundle() / "Base.l10n");
        std::ofstream(table()) << "\"old\" = \"old\";\n";
        std::ofstream(bundle() / "Base.l10n" / "extra.txt") << "x";
    }
    // The old table is untouched and nothing else is left in the bundle.
    void expectOldTable() {
        EXPECT_EQ(readFile(table()), "\"old\" = \"old\";\n");
        EXPECT_TRUE(fs::exists(bundle() / "Base.l10n" / "extra.txt"));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bundle())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"Base.l10n"});  // nothing left behind
    }
};

TEST_F(LocalizationTest, ANewTableReplacesTheOldDirectory) {
    // No old bundle exists on this first save.
    EXPECT_TRUE(save());
    // The installed table equals the development server's default strings.
    EXPECT_EQ(readFile(table()), devserver::Options().strings);
    // No old directory: said as a removal that could not be made, once.
    EXPECT_EQ(loggedWithPrefix("6 Couldn't remove localization bundle: "), 1u);

    installOld();
    clearLines();
    EXPECT_TRUE(save());
    EXPECT_EQ(readFile(table()), devserver::Options().strings);
    // The extra file is gone, so the directory was replaced rather than merged.
    EXPECT_FALSE(fs::exists(bundle() / "Base.l10n" / "extra.txt"));
    EXPECT_EQ(loggedWithPrefix("6 Couldn't remove localization bundle: "), 0u);
    // Exactly one entry: no swapped-out directory remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle()), fs::directory_iterator()), 1);
}

TEST_F(LocalizationTest, AFailedDownloadKeepsTheOldTableAndTheNextOneInstalls) {
    devserver::Fault tooLarge;
    // One byte over kMaxLocalizationBytes.
    tooLarge.body = std::string(DAConnectionManager::kMaxLocalizationBytes + 1, 'x');
    std::vector<std::pair<std::string, devserver::Fault>> faults = {
        {"a table over the bound", tooLarge}};
    for (const char* text :
         {"status=500", "status=404", "status=400", "cut=5", "cut=5,chunked", "drop"}) {
        faults.emplace_back(text, *devserver::parseFault(text));
    }
    for (auto& [name, fault] : faults) {
        SCOPED_TRACE(name);
        installOld();
        fault.times = 1;
        server_->setFault("strings", fault);
        clearLines();
        EXPECT_FALSE(save());
        expectOldTable();
        // One warning line at level 4 for the failed download.
        EXPECT_EQ(loggedWithPrefix("4 Localization bundle: "), 1u);
        // The fault is used up, so the next save installs.
        EXPECT_TRUE(save());
        EXPECT_EQ(readFile(table()), devserver::Options().strings);
    }
    // A whole chunked answer is installed.
    installOld();
    server_->setFault("strings", *devserver::parseFault("chunked"));
    EXPECT_TRUE(save());
    EXPECT_EQ(readFile(table()), devserver::Options().strings);
}

TEST_F(LocalizationTest, ALateTableIsInstalledWhenItArrives) {
    installOld();
    server_->setFault("strings", *devserver::parseFault("delay=1000,times=1"));
    // A 100 ms wait against a 1000 ms delay.
    EXPECT_FALSE(save(100ms));
    // Right after the failed wait, the old table is still in place.
    EXPECT_EQ(readFile(table()), "\"old\" = \"old\";\n");
    // Installed when the old directory, swapped out, is gone too.
    auto entries = [&] {
        return std::distance(fs::directory_iterator(bundle()), fs::directory_iterator());
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polled with sleeps alone and no main-queue run, so this install does not depend on this
    // thread running the queue.
    while ((readFile(table()) != devserver::Options().strings || entries() != 1) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(readFile(table()), devserver::Options().strings);
    EXPECT_FALSE(fs::exists(bundle() / "Base.l10n" / "extra.txt"));
    EXPECT_EQ(entries(), 1);
}

TEST_F(LocalizationTest, AnUnreachableServerKeepsTheOldTable) {
    installOld();
    // The stopped server gives the connection-failure path.
    server_->stop();
    EXPECT_FALSE(save());
    expectOldTable();
    // A base URL that is not a URL must also keep the old table.
    pointAt("not a url");
    EXPECT_FALSE(save());
    expectOldTable();
}

}  // namespace
}  // namespace tamsor
