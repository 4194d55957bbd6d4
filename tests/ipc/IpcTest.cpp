/*
 * Tests an IPC service and client that talk over a Unix-domain socket. Each IpcTest case starts a
 * Service on its own socket path with a test interface. The service runs on a background thread,
 * and the test reaches it through Client connections or raw sends. The interface's handlers
 * coordinate with the test through a shared Gate, a mutex-guarded record of each connection's
 * calls, and a log observer that collects messages logged under the ipc log name. The cases cover
 * replies and standard errors, malformed peers, handler concurrency and ordering, idle and read
 * timeouts, connection and thread limits, socket file handling, socket activation in a spawned
 * child, and stopping. A hand-written TricklingService checks that the client's timeout bounds a
 * whole reply.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerClosed.hpp"
#include "ipc/Client.hpp"
#include "ipc/Service.hpp"
#include "log/Log.hpp"

// The process environment, which the socket-activation test copies into the child's environment
// after leaving out every variable that starts with LISTEN_.
extern char** environ;

namespace ipc = torvos::ipc;
using namespace std::chrono_literals;
using tamsor::testing::closedWithin;
using torvos::Error;
using torvos::Value;

namespace {

// The description text for the test interface; GetInterfaceDescription must return it byte for
// byte, so it has to match what testInterface sets.
constexpr const char* kTestDescription =
    "# Methods for exercising the service layer.\n"
    "interface org.example.test\n\n"
    "method Echo(...) -> (...)\n";

// Combines the process id with a per-process counter so that cases and concurrently running test
// processes get different socket files; for example, the third call in process 1234 gives
// /tmp/ipc-test-1234-2.sock.
std::string uniqueSocketPath() {
    // Atomic so that concurrent callers still each receive a distinct number.
    static std::atomic<int> counter{0};
    return "/tmp/ipc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
           ".sock";
}

// A gate that handlers wait on until the test opens it.
class Gate {
  public:
    // Nothing in Gate ever resets open_, so once the gate is opened every later waitOpen returns
    // true at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns false only if the bound runs out while the gate is still shut; the predicate also
    // protects against spurious wakeups.
    bool waitOpen(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return open_; });
    }
    // Both kinds of waiter share cv_, so notify_all wakes every waiter and each one rechecks its
    // own predicate.
    void arrive() {
        std::lock_guard lock(mutex_);
        ++arrived_;
        cv_.notify_all();
    }
    // Waits until `n` handlers have arrived.
    bool waitArrived(int n, std::chrono::milliseconds bound) {
        // Arrivals are never undone, so the count includes handlers that have already returned,
        // and it spans every handler that used this fixture's gate earlier in the test.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return arrived_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Both conditions are guarded by the one mutex and signalled through the one condition
    // variable.
    bool open_ = false;
    int arrived_ = 0;
};

// Assumes parameters is a dictionary; a missing or non-numeric key gives -1, so Meet called
// without "n" waits for -1 arrivals and returns at once.
std::int64_t intParam(const Value& parameters, const char* key) {
    Value v = parameters.asDictionary()->get(key);
    return v.isNumber() ? v.asNumber()->int64Value() : -1;
}

class IpcTest : public ::testing::Test {
  protected:
    // Each case gets a fresh socket path and an observer that keeps messages from records under
    // the ipc log name; warnings_ shares recordMutex_ because records can come from service
    // threads.
    void SetUp() override {
        path_ = uniqueSocketPath();
        observer_ = torvos::log::addObserver(
            [this](const torvos::log::Record& r) {
                if (r.logName == ipc::kLogName) {
                    std::lock_guard lock(recordMutex_);
                    warnings_.push_back(r.message);
                }
            },
            torvos::log::kNotice);
    }

    // The order matters: opening the gate first lets a handler waiting in Block return, so stop()
    // and the join can finish instead of waiting out Block's 20 s bound. The service is destroyed
    // only after the thread that runs it has joined.
    void TearDown() override {
        gate_.open();
        if (service_) {
            service_->stop();
        }
        if (runner_.joinable()) {
            runner_.join();
        }
        service_.reset();
        ::unlink(path_.c_str());
        torvos::log::removeObserver(observer_);
    }

    // Several handlers capture this and use the fixture's gate and records, so an interface built
    // here must not outlive the fixture.
    ipc::Interface testInterface() {
        ipc::Interface iface;
        iface.name = "org.example.test";
        iface.description = kTestDescription;
        // Returns the parameters unchanged; tests use it to check that values survive a round
        // trip.
        iface.methods["Echo"] = [](const Value& p, const ipc::CallContext&) -> ipc::Reply {
            return p;
        };
        iface.methods["Fail"] = [](const Value&, const ipc::CallContext&) {
            // Fails on purpose with a custom error name and a parameter, to check that both reach
            // the client unchanged.
            return ipc::Reply::error("org.example.test.Broken",
                                     Value::dictionary({{"why", Value("on purpose")}}));
        };
        iface.methods["NeedsName"] = [](const Value& p, const ipc::CallContext&) -> ipc::Reply {
            // A missing name and a name that is not a string both give invalidParameter naming
            // "name".
            if (!p.asDictionary()->get("name").isString()) {
                return ipc::Reply::invalidParameter("name");
            }
            return Value::dictionary();
        };
        // A method that is declared but has no handler; the table test expects
        // kErrorMethodNotImplemented for it.
        iface.methods["Declared"] = nullptr;
        // Waits until the test opens the gate.
        iface.methods["Block"] = [this](const Value&, const ipc::CallContext&) -> ipc::Reply {
            // Arriving before waiting lets the test learn through waitArrived that this handler is
            // running. The reply carries opened=false if the gate stays shut for 20 s.
            gate_.arrive();
            bool opened = gate_.waitOpen(20s);
            return Value::dictionary({{"opened", Value(opened)}});
        };
        // Returns once `n` callers are inside at the same time (or gives up).
        iface.methods["Meet"] = [this](const Value& p, const ipc::CallContext&) -> ipc::Reply {
            gate_.arrive();
            // Each caller counts itself and then waits for n arrivals in all; met=true means n
            // handlers were counted while this one was still inside. For example, two callers with
            // n=2 both return true only if they overlap.
            bool met = gate_.waitArrived(static_cast<int>(intParam(p, "n")), 10s);
            return Value::dictionary({{"met", Value(met)}});
        };
        // Records the order calls run in and whether two of one connection overlap.
        iface.methods["Record"] = [this](const Value& p,
                                         const ipc::CallContext& call) -> ipc::Reply {
            {
                std::lock_guard lock(recordMutex_);
                // A count above zero on entry means another call of this connection is still
                // running, which is recorded as an overlap.
                if (active_[call.connectionId]++ != 0) {
                    overlapped_ = true;
                }
            }
            // Only the first call sleeps, so if calls of one connection ran concurrently, later
            // calls would record before it and the order check would fail.
            if (intParam(p, "i") == 0) {
                std::this_thread::sleep_for(50ms);  // later calls would overtake a racy queue
            }
            // This is a separate lock, so the sleep above runs unlocked; holding recordMutex_
            // through it would serialise calls from different connections too.
            std::lock_guard lock(recordMutex_);
            --active_[call.connectionId];
            // Entries are keyed by connection id, so each connection's order is checked on its
            // own.
            recorded_[call.connectionId].push_back(intParam(p, "i"));
            return p;
        };
        iface.methods["Throw"] = [](const Value&, const ipc::CallContext&) -> ipc::Reply {
            // The BadPeers test expects this exception to close only the caller's connection.
            throw std::runtime_error("handler bug");
        };
        // Who is calling, as the service saw it.
        iface.methods["Who"] = [](const Value&, const ipc::CallContext& call) -> ipc::Reply {
            // Without peer credentials the reply is an empty dictionary, so intParam reads -1 for
            // uid and pid.
            if (!call.peer) {
                return Value::dictionary();
            }
            // Reports the uid and pid the service saw, plus the call's "more" flag, so the tests
            // can compare them with their own process.
            return Value::dictionary({{"uid", Value(static_cast<std::int64_t>(call.peer->uid))},
                                      {"pid", Value(static_cast<std::int64_t>(call.peer->pid))},
                                      {"more", Value(call.more)}});
        };
        return iface;
    }

    void startService(ipc::ListenOptions options = {}) {
        // Builds a fresh service and adds the test interface before listening.
        service_ = std::make_unique<ipc::Service>(ipc::ServiceInfo{
            "Example Vendor", "example-service", "1.2.3", "https://example.invalid/"});
        Error error;
        ASSERT_TRUE(service_->addInterface(testInterface(), &error)) << error.description();
        // The fixture's path and the ban on socket activation override whatever the caller passed,
        // so every case listens on its own path.
        options.socketPath = path_;
        options.allowSocketActivation = false;
        ASSERT_TRUE(service_->listen(options, &error)) << error.description();
        // run() blocks until stop() or the idle timeout. Its result and the returned flag are
        // atomics because the test thread reads them while run may still be running.
        runner_ = std::thread([this] {
            stopReason_ = service_->run();
            runReturned_ = true;
        });
    }

    std::unique_ptr<ipc::Client> connect() {
        Error error;
        // EXPECT rather than ASSERT, so a failed connect is recorded and a null client is handed
        // back to the caller.
        auto client = ipc::Client::connect(path_, &error);
        EXPECT_TRUE(client) << error.description();
        if (client) {
            // The 20 s timeout bounds each wait for a reply, so a hung service fails the test
            // instead of hanging it.
            client->setTimeout(20s);
        }
        return client;
    }

    // Opens the gate: each client's blocked call is answered.
    void releaseBlocked(const std::vector<std::unique_ptr<ipc::Client>>& clients) {
        // Opens the gate first, then takes one answer from each client in turn; every Block call
        // returns opened=true once the gate is open.
        gate_.open();
        for (const auto& client : clients) {
            auto answer = client->receive();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->parameters.asDictionary()->get("opened"), Value(true));
        }
    }

    // Sends one message as it is and waits for its reply.
    static std::optional<ipc::Client::Answer> rawCall(ipc::Client& client, std::string json) {
        // The NUL byte ends a message on the wire. Apart from it the JSON goes out unchanged, so
        // tests can send fields and shapes that Client::call would not produce.
        json.push_back('\0');
        if (!client.sendRaw(json)) {
            return std::nullopt;
        }
        return client.receive();
    }

    std::string path_;
    std::unique_ptr<ipc::Service> service_;
    std::thread runner_;
    // Holds Stopped until run() returns and stores its real reason.
    std::atomic<ipc::Service::StopReason> stopReason_{ipc::Service::StopReason::Stopped};
    // Set after run() returns; the stop test reads it to show that stop() alone did not end run
    // while a handler was running.
    std::atomic<bool> runReturned_{false};
    Gate gate_;
    std::mutex recordMutex_;
    // Number of Record calls in progress, per connection id.
    std::map<std::uint64_t, int> active_;
    std::map<std::uint64_t, std::vector<std::int64_t>> recorded_;
    // Guarded by recordMutex_ like the maps above.
    bool overlapped_ = false;
    std::vector<std::string> warnings_;
    // Kept so TearDown can remove the observer that SetUp added.
    torvos::log::ObserverId observer_ = 0;
};

TEST_F(IpcTest, CallsGetTheirReplies) {
    startService();
    auto client = connect();
    // The non-ASCII text checks that UTF-8 survives encoding and decoding.
    Value params = Value::dictionary({{"text", Value("hé")}, {"n", Value(42)}});
    auto answer = client->call("org.example.test.Echo", params);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->isError());
    EXPECT_EQ(answer->parameters, params);

    // No parameters at all arrive as an empty object.
    answer = client->call("org.example.test.Echo");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->parameters.isDictionary());
    EXPECT_TRUE(answer->parameters.asDictionary()->empty());

    // A oneway call gets no reply: the next reply belongs to the next call.
    ASSERT_TRUE(client->send("org.example.test.Echo", Value::dictionary({{"n", Value(1)}}), true));
    answer = client->call("org.example.test.Echo", Value::dictionary({{"n", Value(2)}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(intParam(answer->parameters, "n"), 2);

    // Errors from handlers pass through with their parameters.
    answer = client->call("org.example.test.Fail");
    ASSERT_TRUE(answer);
    // The handler's own error name comes back as the answer's error.
    EXPECT_EQ(answer->error, "org.example.test.Broken");
    EXPECT_EQ(answer->parameters.asDictionary()->get("why"), Value("on purpose"));
}

TEST_F(IpcTest, ServiceInterfaceDescribesTheService) {
    startService();
    auto client = connect();
    // GetInfo returns the ServiceInfo fields given to the constructor.
    auto info = client->call("org.varlink.service.GetInfo");
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->isError()) << info->error;
    const auto* d = info->parameters.asDictionary();
    EXPECT_EQ(d->get("vendor"), Value("Example Vendor"));
    EXPECT_EQ(d->get("product"), Value("example-service"));
    EXPECT_EQ(d->get("version"), Value("1.2.3"));
    EXPECT_EQ(d->get("url"), Value("https://example.invalid/"));
    // The service's own interface comes first, followed by the interface added in startService.
    EXPECT_EQ(d->get("interfaces"),
              Value::array({Value("org.varlink.service"), Value("org.example.test")}));

    auto desc = client->call("org.varlink.service.GetInterfaceDescription",
                             Value::dictionary({{"interface", Value("org.example.test")}}));
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->parameters.asDictionary()->get("description"), Value(kTestDescription));

    desc = client->call("org.varlink.service.GetInterfaceDescription",
                        Value::dictionary({{"interface", Value("org.varlink.service")}}));
    ASSERT_TRUE(desc);
    // stringOr("") gives an empty text if the description is missing or not a string, so the
    // searches below fail instead of crashing.
    std::string text = desc->parameters.asDictionary()->get("description").stringOr("");
    EXPECT_NE(text.find("interface org.varlink.service"), std::string::npos);
    EXPECT_NE(text.find("method GetInterfaceDescription"), std::string::npos);

    desc = client->call("org.varlink.service.GetInterfaceDescription",
                        Value::dictionary({{"interface", Value("org.example.none")}}));
    ASSERT_TRUE(desc);
    // An unknown interface is reported with its name in the "interface" parameter.
    EXPECT_EQ(desc->error, ipc::kErrorInterfaceNotFound);
    EXPECT_EQ(desc->parameters.asDictionary()->get("interface"), Value("org.example.none"));

    // Without an "interface" parameter, the reply names the missing parameter.
    desc = client->call("org.varlink.service.GetInterfaceDescription");
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->error, ipc::kErrorInvalidParameter);
    EXPECT_EQ(desc->parameters.asDictionary()->get("parameter"), Value("interface"));
}

TEST_F(IpcTest, UnknownNamesAndBadParametersGetStandardErrors) {
    startService();
    auto client = connect();
    struct Case {
        const char* method;
        const char* error;
        const char* key;
        const char* value;
    } cases[] = {
        {"org.example.nothing.Echo", ipc::kErrorInterfaceNotFound, "interface",
         "org.example.nothing"},
        {"NoDots", ipc::kErrorInterfaceNotFound, "interface", "NoDots"},
        {"org.example.test.Nope", ipc::kErrorMethodNotFound, "method", "org.example.test.Nope"},
        {"org.varlink.service.Nope", ipc::kErrorMethodNotFound, "method",
         "org.varlink.service.Nope"},
        {"org.example.test.Declared", ipc::kErrorMethodNotImplemented, "method",
         "org.example.test.Declared"},
        {"org.example.test.NeedsName", ipc::kErrorInvalidParameter, "parameter", "name"},
    };
    // Every case uses the same connection. A name with no dot, such as NoDots, is reported as an
    // unknown interface under its whole name.
    for (const auto& c : cases) {
        auto answer = client->call(c.method);
        ASSERT_TRUE(answer) << c.method;
        EXPECT_EQ(answer->error, c.error) << c.method;
        EXPECT_EQ(answer->parameters.asDictionary()->get(c.key), Value(c.value)) << c.method;
    }

    // Parameters that are not an object.
    auto answer = rawCall(*client, R"({"method":"org.example.test.Echo","parameters":[1]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, ipc::kErrorInvalidParameter);
    EXPECT_EQ(answer->parameters.asDictionary()->get("parameter"), Value("parameters"));

    // The connection is still usable after every error above.
    answer = client->call("org.example.test.Echo", Value::dictionary({{"n", Value(5)}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(intParam(answer->parameters, "n"), 5);
}

TEST_F(IpcTest, BadPeersNeverDisturbAConnectionThatIsMidCall) {
    startService();
    auto busy = connect();
    // Holding this connection inside Block keeps the service mid-call while the bad peers come and
    // go.
    ASSERT_TRUE(busy->send("org.example.test.Block"));
    // Waiting until the handler has arrived makes sure the call is really running before the first
    // bad peer connects.
    ASSERT_TRUE(gate_.waitArrived(1, 10s));

    // Garbage, JSON that is not a call, and a message without a method.
    for (std::string bad : {std::string("{{{ not json"), std::string("[1,2,3]"),
                            std::string(R"({"parameters":{}})")}) {
        // A fresh connection for each bad message; only that connection is expected to close.
        auto peer = connect();
        ASSERT_TRUE(peer->sendRaw(bad + '\0'));
        EXPECT_TRUE(closedWithin(peer->nativeHandle(), 10s)) << bad;
    }

    // Half a message, then the peer goes away.
    {
        auto peer = connect();
        // The client goes out of scope right after sending an unfinished message, so the service
        // sees end of input partway through a message.
        ASSERT_TRUE(peer->sendRaw(R"({"method":"org.example.test.Ec)"));
    }

    // 10 MiB without a terminator: the service closes the connection once it
    // is past the bound, long before the whole message is sent.
    {
        auto peer = connect();
        peer->setTimeout(10s);
        // 10 MiB with no NUL terminator; the leading quote turns the bytes into the start of a
        // JSON string rather than plain garbage.
        std::string huge(10 * 1024 * 1024, 'x');
        huge[0] = '"';
        Error error;
        bool sent = peer->sendRaw(huge, &error);
        // The send itself can fail if the service closes the connection while it is still writing;
        // that must show up as kConnectionClosed, and either way the connection ends.
        if (sent) {
            EXPECT_TRUE(closedWithin(peer->nativeHandle(), 10s));
        } else {
            EXPECT_EQ(error.code(), ipc::kConnectionClosed) << error.description();
        }
    }
    // The same with a terminator inside one read: still over the bound.
    {
        auto peer = connect();
        // A 2 MiB string inside a complete call, so the size bound applies even when the
        // terminator arrives with the rest of the message.
        std::string big = "{\"method\":\"org.example.test.Echo\",\"parameters\":{\"s\":\"" +
                          std::string(2 * 1024 * 1024, 'y') + "\"}}";
        big.push_back('\0');
        Error error;
        if (peer->sendRaw(big, &error)) {
            EXPECT_TRUE(closedWithin(peer->nativeHandle(), 10s));
        }
    }

    // A handler that throws closes only its own connection.
    {
        auto peer = connect();
        Error error;
        // The caller gets no error reply at all: its call fails with kConnectionClosed.
        EXPECT_FALSE(peer->call("org.example.test.Throw", {}, &error));
        EXPECT_EQ(error.code(), ipc::kConnectionClosed);
    }

    // The busy connection is still waiting for its reply, and gets it.
    gate_.open();
    // After all the bad peers, the Block call on the busy connection still gets its reply, and the
    // same connection then keeps working.
    auto answer = busy->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->parameters.asDictionary()->get("opened"), Value(true));
    answer = busy->call("org.example.test.Echo", Value::dictionary({{"n", Value(7)}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(intParam(answer->parameters, "n"), 7);

    // New connections are served as before.
    auto fresh = connect();
    EXPECT_TRUE(fresh->call("org.varlink.service.GetInfo"));
    std::lock_guard lock(recordMutex_);
    // The bad peers above are expected to log at least five messages under the ipc log name.
    EXPECT_GE(warnings_.size(), 5u);
}

TEST_F(IpcTest, SlowHandlersOnTwoConnectionsRunAtTheSameTime) {
    startService();
    auto a = connect();
    auto b = connect();
    // With n=2, each Meet returns met=true only if both handlers are inside at once; if the two
    // connections were handled one after the other, each would give up after 10 s with met=false.
    Value two = Value::dictionary({{"n", Value(2)}});
    ASSERT_TRUE(a->send("org.example.test.Meet", two));
    ASSERT_TRUE(b->send("org.example.test.Meet", two));
    // Reading a first and then b is fine, since by the time either replies both handlers have met.
    auto ra = a->receive();
    auto rb = b->receive();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    // Each handler saw the other one running.
    EXPECT_EQ(ra->parameters.asDictionary()->get("met"), Value(true));
    EXPECT_EQ(rb->parameters.asDictionary()->get("met"), Value(true));
}

TEST_F(IpcTest, OneConnectionsCallsRunInOrderOneAfterAnother) {
    startService();
    auto a = connect();
    auto b = connect();
    constexpr int kCalls = 40;
    // All 80 calls are sent, interleaved across the two connections, before any reply is read.
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(a->send("org.example.test.Record", Value::dictionary({{"i", Value(i)}})));
        ASSERT_TRUE(b->send("org.example.test.Record", Value::dictionary({{"i", Value(i)}})));
    }
    for (auto* client : {a.get(), b.get()}) {
        for (int i = 0; i < kCalls; ++i) {
            auto answer = client->receive();
            ASSERT_TRUE(answer);
            // Replies come back in the order the calls were sent on each connection.
            EXPECT_EQ(intParam(answer->parameters, "i"), i);
        }
    }
    std::lock_guard lock(recordMutex_);
    EXPECT_FALSE(overlapped_);
    // Exactly two connection ids, one for each client.
    ASSERT_EQ(recorded_.size(), 2u);
    for (const auto& [id, order] : recorded_) {
        ASSERT_EQ(order.size(), static_cast<std::size_t>(kCalls));
        for (int i = 0; i < kCalls; ++i) {
            EXPECT_EQ(order[i], i);
        }
    }
}

TEST_F(IpcTest, IdleServiceLeavesRunButNotWhileAConnectionIsOpen) {
    ipc::ListenOptions options;
    // The service leaves run() after 200 ms with no open connection.
    options.idleTimeout = 200ms;
    startService(options);
    {
        auto client = connect();
        ASSERT_TRUE(client->call("org.example.test.Echo"));
        std::this_thread::sleep_for(500ms);  // longer than the idle timeout
        // The connection stayed open through the sleep, so the service must still be running and
        // answering.
        EXPECT_TRUE(client->call("org.example.test.Echo"));
    }
    // Once the client has closed, the idle timeout ends run() by itself; no stop() is called
    // before this join.
    runner_.join();
    EXPECT_EQ(stopReason_.load(), ipc::Service::StopReason::Idle);
    EXPECT_EQ(service_->connectionCount(), 0u);
}

TEST_F(IpcTest, ListenerReplacesOnlyStaleSockets) {
    ipc::ServiceInfo info{"v", "p", "1", "u"};
    Error error;
    {
        // A regular file is never replaced.
        std::ofstream(path_) << "precious";
        ipc::Service service(info);
        ipc::ListenOptions options;
        options.socketPath = path_;
        options.allowSocketActivation = false;
        // listen refuses with kNotASocket, and the check below shows that the file's content is
        // unchanged.
        EXPECT_FALSE(service.listen(options, &error));
        EXPECT_EQ(error.code(), ipc::kNotASocket);
        std::ifstream in(path_);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "precious");
        ::unlink(path_.c_str());
    }
    {
        // A socket nobody listens on is stale and replaced.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Binding and then closing leaves a socket file that nobody listens on; startService below
        // must replace it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    startService();
    ASSERT_TRUE(connect()->call("org.varlink.service.GetInfo"));
    {
        // A live service's socket is not taken over.
        ipc::Service second(info);
        ipc::ListenOptions options;
        options.socketPath = path_;
        options.allowSocketActivation = false;
        // A second service on the same path gets kAddressInUse while the first one keeps
        // answering.
        EXPECT_FALSE(second.listen(options, &error));
        EXPECT_EQ(error.code(), ipc::kAddressInUse);
    }
    ASSERT_TRUE(connect()->call("org.varlink.service.GetInfo"));

    ipc::Service third(info);
    ipc::ListenOptions options;
    options.allowSocketActivation = false;
    // "/tmp/" plus 200 characters is 205 bytes, too long for sockaddr_un's sun_path, so listen
    // refuses with kInvalidAddress.
    options.socketPath = "/tmp/" + std::string(200, 'n');
    EXPECT_FALSE(third.listen(options, &error));
    EXPECT_EQ(error.code(), ipc::kInvalidAddress);

    // The socket file goes away with the service.
    service_->stop();
    runner_.join();
    service_.reset();
    struct stat st {};
    // lstat failing shows that the service removed its socket file.
    EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

// The service side of the socket-activation test, run (disabled tests
// included) only in the process that test starts, with the listening socket as
// descriptor 3.
TEST(IpcActivatedChild, DISABLED_ServesThePassedSocketUntilIdle) {
    // The variable is set only by the parent test, so running this test on its own with disabled
    // tests included fails here instead of waiting on a descriptor that was never passed.
    ASSERT_NE(std::getenv("IPC_TEST_ACTIVATED_CHILD"), nullptr);
    // systemd sets LISTEN_PID between fork and exec; a spawned child sets it
    // itself.
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    // Listening on the passed descriptor serves whatever client the parent connects.
    ipc::Service service(ipc::ServiceInfo{"v", "activated", "1", "u"});
    ipc::ListenOptions options;
    // The directory does not exist, so listen can only succeed by taking the passed descriptor;
    // the empty socketPath() below confirms that.
    options.socketPath = "/nonexistent/dir/never-used.sock";
    // After the parent's client disconnects, the idle timeout ends run() with Idle, and the child
    // exits with status 0 if every check passed.
    options.idleTimeout = 300ms;
    ASSERT_TRUE(service.listen(options));
    EXPECT_TRUE(service.isSocketActivated());
    EXPECT_TRUE(service.socketPath().empty());
    EXPECT_EQ(service.run(), ipc::Service::StopReason::Idle);
}

TEST_F(IpcTest, SocketActivationTakesThePassedSocket) {
    // The listening socket is made here, as systemd would, and handed to a
    // fresh process (this test program) as descriptor 3.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Listening before the spawn lets the parent's connect below succeed even before the child
    // reaches run(); the backlog of 8 holds the pending connection.
    ASSERT_EQ(::listen(fd, 8), 0);

    char self[4096] = {};
    // readlink does not add a terminating NUL; reading at most size-1 bytes into a zeroed buffer
    // keeps the path terminated.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The filter picks only the child test, and the second flag is needed because that test's name
    // starts with DISABLED_.
    std::string filter = "--gtest_filter=IpcActivatedChild.*";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};
    // LISTEN_FDS=1 reports one passed socket; inherited LISTEN_ variables are left out so that
    // only these values reach the child.
    std::vector<std::string> env{"IPC_TEST_ACTIVATED_CHILD=1", "LISTEN_FDS=1"};
    for (char** e = environ; *e != nullptr; ++e) {
        // 7 is the length of "LISTEN_".
        if (std::strncmp(*e, "LISTEN_", 7) != 0) {
            env.emplace_back(*e);
        }
    }
    // envp points into the strings held by env, so env must stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the listening socket as descriptor 3, the first descriptor the
    // socket-activation convention passes.
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    pid_t child = -1;
    int rc = posix_spawn(&child, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    // The parent closed its copy of the socket above; the child's descriptor 3 keeps the listener
    // open.
    ASSERT_EQ(rc, 0);
    {
        // The connection goes to path_, which only the child is serving.
        auto client = connect();
        ASSERT_TRUE(client);
        auto info = client->call("org.varlink.service.GetInfo");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->parameters.asDictionary()->get("product"), Value("activated"));
    }
    int status = 0;
    // The child exits once it has gone idle; exit status 0 means every assertion in the child test
    // passed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(IpcTest, ClientGivesUpAfterItsTimeout) {
    startService();
    auto client = connect();
    // Block waits on a gate that this test never opens, so the call ends at the 100 ms client
    // timeout with kTimedOut.
    client->setTimeout(100ms);
    Error error;
    EXPECT_FALSE(client->call("org.example.test.Block", {}, &error));
    EXPECT_EQ(error.code(), ipc::kTimedOut);

    Error connectError;
    // With no socket at this path, connect fails with kConnectFailed.
    EXPECT_FALSE(ipc::Client::connect("/tmp/ipc-test-nobody-listens.sock", &connectError));
    EXPECT_EQ(connectError.code(), ipc::kConnectFailed);
}

}  // namespace

namespace {

// Waits up to `bound` for `condition`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 5s) {
    // Checks the condition every 5 ms and gives up the first time it is still false after the
    // deadline; with the default 5 s that is about 1000 checks.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A service that answers every call with `reply`, written in as many parts
// as there are `delays`, each after its delay.
class TricklingService {
  public:
    TricklingService(std::string path, std::string reply,
                     std::vector<std::chrono::milliseconds> delays)
        : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and at most size-1 bytes are copied, so sun_path stays terminated.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        // False if any of socket, bind or listen failed; the serving thread is started either way.
        bound_ = listener_ >= 0 &&
                 ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                 ::listen(listener_, 4) == 0;
        thread_ = std::thread([this, reply = std::move(reply), delays = std::move(delays)] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) {
                return;
            }
            char buffer[4096];
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
                // The reply plus the NUL byte that ends a message.
                const std::string bytes = reply + std::string(1, '\0');
                // Rounded-up division, so delays.size() pieces cover every byte. The 52-byte reply
                // used below plus its NUL is 53 bytes: two delays give a step of 27 (pieces of 27
                // and 26), and three give 18 (18, 18 and 17).
                const std::size_t step = (bytes.size() + delays.size() - 1) / delays.size();
                for (std::size_t at = 0, piece = 0; at < bytes.size(); at += step, ++piece) {
                    std::unique_lock lock(mutex_);
                    // The delay runs before every piece, including the first. The predicate
                    // returns true once stopping_ is set, which cuts the reply short so the
                    // destructor does not wait out the remaining delays.
                    if (stopCv_.wait_for(lock, delays[piece], [this] { return stopping_; })) {
                        break;
                    }
                    // Unlocked before sending so the destructor can take the lock and signal a
                    // stop in the meantime.
                    lock.unlock();
                    const std::size_t size = std::min(step, bytes.size() - at);
                    // A short or failed send ends this reply; the outer loop then waits for the
                    // next chunk or for the peer to close.
                    if (::send(peer, bytes.data() + at, size, MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(size)) {
                        break;
                    }
                }
            }
            ::close(peer);
        });
    }
    ~TricklingService() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopCv_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

  private:
    std::string path_;
    int listener_ = -1;
    bool bound_ = false;
    std::mutex mutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::thread thread_;
};

TEST(IpcClientTimeout, BoundsTheWholeReplyNotEachPieceOfIt) {
    const std::string reply = R"({"parameters":{"word":"abcdefghijklmnopqrstuvwxyz"}})";
    {
        // The first piece comes within the timeout, the second long after
        // it: the wait for the second ends with the timeout.
        const std::string path = uniqueSocketPath();
        // The first piece arrives at 500 ms and the second at 2500 ms.
        TricklingService slow(path, reply, {500ms, 2000ms});
        ASSERT_TRUE(slow.bound());
        auto client = ipc::Client::connect(path);
        ASSERT_TRUE(client);
        // A 600 ms deadline over the whole reply expires 100 ms after the first piece arrives.
        client->setTimeout(600ms);
        const auto start = std::chrono::steady_clock::now();
        Error error;
        EXPECT_FALSE(client->call("org.example.test.Echo", {}, &error));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(error.code(), ipc::kTimedOut) << error.localizedDescription();
        // Not earlier than the timeout, allowing 10 ms of slack.
        EXPECT_GE(took, 590ms);
        EXPECT_LT(took, 850ms);  // a second read given the whole timeout ends at 1,100 ms
    }
    {
        // Three pieces within the timeout, twice on one connection: both
        // replies arrive whole.
        const std::string path = uniqueSocketPath();
        TricklingService steady(path, reply, {50ms, 50ms, 50ms});
        ASSERT_TRUE(steady.bound());
        auto client = ipc::Client::connect(path);
        ASSERT_TRUE(client);
        client->setTimeout(2s);
        // Each call's bytes make the service receive once and trickle out a fresh reply, so both
        // calls see the three 50 ms pieces.
        for (int i = 0; i < 2; ++i) {
            Error error;
            const auto answer = client->call("org.example.test.Echo", {}, &error);
            ASSERT_TRUE(answer) << error.localizedDescription();
            EXPECT_EQ(answer->parameters.asDictionary()->get("word"),
                      Value("abcdefghijklmnopqrstuvwxyz"));
        }
    }
}

TEST_F(IpcTest, PeersBeyondTheConnectionLimitWaitUntilOneCloses) {
    ipc::ListenOptions options;
    // Two connections at most; peers beyond that must wait.
    options.maxConnections = 2;
    startService(options);
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a->call("org.example.test.Echo"));
    ASSERT_TRUE(b->call("org.example.test.Echo"));

    // Many more peers connect and call at once: none is served, and the
    // service holds no more than its two connections.
    std::vector<std::unique_ptr<ipc::Client>> waiting;
    // Every one of the 40 connects and sends succeeds even though, as the checks below show, the
    // service does not serve them yet.
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(connect());
        ASSERT_TRUE(
            waiting.back()->send("org.example.test.Echo", Value::dictionary({{"i", Value(i)}})));
    }
    waiting.front()->setTimeout(200ms);
    Error error;
    // The first waiting peer gets nothing within 200 ms, and the service still holds exactly its
    // two connections.
    EXPECT_FALSE(waiting.front()->receive(&error));
    EXPECT_EQ(error.code(), ipc::kTimedOut);
    EXPECT_EQ(service_->connectionCount(), 2u);

    // Each connection that closes lets the next peer in.
    a.reset();
    b.reset();
    for (int i = 0; i < 40; ++i) {
        // Each peer is reset after its answer, which frees its slot for the peers behind it; the
        // count never goes above two.
        waiting[i]->setTimeout(10s);
        auto answer = waiting[i]->receive(&error);
        ASSERT_TRUE(answer) << i << ": " << error.description();
        EXPECT_EQ(intParam(answer->parameters, "i"), i);
        EXPECT_LE(service_->connectionCount(), 2u);
        waiting[i].reset();
    }
    std::lock_guard lock(recordMutex_);
    // The service logs a message containing "further peers wait" once the limit holds peers back.
    EXPECT_NE(std::find_if(warnings_.begin(), warnings_.end(),
                           [](const std::string& w) {
                               return w.find("further peers wait") != std::string::npos;
                           }),
              warnings_.end());
}

TEST_F(IpcTest, PeersThatDoNotSendOrDoNotReadAreClosedAfterTheReadTimeout) {
    ipc::ListenOptions options;
    // Connections that deliver no complete call within 300 ms are closed.
    options.readTimeout = 300ms;
    startService(options);

    // Connects and says nothing.
    auto silent = connect();
    // Starts a call and never finishes it, trickling bytes well inside the
    // timeout: bytes without a whole call do not keep the connection.
    auto trickle = connect();
    // An unfinished string value, extended by one 'x' every 50 ms.
    ASSERT_TRUE(trickle->sendRaw(R"({"method":"org.example.test.Echo","parameters":{"s":")"));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        // Sending fails once the service has closed the connection, which ends the loop early.
        if (!trickle->sendRaw("x")) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // All 30 sends would take at least 1.5 s; finishing within 1.2 s means a send failed, so the
    // connection was closed long before the trickle ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    EXPECT_TRUE(closedWithin(silent->nativeHandle(), 2s));
    EXPECT_TRUE(closedWithin(trickle->nativeHandle(), 2s));

    // A peer that keeps calling, a little slower than the timeout in total,
    // keeps its connection; so does one whose call outlasts the timeout.
    auto steady = connect();
    // Four calls 150 ms apart take 600 ms in all, twice the read timeout, but each gap is shorter
    // than it.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(steady->call("org.example.test.Echo")) << i;
        std::this_thread::sleep_for(150ms);
    }
    auto slow = connect();
    ASSERT_TRUE(slow->send("org.example.test.Block"));
    ASSERT_TRUE(gate_.waitArrived(1, 5s));
    // The handler keeps running for 600 ms, twice the read timeout, and the connection must
    // survive that.
    std::this_thread::sleep_for(600ms);
    gate_.open();
    auto answer = slow->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->parameters.asDictionary()->get("opened"), Value(true));

    // A peer that sends calls with large replies and never reads them: once
    // the socket is full the reply waits on the peer, which is closed too.
    steady.reset();
    slow.reset();
    // Waiting for zero connections makes the counts below refer only to the deaf peer.
    ASSERT_TRUE(eventually([&] { return service_->connectionCount() == 0; }));
    auto deaf = connect();
    int one = 1;
    // Requests a receive buffer of 1 byte, which shrinks it to the smallest size the kernel
    // allows, so unread replies fill the socket quickly.
    ASSERT_EQ(::setsockopt(deaf->nativeHandle(), SOL_SOCKET, SO_RCVBUF, &one, sizeof(one)), 0);
    // Eight calls with a 256 KiB string each, so about 2 MiB of replies go unread.
    Value big = Value::dictionary({{"s", Value(std::string(256 * 1024, 'z'))}});
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(deaf->send("org.example.test.Echo", big));
    }
    // Waiting until the deaf peer is counted first keeps the later zero from being the count taken
    // before it was accepted.
    ASSERT_TRUE(eventually([&] { return service_->connectionCount() == 1; }));
    EXPECT_TRUE(eventually([&] { return service_->connectionCount() == 0; }, 3s));
    auto fresh = connect();
    EXPECT_TRUE(fresh->call("org.varlink.service.GetInfo"));
    std::lock_guard lock(recordMutex_);
    // Both the silent and the non-reading peers must have been logged with their reasons.
    for (const char* why : {"no call received in time", "peer does not take its reply"}) {
        EXPECT_NE(
            std::find_if(warnings_.begin(), warnings_.end(),
                         [&](const std::string& w) { return w.find(why) != std::string::npos; }),
            warnings_.end())
            << why;
    }
}

TEST_F(IpcTest, SocketFileGetsTheModeAndGroupAskedFor) {
    startService();
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file type; with no
    // socketMode set the socket gets 0660.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    service_->stop();
    runner_.join();
    service_.reset();

    // Our own group, by name and by number (a process may always choose
    // one of its groups).
    const gid_t gid = ::getgid();
    const ::group* own = ::getgrgid(gid);
    // The numeric gid as a string, plus the group name when getgrgid finds one.
    std::vector<std::string> groups{std::to_string(gid)};
    if (own != nullptr) {
        groups.emplace_back(own->gr_name);
    }
    // The bad cases below expect no socket file at all, so each Service destroyed at the end of an
    // iteration here must remove its socket.
    for (const auto& groupName : groups) {
        ipc::Service service(ipc::ServiceInfo{"v", "p", "1", "u"});
        ipc::ListenOptions options;
        options.socketPath = path_;
        options.allowSocketActivation = false;
        options.socketMode = 0600;
        options.socketGroup = groupName;
        Error error;
        ASSERT_TRUE(service.listen(options, &error)) << groupName << ": " << error.description();
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << groupName;
        EXPECT_EQ(st.st_gid, gid) << groupName;
    }

    // A group that does not exist and a mode that is not a permission mode
    // are refused before any socket file is made.
    struct Bad {
        mode_t mode;
        const char* group;
        std::int64_t code;
    } bad[] = {{0660, "no-such-group-for-ipc-tests", ipc::kInvalidGroup},
               {04770, "", ipc::kInvalidAddress}};
    for (const auto& b : bad) {
        ipc::Service service(ipc::ServiceInfo{"v", "p", "1", "u"});
        ipc::ListenOptions options;
        options.socketPath = path_;
        options.allowSocketActivation = false;
        options.socketMode = b.mode;
        options.socketGroup = b.group;
        Error error;
        EXPECT_FALSE(service.listen(options, &error)) << b.group;
        EXPECT_EQ(error.code(), b.code) << error.description();
        // lstat failing shows that listen refused before it made a socket file.
        EXPECT_NE(::lstat(path_.c_str(), &st), 0);
    }
}

TEST_F(IpcTest, CallsCarryThePeerAndRefuseAnUpgrade) {
    std::vector<ipc::CallContext> seen;
    std::mutex seenMutex;
    startService();
    // The hook is set after the service is already running, and it records every call on this
    // connection.
    service_->setCallHook([&](const ipc::CallContext& call) {
        std::lock_guard lock(seenMutex);
        seen.push_back(call);
    });
    auto client = connect();
    auto who = client->call("org.example.test.Who");
    ASSERT_TRUE(who);
    // The client runs in this same process, so the service should see this process's uid and pid.
    EXPECT_EQ(intParam(who->parameters, "uid"), static_cast<std::int64_t>(::getuid()));
    EXPECT_EQ(intParam(who->parameters, "pid"), static_cast<std::int64_t>(::getpid()));

    // "more" is passed on and answered once; "upgrade" is refused (nothing
    // here can take a connection over), and the connection goes on.
    auto more = rawCall(*client, R"({"method":"org.example.test.Who","more":true})");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->parameters.asDictionary()->get("more"), Value(true));
    // A call that asks for an upgrade gets invalidParameter naming "upgrade", and the same
    // connection then answers GetInfo normally.
    auto upgrade = rawCall(*client, R"({"method":"org.example.test.Echo","upgrade":true})");
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->error, ipc::kErrorInvalidParameter);
    EXPECT_EQ(upgrade->parameters.asDictionary()->get("parameter"), Value("upgrade"));
    auto after = client->call("org.varlink.service.GetInfo");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->isError());

    std::lock_guard lock(seenMutex);
    // Four calls: Who, Who with more, the refused upgrade and GetInfo. The refused call also
    // reached the hook, carrying the same peer as the others.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& call : seen) {
        ASSERT_TRUE(call.peer);
        EXPECT_EQ(call.peer->uid, ::getuid());
        EXPECT_EQ(call.peer->pid, ::getpid());
    }
    EXPECT_EQ(seen.back().method, "org.varlink.service.GetInfo");
}

TEST_F(IpcTest, HandlersBlockedOnManyConnectionsHoldUpNothingElse) {
    ipc::ListenOptions options;
    options.readTimeout = 300ms;
    startService(options);
    // Twenty connections, each with a call held inside Block.
    constexpr int kBlocked = 20;
    std::vector<std::unique_ptr<ipc::Client>> blocked;
    for (int i = 0; i < kBlocked; ++i) {
        blocked.push_back(connect());
        ASSERT_TRUE(blocked.back()->send("org.example.test.Block"));
    }
    // Every one of the twenty handlers must be running before the other checks start.
    ASSERT_TRUE(gate_.waitArrived(kBlocked, 10s));

    // Accepts, calls on other connections and the read deadline's timers go
    // on while every one of those handlers blocks, longer than the deadline.
    auto silent = connect();
    auto fresh = connect();
    fresh->setTimeout(2s);
    auto info = fresh->call("org.varlink.service.GetInfo");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->isError());
    auto echo = fresh->call("org.example.test.Echo", Value::dictionary({{"n", Value(3)}}));
    ASSERT_TRUE(echo);
    EXPECT_EQ(intParam(echo->parameters, "n"), 3);
    // While all twenty handlers are blocked for longer than the read timeout, the silent
    // connection is still closed in time.
    EXPECT_TRUE(closedWithin(silent->nativeHandle(), 2s));

    releaseBlocked(blocked);
}

TEST_F(IpcTest, AFreeThreadTakesOverAtOnceFromAHandlerThatBlocks) {
    startService();
    // Six handlers at once leave threads behind that wait for work.
    constexpr int kWarm = 6;
    std::vector<std::unique_ptr<ipc::Client>> warm;
    // With n=6, all six Meet handlers have to be inside at once, so six threads were busy; once
    // they return, those threads are free.
    for (int i = 0; i < kWarm; ++i) {
        warm.push_back(connect());
        ASSERT_TRUE(
            warm.back()->send("org.example.test.Meet", Value::dictionary({{"n", Value(kWarm)}})));
    }
    for (auto& client : warm) {
        auto answer = client->receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->parameters.asDictionary()->get("met"), Value(true));
    }
    // Each handler that blocks takes the thread that read its call; one of
    // the waiting threads watches the sockets in its place well within the
    // time the others would take to look again on their own (a second).
    std::vector<std::unique_ptr<ipc::Client>> blocked;
    for (int i = 1; i <= 3; ++i) {
        blocked.push_back(connect());
        ASSERT_TRUE(blocked.back()->send("org.example.test.Block"));
        // kWarm + i because the six Meet arrivals are still in the count, so the i-th Block call
        // brings the total to 6 + i.
        ASSERT_TRUE(gate_.waitArrived(kWarm + i, 10s));
        auto fresh = connect();
        // 400 ms is well under the second mentioned above, so the call succeeds only if a free
        // thread took over at once.
        fresh->setTimeout(400ms);
        Error error;
        EXPECT_TRUE(fresh->call("org.varlink.service.GetInfo", {}, &error))
            << i << ": " << error.description();
    }
    releaseBlocked(blocked);
}

TEST_F(IpcTest, NoMoreHandlersRunAtOnceThanTheServiceHasThreads) {
    ipc::ListenOptions options;
    // At most three handlers run at once.
    options.maxThreads = 3;
    startService(options);
    std::vector<std::unique_ptr<ipc::Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back()->send("org.example.test.Block"));
    }
    // Three Block handlers arrive; a fourth must not arrive within 300 ms while the other three
    // calls wait for a thread.
    ASSERT_TRUE(gate_.waitArrived(3, 10s));
    EXPECT_FALSE(gate_.waitArrived(4, 300ms));
    // The calls that waited for a thread are answered once one is free.
    releaseBlocked(clients);
}

TEST_F(IpcTest, StopWaitsForRunningHandlersAndStartsNoOther) {
    startService();
    auto client = connect();
    ASSERT_TRUE(client->send("org.example.test.Block"));
    // The Record call is queued behind Block on the same connection, so it cannot start until
    // Block returns.
    ASSERT_TRUE(client->send("org.example.test.Record", Value::dictionary({{"i", Value(1)}})));
    ASSERT_TRUE(gate_.waitArrived(1, 10s));

    service_->stop();
    // 200 ms after stop(), run() must still be waiting on the running Block handler.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(runReturned_.load());
    gate_.open();
    runner_.join();
    // Opening the gate lets Block finish, and run() then returns Stopped.
    EXPECT_EQ(stopReason_.load(), ipc::Service::StopReason::Stopped);

    // The running call was answered; the one behind it never ran, and goes
    // unanswered with the service.
    auto answer = client->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->parameters.asDictionary()->get("opened"), Value(true));
    // Destroying the service closes the connection, so the second receive fails with
    // kConnectionClosed instead of carrying Record's reply.
    service_.reset();
    Error error;
    EXPECT_FALSE(client->receive(&error));
    EXPECT_EQ(error.code(), ipc::kConnectionClosed);
    std::lock_guard lock(recordMutex_);
    // Record never ran, so no connection has recorded anything.
    EXPECT_TRUE(recorded_.empty());
}

}  // namespace
