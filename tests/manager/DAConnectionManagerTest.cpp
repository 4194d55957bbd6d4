/*
 * Tests DAConnectionManager against an in-process HTTP server on the loopback interface. Each
 * fixture run makes a preferences directory named after the process id and the test, points
 * TORVOS_PREFERENCES_DIR at it, and creates a DiagnosticsLines collector whose lines begin with
 * the level number. managerFor selects server 5 with CustomServerURL set to a ScriptedServer's
 * base URL, so requests reach the scripted handler. That handler records each request under its
 * mutex and replies with the status, body and delivery mode last given to answer. The tests cover
 * server selection, request building, the response envelope, MD5 digests, session, enroll and
 * profile calls, timeouts, and the allocation cost of debug logging, measured with the
 * thread-local counter from AllocationCount.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "AllocationCount.hpp"
#include "DiagnosticsLines.hpp"
#include "client/Managers/DAConnectionManager.hpp"
#include "foundation/Json.hpp"
#include "http/NUCRestResponse.hpp"
#include "http/NUCURLRequestGenerator.hpp"
#include "log/Log.hpp"
#include "logging/DALoggingInit.hpp"
#include "net/Errors.hpp"
#include "preferences/Preferences.hpp"
#include "records/DADeviceModel.hpp"

namespace tamsor {
namespace {

// The preferences domain the manager reads Server and CustomServerURL from.
constexpr const char* kDomain = "com.velmora.Diagnostics";

// A scripted diagnostics server on a loopback port: each test sets the answer
// and reads back what the client sent.
class ScriptedServer {
  public:
    ScriptedServer() {
        // The pattern matches a single word after /v1/, e.g. /v1/session or /v1/x; the response
        // settings are read under the same lock that answer takes.
        server_.Post(
            R"(/v1/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                response.status = status_;
                if (delivery_ == Delivery::Json) {
                    response.set_content(body_, "application/json");
                    return;
                }
                // A type the server does not compress: the bytes travel as
                // they are.
                if (delivery_ == Delivery::Raw) {
                    response.set_content(body_, "application/octet-stream");
                    return;
                }
                // One byte every 50 ms: never silent for long.
                response.set_chunked_content_provider(
                    "application/octet-stream", [body = body_, sent = std::size_t{0}](
                                                    std::size_t, httplib::DataSink& sink) mutable {
                        // The provider owns a copy of the body, so a later answer call cannot
                        // change a response already being sent.
                        if (sent == body.size()) {
                            sink.done();
                            return true;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        // The result of write is returned, so a failed write ends the provider.
                        return sink.write(&body[sent++], 1);
                    });
            });
        // One request per connection, so that stopping never waits for an idle
        // keep-alive connection of the client to time out.
        server_.set_keep_alive_max_count(1);
        // Binding to any free port lets tests and test processes run side by side.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Stopping reaches only a server whose loop has started.
        while (!server_.is_running()) {
            // Without this wait, the destructor's stop could come before the loop starts, and join
            // would block.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~ScriptedServer() {
        // stop must come before join, because the listening thread returns only once the loop
        // ends.
        server_.stop();
        thread_.join();
    }
    // How the answer's body is sent.
    enum class Delivery { Json, Raw, Trickle };
    // Takes effect for the next request only; answers are not queued.
    void answer(int status, std::string body, Delivery delivery = Delivery::Json) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        delivery_ = delivery;
    }
    std::vector<httplib::Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "{}";
    Delivery delivery_ = Delivery::Json;
    std::vector<httplib::Request> requests_;
};

class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps concurrent runs apart; the remove_all clears what an
        // earlier run left behind.
        dir_ = std::filesystem::temp_directory_path() /
               ("manager-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        ::setenv("TORVOS_PREFERENCES_DIR", dir_.c_str(), 1);
        torvos::preferences::resetCache();
        // Created after the cache reset, so the collector holds only the lines of this test.
        log_ = std::make_unique<testing::DiagnosticsLines>();
    }
    void TearDown() override {
        // The collector goes first, so it takes no lines while the directory is being removed.
        log_.reset();
        std::filesystem::remove_all(dir_);
        torvos::preferences::resetCache();
    }

    void preference(const char* key, const torvos::Value& value) {
        ASSERT_TRUE(torvos::preferences::setValue(key, value, kDomain));
    }

    // A manager talking to `server`.
    std::unique_ptr<DAConnectionManager> managerFor(const ScriptedServer& server) {
        // Server 5 uses CustomServerURL, as the selection test shows.
        preference("Server", torvos::Value(5));
        preference("CustomServerURL", torvos::Value(server.baseURL()));
        return std::make_unique<DAConnectionManager>();
    }

    std::vector<std::string> lines() { return log_->lines(); }

    std::filesystem::path dir_;
    std::unique_ptr<testing::DiagnosticsLines> log_;
};

TEST_F(ManagerTest, ServerSelectionFollowsThePreferences) {
    DAConnectionManager manager;
    // With no preference set, the selection is 0, which means production.
    EXPECT_EQ(manager.getServerSelection(), 0u);
    EXPECT_EQ(manager.getServerBaseURL(), kProductionServerURL);
    // An unknown selection such as 9 also falls back to production.
    preference("Server", torvos::Value(9));
    EXPECT_EQ(manager.getServerBaseURL(), kProductionServerURL);
    preference("Server", torvos::Value(1));
    EXPECT_EQ(manager.getServerBaseURL(), kUATServerURL);
    preference("Server", torvos::Value(2));
    EXPECT_EQ(manager.getServerBaseURL(), kIntegrationServerURL);
    preference("Server", torvos::Value(3));
    EXPECT_EQ(manager.getServerBaseURL(), kQAServerURL);
    preference("Server", torvos::Value(4));
    EXPECT_EQ(manager.getServerBaseURL(), kDevelopmentServerURL);
    preference("Server", torvos::Value(5));
    EXPECT_EQ(manager.getServerBaseURL(), kProductionServerURL);  // no custom URL
    preference("CustomServerURL", torvos::Value("http://example.test/base"));
    EXPECT_EQ(manager.getServerBaseURL(), "http://example.test/base");  // taken as it stands
    // Unlike DALogLevel, a Server given as text is not parsed, so "5" counts as 0.
    preference("Server", torvos::Value("5"));                           // not a number: reads as 0
    EXPECT_EQ(manager.getServerBaseURL(), kProductionServerURL);
}

TEST_F(ManagerTest, PreparedRequestsCarryTheDefaultsAndOnlyStringHeaders) {
    preference("Server", torvos::Value(5));
    preference("CustomServerURL", torvos::Value("http://diag.example.test:8080/api"));
    DAConnectionManager manager;
    torvos::Error error;
    // Only the string-valued headers survive: X-Number is dropped, and the given Accept replaces
    // the default.
    const auto request = manager.prepareURLRequestForMethod(
        "POST", "session", torvos::Value::dictionary({{"a", torvos::Value(1)}}), nullptr,
        std::nullopt, nullptr,
        torvos::Value::dictionary({{"X-Text", torvos::Value("yes")},
                                   {"X-Number", torvos::Value(3)},
                                   {"", torvos::Value("empty name")},
                                   {"Accept", torvos::Value("text/plain")}}),
        &error);
    ASSERT_TRUE(request) << error.localizedDescription();
    // The path is joined to the base with one slash, "api" plus "session".
    EXPECT_EQ(request->url().absoluteString(), "http://diag.example.test:8080/api/session");
    // Host includes the non-default port 8080.
    EXPECT_EQ(request->value("Host"), "diag.example.test:8080");
    EXPECT_EQ(request->value("X-Text"), "yes");
    EXPECT_FALSE(request->value("X-Number"));
    EXPECT_EQ(request->value("Accept"), "text/plain");  // replaced
    EXPECT_EQ(request->timeoutInterval(), 30.0);
    EXPECT_FALSE(request->shouldHandleCookies());
    ASSERT_TRUE(request->body());
    EXPECT_EQ(std::string(request->body()->begin(), request->body()->end()), R"({"a":1})");

    // A body JSON cannot hold is the builder's error.
    const auto refused = manager.prepareURLRequestForMethod(
        "POST", "session", torvos::Value::array({torvos::Value(torvos::Date(0))}), nullptr,
        std::nullopt, nullptr, torvos::Value(), &error);
    // A Date inside the array cannot be written as JSON, so no request is built and error carries
    // the builder's code.
    EXPECT_FALSE(refused);
    EXPECT_EQ(error.code(), -1005);
}

TEST_F(ManagerTest, HostCarriesThePortUnlessItIsTheDefault) {
    // The cases: an IPv6 literal keeps its brackets and port, user info is dropped, an explicit
    // default port 80 is left out for http, and https without a port gives the bare host.
    const std::pair<const char*, const char*> cases[] = {
        {"http://[::1]:8080/x/", "[::1]:8080"},
        {"http://user:pw@h.example:81/a", "h.example:81"},
        {"http://h.example:80/a/", "h.example"},
        {"https://h.example/a/", "h.example"},
    };
    preference("Server", torvos::Value(5));
    for (const auto& [base, host] : cases) {
        preference("CustomServerURL", torvos::Value(base));
        DAConnectionManager manager;
        torvos::Error error;
        const auto request =
            manager.prepareURLRequestForMethod("POST", "session", torvos::Value(), nullptr,
                                               std::nullopt, nullptr, torvos::Value(), &error);
        ASSERT_TRUE(request) << base << ": " << error.localizedDescription();
        EXPECT_EQ(request->value("Host"), host) << base;
    }
    // None of these URLs is reported, unlike the unusable one in the next test.
    EXPECT_TRUE(lines().empty());

    // The header reaches the server as set.
    ScriptedServer server;
    auto manager = managerFor(server);
    manager->responseDictionaryFromRequest(manager->prepareURLRequestForMethod(
        "POST", "session", torvos::Value(), nullptr, std::nullopt, nullptr, torvos::Value()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].get_header_value("Host"),
              server.baseURL().substr(7, server.baseURL().size() - 7 - 4));
}

TEST_F(ManagerTest, UnusableServerURLIsLoggedOnceWhenChosen) {
    preference("Server", torvos::Value(5));
    preference("CustomServerURL", torvos::Value("http://[::1/x"));
    DAConnectionManager manager;
    // The bracket is never closed, so the base URL cannot be parsed.
    EXPECT_FALSE(manager.dacRequestGenerator()->baseURL().isValid());
    // Exactly one level-3 line, written at construction when this server is chosen.
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "3 The diagnostics server URL \"http://[::1/x\" cannot be used; every "
                           "request to the server will fail"});
}

TEST_F(ManagerTest, TheEnvelopeDecidesWhatIsAccepted) {
    ScriptedServer server;
    auto manager = managerFor(server);
    // Each exchange sets the answer, then POSTs an empty dictionary to /v1/x.
    auto exchange = [&](int status, const std::string& body, torvos::Error* error) {
        server.answer(status, body);
        return manager->responseDictionaryFromRequest(
            manager->prepareURLRequestForMethod("POST", "x", torvos::Value::dictionary(), nullptr,
                                                std::nullopt, nullptr, torvos::Value()),
            error);
    };
    torvos::Error error;
    // Accepted: a status code of NoError, a response of EnrollSuccess, or a response of
    // SessionSuccess even when the status code is something else.
    EXPECT_TRUE(exchange(200, R"({"status":{"code":"NoError"},"k":1})", &error).isDictionary());
    EXPECT_TRUE(exchange(200, R"({"response":"EnrollSuccess"})", &error).isDictionary());
    EXPECT_TRUE(
        exchange(200, R"({"status":{"code":"SessionInvalid"},"response":"SessionSuccess"})", &error)
            .isDictionary());
    EXPECT_FALSE(error);

    // Refused without an error: an unknown status code, JSON that is not an object, a response
    // whose case differs, and a status without a code.
    for (const char* refused : {R"({"status":{"code":"RetryRequested"}})", "[1,2]",
                                R"({"response":"sessionsuccess"})", R"({"status":{}})"}) {
        EXPECT_TRUE(exchange(200, refused, &error).isAbsent()) << refused;
        EXPECT_FALSE(error) << refused;
    }
    // Bodies that are not JSON, the empty body included, give an error in the JSON domain.
    for (const char* unparsable : {"not json", ""}) {
        EXPECT_TRUE(exchange(200, unparsable, &error).isAbsent());
        EXPECT_EQ(error.domain(), torvos::json::kErrorDomain) << unparsable;
    }
    // A status outside success is refused as not available, even with a good envelope.
    EXPECT_TRUE(exchange(404, R"({"status":{"code":"NoError"}})", &error).isAbsent());
    EXPECT_EQ(error.domain(), NUCRestResponseErrorDomain);
    EXPECT_EQ(error.code(), kNUCRestResponseErrorNotAvailable);
}

TEST_F(ManagerTest, DigestsOfDataAndFiles) {
    // Empty data gives no digest at all.
    EXPECT_FALSE(DAConnectionManager::MD5ForData({}));
    const std::uint8_t a[] = {'a'};
    EXPECT_EQ(DAConnectionManager::MD5ForData(a), "0cc175b9c0f1b6a831c399e269772661");

    std::filesystem::create_directories(dir_);
    // The byte pattern is i*31+7 truncated to 8 bits, e.g. i=1 gives 38; the file digest must
    // equal the digest of the same bytes in memory.
    std::vector<std::uint8_t> bytes(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    std::ofstream(dir_ / "big", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // An empty file still has a digest.
    std::ofstream(dir_ / "empty").close();
    EXPECT_EQ(DAConnectionManager::getFileMD5(dir_ / "big"),
              DAConnectionManager::MD5ForData(bytes));
    EXPECT_EQ(DAConnectionManager::getFileMD5(dir_ / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_FALSE(DAConnectionManager::getFileMD5(dir_ / "missing"));
    // A read that fails part-way (a directory) gives no digest.
    EXPECT_FALSE(DAConnectionManager::getFileMD5(dir_));
}

TEST_F(ManagerTest, DigestsOnlyRegularFiles) {
    // A device that never ends and a pipe without a writer would never finish.
    EXPECT_FALSE(DAConnectionManager::getFileMD5("/dev/zero"));
    std::filesystem::create_directories(dir_);
    const std::filesystem::path fifo = dir_ / "fifo";
    // Opening a FIFO for reading would block with no writer, so it must be refused before any
    // read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(DAConnectionManager::getFileMD5(fifo));
    // A link to a regular file is read through.
    std::ofstream(dir_ / "text") << "abc";
    std::filesystem::create_symlink(dir_ / "text", dir_ / "link");
    // The link is followed to the regular file behind it.
    EXPECT_EQ(DAConnectionManager::getFileMD5(dir_ / "link"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(ManagerTest, SessionRequestsSendAFreshSerialHash) {
    ScriptedServer server;
    auto manager = managerFor(server);
    // An empty or absent serial sends no request.
    EXPECT_FALSE(manager->sessionForSerialNumber(torvos::Value("")));
    EXPECT_FALSE(manager->sessionForSerialNumber(torvos::Value()));
    EXPECT_TRUE(server.requests().empty());

    server.answer(200, R"({"status":{"code":"NoError"},"sessionId":"S-1"})");
    torvos::Error error;
    // A good answer stores sessionId and leaves error unset.
    ASSERT_TRUE(manager->sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5"), &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(manager->sessionIdStr(), "S-1");
    // A second call for the same serial still sends a request, giving two in all.
    ASSERT_TRUE(manager->sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5")));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/session");
    const torvos::Value first = torvos::json::read(requests[0].body);
    const torvos::Value second = torvos::json::read(requests[1].body);
    ASSERT_TRUE(first.isDictionary());
    // The body holds exactly these keys, in this order.
    EXPECT_EQ(first.asDictionary()->keys(),
              (std::vector<std::string>{"identifier", "platform", "appVersion"}));
    EXPECT_EQ(first.asDictionary()->get("identifier").asString()->size(), 52u);
    // The identifier differs between two requests for the same serial, while appVersion does not.
    EXPECT_NE(first.asDictionary()->get("identifier"), second.asDictionary()->get("identifier"));
    EXPECT_EQ(first.asDictionary()->get("platform"), torvos::Value("Torvos"));
    EXPECT_EQ(first.asDictionary()->get("appVersion"), second.asDictionary()->get("appVersion"));
    EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].body.find("C02XK1ZQJGH5"), std::string::npos);  // only the hash travels

    const auto log = lines();
    ASSERT_GE(log.size(), 2u);
    // rfind(..., 0) == 0 tests for a prefix, since the version text is not fixed; the log line
    // holds the serial itself even though the body does not.
    EXPECT_EQ(log[0].rfind("6 [Session] > Serial: C02XK1ZQJGH5 Platform:Torvos Version: ", 0), 0u);
    EXPECT_EQ(log[1], "6 [Session] < Session ID: S-1");
}

TEST_F(ManagerTest, FailedSessionRequests) {
    ScriptedServer server;
    auto manager = managerFor(server);
    // A known previous identifier shows that a failure leaves it alone.
    manager->setSessionIdStr("previous");

    // A 500 status is refused even with a well-formed body.
    server.answer(500, R"({"status":{"code":"NoError"},"sessionId":"S-2"})");
    torvos::Error error;
    EXPECT_FALSE(manager->sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5"), &error));
    EXPECT_TRUE(error);
    EXPECT_EQ(manager->sessionIdStr(), "previous");  // a failed exchange changes nothing
    const auto log = lines();
    // Exactly one error line for the failed exchange.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& l) { return l.rfind("3 [Session] <ERROR> ", 0) == 0; }),
        1);

    // An accepted answer without sessionId returns false, sets no error and clears the stored
    // identifier.
    server.answer(200, R"({"status":{"code":"NoError"}})");
    EXPECT_FALSE(manager->sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5"), &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(manager->sessionIdStr());  // accepted without an identifier: cleared
}

TEST_F(ManagerTest, UnreachableServerIsATransportError) {
    preference("Server", torvos::Value(5));
    // Port 1 on loopback is one the test expects nothing to be listening on.
    preference("CustomServerURL", torvos::Value("http://127.0.0.1:1/"));
    DAConnectionManager manager;
    torvos::Error error;
    EXPECT_FALSE(manager.sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5"), &error));
    EXPECT_EQ(error.domain(), torvos::net::kURLErrorDomain);
    EXPECT_EQ(error.code(), torvos::net::URLError::CannotConnectToHost);
    const auto log = lines();
    ASSERT_FALSE(log.empty());
    // The last log line is the error text of the returned error.
    EXPECT_EQ(log.back(), "3 [Session] <ERROR> " + error.localizedDescription());
}

TEST_F(ManagerTest, TheRequestTimeoutBoundsTheWholeExchange) {
    ScriptedServer server;
    preference("Server", torvos::Value(5));
    preference("CustomServerURL", torvos::Value(server.baseURL()));
    // The default bound is 30 seconds.
    EXPECT_EQ(DAConnectionManager().requestTimeout(), 30.0);
    DAConnectionManager manager(nullptr, 0.4);
    EXPECT_EQ(manager.requestTimeout(), 0.4);

    // The answer would take about two seconds, a byte at a time.
    server.answer(200, R"({"status":{"code":"NoError"},"sessionId":"S-1"})",
                  ScriptedServer::Delivery::Trickle);
    // The 47-byte body at 50 ms per byte needs about 2.35 s, while each gap of 50 ms stays far
    // below 0.4 s, so only a bound on the whole exchange can stop it.
    torvos::Error error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager.sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5"), &error));
    // 1500 ms lies well under the trickle time, so the request was cut off and did not finish
    // late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(error.domain(), torvos::net::kURLErrorDomain);
    EXPECT_EQ(error.code(), torvos::net::URLError::TimedOut);

    // The bound can be changed; what is not a positive number of seconds is refused.
    for (const double refused : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()}) {
        // Each refused value leaves the previous 0.4 in place.
        EXPECT_FALSE(manager.setRequestTimeout(refused));
    }
    EXPECT_EQ(manager.requestTimeout(), 0.4);
    ASSERT_TRUE(manager.setRequestTimeout(10));
    const auto request =
        manager.prepareURLRequestForMethod("POST", "session", torvos::Value::dictionary(), nullptr,
                                           std::nullopt, nullptr, torvos::Value());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->timeoutInterval(), 10.0);
    // With a 10 s bound the roughly 2.35 s trickle completes.
    EXPECT_TRUE(manager.sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5"), &error))
        << error.localizedDescription();
}

TEST_F(ManagerTest, DebugLinesComeInOrderAndCostNothingWhenNoSinkTakesThem) {
    ScriptedServer server;
    auto manager = managerFor(server);
    // Large bodies both ways; the answer's status ends the exchange before
    // its body is parsed, so receiving it is all the exchange itself costs.
    constexpr std::size_t kBig = 2 * 1024 * 1024;
    // The 404 ends the exchange before the body is parsed; Raw sends it uncompressed, so about
    // kBig bytes arrive.
    server.answer(404, std::string(kBig, 'r'), ScriptedServer::Delivery::Raw);
    const auto request = manager->prepareURLRequestForMethod(
        "POST", "x", torvos::Value::dictionary({{"pad", torvos::Value(std::string(kBig, 'p'))}}),
        nullptr, std::nullopt, nullptr, torvos::Value());
    ASSERT_TRUE(request);
    // Only allocations on this thread are counted, between the start and stop calls.
    auto exchange = [&] {
        testing::startCountingAllocations();
        torvos::Error error;
        const torvos::Value answer = manager->responseDictionaryFromRequest(request, &error);
        const std::size_t allocated = testing::stopCountingAllocations();
        EXPECT_TRUE(answer.isAbsent());
        EXPECT_EQ(error.code(), kNUCRestResponseErrorNotAvailable);
        return allocated;
    };

    // Level 7 off: the fixture's observer goes, the console takes warnings.
    log_.reset();
    const int consoleLevel = torvos::log::maxConsoleLevel(kDiagnosticsLogName);
    torvos::log::setMaxConsoleLevel(kDiagnosticsLogName, torvos::log::kWarning);
    // This precondition ensures the quiet run has no sink for kDebug.
    ASSERT_FALSE(torvos::log::wouldLog(kDiagnosticsLogName, torvos::log::kDebug));
    const std::size_t quiet = exchange();
    // The answer's body is received once; no text of either body is made.
    EXPECT_LT(quiet, kBig + kBig / 2);

    std::vector<std::string> debug;
    // An observer asking for kDebug makes the manager build the four debug texts.
    const auto observer = torvos::log::addObserver(
        [&](const torvos::log::Record& r) {
            if (r.logName == kDiagnosticsLogName && r.level == torvos::log::kDebug) {
                debug.push_back(r.message);
            }
        },
        torvos::log::kDebug);
    const std::size_t loud = exchange();
    torvos::log::removeObserver(observer);
    // Restores the console level saved before the runs.
    torvos::log::setMaxConsoleLevel(kDiagnosticsLogName, consoleLevel);
    // The same count sees the texts when they are made.
    EXPECT_GT(loud, quiet + 2 * kBig);

    // The order is request headers, request body, response headers, response body.
    ASSERT_EQ(debug.size(), 4u);
    EXPECT_EQ(debug[0].rfind("Request Headers: ", 0), 0u) << debug[0];
    EXPECT_NE(debug[0].find("\"Content-Type\" = \"application/json; charset=utf-8\""),
              std::string::npos);
    EXPECT_EQ(debug[1], R"(Request body: {"pad":")" + std::string(kBig, 'p') + "\"}");
    EXPECT_EQ(debug[2].rfind("Response Headers: ", 0), 0u) << debug[2];
    // Content-Length is kBig, i.e. 2097152.
    EXPECT_NE(debug[2].find("\"Content-Length\" = " + std::to_string(kBig)), std::string::npos);
    EXPECT_EQ(debug[3], "Response body: " + std::string(kBig, 'r'));
}

TEST_F(ManagerTest, ASerialThatCannotBeHashedSendsNothing) {
    ScriptedServer server;
    auto manager = managerFor(server);
    server.answer(200, R"({"status":{"code":"NoError"},"sessionId":"S-1"})");
    // U+1F600 across the third and fourth UTF-16 units.
    torvos::Error error;
    // The serial contains a four-byte UTF-8 character.
    EXPECT_FALSE(manager->sessionForSerialNumber(torvos::Value("AB"
                                                               "\xF0\x9F\x98\x80"
                                                               "CDEFGHIJ"),
                                                 &error));
    // No error is reported and nothing is sent.
    EXPECT_FALSE(error);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ManagerTest, EnrollmentAndProfiles) {
    ScriptedServer server;
    auto manager = managerFor(server);
    // Empty arrays return absent without contacting the server.
    EXPECT_TRUE(manager->enrollArrayOfDeviceSNs(torvos::Value::array()).isAbsent());
    EXPECT_TRUE(manager->sendProfilesForDevices(torvos::Value::array()).isAbsent());
    EXPECT_TRUE(server.requests().empty());

    // The stored identifier travels as the Diagnostic-Session-ID header.
    manager->setSessionIdStr("S-9");
    server.answer(200, R"({"response":"EnrollSuccess","devices":{"K1":"V1","K2":"V2"}})");
    // The serials are sent in the order given, not sorted.
    const torvos::Value devices = manager->enrollArrayOfDeviceSNs(
        torvos::Value::array({torvos::Value("SN2"), torvos::Value("SN1")}));
    ASSERT_TRUE(devices.isDictionary());
    EXPECT_EQ(devices.asDictionary()->size(), 2u);

    // withId wraps a device model as a Value; nullptr leaves its id unset.
    auto withId = [](const char* id) {
        auto device = DADeviceModel::modelWithDictionary();
        if (id != nullptr) {
            device->setDeviceId(torvos::Value(id));
        }
        return torvos::Value(std::static_pointer_cast<torvos::Object>(device));
    };
    server.answer(200, R"({"response":"ProfileSuccess","devices":{"X":1,"Y":2}})");
    const torvos::Value accepted = manager->sendProfilesForDevices(
        torvos::Value::array({withId("d1"), withId(nullptr), withId("d3")}));
    EXPECT_TRUE(accepted.isDictionary());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/enroll");
    EXPECT_EQ(requests[0].body, R"(["SN2","SN1"])");
    EXPECT_EQ(requests[0].get_header_value("Diagnostic-Session-ID"), "S-9");
    EXPECT_EQ(requests[1].path, "/v1/profile");
    const torvos::Value profiles = torvos::json::read(requests[1].body);
    ASSERT_TRUE(profiles.isArray());
    ASSERT_EQ(profiles.asArray()->size(), 2u);
    EXPECT_EQ(profiles.asArray()->at(1).asDictionary()->get("deviceId"), torvos::Value("d3"));

    const auto log = lines();
    // Keys and values are joined with no separator between the pairs.
    EXPECT_NE(std::find(log.begin(), log.end(), "6 [Enroll] < Devices IDs: K1: V1K2: V2"),
              log.end());
    // The count covers all three devices, the one without an id included.
    EXPECT_NE(std::find(log.begin(), log.end(), "6 [Profile] > Devices array count: 3 "),
              log.end());
    // The accepted keys are joined with spaces.
    EXPECT_NE(std::find(log.begin(), log.end(), "6 [Profile] < Devices accepted: X Y"), log.end());

    // An empty key is still one of the joined keys.
    server.answer(200, R"({"response":"ProfileSuccess","devices":{"":1,"Y":2}})");
    EXPECT_TRUE(
        manager->sendProfilesForDevices(torvos::Value::array({withId("d1")})).isDictionary());
    // The empty key leaves two spaces before Y.
    EXPECT_EQ(lines().back(), "6 [Profile] < Devices accepted:  Y");
}

}  // namespace
}  // namespace tamsor
