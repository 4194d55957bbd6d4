/*
 * Tests the development HTTP server for the diagnostics protocol, mostly in-process through a
 * gtest fixture and once as a spawned program. Each fixture test starts a DevServer with chosen
 * Options, talks to it over loopback with an httplib client under the base path, and reads results
 * from the HTTP answers, the JSON envelope, server_->state() and the request log. Faults are set
 * in three ways: directly with setFault, through the /_control endpoints, or with --fault flags.
 * The helpers build client-style session identifiers, MD5 hex digests and dotted lookups into
 * parsed JSON so that expectations can compare plain strings.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>

#include "DevServer.hpp"
#include "foundation/Json.hpp"

namespace ds = tamsor::devserver;
namespace json = torvos::json;
using torvos::Value;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// A serial hash as the client makes it: the serial's four 3-character slices
// spread over a UUID's groups.
std::string hashFor(const std::string& serial12,
                    const std::string& uuidHex = "0123456789ABCDEF0123456789ABCDEF") {
    // Lays the serial's slices between UUID pieces in the order 6, 0, 9, 3. With the default UUID,
    // "C02XK1ZYJG5H" gives "01234567-ZYJ-89AB-C02-CDEF-G5H-0123-XK1-456789ABCDEF". The serial
    // needs at least 12 characters and the UUID at least 32, or the slices come out short or
    // substr throws.
    auto u = uuidHex;
    return u.substr(0, 8) + "-" + serial12.substr(6, 3) + "-" + u.substr(8, 4) + "-" +
           serial12.substr(0, 3) + "-" + u.substr(12, 4) + "-" + serial12.substr(9, 3) + "-" +
           u.substr(16, 4) + "-" + serial12.substr(3, 3) + "-" + u.substr(20, 12);
}

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // MD5 gives 16 bytes, so the result is 32 lowercase hex characters; each byte is printed into
    // a 3-byte buffer, two digits plus the terminator.
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof(b), "%02x", digest[i]);
        out += b;
    }
    return out;
}

Value parse(const std::string& text) {
    return json::read(text);
}

std::string get(const Value& v, std::initializer_list<const char*> path) {
    Value cur = v;
    for (const char* key : path) {
        // A missing key or a non-dictionary step turns the rest of the walk into an empty Value
        // instead of failing.
        cur = cur.isDictionary() ? cur.asDictionary()->get(key) : Value();
    }
    // Non-strings come back through description(), which is why tests compare numbers such as
    // testId against text like "7".
    return cur.isString() ? *cur.asString() : cur.description();
}

class DevServerTest : public ::testing::Test {
  protected:
    void start(ds::Options options = {}) {
        // The client is made only after start() succeeds, because it needs the port the server
        // actually bound.
        server_ = std::make_unique<ds::DevServer>(options);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        // Ten seconds keeps a hung server from stalling the test for good.
        client_->set_read_timeout(10, 0);
        base_ = options.basePath;
    }
    void TearDown() override {
        // The client goes first, so its kept-alive connection is closed before the server stops.
        client_.reset();
        if (server_) {
            server_->stop();
        }
    }

    httplib::Result post(const std::string& endpoint, const std::string& body,
                         httplib::Headers headers = {}) {
        // Every endpoint is relative to the base path taken from the Options in start().
        return client_->Post((base_ + endpoint).c_str(), headers, body, "application/json");
    }
    std::string openSession(const std::string& serial = "C02XK1ZYJG5H") {
        auto r = post("session", R"({"identifier":")" + hashFor(serial) +
                                     R"(","platform":"Torvos","appVersion":"1.0"})");
        // Non-fatal, so a failure yields an empty id that callers can check instead of aborting
        // the test.
        EXPECT_TRUE(r);
        return r ? get(parse(r->body), {"sessionId"}) : "";
    }

    std::unique_ptr<ds::DevServer> server_;
    std::unique_ptr<httplib::Client> client_;
    std::string base_;
};

TEST(DevServerFaultSpec, ParsesSettingsAndRefusesNonsense) {
    // Comma-separated key=value settings; "drop" and "chunked" are bare flags.
    auto f = ds::parseFault("status=503,code=RetryRequested,delay=250,times=2,drop");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->httpStatus, 503);
    EXPECT_EQ(f->envelopeCode, "RetryRequested");
    EXPECT_EQ(f->delay, 250ms);
    EXPECT_EQ(f->times, 2);
    EXPECT_TRUE(f->drop);

    // The body setting is given last, and its own commas stay in the body instead of starting new
    // settings.
    f = ds::parseFault("type=application/json,body={\"a\":1,\"b\":2}");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, "{\"a\":1,\"b\":2}");  // the body keeps its commas
    EXPECT_EQ(f->contentType, "application/json");
    f = ds::parseFault("body=");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, "");
    f = ds::parseFault("cut=10,chunked");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cut, 10u);
    EXPECT_TRUE(f->chunked);

    // Each refusal must also fill in a reason: an empty spec, non-numeric or out-of-range status,
    // negative delay or cut, zero times, an unknown key, an empty code, and keys that need a value
    // but have none.
    for (const char* bad : {"", "status=abc", "status=42", "delay=-1", "times=0", "bogus=1",
                            "code=", "status", "cut=-1", "cut"}) {
        std::string reason;
        EXPECT_FALSE(ds::parseFault(bad, &reason)) << bad;
        EXPECT_FALSE(reason.empty()) << bad;
    }

    // The JSON form spells the delay as delayMs and checks types strictly, so a string status, a
    // numeric drop, a string chunked or a non-object are all refused.
    auto fromJson =
        ds::faultFromValue(parse(R"({"status":500,"delayMs":10,"drop":false,"body":"x"})"));
    ASSERT_TRUE(fromJson);
    EXPECT_EQ(fromJson->httpStatus, 500);
    EXPECT_EQ(fromJson->body, "x");
    EXPECT_FALSE(ds::faultFromValue(parse(R"({"status":"500"})")));
    EXPECT_FALSE(ds::faultFromValue(parse(R"({"drop":1})")));
    EXPECT_FALSE(ds::faultFromValue(parse(R"({"chunked":"yes"})")));
    EXPECT_EQ(ds::faultFromValue(parse(R"({"cut":3,"chunked":true})"))->cut, 3u);
    EXPECT_FALSE(ds::faultFromValue(parse("[1]")));

    // Any 127.x.x.x address and ::1 count as loopback; the wildcard, private addresses and host
    // names do not.
    EXPECT_TRUE(ds::isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(ds::isLoopbackHost("127.4.5.6"));
    EXPECT_TRUE(ds::isLoopbackHost("::1"));
    EXPECT_FALSE(ds::isLoopbackHost("0.0.0.0"));
    EXPECT_FALSE(ds::isLoopbackHost("10.0.0.1"));
    EXPECT_FALSE(ds::isLoopbackHost("example.com"));
}

TEST_F(DevServerTest, SessionsAreKeptPerDeviceUnlessFreshSessionsAreAsked) {
    start();
    // A client that accepts compressed answers still gets the small JSON plain.
    auto r = post("session",
                  R"({"identifier":")" + hashFor("C02XK1ZYJG5H") +
                      R"(","platform":"Torvos","appVersion":"1.0"})",
                  {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The small JSON answer must not be compressed even though the client offers gzip.
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    Value answer = parse(r->body);
    EXPECT_EQ(get(answer, {"status", "code"}), "NoError");
    EXPECT_EQ(get(answer, {"response"}), "SessionSuccess");
    std::string first = get(answer, {"sessionId"});
    EXPECT_FALSE(first.empty());

    // Same device, another hash (a new UUID): the same session.
    r = post("session", R"({"identifier":")" +
                            hashFor("C02XK1ZYJG5H", "FEDCBA9876543210FEDCBA9876543210") +
                            R"(","platform":"Torvos","appVersion":"1.0"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(get(parse(r->body), {"sessionId"}), first);
    std::string other = openSession("XYZ987654321");
    EXPECT_NE(other, first);

    Value state = server_->state();
    // Two distinct serials give exactly two stored sessions; the repeated device did not add a
    // third.
    ASSERT_EQ(state.asDictionary()->get("sessions").asArray()->size(), 2u);

    // Control endpoints sit outside the base path, which is why the path is absolute here.
    ASSERT_TRUE(client_->Post("/_control/config", R"({"freshSessions":true})", "application/json"));
    EXPECT_NE(openSession("C02XK1ZYJG5H"), first);
}

TEST_F(DevServerTest, OneConnectionCarriesManyExchanges) {
    start();
    // A raw socket is used so the test controls the connection itself and can see whether the
    // server closes it between exchanges.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The receive timeout makes a silent server show up as a failed recv instead of a hang.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const std::string body = R"({"identifier":")" + hashFor("C02XK1ZYJG5H") +
                             R"(","platform":"Torvos","appVersion":"1.0"})";
    const std::string request =
        "POST /torvos/v1.01/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // Well past the five exchanges the HTTP library allows by default.
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()))
            << i;
        std::string answer;
        std::size_t end = std::string::npos;
        std::size_t length = 0;
        char buffer[4096];
        // Reads until the header end is found and the whole body has arrived. For example, if
        // "\r\n\r\n" starts at 100 and Content-Length is 50, it needs 154 bytes.
        while (end == std::string::npos || answer.size() < end + 4 + length) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << "the connection closed after " << i << " exchanges";
            answer.append(buffer, static_cast<std::size_t>(n));
            end = answer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t at = answer.find("Content-Length: ");
                ASSERT_NE(at, std::string::npos) << answer;
                // 16 is the length of "Content-Length: ", and stoul stops at the following "\r".
                length = std::stoul(answer.substr(at + 16));
            }
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
        // Neither a missing Connection header nor a closed socket is allowed; a close would make
        // the next recv fail.
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << i;
    }
    ::close(fd);
}

TEST_F(DevServerTest, APortIsNeverSharedButIsTakenBackAfterAStop) {
    start();
    const int port = server_->port();
    ds::Options options;
    options.port = port;
    {
        ds::DevServer second(options);
        std::string error;
        EXPECT_FALSE(second.start(&error)) << "two servers listen on port " << port;
        // The error text has to name the busy port.
        EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
    }
    // A kept-alive connection is still open on the server side as it stops.
    ASSERT_FALSE(openSession().empty());
    client_.reset();
    server_->stop();
    // Binding the same port again shows that stop() released the listener even with a connection
    // left open.
    ds::DevServer again(options);
    std::string error;
    ASSERT_TRUE(again.start(&error)) << error;
    EXPECT_EQ(again.port(), port);
    again.stop();
}

TEST_F(DevServerTest, MalformedAndOversizedRequestsAreRefused) {
    ds::Options options;
    // 1024 bytes is small enough for the 4096-byte padded body below to exceed it and get 413.
    options.maxJsonBody = 1024;
    start(options);
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"{not json", 400},
        {"[1,2]", 400},
        {R"({"identifier":"x","platform":"Torvos","appVersion":"1.0"})", 400},
        {R"({"identifier":")" + hashFor("C02XK1ZYJG5H") + R"(","platform":"Torvos"})", 400},
        {"{\"pad\":\"" + std::string(4096, 'p') + "\"}", 413},
    };
    for (const auto& c : cases) {
        auto r = post("session", c.body);
        ASSERT_TRUE(r) << c.body.substr(0, 40);
        EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(get(parse(r->body), {"status", "code"}), "ServiceFatalError");
    }
    auto r = client_->Get((base_ + "no-such-endpoint").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // The server is still fine afterwards.
    EXPECT_FALSE(openSession().empty());
}

TEST_F(DevServerTest, ARunGoesThroughEveryJsonEndpoint) {
    start();
    // Without a session every endpoint answers SessionInvalid.
    auto r = post("enroll", R"(["SER1"])");
    ASSERT_TRUE(r);
    // A missing session is reported in the envelope, not through the HTTP status.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(get(parse(r->body), {"status", "code"}), "SessionInvalid");
    EXPECT_FALSE(parse(r->body).asDictionary()->contains("response"));

    httplib::Headers session{{"Diagnostic-Session-ID", openSession()}};
    r = post("enroll", R"(["SER1","SER2"])", session);
    ASSERT_TRUE(r);
    Value enrolled = parse(r->body);
    EXPECT_EQ(get(enrolled, {"response"}), "EnrollSuccess");
    Value devices = enrolled.asDictionary()->get("devices");
    ASSERT_TRUE(devices.isDictionary());
    // Devices are keyed by the enrolled serials, in the order of the request; the id for SER1
    // feeds the later calls.
    EXPECT_EQ(devices.asDictionary()->keys(), (std::vector<std::string>{"SER1", "SER2"}));
    std::string dev1 = get(devices, {"SER1"});

    r = post("profile",
             R"([{"deviceId":")" + dev1 + R"(","deviceName":"bench"},{"deviceName":"nameless"},5])",
             session);
    ASSERT_TRUE(r);
    Value profiled = parse(r->body);
    EXPECT_EQ(get(profiled, {"response"}), "ProfileSuccess");
    // Of the three profile entries, only the one carrying a deviceId shows up in the answer.
    EXPECT_EQ(profiled.asDictionary()->get("devices").asDictionary()->keys(),
              std::vector<std::string>{dev1});

    // Queues a command for the device through the control endpoint; clientstatus then hands it
    // out.
    auto queued =
        client_->Post("/_control/command",
                      R"({"deviceId":")" + dev1 +
                          R"(","command":"RunTest","testId":7,"data":{"loops":3},"progress":10})",
                      "application/json");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->status, 200);

    r = post("clientstatus", R"({"deviceId":")" + dev1 + R"(","deviceName":"bench"})", session);
    ASSERT_TRUE(r);
    Value status = parse(r->body);
    EXPECT_EQ(get(status, {"status", "code"}), "NoError");
    EXPECT_EQ(get(status, {"statusResponse", "command"}), "RunTest");
    EXPECT_EQ(get(status, {"statusResponse", "deviceId"}), dev1);
    EXPECT_EQ(get(status, {"statusResponse", "testId"}), "7");
    // testId and loops are numbers in the JSON and are compared through their description().
    EXPECT_EQ(get(status, {"statusResponse", "data", "loops"}), "3");

    httplib::Headers commandHeaders = session;
    commandHeaders.emplace("Diagnostic-Device-ID", dev1);
    // GET command needs both the session and the Diagnostic-Device-ID header; without the device
    // header it is a 400, as checked below.
    r = client_->Get((base_ + "command").c_str(), commandHeaders);
    ASSERT_TRUE(r);
    Value command = parse(r->body);
    EXPECT_EQ(get(command, {"status", "code"}), "NoError");
    for (const char* key : {"deviceId", "command", "testId", "data", "progress"}) {
        EXPECT_TRUE(command.asDictionary()->contains(key)) << key;
    }
    // Every key is present even when there is nothing to do, because clientstatus already took the
    // queued RunTest.
    EXPECT_EQ(get(command, {"command"}), "Wait");  // the queue is empty again
    r = client_->Get((base_ + "command").c_str(), session);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);

    r = post("results", R"({"deviceId":")" + dev1 + R"(","passed":true})", session);
    ASSERT_TRUE(r);
    EXPECT_EQ(get(parse(r->body), {"status", "code"}), "NoError");
    EXPECT_FALSE(get(parse(r->body), {"code"}).empty());
    // A results body that is an array and not an object is refused with 400.
    r = post("results", "[]", session);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);

    Value s = server_->state().asDictionary()->get("sessions").asArray()->at(0);
    // The session's per-endpoint counters each read 1 after one successful profile, clientstatus
    // and results call.
    EXPECT_EQ(get(s, {"profiles"}), "1");
    EXPECT_EQ(get(s, {"statuses"}), "1");
    EXPECT_EQ(get(s, {"results"}), "1");
}

TEST_F(DevServerTest, UploadsAreCheckedAgainstTheirDigestAndSize) {
    ds::Options options;
    // A 2 MiB bound accepts the 1 MiB + 1 file but not the 3 MiB body sent later.
    options.maxUploadBody = 2 * 1024 * 1024;
    start(options);
    std::string file(1048577, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
        // A repeating non-zero pattern, so the digest depends on every byte and on the exact
        // length.
        file[i] = static_cast<char>(i * 31 % 251);
    }
    httplib::Headers headers{{"Diagnostic-Session-ID", openSession()},
                             {"Diagnostic-Device-ID", "DEV-1"},
                             {"QVR-file-sequence", "1"},
                             {"QVR-total-files", "2"},
                             {"QVR-file-MD5", md5Hex(file)},
                             {"QVR-file-size", std::to_string(file.size())}};
    auto upload = [&](const httplib::Headers& h, const std::string& body) {
        // "L%201" is percent-decoded by the server, so the dataId comes back as "L 1".
        return client_->Post((base_ + "results/7/data/L%201").c_str(), h, body,
                             "application/octet-stream");
    };
    auto r = upload(headers, file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    Value answer = parse(r->body);
    EXPECT_EQ(get(answer, {"status", "code"}), "NoError");
    EXPECT_EQ(get(answer, {"testId"}), "7");
    EXPECT_EQ(get(answer, {"dataId"}), "L 1");
    EXPECT_EQ(get(answer, {"md5"}), md5Hex(file));

    // Copies the good headers with one replaced; an empty value leaves that header out entirely.
    auto with = [&](const std::string& name, const std::string& value) {
        httplib::Headers h;
        for (const auto& [k, v] : headers) {
            if (k != name) {
                h.emplace(k, v);
            }
        }
        if (!value.empty()) {
            h.emplace(name, value);
        }
        return h;
    };
    r = upload(with("QVR-file-MD5", md5Hex("other")), file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(get(parse(r->body), {"status", "code"}), "ServiceMinorError");
    // One byte less than the real size must be refused even though the digest matches.
    r = upload(with("QVR-file-size", "1048576"), file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Dropping QVR-total-files makes the upload incomplete and it is refused.
    r = upload(with("QVR-total-files", ""), file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    r = upload(with("Diagnostic-Session-ID", "nope"), file);
    ASSERT_TRUE(r);
    EXPECT_EQ(get(parse(r->body), {"status", "code"}), "SessionInvalid");

    // Past the bound the body is not read any further.
    std::string huge(3 * 1024 * 1024, 'h');
    // The server may close the connection before the client finishes sending, so a missing
    // response is accepted here and the status is checked only if one arrives.
    r = upload(with("QVR-file-size", std::to_string(huge.size())), huge);
    if (r) {
        EXPECT_EQ(r->status, 413);
    }
    // A new client proves the server still answers after the oversized upload.
    httplib::Client fresh("127.0.0.1", server_->port());
    EXPECT_TRUE(fresh.Get((base_ + "assets/strings").c_str()));

    // The log keeps size and digest; bodies over 64 KiB are not kept.
    Value log = server_->requests();
    Value first;
    for (const Value& entry : *log.asArray()) {
        // Takes the first upload in the log, which is the accepted 1 MiB + 1 file.
        if (get(entry, {"endpoint"}) == "upload") {
            first = entry;
            break;
        }
    }
    ASSERT_TRUE(first.isDictionary());
    EXPECT_EQ(get(first, {"bodySize"}), "1048577");
    EXPECT_EQ(get(first, {"bodyMD5"}), md5Hex(file));
    EXPECT_FALSE(first.asDictionary()->contains("body"));
    EXPECT_EQ(get(first, {"headers", "QVR-file-sequence"}), "1");
}

TEST_F(DevServerTest, StringsAreServedAsTheyAre) {
    ds::Options options;
    // The strings text is returned byte for byte, with no JSON wrapping.
    options.strings = "\"Hello\" = \"Hej\";\n";
    start(options);
    auto r = client_->Get((base_ + "assets/strings").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, options.strings);
}

TEST_F(DevServerTest, FaultsChangeOnlyTheAnswersOfTheirEndpoint) {
    start();
    std::string session = openSession();
    httplib::Headers headers{{"Diagnostic-Session-ID", session}};

    // HTTP status: the body is still a success envelope.
    ds::Fault status;
    // A status-only fault changes the HTTP code and leaves the body as a normal success.
    status.httpStatus = 404;
    server_->setFault("enroll", status);
    auto r = post("enroll", R"(["SER1"])", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(get(parse(r->body), {"response"}), "EnrollSuccess");
    // Other endpoints are untouched.
    r = post("profile", "[]", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // Envelope code: HTTP 200, failing envelope, no success word.
    ds::Fault code;
    // An envelope-code fault keeps HTTP 200 but replaces the status code and removes the response
    // field.
    code.envelopeCode = "RetryRequested";
    server_->setFault("session", code);
    r = post("session", R"({"identifier":")" + hashFor("C02XK1ZYJG5H") +
                            R"(","platform":"Torvos","appVersion":"1.0"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    Value answer = parse(r->body);
    EXPECT_EQ(get(answer, {"status", "code"}), "RetryRequested");
    EXPECT_FALSE(answer.asDictionary()->contains("response"));

    // A body that is not JSON, for a limited number of requests.
    ds::Fault body;
    body.body = "<html>busy</html>";
    // With times = 1, the fault applies to the next request only; the second results call gets a
    // normal answer.
    body.times = 1;
    server_->setFault("results", body);
    r = post("results", "{}", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "<html>busy</html>");
    r = post("results", "{}", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(get(parse(r->body), {"status", "code"}), "NoError");

    // A dropped connection: no answer at all.
    ds::Fault drop;
    // The server closes the connection without answering, so the client gets no Result.
    drop.drop = true;
    server_->setFault("clientstatus", drop);
    r = post("clientstatus", R"({"deviceId":"DEV-1"})", headers);
    EXPECT_FALSE(r);

    // A delay longer than the client waits.
    ds::Fault slow;
    // The fault is named "strings" but it applies to the assets/strings path.
    slow.delay = 3s;
    server_->setFault("strings", slow);
    httplib::Client impatient("127.0.0.1", server_->port());
    // 300 ms against a 3 s delay, so the read times out and the error is Read rather than
    // Connection.
    impatient.set_read_timeout(0, 300000);
    r = impatient.Get((base_ + "assets/strings").c_str());
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), httplib::Error::Read);

    // After clearing, the endpoint that just dropped its connection answers normally again.
    server_->clearFaults();
    r = post("clientstatus", R"({"deviceId":"DEV-1"})", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(DevServerTest, ControlEndpointSetsFaultsAndShowsRequests) {
    start();
    auto set = [&](const std::string& body) {
        return client_->Post("/_control/fault", body, "application/json");
    };
    // "all" applies the fault to every endpoint, so even a sessionless GET command gets 503 with
    // the chosen envelope code.
    auto r = set(R"({"endpoint":"all","status":503,"code":"ServiceUnavailable"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = client_->Get((base_ + "command").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(get(parse(r->body), {"status", "code"}), "ServiceUnavailable");

    // Refused: an unknown endpoint, a missing endpoint, a wrongly typed status, and a body that is
    // not JSON; each answer carries an error message.
    for (const char* bad : {R"({"endpoint":"nowhere","status":500})", R"({"status":500})",
                            R"({"endpoint":"session","status":"x"})", "not json"}) {
        r = set(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_FALSE(get(parse(r->body), {"error"}).empty()) << bad;
    }
    // Clears every fault and the request log, so the log below holds only the next two requests.
    r = client_->Delete("/_control/fault");
    ASSERT_TRUE(r);
    r = client_->Delete("/_control/requests");
    ASSERT_TRUE(r);

    std::string session = openSession();
    r = post("enroll", R"(["SER9"])", {{"Diagnostic-Session-ID", session}, {"X-Extra", "a"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    r = client_->Get("/_control/requests");
    ASSERT_TRUE(r);
    Value requests = parse(r->body).asDictionary()->get("requests");
    ASSERT_TRUE(requests.isArray());
    ASSERT_EQ(requests.asArray()->size(), 2u);  // control requests are not logged
    // Entry 0 is the session request and entry 1 is the enroll.
    Value enroll = requests.asArray()->at(1);
    EXPECT_EQ(get(enroll, {"endpoint"}), "enroll");
    EXPECT_EQ(get(enroll, {"method"}), "POST");
    EXPECT_EQ(get(enroll, {"path"}), base_ + "enroll");
    // Headers are logged as sent, including ones the server has no use for.
    EXPECT_EQ(get(enroll, {"headers", "Diagnostic-Session-ID"}), session);
    EXPECT_EQ(get(enroll, {"headers", "X-Extra"}), "a");
    EXPECT_EQ(get(enroll, {"body"}), R"(["SER9"])");
    EXPECT_EQ(get(enroll, {"bodyMD5"}), md5Hex(R"(["SER9"])"));
}

#ifndef TAMSOR_DEVSERVER_PATH
#error "TAMSOR_DEVSERVER_PATH must name the tamsor-devserver program"
#endif

// Runs the program with its stdout on a pipe; returns its pid.
pid_t spawnServer(const std::vector<std::string>& args, int* stdoutFd) {
    // Child stdout goes into the pipe's write end; the read end is closed in the child and the
    // write end in the parent, so the reader sees EOF once the child exits.
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all{TAMSOR_DEVSERVER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings held in all, which therefore must stay alive until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, and pid is then reset to -1.
    if (posix_spawn(&pid, TAMSOR_DEVSERVER_PATH, &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    *stdoutFd = fds[0];
    return pid;
}

int exitCode(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // waitpid blocks until the child ends; a child killed by a signal gives -1 instead of a code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevServerProgram, PrintsItsPortAndAppliesFaultFlags) {
    int out = -1;
    // With port 0 the program reports the port it was given on its first line of output.
    pid_t pid = spawnServer({"--port", "0", "--fault", "session:status=503"}, &out);
    ASSERT_GT(pid, 0);
    FILE* stream = ::fdopen(out, "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), stream), nullptr);
    int port = 0;
    // The first stdout line must be exactly the listening message, from which the port is parsed.
    ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%d", &port), 1) << line;
    ASSERT_GT(port, 0);

    httplib::Client client("127.0.0.1", port);
    auto r = client.Post("/torvos/v1.01/session",
                         R"({"identifier":")" + hashFor("C02XK1ZYJG5H") +
                             R"(","platform":"Torvos","appVersion":"1.0"})",
                         "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    // The status fault set by the flag keeps the NoError envelope, matching the in-process
    // behaviour.
    EXPECT_EQ(get(parse(r->body), {"status", "code"}), "NoError");

    ::kill(pid, SIGTERM);
    // SIGTERM must lead to a normal exit with code 0.
    EXPECT_EQ(exitCode(pid), 0);
    std::fclose(stream);

    // Refusals: a bad fault, a host that is not loopback.
    for (const auto& args : {std::vector<std::string>{"--fault", "nowhere:status=500"},
                             std::vector<std::string>{"--fault", "session:bogus"},
                             std::vector<std::string>{"--host", "0.0.0.0"}}) {
        // Each refusal must make the program exit with a non-zero code; the pipe's read end is
        // closed after every attempt.
        pid = spawnServer(args, &out);
        ASSERT_GT(pid, 0);
        EXPECT_NE(exitCode(pid), 0) << args[1];
        ::close(out);
    }
}

}  // namespace
