/*
 * Integration tests for HttpClient. They run against a local httplib-based TestServer, against
 * CannedServer instances that send fixed raw replies, and against a raw socket server. The fixture
 * registers routes in SetUp and starts the server before each test. Tests check results,
 * redirects, methods, timeouts on the sync and async paths, transport error codes, streamed
 * uploads, size bounds, header limits and validation, cookies, concurrency, completion queues,
 * downloads and connection reuse. PatternStream computes upload bytes as they are read, and the
 * /upload route checks them with matchesPattern, so a multi-megabyte body needs no buffer on the
 * client side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "TestServer.hpp"
#include "dispatch/Dispatch.hpp"
#include "net/Errors.hpp"
#include "net/HttpClient.hpp"

using namespace torvos::net;
using nettest::TestServer;

namespace {

std::uint8_t patternByte(std::uint64_t i) {
    // The i / 977 term moves the 256-byte cycle of i * 131 by one every 977 bytes. For example, i
    // = 2 gives 6. Bytes shifted by a multiple of 256 therefore stop matching once a 977-byte step
    // lies between.
    return static_cast<std::uint8_t>((i * 131 + i / 977) & 0xFF);
}

// Produces `size` bytes of a fixed pattern, generated as they are read.
class PatternStream final : public InputStream {
  public:
    explicit PatternStream(std::uint64_t size, std::int64_t failAt = -1)
        : size_(size), failAt_(failAt) {}

    void open() override { status_ = StreamStatus::Open; }
    void close() override { status_ = StreamStatus::Closed; }
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        // When failAt is negative, the stream never fails. Otherwise every read from offset failAt
        // on fails with the stream's own error. A read that starts before failAt can still deliver
        // bytes past it, so the failure shows on the next read.
        if (failAt_ >= 0 && offset_ >= static_cast<std::uint64_t>(failAt_)) {
            status_ = StreamStatus::Error;
            error_ = torvos::Error("TestDomain", 5, "the disk went away");
            return -1;
        }
        // n is the smaller of maxLength and the bytes left. At the end n is 0, the status becomes
        // AtEnd and the read returns 0. That final read is counted too.
        const std::uint64_t n = std::min<std::uint64_t>(maxLength, size_ - offset_);
        for (std::uint64_t i = 0; i < n; ++i) {
            buffer[i] = patternByte(offset_ + i);
        }
        offset_ += n;
        ++reads_;
        if (n == 0) {
            status_ = StreamStatus::AtEnd;
        }
        return static_cast<std::int64_t>(n);
    }
    // Bytes are reported as available only while Open, so the answer is false after the end, an
    // error or close.
    bool hasBytesAvailable() const override { return status_ == StreamStatus::Open; }
    StreamStatus status() const override { return status_; }
    torvos::Error error() const override { return error_; }

    std::uint64_t reads() const { return reads_; }

  private:
    std::uint64_t size_;
    std::int64_t failAt_;
    std::uint64_t offset_ = 0;
    std::uint64_t reads_ = 0;
    StreamStatus status_ = StreamStatus::NotOpen;
    torvos::Error error_;
};

bool matchesPattern(const std::string& body, std::uint64_t size) {
    // The length is checked first, so a short body fails before any byte is compared.
    if (body.size() != size) {
        return false;
    }
    for (std::uint64_t i = 0; i < size; ++i) {
        if (static_cast<std::uint8_t>(body[i]) != patternByte(i)) {
            return false;
        }
    }
    return true;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

HttpRequest requestFor(const std::string& url) {
    auto parsed = Url::parse(url);
    EXPECT_TRUE(parsed) << url;
    // A URL that does not parse records a test failure but still returns a request with an empty
    // Url, so the test runs on and the send fails rather than crashing.
    return HttpRequest(parsed ? *parsed : Url());
}

class HttpClientTest : public ::testing::Test {
  protected:
    TestServer server;
    HttpClient client;

    void SetUp() override {
        auto& s = server.server();
        s.Get("/json", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo-Accept", req.get_header_value("accept"));
            // set_header followed by emplace puts two X-Twice fields in the response. The client
            // is expected to join them.
            res.set_header("X-Twice", "one");
            res.headers.emplace("X-Twice", "two");
            res.status = 201;
            res.set_content(R"({"ok":true})", "application/json");
        });
        s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
            server.hang();
            res.set_content("late", "text/plain");
        });
        s.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
            // The expected size comes in a header. On a mismatch the reply carries the size
            // actually received, and Transfer-Encoding is echoed back so the test can tell whether
            // the client chunked the body.
            const auto size = std::stoull(req.get_header_value("X-Expected-Size"));
            const bool same = matchesPattern(req.body, size);
            res.set_content(same ? "same" : "different:" + std::to_string(req.body.size()),
                            "text/plain");
            res.set_header("X-Chunked", req.get_header_value("Transfer-Encoding"));
        });
        s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
        s.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
            // With the chunked parameter the body streams in pieces of up to 64 KiB. For size
            // 200000 that means 65536 three times, then 3392, then done. Without it, one string is
            // sent with a Content-Length.
            const auto size = std::stoull(req.get_param_value("size"));
            if (req.has_param("chunked")) {
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [size, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                        std::string piece(std::min<std::uint64_t>(64 * 1024, size - sent), 'x');
                        sent += piece.size();
                        sink.write(piece.data(), piece.size());
                        if (sent >= size) {
                            sink.done();
                        }
                        return true;
                    });
            } else {
                res.set_content(std::string(size, 'x'), "application/octet-stream");
            }
        });
        // One byte every 50 ms, 40 in all: never silent for long, but two
        // seconds to the last byte (a type the server does not compress, so
        // each byte leaves at once).
        s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [sent = 0](std::size_t, httplib::DataSink& sink) mutable {
                    // After the 40th byte the provider ends the body. Until then each call sleeps
                    // 50 ms and writes one byte.
                    if (sent == 40) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ++sent;
                    return sink.write("x", 1);
                });
        });
        s.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
            // The cookie set here is expected to come back on a later request to /show-cookie from
            // the same client.
            res.set_header("Set-Cookie", "session=abc123; Path=/");
            res.set_content("set", "text/plain");
        });
        s.Get("/show-cookie", [](const httplib::Request& req, httplib::Response& res) {
            // The reply body is the raw Cookie header, which is empty when none was sent.
            res.set_content(req.get_header_value("Cookie"), "text/plain");
        });
        s.Get("/redirect",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/json"); });
        s.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("missing", "text/plain");
        });
        // The server starts only after every route is registered.
        server.start();
    }
};

TEST_F(HttpClientTest, SendReturnsStatusHeadersAndBody) {
    HttpRequest request = requestFor(server.url("/json"));
    request.setValue("Accept", "application/json");
    const HttpResult result = client.send(request);
    ASSERT_FALSE(result.error) << result.error.description();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode(), 201);
    EXPECT_EQ(text(result.data), R"({"ok":true})");
    EXPECT_EQ(result.response->value("content-type"), "application/json");
    EXPECT_EQ(result.response->value("x-echo-accept"), "application/json");
    // The repeated field comes back as one comma-joined value, and the lookup ignores case.
    EXPECT_EQ(result.response->value("X-Twice"), "one, two");
    // The response URL is the one finally fetched.
    EXPECT_EQ(result.response->url().absoluteString(), server.url("/json"));

    // An HTTP error status is an answer, not a transport error.
    const HttpResult missing = client.send(requestFor(server.url("/status/404")));
    ASSERT_FALSE(missing.error);
    EXPECT_EQ(missing.response->statusCode(), 404);
    EXPECT_EQ(text(missing.data), "missing");
}

TEST_F(HttpClientTest, FollowsRedirectsAndSendsOtherMethods) {
    const HttpResult redirected = client.send(requestFor(server.url("/redirect")));
    ASSERT_FALSE(redirected.error);
    EXPECT_EQ(redirected.response->statusCode(), 201);
    // After the redirect, the response URL names the target path rather than /redirect.
    EXPECT_EQ(redirected.response->url().path(), "/json");

    HttpRequest put = requestFor(server.url("/echo"));
    put.setMethod("PUT");
    put.setBody("payload");
    put.setTimeoutInterval(std::numeric_limits<double>::infinity());  // means "no bound" in effect
    const HttpResult echoed = client.send(put);
    ASSERT_FALSE(echoed.error);
    EXPECT_EQ(text(echoed.data), "PUT:payload");

    HttpRequest head = requestFor(server.url("/json"));
    head.setMethod("HEAD");
    const HttpResult headResult = client.send(head);
    ASSERT_FALSE(headResult.error);
    // HEAD gets the /json headers but no body, so data stays empty.
    EXPECT_TRUE(headResult.data.empty());
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTripsTheTimeout) {
    HttpRequest request = requestFor(server.url("/hang"));
    // The 0.3 s bound makes the client give up long before /hang answers.
    request.setTimeoutInterval(0.3);
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = client.send(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error.domain(), kURLErrorDomain);
    EXPECT_EQ(result.error.code(), URLError::TimedOut);
    EXPECT_FALSE(result.response);
    // Ten milliseconds of slack cover timer granularity.
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::seconds(5));  // the request's bound, not a default one
}

TEST_F(HttpClientTest, TheTimeoutBoundsTheWholeExchange) {
    // A server that keeps sending, slowly, is cut off at the request's bound
    // all the same, on the synchronous and the asynchronous path.
    HttpRequest request = requestFor(server.url("/trickle"));
    // /trickle never goes quiet for 0.4 s but needs two seconds in all, so only a bound on the
    // whole exchange can cut it off.
    request.setTimeoutInterval(0.4);
    auto start = std::chrono::steady_clock::now();
    const HttpResult result = client.send(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(result.error.domain(), kURLErrorDomain);
    EXPECT_EQ(result.error.code(), URLError::TimedOut);

    auto& main = torvos::dispatch::mainQueue();
    bool done = false;
    torvos::Error asyncError;
    start = std::chrono::steady_clock::now();
    // The callback captures locals by reference. runUntil drains the main queue on this thread for
    // up to 10 s, so the locals outlive the call.
    client.sendAsync(request, [&](HttpResult r) {
        asyncError = r.error;
        done = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return done; }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(asyncError.code(), URLError::TimedOut);

    // With room enough, the same answer arrives whole.
    request.setTimeoutInterval(10);
    const HttpResult whole = client.send(request);
    ASSERT_FALSE(whole.error) << whole.error.localizedDescription();
    EXPECT_EQ(text(whole.data), std::string(40, 'x'));
}

TEST_F(HttpClientTest, TransportFailuresHaveDistinctCodes) {
    const HttpResult refused =
        client.send(requestFor("http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/"));
    EXPECT_EQ(refused.error.domain(), kURLErrorDomain);
    EXPECT_EQ(refused.error.code(), URLError::CannotConnectToHost);

    // The .invalid top-level domain never resolves, which gives CannotFindHost.
    const HttpResult unknown = client.send(requestFor("http://no-such-host.invalid/"));
    EXPECT_EQ(unknown.error.domain(), kURLErrorDomain);
    EXPECT_EQ(unknown.error.code(), URLError::CannotFindHost);

    // The reply declares 1000 bytes but carries only 11, so the body ends early.
    nettest::CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part");
    const HttpResult lost = client.send(requestFor(cut.url("/")));
    EXPECT_EQ(lost.error.code(), URLError::NetworkConnectionLost);

    nettest::CannedServer silent("");
    EXPECT_EQ(client.send(requestFor(silent.url("/"))).error.code(),
              URLError::NetworkConnectionLost);

    // The status line is not HTTP, which gives BadServerResponse.
    nettest::CannedServer garbage("SPLAT 12 what\r\n\r\n");
    EXPECT_EQ(client.send(requestFor(garbage.url("/"))).error.code(), URLError::BadServerResponse);

    // An ftp URL is refused as unsupported. A default HttpRequest has no URL at all, which gives
    // BadURL.
    const HttpResult unsupported = client.send(requestFor("ftp://127.0.0.1/file"));
    EXPECT_EQ(unsupported.error.code(), URLError::UnsupportedURL);
    EXPECT_EQ(client.send(HttpRequest()).error.code(), URLError::BadURL);

    // Every failure carries a readable description.
    EXPECT_EQ(refused.error.localizedDescription(), "Could not connect to the server.");
    EXPECT_TRUE(unknown.error.failureReason());
}

TEST_F(HttpClientTest, StreamedUploadArrivesByteForByte) {
    // The 17 extra bytes make the final read a partial one. The total is 5242897 bytes.
    constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 17;
    // Without a declared Content-Length the body is expected to go out chunked, which the route
    // echoes back in X-Chunked.
    for (const bool declareLength : {true, false}) {
        auto stream = std::make_shared<PatternStream>(kSize);
        HttpRequest request = requestFor(server.url("/upload"));
        request.setMethod("POST");
        request.setValue("Content-Type", "application/octet-stream");
        request.setValue("X-Expected-Size", std::to_string(kSize));
        if (declareLength) {
            request.setValue("Content-Length", std::to_string(kSize));
        }
        request.setBodyStream(stream);
        const HttpResult result = client.send(request);
        ASSERT_FALSE(result.error) << result.error.description();
        EXPECT_EQ(text(result.data), "same");
        EXPECT_EQ(result.response->value("X-Chunked"), declareLength ? "" : "chunked");
        // Read piece by piece while sending, then closed.
        EXPECT_GT(stream->reads(), 10u);
        EXPECT_EQ(stream->status(), StreamStatus::Closed);
    }
}

TEST_F(HttpClientTest, BodyStreamsAreSentOnceAndTheirFailuresReported) {
    // The same stream object stays attached to the request, so the second send finds it already
    // consumed.
    auto stream = std::make_shared<PatternStream>(1000);
    HttpRequest request = requestFor(server.url("/upload"));
    request.setMethod("POST");
    request.setValue("X-Expected-Size", "1000");
    request.setBodyStream(stream);
    ASSERT_FALSE(client.send(request).error);
    // The stream was read by the first send; a second one cannot send it again.
    EXPECT_EQ(client.send(request).error.code(), URLError::RequestBodyStreamExhausted);

    HttpRequest failing = requestFor(server.url("/upload"));
    failing.setMethod("POST");
    failing.setValue("X-Expected-Size", "300000");
    // This stream fails once 100000 of its 300000 bytes are read. The error carries the stream's
    // own message as its failure reason.
    failing.setBodyStream(std::make_shared<PatternStream>(300000, 100000));
    const HttpResult result = client.send(failing);
    EXPECT_EQ(result.error.code(), URLError::RequestBodyStreamFailed);
    ASSERT_TRUE(result.error.failureReason());
    EXPECT_EQ(*result.error.failureReason(), "the disk went away");
}

TEST_F(HttpClientTest, OversizedResponsesAreRefused) {
    HttpClientConfig config;
    // The client-wide bound is 1 MiB. Three MiB are refused whether the length is declared or the
    // body is chunked, and no partial data is returned.
    config.maxResponseBytes = 1024 * 1024;
    HttpClient bounded(config);
    for (const char* mode : {"", "&chunked=1"}) {
        const std::string url = server.url("/big?size=" + std::to_string(3 * 1024 * 1024) + mode);
        const HttpResult result = bounded.send(requestFor(url));
        EXPECT_EQ(result.error.code(), URLError::DataLengthExceedsMaximum) << mode;
        EXPECT_TRUE(result.data.empty());
    }
    // Exactly the bound is accepted; a request can lower or raise it.
    const HttpResult atBound =
        bounded.send(requestFor(server.url("/big?size=" + std::to_string(1024 * 1024))));
    ASSERT_FALSE(atBound.error);
    EXPECT_EQ(atBound.data.size(), 1024u * 1024u);
    HttpRequest small = requestFor(server.url("/big?size=100"));
    // A per-request bound overrides the client's. 99 is below the 100-byte body, and 4 MiB is
    // above the 3 MiB one.
    small.setMaxResponseBytes(99);
    EXPECT_EQ(bounded.send(small).error.code(), URLError::DataLengthExceedsMaximum);
    HttpRequest large = requestFor(server.url("/big?size=" + std::to_string(3 * 1024 * 1024)));
    large.setMaxResponseBytes(4 * 1024 * 1024);
    EXPECT_FALSE(bounded.send(large).error);
}

TEST_F(HttpClientTest, ResponseHeaderFieldsAreBounded) {
    // Thousands of distinct field names are refused; the same field repeated
    // as often is joined into one value.
    std::string many = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    std::string repeated = many;
    // Each round adds one new X-F name, while X-Same cycles through values v0 to v9.
    for (int i = 0; i < 5000; ++i) {
        many += "X-F" + std::to_string(i) + ": v\r\n";
        repeated += "X-Same: v" + std::to_string(i % 10) + "\r\n";
    }
    nettest::CannedServer manyServer(many + "\r\n");
    const HttpResult refused = client.send(requestFor(manyServer.url("/")));
    EXPECT_EQ(refused.error.code(), URLError::BadServerResponse);

    nettest::CannedServer repeatedServer(repeated + "\r\n");
    const HttpResult joined = client.send(requestFor(repeatedServer.url("/")));
    ASSERT_FALSE(joined.error) << joined.error.localizedDescription();
    const std::string value = joined.response->value("x-same").value_or("");
    EXPECT_TRUE(value.starts_with("v0, v1, v2, ")) << value.substr(0, 40);
    // There are 5000 two-character values and 4999 two-character separators, for 10000 + 9998 =
    // 19998.
    EXPECT_EQ(value.size(), 5000u * 2 + 4999u * 2);
}

TEST_F(HttpClientTest, CookiesFollowTheRequestsFlag) {
    ASSERT_FALSE(client.send(requestFor(server.url("/set-cookie"))).error);
    // The client kept the cookie from the previous answer and sent it back.
    EXPECT_EQ(text(client.send(requestFor(server.url("/show-cookie"))).data), "session=abc123");
    HttpRequest without = requestFor(server.url("/show-cookie"));
    // With cookie handling off, no Cookie header goes out, so the route echoes an empty string.
    without.setShouldHandleCookies(false);
    EXPECT_EQ(text(client.send(without).data), "");
    // Another client has a store of its own.
    HttpClient other;
    EXPECT_EQ(text(other.send(requestFor(server.url("/show-cookie"))).data), "");
}

TEST_F(HttpClientTest, HeaderFieldsCannotInjectLines) {
    HttpRequest request = requestFor(server.url("/json"));
    // The CRLF would start a new header line, so the value is rejected. Names with a colon, with a
    // space, or empty are rejected as well.
    request.setValue("X-Note", "a\r\nX-Injected: yes");
    EXPECT_EQ(client.send(request).error.code(), URLError::InvalidHeaderField);
    for (const char* name : {"X:Y", "X Y", ""}) {
        HttpRequest badName = requestFor(server.url("/json"));
        badName.setValue(name, "1");
        EXPECT_EQ(client.send(badName).error.code(), URLError::InvalidHeaderField) << name;
    }
}

TEST_F(HttpClientTest, ManyThreadsSendAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Six threads share one client, each sending 15 requests. A result counts only if it has no
    // error and the exact body, and the counter is atomic because all threads write it.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                const HttpResult result = client.send(requestFor(server.url("/json")));
                if (!result.error && text(result.data) == R"({"ok":true})") {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 6 * 15);
}

TEST_F(HttpClientTest, AsyncCompletionRunsOnTheMainQueue) {
    auto& main = torvos::dispatch::mainQueue();
    bool done = false;
    bool onMain = false;
    std::thread::id completionThread;
    HttpResult received;
    client.sendAsync(requestFor(server.url("/json")), [&](HttpResult result) {
        // runUntil runs the main queue on the test thread, so the completion should report the
        // main queue and the test thread's id.
        onMain = main.isCurrent();
        completionThread = std::this_thread::get_id();
        received = std::move(result);
        done = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return done; }, std::chrono::seconds(10)));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(completionThread, std::this_thread::get_id());
    ASSERT_FALSE(received.error);
    EXPECT_EQ(received.response->statusCode(), 201);
    EXPECT_EQ(text(received.data), R"({"ok":true})");

    // A cancelled exchange completes, on the main queue, with the cancel code.
    bool cancelledDone = false;
    torvos::Error cancelledError;
    auto task = client.sendAsync(requestFor(server.url("/hang")), [&](HttpResult result) {
        cancelledError = result.error;
        cancelledDone = true;
    });
    // The cancel comes right after the start, against /hang, which does not answer in time. The
    // completion is still delivered, with the Cancelled code.
    task->cancel();
    ASSERT_TRUE(main.runUntil([&] { return cancelledDone; }, std::chrono::seconds(10)));
    EXPECT_EQ(cancelledError.code(), URLError::Cancelled);
}

TEST_F(HttpClientTest, DownloadsToATemporaryFile) {
    std::filesystem::path seen;
    std::string content;
    torvos::Error error;
    // downloadSync runs the completion before it returns, so the file is read inside it. An ASSERT
    // inside the lambda leaves only the lambda.
    client.downloadSync(requestFor(server.url("/big?size=200000&chunked=1")),
                        [&](const DownloadResult& result) {
                            error = result.error;
                            ASSERT_TRUE(result.location);
                            seen = *result.location;
                            std::ifstream in(seen, std::ios::binary);
                            content.assign(std::istreambuf_iterator<char>(in), {});
                            ASSERT_TRUE(result.response);
                            EXPECT_EQ(result.response->statusCode(), 200);
                        });
    EXPECT_FALSE(error);
    EXPECT_EQ(content, std::string(200000, 'x'));
    EXPECT_FALSE(std::filesystem::exists(seen));  // removed once the completion returned

    // The asynchronous form completes on a worker; a failure has no file.
    torvos::dispatch::Semaphore finished;
    DownloadResult failed;
    client.download(requestFor("http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/"),
                    [&](const DownloadResult& result) {
                        failed = result;
                        finished.signal();
                    });
    ASSERT_TRUE(finished.waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(failed.error.code(), URLError::CannotConnectToHost);
    EXPECT_FALSE(failed.location);
}

TEST_F(HttpClientTest, DownloadsAreBounded) {
    // A directory of its own lets the test check that an aborted download leaves no file. The
    // 300000-byte body is over the 100000-byte bound.
    const auto directory = std::filesystem::temp_directory_path() / "net-download-bound";
    std::filesystem::create_directories(directory);
    HttpClientConfig config;
    config.maxDownloadBytes = 100000;
    config.temporaryDirectory = directory;
    HttpClient bounded(config);
    torvos::Error error;
    bounded.downloadSync(requestFor(server.url("/big?size=300000&chunked=1")),
                         [&](const DownloadResult& result) { error = result.error; });
    EXPECT_EQ(error.code(), URLError::DataLengthExceedsMaximum);
    EXPECT_TRUE(std::filesystem::is_empty(directory));  // nothing left behind
    std::filesystem::remove_all(directory);
}

}  // namespace

namespace {

// A raw keep-alive server that answers the first request of each connection
// and closes the connection on the second without a byte of answer (as a
// server does that acted on a request and then failed).
class SecondRequestDropper {
  public:
    SecondRequestDropper() {
        fd_ = nettest::listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~SecondRequestDropper() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int requests() const { return requests_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    // The counter is atomic because serve's thread increments it while the test reads it.
    std::atomic<int> requests_{0};
    std::thread thread_;

    // One request (head and a Content-Length body); false when the peer left.
    static bool readRequest(int client, std::string& pending) {
        char buffer[4096];
        while (true) {
            const auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = pending.find("Content-Length: ");
                // The header is matched only in this exact spelling and only before the blank
                // line. 16 is the length of "Content-Length: ". For a head ending at 100 with a
                // length of 2, 106 characters are erased, and any bytes after them stay pending.
                const std::size_t body = at < end ? std::stoul(pending.substr(at + 16)) : 0;
                if (pending.size() >= end + 4 + body) {
                    pending.erase(0, end + 4 + body);
                    return true;
                }
            }
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void serve() {
        while (true) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::string pending;
            // n counts requests on one connection. Request 0 is answered, and request 1 is counted
            // and then dropped by closing the connection unanswered.
            for (int n = 0; readRequest(client, pending); ++n) {
                ++requests_;
                if (n == 1) {
                    break;
                }
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }
};

// For each kind, the first send opens a connection and gets ok. The second send reuses that
// connection and is dropped. The count rising by exactly two shows the client did not resend the
// request on a new connection.
TEST(HttpClientConnections, ARequestIsNeverSentTwice) {
    SecondRequestDropper server;
    HttpClient client;
    for (const std::string kind : {"POST", "GET", "streamed POST"}) {
        SCOPED_TRACE(kind);
        const int before = server.requests();
        auto make = [&] {
            HttpRequest request = requestFor(server.url());
            request.setMethod(kind == "GET" ? "GET" : "POST");
            if (kind == "POST") {
                request.setBody("{}");
            } else if (kind == "streamed POST") {
                request.setValue("Content-Length", "1000");
                request.setBodyStream(std::make_shared<PatternStream>(1000));
            }
            return request;
        };
        EXPECT_EQ(text(client.send(make()).data), "ok");
        // The kept connection is reused; the server takes the request and
        // closes it: the exchange fails rather than sending it again.
        const HttpResult dropped = client.send(make());
        EXPECT_EQ(dropped.error.code(), URLError::NetworkConnectionLost);
        EXPECT_EQ(server.requests(), before + 2);
    }
    // The next exchange goes out on a fresh connection.
    EXPECT_EQ(text(client.send(requestFor(server.url())).data), "ok");
    client.closeIdleConnections();
}

TEST(HttpClientConnections, IdleConnectionsCanBeClosed) {
    // A server stops only once its keep-alive connections are gone; with a
    // 30 s keep-alive, a prompt stop shows the client closed its own.
    TestServer local;
    // A 30 s keep-alive would hold stop for that long if the client kept its connection open.
    local.server().set_keep_alive_timeout(30);
    local.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "text/plain");
    });
    local.start();
    HttpClient client;
    ASSERT_FALSE(client.send(requestFor(local.url("/"))).error);
    client.closeIdleConnections();
    const auto start = std::chrono::steady_clock::now();
    local.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The client goes on working with fresh connections.
    TestServer again;
    again.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("y", "text/plain");
    });
    again.start();
    // The earlier closeIdleConnections did not stop the client from opening new connections.
    EXPECT_EQ(text(client.send(requestFor(again.url("/"))).data), "y");
    client.closeIdleConnections();
}

}  // namespace
