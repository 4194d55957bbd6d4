// The availability check end to end: tamsord and tamsor-devserver run as
// processes; checks go over the service's real socket.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>

#include "TamsorHarness.hpp"
#include "TestServer.hpp"
#include "client/Managers/DAConnectionManager.hpp"
#include "foundation/Json.hpp"
#include "ipc/Client.hpp"
#include "log/Log.hpp"
#include "logging/DALoggingInit.hpp"
#include "records/DADeviceModel.hpp"
#include "service/DATamsor.hpp"
#include "service/ServiceDelegate.hpp"
#include "service/TamsorInterface.hpp"

namespace tamsor {
namespace {

using testing::TamsorHarness;

// Counts the lines that contain `text` anywhere, not whole-line matches, so a line holding the
// text twice still counts once; the tests that expect 1u check that the text shows up on exactly
// one line.
std::size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Counts the requests recorded by the devserver whose "endpoint" is "session", that is, how many
// session starts really reached the server. Enrollment and profile requests are skipped. The
// result of devserverRequests must be an array of dictionaries, because asArray() is dereferenced
// without a check.
std::size_t sessionRequests(TamsorHarness& harness) {
    std::size_t n = 0;
    const torvos::Value requests = harness.devserverRequests();
    for (const torvos::Value& r : *requests.asArray()) {
        n += r.asDictionary()->get("endpoint") == torvos::Value("session") ? 1 : 0;
    }
    return n;
}

// Three checks in a row: nothing stored, the stored identifier equal, then different. Each one
// asks the server for a session, so three session requests are expected at the end.
TEST(AvailabilityTest, RepliesWithTheServersSessionOrTheCurrentSessionMarker) {
    TamsorHarness harness("replies");
    harness.startService();

    // Nothing stored: the server's identifier.
    const torvos::Value first = harness.check();
    ASSERT_TRUE(first.isString());
    EXPECT_FALSE(first.asString()->empty());
    EXPECT_NE(*first.asString(), kInCurrentSession);

    // Stored and equal, character for character: the marker.
    harness.setPreference("currentSessionID", first);
    // first is stored unchanged, so only exact equality is in play here, and the reply is the
    // marker instead of an identifier.
    EXPECT_EQ(harness.check(), torvos::Value(kInCurrentSession));

    // Stored but different: the server's identifier, not the stored one.
    harness.setPreference("currentSessionID", torvos::Value(*first.asString() + "x"));
    // Appending "x" makes the stored value differ by one trailing character. The reply equals
    // first again, so the server handed out the same identifier and the service returned it rather
    // than echoing what was stored.
    EXPECT_EQ(harness.check(), first);
    EXPECT_EQ(sessionRequests(harness), 3u);
    // None of the three checks logs a line tagged "<Error>".
    EXPECT_EQ(countLines(harness.logLines(), "<Error>"), 0u);
}

// The failures of the server, one by one: FaultMatrixTest.cpp.

TEST(AvailabilityTest, UnreachableServerAndMissingSerial) {
    TamsorHarness harness("unreachable");
    harness.startService();

    harness.setDeviceAnswers(R"({"SerialNumber":null})");
    // With a null serial number the reply is null, no session request leaves, and exactly one
    // "unknown reason" line is logged.
    EXPECT_TRUE(harness.check().isNull());
    EXPECT_EQ(sessionRequests(harness), 0u);  // nothing is sent without a serial number
    EXPECT_EQ(countLines(harness.logLines(), "Could not start session for unknown reason"), 1u);

    // The server is chosen when the service starts.
    harness.setDeviceAnswers(R"({"SerialNumber":"C02XK1ZQJGH5"})");
    // An address the test treats as unreachable, so the session request fails in transport rather
    // than with a server answer.
    harness.setServerURL("http://127.0.0.1:1/torvos/v1.01/");
    // The restart is what makes the new URL take effect; the running service would otherwise keep
    // its earlier server and the check would succeed.
    harness.startService();
    EXPECT_TRUE(harness.check().isNull());
    const auto lines = harness.logLines();
    // Finds the first line tagged "[Session] <ERROR> ", which is the session request's own
    // transport failure.
    const auto transport = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[Session] <ERROR> ") != std::string::npos;
    });
    ASSERT_NE(transport, lines.end());
    // The session request's line comes first, then the check's.
    ASSERT_NE(transport + 1, lines.end());
    // transport[1] is the line right after that one. It must be the check's "Could not start
    // session" line carrying the URL error domain; the ASSERT_NE above keeps this index inside the
    // vector.
    EXPECT_NE(transport[1].find("Could not start session: Error Domain=TorvosURLErrorDomain"),
              std::string::npos)
        << transport[1];
}

TEST(AvailabilityTest, ConcurrentChecksEachGetTheirOwnSession) {
    TamsorHarness harness("concurrent", {"--fresh-sessions"});
    harness.startService();
    // Both requests are at the server at the same time.
    harness.fault("session", torvos::Value::dictionary({{"delayMs", torvos::Value(300)}}));
    // std::launch::async puts each check on its own thread; with deferred launch both would run
    // one after the other inside get().
    auto a = std::async(std::launch::async, [&] { return harness.check(); });
    auto b = std::async(std::launch::async, [&] { return harness.check(); });
    const torvos::Value first = a.get();
    const torvos::Value second = b.get();
    ASSERT_TRUE(first.isString() && second.isString());
    // Distinct identifiers show that neither check took the other's session.
    EXPECT_NE(first, second);

    std::set<std::string> opened;
    // The devserver's own list of opened sessions. Both replies must appear in it, so neither
    // identifier was made up by the service.
    const torvos::Value sessions = harness.devserverState().asDictionary()->get("sessions");
    for (const torvos::Value& s : *sessions.asArray()) {
        opened.insert(*s.asDictionary()->get("sessionId").asString());
    }
    EXPECT_TRUE(opened.count(*first.asString()));
    EXPECT_TRUE(opened.count(*second.asString()));
}

TEST(AvailabilityTest, ServiceDescribesItselfAndSurvivesBadPeers) {
    TamsorHarness harness("peers");
    harness.startService();
    torvos::Error error;
    auto client = torvos::ipc::Client::connect(harness.socketPath(), &error);
    ASSERT_TRUE(client) << error.localizedDescription();

    // GetInfo must list the Tamsor interface name among its "interfaces".
    const auto info = client->call("org.varlink.service.GetInfo");
    ASSERT_TRUE(info && !info->isError());
    const torvos::Value interfaces = info->parameters.asDictionary()->get("interfaces");
    ASSERT_TRUE(interfaces.isArray());
    EXPECT_NE(std::find(interfaces.asArray()->begin(), interfaces.asArray()->end(),
                        torvos::Value(kTamsorInterfaceName)),
              interfaces.asArray()->end());
    // The description must match kTamsorInterfaceDescription exactly.
    const auto description = client->call(
        "org.varlink.service.GetInterfaceDescription",
        torvos::Value::dictionary({{"interface", torvos::Value(kTamsorInterfaceName)}}));
    ASSERT_TRUE(description && !description->isError());
    EXPECT_EQ(description->parameters.asDictionary()->get("description"),
              torvos::Value(kTamsorInterfaceDescription));
    const auto unknown = client->call("com.velmora.Diagnostics.Tamsor.Nope");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->error, "org.varlink.service.MethodNotFound");

    // A peer that sends garbage, one that stops half-way and one that sends
    // 10 MiB: the other connection's check is answered all the same.
    auto garbage = torvos::ipc::Client::connect(harness.socketPath());
    auto half = torvos::ipc::Client::connect(harness.socketPath());
    auto huge = torvos::ipc::Client::connect(harness.socketPath());
    ASSERT_TRUE(garbage && half && huge);
    // The explicit length 17 keeps the leading bytes part of the string. The appended NUL then
    // makes it a complete message that cannot be parsed.
    garbage->sendRaw(std::string("\x01\x02not json at all", 17) + std::string(1, '\0'));
    // A call cut off in the middle of the method name with no NUL, then the connection is closed,
    // so the service meets EOF mid-message.
    half->sendRaw(R"({"method":"com.velmora.Diagnostics.Tamsor.CheckAvail)");
    half->close();
    // 10 MiB of spaces with no NUL terminator. The results of these sendRaw calls are not checked;
    // only the answer on the other connection matters.
    huge->sendRaw(std::string(10 * 1024 * 1024, ' '));
    // The check on the first connection must still succeed after all three bad peers.
    const auto answer = client->call(kCheckAvailabilityMethod);
    ASSERT_TRUE(answer && !answer->isError());
    EXPECT_TRUE(answer->parameters.asDictionary()->get("sessionId").isString());
    EXPECT_TRUE(harness.check().isString());
}

TEST(AvailabilityTest, ChecksBeyondTheCapacityAreRefusedAtOnce) {
    TamsorHarness harness("capacity", {"--fresh-sessions"});
    // The refusals below carry a limit of 2, matching this option.
    harness.startService({"--max-checks", "2"});
    // A 2.5 s delay keeps the two admitted checks busy while the remaining 68 arrive, so those
    // find no free slot.
    harness.fault("session", torvos::Value::dictionary({{"delayMs", torvos::Value(2500)}}));

    // More checks at once than the service has workers, each on its own
    // connection.
    constexpr int kChecks = 70;
    // The clients are kept in the vector because destroying one would close its connection before
    // its reply is read.
    std::vector<std::unique_ptr<torvos::ipc::Client>> clients;
    for (int i = 0; i < kChecks; ++i) {
        torvos::Error error;
        auto client = torvos::ipc::Client::connect(harness.socketPath(), &error);
        ASSERT_TRUE(client) << error.localizedDescription();
        // Each check is only sent here. Replies are read after the introspection probe, so all 70
        // are outstanding at the service at the same time.
        ASSERT_TRUE(client->send(kCheckAvailabilityMethod, torvos::Value(), false, &error))
            << error.localizedDescription();
        clients.push_back(std::move(client));
    }

    // Introspection on a fresh connection is answered while two checks wait
    // for the slow server.
    const auto start = std::chrono::steady_clock::now();
    auto fresh = torvos::ipc::Client::connect(harness.socketPath());
    ASSERT_TRUE(fresh);
    const auto info = fresh->call("org.varlink.service.GetInfo");
    ASSERT_TRUE(info && !info->isError());
    const auto description = fresh->call(
        "org.varlink.service.GetInterfaceDescription",
        torvos::Value::dictionary({{"interface", torvos::Value(kTamsorInterfaceName)}}));
    ASSERT_TRUE(description && !description->isError());
    // Both introspection calls must finish within 1.5 s, well below the 2.5 s delay, which shows
    // they do not queue behind the held checks.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The published description must declare the TooManyChecks error with an int limit.
    EXPECT_NE(description->parameters.asDictionary()
                  ->get("description")
                  .asString()
                  ->find("error TooManyChecks (limit: int)"),
              std::string::npos);

    // Two checks get their sessions; every other one is refused with the
    // capacity it ran into.
    int sessions = 0;
    int refused = 0;
    // Replies are read in connection order. The two admitted checks answer only after the delay;
    // the refusals are expected to be waiting already.
    for (auto& client : clients) {
        torvos::Error error;
        const auto answer = client->receive(&error);
        ASSERT_TRUE(answer) << error.localizedDescription();
        if (answer->isError()) {
            EXPECT_EQ(answer->error, kTooManyChecksError);
            const torvos::Value limit = answer->parameters.asDictionary()->get("limit");
            ASSERT_TRUE(limit.isNumber());
            // Each refusal reports the configured limit, 2 here.
            EXPECT_EQ(limit.asNumber()->int64Value(), 2);
            ++refused;
        } else {
            EXPECT_TRUE(answer->parameters.asDictionary()->get("sessionId").isString());
            ++sessions;
        }
    }
    EXPECT_EQ(sessions, 2);
    EXPECT_EQ(refused, kChecks - 2);
    // Refused checks never contact the server, so 70 checks cost exactly 2 session requests.
    EXPECT_EQ(sessionRequests(harness), 2u);

    // Their slots are free again.
    harness.fault("session", torvos::Value::dictionary({{"delayMs", torvos::Value(0)}}));
    // With the delay back at 0 a new check succeeds, which shows the two slots were released once
    // the delayed checks ended.
    EXPECT_TRUE(harness.check().isString());
}

// A diagnostics server whose session answers wait until the test lets each
// one go; the n-th request to arrive answers with the identifier "S-n".
class GatedSessionServer {
  public:
    // The POST handler for /v1/session takes the next arrival index under the mutex and wakes
    // waitForArrivals. It then blocks until that index is released or the server is closing, with
    // a 10 s bound.
    GatedSessionServer() {
        server_.server().Post(
            "/v1/session", [this](const httplib::Request&, httplib::Response& res) {
                std::unique_lock lock(mutex_);
                // Indices count from 0 in arrival order: the first request answers "S-0", the
                // second "S-1".
                const int index = arrived_++;
                cv_.notify_all();
                cv_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return closing_ || released_.count(index) > 0; });
                // The reply is written after the wait whether it ended by release, closing or
                // timeout, so every request gets a NoError answer in the end.
                res.set_content(R"({"status":{"code":"NoError"},"sessionId":"S-)" +
                                    std::to_string(index) + "\"}",
                                "application/json");
            });
        // Each HTTP connection serves at most one request.
        server_.server().set_keep_alive_max_count(1);
        server_.start();
    }
    // closing_ is set under the lock and then notified, so a handler still waiting is let go
    // before server_.stop() runs.
    ~GatedSessionServer() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        server_.stop();
    }
    std::string baseURL() const { return server_.url("/v1/"); }
    // Returns false if fewer than n requests have arrived within 10 s. Each arrival's notify_all
    // wakes it to recheck.
    bool waitForArrivals(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
    }
    // Lets the request with this arrival index answer. An index released before its request
    // arrives is remembered in released_ and answers at once.
    void release(int index) {
        std::lock_guard lock(mutex_);
        released_.insert(index);
        cv_.notify_all();
    }

  private:
    nettest::TestServer server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    // Arrival indices that may answer, in any order of release.
    std::set<int> released_;
    bool closing_ = false;
};

TEST(DATamsorTest, ConcurrentChecksKeepTheirOwnSessionWhicheverEndsFirst) {
    TamsorHarness harness("ownsession");
    GatedSessionServer server;
    harness.setServerURL(server.baseURL());
    ::setenv("TORVOS_DEVICE_ANSWERS", (harness.directory() / "answers.json").c_str(), 1);
    DAConnectionManager manager;

    // The check that started second ends first, and is held just after it
    // stored its identifier until the first check has stored its own.
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> stored;
    const std::string answerLine = "[Session] < Session ID: ";
    // Each "[Session] < Session ID: " line is taken as the moment a check stored its identifier.
    // The observer runs on the logging thread, so blocking in it holds that check.
    const auto observer = torvos::log::addObserver(
        [&](const torvos::log::Record& r) {
            // rfind at position 0 tests only for the prefix.
            if (r.message.rfind(answerLine, 0) != 0) {
                return;
            }
            std::unique_lock lock(mutex);
            const std::string id = r.message.substr(answerLine.size());
            stored.insert(id);
            cv.notify_all();
            // The thread that logged S-1 is held inside the observer until S-0 has been logged,
            // which forces S-1 to be stored first and S-0 last.
            if (id == "S-1") {
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return stored.count("S-0"); });
            }
        },
        torvos::log::kInfo);

    DATamsor first(&manager);
    DATamsor second(&manager);
    auto a = std::async(std::launch::async, [&] { return first.getSessionID(); });
    // Waiting for the first arrival before starting the second check gives first index 0 and
    // second index 1.
    ASSERT_TRUE(server.waitForArrivals(1));
    auto b = std::async(std::launch::async, [&] { return second.getSessionID(); });
    ASSERT_TRUE(server.waitForArrivals(2));
    // Releasing index 1 first makes the check that started second end first.
    server.release(1);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return stored.count("S-1"); }));
    }
    // Index 0 is released only after S-1 has been seen stored.
    server.release(0);
    // Each check returns the session its own request received, whichever was stored last.
    EXPECT_EQ(a.get(), "S-0");
    EXPECT_EQ(b.get(), "S-1");
    torvos::log::removeObserver(observer);
    // S-0 was stored after S-1, so it is what the manager holds.
    EXPECT_EQ(manager.sessionIdStr(), "S-0");  // the manager keeps the last one stored
}

// In process: the delegate's exported objects, and the log rule's global level.
TEST(ServiceDelegateTest, EveryConnectionGetsItsOwnObject) {
    // Both connection ids are accepted and each gets a distinct exported object. After
    // connectionDidClose(1), id 1 has none while id 2 keeps its own.
    ServiceDelegate delegate;
    EXPECT_TRUE(delegate.shouldAcceptNewConnection(1));
    EXPECT_TRUE(delegate.shouldAcceptNewConnection(2));
    const auto first = delegate.exportedObject(1);
    ASSERT_TRUE(first);
    EXPECT_NE(first, delegate.exportedObject(2));
    delegate.connectionDidClose(1);
    EXPECT_FALSE(delegate.exportedObject(1));
    EXPECT_TRUE(delegate.exportedObject(2));
}

TEST(DATamsorTest, GlobalLevelTwoSilencesEveryLine) {
    TamsorHarness harness("silent");
    harness.setDeviceAnswers(R"({"SerialNumber":null})");
    ::setenv("TORVOS_DEVICE_ANSWERS", (harness.directory() / "answers.json").c_str(), 1);
    // The observer is registered at kDebug, so every line the check logs is captured.
    DALoggingInit();
    std::vector<std::string> lines;
    std::mutex mutex;
    const auto observer = torvos::log::addObserver(
        [&](const torvos::log::Record& r) {
            std::lock_guard lock(mutex);
            lines.push_back(r.message);
        },
        torvos::log::kDebug);

    DATamsor tamsor;
    int replies = 0;
    // With a null serial the reply comes back without a session. It runs before
    // checkAvailabilityWithReply returns, since replies is already 1 right after.
    tamsor.checkAvailabilityWithReply([&](const std::optional<std::string>& sessionId) {
        ++replies;
        EXPECT_FALSE(sessionId);
    });
    EXPECT_EQ(replies, 1);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(countLines(lines, "Could not start session for unknown reason"), 1u);
        // Cleared so that only lines from the second check are counted.
        lines.clear();
    }

    // The previous level is saved and restored afterwards, so later tests in this process are not
    // affected.
    const int previous = torvos::log::globalMaxAcceptedLevel();
    // At global level 2 the same check that logged before logs nothing at all, even to a kDebug
    // observer, while its reply is still delivered.
    torvos::log::setGlobalMaxAcceptedLevel(2);
    tamsor.checkAvailabilityWithReply([&](const std::optional<std::string>&) { ++replies; });
    torvos::log::setGlobalMaxAcceptedLevel(previous);
    torvos::log::removeObserver(observer);
    EXPECT_EQ(replies, 2);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(lines.empty());
}

// status is -1 when popen fails or the child did not exit normally.
struct CommandResult {
    int status;
    std::string out;
};

// Runs `command`; its stdout, and its stderr too when `withErrors`.
CommandResult run(const std::string& command, bool withErrors = false) {
    CommandResult result{-1, ""};
    // The shell redirection either merges stderr into the captured output or discards it.
    FILE* pipe = ::popen((command + (withErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[256];
    // fgets reads in chunks of up to 255 characters; longer lines are appended piece by piece, so
    // out holds the full output.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.out += buffer;
    }
    const int status = ::pclose(pipe);
    // A child ended by a signal yields -1 instead of an exit code.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(TamsorctlTest, CheckPrintsTheReplyAndExitsWithItsStatus) {
    TamsorHarness harness("tamsorctl");
    harness.startService();
    const std::string check =
        std::string(TAMSORCTL_PATH) + " check --socket " + harness.socketPath().string();

    const CommandResult answered = run(check);
    EXPECT_EQ(answered.status, 0);
    ASSERT_FALSE(answered.out.empty());
    // Drops the final character, the newline that is expected after the identifier. With --json
    // the same identifier must come out as {"sessionId":"…"} followed by a newline.
    const std::string id = answered.out.substr(0, answered.out.size() - 1);
    EXPECT_EQ(run(check + " --json").out, "{\"sessionId\":\"" + id + "\"}\n");

    // A single SessionInvalid answer from the server leaves the check without a session: exit
    // status 3 and nothing on stdout.
    harness.fault("session", torvos::Value::dictionary({{"code", torvos::Value("SessionInvalid")},
                                                        {"times", torvos::Value(1)}}));
    const CommandResult none = run(check);
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.out, "");

    // A socket path with nothing behind it gives exit status 2.
    const CommandResult unreachable = run(std::string(TAMSORCTL_PATH) + " check --socket " +
                                          (harness.directory() / "nothing.socket").string());
    EXPECT_EQ(unreachable.status, 2);

    // Waits too long to express are a usage error: nothing is asked.
    const std::size_t asked = sessionRequests(harness);
    // Each of these values must be rejected with status 2 and a message naming --timeout as out of
    // range. stderr is merged so that message lands in out. By contrast, 86400 is accepted.
    for (const char* timeout : {"1e10", "1e30", "nan"}) {
        const CommandResult refused = run(check + " --timeout " + timeout, true);
        EXPECT_EQ(refused.status, 2) << timeout;
        EXPECT_NE(refused.out.find("--timeout"), std::string::npos) << refused.out;
        EXPECT_NE(refused.out.find("out of range"), std::string::npos) << refused.out;
    }
    // The unchanged count proves the rejected invocations never reached the service.
    EXPECT_EQ(sessionRequests(harness), asked);
    EXPECT_EQ(run(check + " --timeout 86400").status, 0);
}

// The manager against the real devserver, in this process: the session,
// enrollment and profile exchanges and their log lines.
TEST(ClientAgainstDevserverTest, SessionEnrollmentAndProfiles) {
    TamsorHarness harness("client");
    std::vector<std::string> lines;
    std::mutex mutex;
    const auto observer = torvos::log::addObserver(
        [&](const torvos::log::Record& r) {
            std::lock_guard lock(mutex);
            // Keeps only "Diagnostics" lines whose level is at most kInfo.
            if (r.logName == "Diagnostics" && r.level <= torvos::log::kInfo) {
                lines.push_back(r.message);
            }
        },
        torvos::log::kInfo);

    DAConnectionManager manager;
    // The session comes first: the enrollment and profile requests carry its identifier, which is
    // checked at the end.
    ASSERT_TRUE(manager.sessionForSerialNumber(torvos::Value("C02XK1ZQJGH5")));
    const torvos::Value enrolled =
        manager.enrollArrayOfDeviceSNs(torvos::Value::array({torvos::Value("SN-A")}));
    ASSERT_TRUE(enrolled.isDictionary());
    // A model built from the default dictionary with only its device id set, passed as a
    // torvos::Object inside a Value.
    auto device = DADeviceModel::modelWithDictionary();
    device->setDeviceId(torvos::Value("SN-A"));
    const torvos::Value accepted = manager.sendProfilesForDevices(
        torvos::Value::array({torvos::Value(std::static_pointer_cast<torvos::Object>(device))}));
    ASSERT_TRUE(accepted.isDictionary());
    // The observer is removed before the lines are read; after that the lines are read under the
    // mutex.
    torvos::log::removeObserver(observer);

    const std::string session = *manager.sessionIdStr();
    std::lock_guard lock(mutex);
    EXPECT_EQ(countLines(lines, "[Session] < Session ID: " + session), 1u);
    // The serials are logged as a parenthesised list, one per line with a four-space indent, and
    // must match exactly.
    EXPECT_EQ(countLines(lines, "[Enroll] > Serials: (\n    \"SN-A\"\n)"), 1u);
    EXPECT_EQ(countLines(lines, "[Enroll] < Devices IDs: "), 1u);
    EXPECT_EQ(countLines(lines, "[Profile] > Devices array count: 1 "), 1u);
    EXPECT_EQ(countLines(lines, "[Profile] < Devices accepted: SN-A"), 1u);
    const torvos::Value requests = harness.devserverRequests();
    // Every request other than the session start must carry a Diagnostic-Session-ID header equal
    // to the manager's session.
    for (const torvos::Value& r : *requests.asArray()) {
        const torvos::Value endpoint = r.asDictionary()->get("endpoint");
        if (endpoint != torvos::Value("session")) {
            EXPECT_EQ(r.asDictionary()->get("headers").asDictionary()->get("Diagnostic-Session-ID"),
                      torvos::Value(session));
        }
    }
}

}  // namespace
}  // namespace tamsor
