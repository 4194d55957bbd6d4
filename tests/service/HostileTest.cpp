// tamsord against peers that misbehave: each gets the standard varlink error
// or a clean close, and the service goes on answering checks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "PeerClosed.hpp"
#include "TamsorHarness.hpp"
#include "ipc/Client.hpp"
#include "service/TamsorInterface.hpp"

namespace tamsor {
namespace {

using namespace std::chrono_literals;
using testing::closedWithin;
using testing::TamsorHarness;
using torvos::Value;

std::unique_ptr<torvos::ipc::Client> connectTo(const TamsorHarness& harness) {
    torvos::Error error;
    auto client = torvos::ipc::Client::connect(harness.socketPath(), &error);
    EXPECT_TRUE(client) << error.localizedDescription();
    if (client) {
        client->setTimeout(10s);
    }
    return client;
}

std::string message(const std::string& json) {
    return json + std::string(1, '\0');
}

TEST(TamsordHostileTest, WrongCallsGetStandardErrorsAndBrokenStreamsAreClosed) {
    TamsorHarness harness("hostile");
    harness.startService({"--read-timeout", "0.3", "--max-connections", "8"});
    auto client = connectTo(harness);

    struct Case {
        std::string raw;
        const char* error;
        const char* key;
        const char* value;
    } cases[] = {
        {R"({"method":"com.velmora.Diagnostics.Tamsor.Nope"})",
         "org.varlink.service.MethodNotFound", "method", "com.velmora.Diagnostics.Tamsor.Nope"},
        {R"({"method":"org.example.None.Call","parameters":{}})",
         "org.varlink.service.InterfaceNotFound", "interface", "org.example.None"},
        {R"({"method":"com.velmora.Diagnostics.Tamsor.CheckAvailability","parameters":"x"})",
         "org.varlink.service.InvalidParameter", "parameter", "parameters"},
        {R"({"method":"org.varlink.service.GetInterfaceDescription","parameters":{"interface":7}})",
         "org.varlink.service.InvalidParameter", "parameter", "interface"},
        {R"({"method":"com.velmora.Diagnostics.Tamsor.CheckAvailability","upgrade":true})",
         "org.varlink.service.InvalidParameter", "parameter", "upgrade"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client->sendRaw(message(c.raw)));
        const auto answer = client->receive();
        ASSERT_TRUE(answer) << c.raw;
        EXPECT_EQ(answer->error, c.error) << c.raw;
        EXPECT_EQ(answer->parameters.asDictionary()->get(c.key), Value(c.value)) << c.raw;
    }
    // A oneway check is run without a reply, a "more" check answered once:
    // the next reply on the connection belongs to the call after them.
    ASSERT_TRUE(client->sendRaw(
        message(R"({"method":"com.velmora.Diagnostics.Tamsor.CheckAvailability","oneway":true})") +
        message(R"({"method":"com.velmora.Diagnostics.Tamsor.CheckAvailability","more":true})") +
        message(R"({"method":"org.varlink.service.GetInfo"})")));
    auto answer = client->receive();
    ASSERT_TRUE(answer && !answer->isError());
    EXPECT_TRUE(answer->parameters.asDictionary()->get("sessionId").isString());
    answer = client->receive();
    ASSERT_TRUE(answer && !answer->isError());
    EXPECT_EQ(answer->parameters.asDictionary()->get("product"), Value("Tamsor"));

    // Streams that cannot go on are closed: garbage, JSON that is no call,
    // a message past the bound without its NUL.
    for (const std::string& bad : {message("\x01\x02 not json"), message("[1,2]"),
                                   message(R"({"method":42})"), std::string(2 << 20, 'x')}) {
        auto peer = connectTo(harness);
        torvos::Error error;
        if (peer->sendRaw(bad, &error)) {
            EXPECT_TRUE(closedWithin(peer->nativeHandle(), 5s)) << bad.substr(0, 20);
        } else {
            EXPECT_EQ(error.code(), torvos::ipc::kConnectionClosed);
        }
    }

    // A peer that half-closes after its call still gets the reply, then EOF.
    {
        auto peer = connectTo(harness);
        ASSERT_TRUE(peer->sendRaw(message(R"({"method":"org.varlink.service.GetInfo"})")));
        ASSERT_EQ(::shutdown(peer->nativeHandle(), SHUT_WR), 0);
        const auto info = peer->receive();
        ASSERT_TRUE(info && !info->isError());
        EXPECT_TRUE(closedWithin(peer->nativeHandle(), 5s));
    }

    // More silent peers than the service takes at once: they are let in and
    // dropped in turn, and a check after them is answered.
    std::vector<std::unique_ptr<torvos::ipc::Client>> silent;
    for (int i = 0; i < 24; ++i) {
        silent.push_back(connectTo(harness));
    }
    for (auto& peer : silent) {
        EXPECT_TRUE(closedWithin(peer->nativeHandle(), 5s));
    }
    EXPECT_TRUE(harness.check().isString());
    EXPECT_EQ(::kill(harness.servicePid(), 0), 0);
}

TEST(TamsordHostileTest, SocketModeGroupAndWhoCalledIsLogged) {
    TamsorHarness harness("peers-logged");
    harness.startService();
    struct stat st {};
    ASSERT_EQ(::stat(harness.socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    harness.startService({"--socket-mode", "0640", "--socket-group", std::to_string(::getgid())});
    ASSERT_EQ(::stat(harness.socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, ::getgid());

    auto client = connectTo(harness);
    ASSERT_TRUE(client->call("org.varlink.service.GetInfo"));
    const auto answer = client->call(kCheckAvailabilityMethod);
    ASSERT_TRUE(answer && !answer->isError());
    const std::string who = fmt::format(" from uid {} pid {}", ::getuid(), ::getpid());
    bool checkLogged = false;
    bool infoLogged = false;
    for (const std::string& line : harness.logLines()) {
        checkLogged |= line.find(std::string(kCheckAvailabilityMethod) + who) != std::string::npos;
        infoLogged |= line.find("org.varlink.service.GetInfo" + who) != std::string::npos;
    }
    EXPECT_TRUE(checkLogged);
    EXPECT_TRUE(infoLogged);
}

}  // namespace
}  // namespace tamsor
