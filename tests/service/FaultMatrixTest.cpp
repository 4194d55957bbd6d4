// tamsord against a diagnostics server that fails in every way it can: each
// failure gives a null reply with its error lines, and the next check, the
// failure gone, succeeds again.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "TamsorHarness.hpp"
#include "TestServer.hpp"
#include "client/Managers/DAConnectionManager.hpp"
#include "foundation/Json.hpp"
#include "http/NUCRestResponse.hpp"
#include "net/Errors.hpp"

namespace tamsor {
namespace {

using testing::TamsorHarness;
using torvos::Value;

// tamsord's bound on one exchange in these tests: long enough for a body over
// the bound to arrive under a sanitizer.
constexpr const char* kRequestTimeout = "3";

// The messages of the level-3 lines logged from line `from` on.
std::vector<std::string> errorLines(const TamsorHarness& harness, std::size_t from) {
    std::vector<std::string> out;
    const auto lines = harness.logLines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto at = lines[i].find("<Error> ");
        if (at != std::string::npos) {
            out.push_back(lines[i].substr(at + 8));
        }
    }
    return out;
}

// A success envelope that is valid JSON, padded with spaces to `size` bytes.
std::string paddedEnvelope(std::size_t size) {
    std::string body = R"({"status":{"code":"NoError"},"sessionId":"PADDED"})";
    body.resize(size, ' ');
    return body;
}

// What a failed check logs at level 3: the session request's error line and
// the check's own, naming the error (domain and code); or, when the request
// failed without an error, the check's "unknown reason" line alone.
struct Expected {
    std::string domain;                // empty: no error
    std::optional<std::int64_t> code;  // none: not compared (the parser's depends on the text)
    std::string description;           // the error line's text; empty: not compared
};

Expected transport(std::int64_t code) {
    return {torvos::net::kURLErrorDomain, code, {}};
}

Expected httpStatus(int status) {
    const torvos::Error e = NUCRestResponse::errorForStatusCode(status);
    return {e.domain(), e.code(), e.localizedDescription()};
}

void expectErrorLines(const std::vector<std::string>& lines, const Expected& expected) {
    if (expected.domain.empty()) {
        EXPECT_EQ(lines, std::vector<std::string>{"Could not start session for unknown reason"});
        return;
    }
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("[Session] <ERROR> ", 0), 0u) << lines[0];
    if (!expected.description.empty()) {
        EXPECT_EQ(lines[0], "[Session] <ERROR> " + expected.description);
    }
    std::string check = fmt::format("Could not start session: Error Domain={} ", expected.domain);
    if (expected.code) {
        check += fmt::format("Code={} ", *expected.code);
    }
    EXPECT_EQ(lines[1].rfind(check, 0), 0u) << lines[1];
}

struct FaultCase {
    const char* name;
    // Makes the server fail for (at least) the next session request.
    std::function<void(TamsorHarness&)> breakServer;
    Expected expected;
    // Puts things right again; nothing to do when the fault was used up.
    std::function<void(TamsorHarness&)> repair = nullptr;
};

// One session answer changed by the devserver.
std::function<void(TamsorHarness&)> once(Value settings) {
    return [settings](TamsorHarness& harness) {
        Value s = settings.mutableCopy();
        s.asMutableDictionary()->set("times", Value(1));
        harness.fault("session", s);
    };
}

TEST(FaultMatrixTest, EveryServerFailureRepliesNullAndTheNextCheckSucceeds) {
    // Control bodies may carry an answer larger than the client's bound.
    TamsorHarness harness("faultmatrix", {"--max-json-body", std::to_string(8 << 20)});
    harness.startService({"--request-timeout", kRequestTimeout});
    ASSERT_TRUE(harness.check().isString());

    const std::vector<FaultCase> cases = {
        {"server down", [](TamsorHarness& h) { h.stopDevserver(); },
         transport(torvos::net::URLError::CannotConnectToHost),
         [](TamsorHarness& h) { h.restartDevserver(); }},
        {"server hung",  // connections are taken by the kernel, never answered
         [](TamsorHarness& h) { h.suspendDevserver(); }, transport(torvos::net::URLError::TimedOut),
         [](TamsorHarness& h) { h.resumeDevserver(); }},
        {"connection refused",
         [](TamsorHarness& h) {
             h.setServerURL("http://127.0.0.1:" + std::to_string(nettest::closedPort()) +
                            "/torvos/v1.01/");
             h.startService({"--request-timeout", kRequestTimeout});
         },
         transport(torvos::net::URLError::CannotConnectToHost),
         [](TamsorHarness& h) {
             h.setServerURL(h.baseURL());
             h.startService({"--request-timeout", kRequestTimeout});
         }},
        {"dropped before answering", once(Value::dictionary({{"drop", Value(true)}})),
         transport(torvos::net::URLError::NetworkConnectionLost)},
        {"dropped mid-answer", once(Value::dictionary({{"cut", Value(10)}})),
         transport(torvos::net::URLError::NetworkConnectionLost)},
        {"dropped mid-chunk",
         once(Value::dictionary({{"cut", Value(10)}, {"chunked", Value(true)}})),
         transport(torvos::net::URLError::NetworkConnectionLost)},
        {"slower than the request timeout", once(Value::dictionary({{"delayMs", Value(4000)}})),
         transport(torvos::net::URLError::TimedOut)},
        {"HTTP 400", once(Value::dictionary({{"status", Value(400)}})), httpStatus(400)},
        {"HTTP 404", once(Value::dictionary({{"status", Value(404)}})), httpStatus(404)},
        {"HTTP 500", once(Value::dictionary({{"status", Value(500)}})), httpStatus(500)},
        {"HTTP 503", once(Value::dictionary({{"status", Value(503)}})), httpStatus(503)},
        {"not JSON",
         once(Value::dictionary({{"body", Value("<html>busy</html>")}})),
         {torvos::json::kErrorDomain, std::nullopt, {}}},
        {"an empty body",
         once(Value::dictionary({{"body", Value("")}})),
         {torvos::json::kErrorDomain, std::nullopt, {}}},
        {"a JSON array",
         once(Value::dictionary(
             {{"body", Value("[1,2]")}, {"contentType", Value("application/json")}})),
         {}},
        {"an unsuccessful envelope",
         once(Value::dictionary({{"code", Value("RetryRequested")}})),
         {}},
        {"a body over the bound",
         once(Value::dictionary({{"body", Value(paddedEnvelope(kMaxResponseBytes + 1))},
                                 {"contentType", Value("application/json")}})),
         transport(torvos::net::URLError::DataLengthExceedsMaximum)},
    };

    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = harness.logLines().size();
        c.breakServer(harness);
        const auto start = std::chrono::steady_clock::now();
        const Value answer = harness.check();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(answer.isNull())
            << "answered " << answer.description() << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // Nothing waits much beyond the request timeout.
        EXPECT_LT(took, std::chrono::seconds(4));
        expectErrorLines(errorLines(harness, before), c.expected);
        if (c.repair) {
            c.repair(harness);
        }
        const std::size_t after = harness.logLines().size();
        EXPECT_TRUE(harness.check().isString());
        EXPECT_TRUE(errorLines(harness, after).empty());
    }
}

}  // namespace
}  // namespace tamsor
