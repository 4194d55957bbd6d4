/*
 * Tests how multipart form requests are built: the generator's one-call builder with a
 * constructing block, the streaming builder's append methods and the order of their argument
 * checks, the boundary format, copying a body stream into an output stream, and writing a body to
 * a file in the background. Parts are appended to the builder's body stream; finalizing then sets
 * the body, a Content-Type carrying the boundary, and a Content-Length equal to the stream's
 * length. Bodies are checked through copies of the request's stream, so the stream itself stays
 * unread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "TestSupport.hpp"
#include "dispatch/Dispatch.hpp"
#include "http/NUCRestKit.hpp"
#include "http/multipart/NUCStreamingMultipartFormData.hpp"
#include "http/multipart/NUCURLRequestMultipartGenerator.hpp"
#include "net/Errors.hpp"

namespace tamsor {
namespace {

using namespace tamsor::test;
using namespace std::chrono_literals;
using torvos::Error;
using torvos::Value;
using torvos::net::Url;

class MultipartFormData : public ::testing::Test {
  protected:
    // A builder over a POST request of the generator.
    std::shared_ptr<NUCStreamingMultipartFormData> builder() {
        auto request =
            generator_->requestWithMethod("POST", "http://127.0.0.1/form", Value(), false);
        // Ties the builder to this request and to the generator whose boundary its parts use.
        return NUCStreamingMultipartFormData::initWithURLRequest(request, generator_);
    }

    // The request's body, read from a copy of its stream.
    static std::string bodyOf(const torvos::net::HttpRequest& request) {
        // Requests without a multipart body stream give an empty string.
        auto stream = std::dynamic_pointer_cast<NUCMultipartBodyStream>(request.bodyStream());
        if (!stream) {
            return {};
        }
        // A copy is opened and read, so the request's own stream keeps its unread state.
        auto copy = stream->copy();
        copy->open();
        return readAll(*copy, 777);
    }

    std::shared_ptr<NUCURLRequestMultipartGenerator> generator_ =
        NUCURLRequestMultipartGenerator::generator();
};

// Every argument failure comes from the request error domain with the invalid-argument code; only
// the reason text tells them apart.
void expectRequestError(const Error& error, const std::string& reason) {
    EXPECT_EQ(error.domain(), NUCURLRequestErrorDomain);
    EXPECT_EQ(error.code(), kNUCURLRequestErrorInvalidArgument);
    EXPECT_EQ(error.failureReason(), reason);
}

TEST_F(MultipartFormData, OnePlainFieldIsExactlyTheDocumentedBody) {
    // Starts stale so the test can see a successful build clear it.
    Error error = Error("stale", 1);
    auto request = generator_->multipartFormRequestWithMethod(
        "POST", "http://127.0.0.1/form", Value(),
        [](NUCMultipartFormData& form) {
            EXPECT_TRUE(form.appendPartWithFormData(bytes("v"), "n", {}, {}));
        },
        &error);
    ASSERT_TRUE(request);
    EXPECT_FALSE(error);
    const std::string& b = generator_->partBoundary();
    const std::string headerLine = "Content-Disposition: form-data; name=\"n\"";
    const std::string expected = "--" + b + "\r\n" + headerLine + "\r\n\r\nv\r\n--" + b + "--\r\n";
    EXPECT_EQ(bodyOf(*request), expected);
    EXPECT_EQ(request->value("Content-Type"), "multipart/form-data; boundary=" + b);
    // The fixed 17 bytes are "--" and "\r\n" (4), the blank line that ends the headers (4), the
    // body "v" (1), "\r\n--" (4) and "--\r\n" (4).
    EXPECT_EQ(request->value("Content-Length"),
              std::to_string(2 * b.size() + headerLine.size() + 17));
    EXPECT_EQ(request->method(), "POST");
}

TEST_F(MultipartFormData, AFormWithoutPartsHasNoBody) {
    // With no block or an empty block, the request gets no body and no Content-Type or
    // Content-Length.
    for (bool withBlock : {false, true}) {
        auto request = generator_->multipartFormRequestWithMethod(
            "PUT", "http://127.0.0.1/form", Value(),
            withBlock
                ? NUCURLRequestMultipartGenerator::ConstructingBlock([](NUCMultipartFormData&) {})
                : nullptr);
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->hasBody());
        EXPECT_FALSE(request->value("Content-Type"));
        EXPECT_FALSE(request->value("Content-Length"));
    }
}

TEST_F(MultipartFormData, MethodsAndURLsThatGiveNoRequest) {
    // GET, HEAD and DELETE in any letter case, and an empty method, give no request, never run the
    // block, and clear the stale error.
    for (const char* method : {"get", "HEAD", "Delete", ""}) {
        Error error("stale", 1);
        bool called = false;
        EXPECT_FALSE(generator_->multipartFormRequestWithMethod(
            method, Url::parse("http://127.0.0.1/")->absoluteString(), Value(),
            [&](NUCMultipartFormData&) { called = true; }, &error));
        EXPECT_FALSE(error) << method;
        EXPECT_FALSE(called);
    }
    // The text form leaves the out-slot alone when it has no URL.
    Error error("stale", 1);
    EXPECT_FALSE(generator_->multipartFormRequestWithMethod("POST", "", Value(), nullptr, &error));
    EXPECT_EQ(error.domain(), "stale");
}

TEST_F(MultipartFormData, FilePartsTakeNameFileNameTypeAndLength) {
    TempFile photo("photo.jpg", "JPEGDATA");
    auto form = builder();
    Error error;
    // Given only a name, the file name comes from the path and the type from the .jpg extension.
    ASSERT_TRUE(form->appendPartWithFileURL(Url::fileUrl(photo.path()), "pic", {}, &error))
        << error.description();
    // An explicit file name and MIME type replace the derived ones.
    ASSERT_TRUE(form->appendPartWithFileURL(Url::fileUrl(photo.path()), "named", "other.bin", {},
                                            "application/x-thing", &error));
    const auto& parts = form->bodyStream()->bodyPartArray();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->headers(),
              headerMap({{"Content-Disposition",
                          Value("form-data; name=\"pic\"; filename=\"photo.jpg\"")},
                         {"Content-Type", Value("image/jpeg,image/pjpeg")}}));
    // The body length comes from the file's 8-byte size.
    EXPECT_EQ(parts[0]->bodyContentLength(), 8u);
    EXPECT_EQ(parts[1]->headers(),
              headerMap({{"Content-Disposition",
                          Value("form-data; name=\"named\"; filename=\"other.bin\"")},
                         {"Content-Type", Value("application/x-thing")}}));

    const std::string body = bodyOf(form->requestByFinalizingMultipartFormData());
    EXPECT_NE(body.find("\r\n\r\nJPEGDATA\r\n--"), std::string::npos);
}

TEST_F(MultipartFormData, AppendChecksRunInOrderAndAddNothingWhenTheyFail) {
    TempFile empty("empty.txt", "");
    TempFile file("a.txt", "abc");
    const Url missing = Url::fileUrl(empty.dir() / "missing.txt");
    auto form = builder();
    Error error;

    // The file check comes first and its error is passed on as it is.
    EXPECT_FALSE(form->appendPartWithFileURL(Url::fileUrl(empty.path()), "f", {}, &error));
    EXPECT_EQ(error.domain(), NUCRestKitErrorDomain);
    // An empty file is refused with the size-missing-or-zero code.
    EXPECT_EQ(error.code(), kNUCRestKitErrorSizeMissingOrZero);
    EXPECT_FALSE(form->appendPartWithFileURL(missing, "f", "x.txt", {}, {}, &error));
    EXPECT_EQ(error.domain(), "TorvosPOSIXErrorDomain");  // unreachable, before the MIME check
    EXPECT_EQ(error.code(), ENOENT);
    // When a file name is passed explicitly, a MIME type is also required, even for an existing
    // file.
    EXPECT_FALSE(
        form->appendPartWithFileURL(Url::fileUrl(file.path()), "f", "x.txt", {}, {}, &error));
    expectRequestError(error, "mimeType must be non-nil");

    // The null stream is reported before the missing MIME type.
    EXPECT_FALSE(form->appendPartWithInputStream(nullptr, "s", "s.bin", {}, 3, {}, &error));
    expectRequestError(error, "InputStream must be non-nil");
    auto stream = std::make_shared<torvos::net::MemoryInputStream>(bytes("abc"));
    // With a stream present, the MIME check comes next.
    EXPECT_FALSE(form->appendPartWithInputStream(stream, {}, {}, {}, 3, {}, &error));
    expectRequestError(error, "mimeType must be non-nil");

    EXPECT_FALSE(form->appendPartWithFileData(std::nullopt, "d", "d.bin", {}, {}, &error));
    expectRequestError(error, "Data must be non-nil");
    EXPECT_FALSE(form->appendPartWithFileData(bytes("x"), {}, {}, {}, {}, &error));
    expectRequestError(error, "mimeType must be non-nil");
    // An empty file name with no disposition fails the name-or-disposition check, even though a
    // MIME type is given.
    EXPECT_FALSE(form->appendPartWithFileData(bytes("x"), "d", "", {}, "text/plain", &error));
    expectRequestError(error, "Either name or contentDisposition must be non-nil");

    EXPECT_FALSE(form->appendPartWithFormData(std::nullopt, "n", {}, {}, &error));
    expectRequestError(error, "Data must be non-nil");
    // A form field needs either a name or a disposition.
    EXPECT_FALSE(form->appendPartWithFormData(bytes("v"), {}, {}, "text/plain", &error));
    expectRequestError(error, "Either name or contentDisposition must be non-nil");

    // None of the failed appends left a part behind, so the finalized request has no body.
    EXPECT_TRUE(form->bodyStream()->isEmpty());
    const auto request = form->requestByFinalizingMultipartFormData();
    EXPECT_FALSE(request.hasBody());
}

TEST_F(MultipartFormData, DispositionsTypesAndEmptyData) {
    auto form = builder();
    Error error("stale", 1);
    // Empty data is accepted, and success clears the stale error.
    ASSERT_TRUE(form->appendPartWithFormData(std::vector<std::uint8_t>(), "empty", {}, {}, &error));
    EXPECT_FALSE(error);
    // A given disposition is used in place of the name.
    ASSERT_TRUE(form->appendPartWithFormData(bytes("v"), "ignored", "form-data; name=\"given\"",
                                             "text/plain; charset=utf-8", &error));
    auto stream = std::make_shared<torvos::net::MemoryInputStream>(bytes("streamed"));
    ASSERT_TRUE(
        form->appendPartWithInputStream(stream, "s", "s.bin", {}, 8, "application/x-s", &error));
    ASSERT_TRUE(form->appendPartWithFileData(bytes("d"), "d", "d.txt", {}, "text/plain", &error));
    // Sets the body stream's packet size to 64 bytes.
    form->setPacketSize(64, 0);
    EXPECT_EQ(form->bodyStream()->numberOfBytesInPacket(), 64u);

    const auto& parts = form->bodyStream()->bodyPartArray();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]->headers(),
              headerMap({{"Content-Disposition", Value("form-data; name=\"empty\"")}}));
    EXPECT_EQ(parts[0]->bodyContentLength(), 0u);
    EXPECT_EQ(parts[1]->headers(),
              headerMap({{"Content-Disposition", Value("form-data; name=\"given\"")},
                         {"Content-Type", Value("text/plain; charset=utf-8")}}));
    // The part keeps the very stream object it was given.
    EXPECT_EQ(parts[2]->inputStream(), stream);
    EXPECT_EQ(parts[2]->bodyContentLength(), 8u);

    const auto request = form->requestByFinalizingMultipartFormData();
    const std::string& b = generator_->partBoundary();
    EXPECT_EQ(bodyOf(request).substr(0, b.size() + 4), "--" + b + "\r\n");
    // Content-Length is the body stream's total length.
    EXPECT_EQ(request.value("Content-Length"), std::to_string(form->bodyStream()->contentLength()));
    // The empty field: its header block then straight the next delimiter.
    EXPECT_NE(bodyOf(request).find("name=\"empty\"\r\n\r\n\r\n--" + b + "\r\n"), std::string::npos);
}

// "NUC_Streaming_%08X_Multipart_Form_Data_Boundary_%08X" with both fields filled.
bool matchesBoundaryTemplate(const std::string& boundary) {
    const std::string head = "NUC_Streaming_";
    const std::string middle = "_Multipart_Form_Data_Boundary_";
    // Takes only uppercase hex digits, exactly eight of them from the given position.
    auto isHex8 = [&](std::size_t at) {
        return boundary.size() >= at + 8 &&
               boundary.substr(at, 8).find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    // 14 + 8 + 30 + 8 = 60 characters in all.
    return boundary.size() == head.size() + 8 + middle.size() + 8 &&
           boundary.compare(0, head.size(), head) == 0 && isHex8(head.size()) &&
           boundary.compare(head.size() + 8, middle.size(), middle) == 0 &&
           isHex8(head.size() + 8 + middle.size());
}

TEST_F(MultipartFormData, BoundariesFollowTheTemplateAndSurviveCopies) {
    // A lowercase or non-hex letter fails the match.
    EXPECT_FALSE(
        matchesBoundaryTemplate("NUC_Streaming_0000000g_Multipart_Form_Data_Boundary_00000000"));
    auto first = NUCURLRequestMultipartGenerator::generator();
    auto second = NUCURLRequestMultipartGenerator::generator();
    EXPECT_TRUE(matchesBoundaryTemplate(first->partBoundary())) << first->partBoundary();
    EXPECT_TRUE(matchesBoundaryTemplate(second->partBoundary()));
    EXPECT_EQ(first->partBoundary().size(), 60u);
    // Two generators get different boundaries.
    EXPECT_NE(first->partBoundary(), second->partBoundary());

    // The copy keeps both the boundary and the timeout.
    first->setTimeoutInterval(12);
    auto copy = std::dynamic_pointer_cast<NUCURLRequestMultipartGenerator>(first->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->partBoundary(), first->partBoundary());
    EXPECT_EQ(copy->timeoutInterval(), 12);
    EXPECT_EQ(copy->className(), "NUCURLRequestMultipartGenerator");

    // A generator on the stack lends the builder a copy of itself.
    NUCURLRequestMultipartGenerator local;
    // This boundary appears as given in the Content-Type.
    local.setPartBoundary("LOCAL");
    auto request = local.multipartFormRequestWithMethod(
        "POST", "http://127.0.0.1/", Value(),
        [](NUCMultipartFormData& form) { form.appendPartWithFormData(bytes("1"), "a", {}, {}); });
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value("Content-Type"), "multipart/form-data; boundary=LOCAL");
}

// Takes at most `limit` bytes per write; fails after `failAfter` bytes.
class TrickleOutputStream final : public torvos::net::OutputStream {
  public:
    TrickleOutputStream(std::size_t limit, std::size_t failAfter = SIZE_MAX)
        : limit_(limit), failAfter_(failAfter) {}
    void open() override { status_ = torvos::net::StreamStatus::Open; }
    void close() override { status_ = torvos::net::StreamStatus::Closed; }
    // Once failAfter bytes are stored, every write fails with ENOSPC and an Error status; until
    // then each write takes at most limit bytes.
    std::int64_t write(const std::uint8_t* buffer, std::size_t length) override {
        if (data.size() >= failAfter_) {
            error_ = torvos::net::makePOSIXError(ENOSPC, "trickle");
            status_ = torvos::net::StreamStatus::Error;
            return -1;
        }
        const std::size_t n = std::min(length, limit_);
        data.append(buffer, buffer + n);
        return static_cast<std::int64_t>(n);
    }
    bool hasSpaceAvailable() const override { return status_ == torvos::net::StreamStatus::Open; }
    torvos::net::StreamStatus status() const override { return status_; }
    Error error() const override { return error_; }

    // Public so tests can compare what was written with the expected body.
    std::string data;

  private:
    std::size_t limit_;
    std::size_t failAfter_;
    torvos::net::StreamStatus status_ = torvos::net::StreamStatus::NotOpen;
    Error error_;
};

TEST_F(MultipartFormData, TheCopyKeepsTheRestOfShortWritesAndReportsFailures) {
    // 5000 bytes take hundreds of 7-byte writes, so short writes happen over and over.
    const std::string content = pattern(5000);
    auto makeRequest = [&] {
        return generator_->multipartFormRequestWithMethod(
            "POST", "http://127.0.0.1/", Value(), [&](NUCMultipartFormData& form) {
                form.appendPartWithFileData(bytes(content), "f", "f.bin", {}, "a/b");
            });
    };
    const auto request = makeRequest();
    ASSERT_TRUE(request);
    const std::string expected = bodyOf(*request);

    TrickleOutputStream trickle(7);
    // A falsy error means success: the whole body got through despite the short writes, and the
    // output stream was closed.
    EXPECT_FALSE(
        NUCURLRequestMultipartGenerator::copyStreamContents(*request->bodyStream(), trickle));
    EXPECT_EQ(trickle.data, expected);
    EXPECT_EQ(trickle.status(), torvos::net::StreamStatus::Closed);

    // Two 1024-byte writes reach the 2048-byte limit, so the third write fails and its ENOSPC
    // error is returned.
    TrickleOutputStream failing(1024, 2048);
    const Error error =
        NUCURLRequestMultipartGenerator::copyStreamContents(*makeRequest()->bodyStream(), failing);
    EXPECT_EQ(error.domain(), "TorvosPOSIXErrorDomain");
    EXPECT_EQ(error.code(), ENOSPC);

    // A part that cannot be read fails the copy instead of leaving a shorter body.
    TempFile dir("unused");
    auto body = std::make_shared<NUCMultipartBodyStream>();
    body->appendHTTPBodyPart(bytesPart("B", Value(), "one"));
    body->appendHTTPBodyPart(std::make_shared<NUCMultiPart>(
        kUTF8StringEncoding, Value(), Url::fileUrl(dir.dir() / "gone"), 5, "B"));
    TrickleOutputStream sink(1024);
    // The unreadable file part makes the copy return an error.
    EXPECT_TRUE(NUCURLRequestMultipartGenerator::copyStreamContents(*body, sink));
}

TEST_F(MultipartFormData, TheFileWriterReportsOnTheMainQueue) {
    TempFile file("data.bin", pattern(10'000, 3));
    auto request = generator_->multipartFormRequestWithMethod(
        "POST", "http://127.0.0.1/", Value(), [&](NUCMultipartFormData& form) {
            form.appendPartWithFormData(bytes("value"), "field", {}, {});
            form.appendPartWithFileURL(Url::fileUrl(file.path()), "file", {});
        });
    ASSERT_TRUE(request);
    const std::string expected = bodyOf(*request);
    const auto target = file.dir() / "form.out";

    bool called = false;
    Error outcome("unset", 1);
    // Returns at once with the body stream taken off and the headers kept, while the body is
    // written to the file in the background.
    const auto headers = generator_->requestWithMultipartFormRequest(
        *request, Url::fileUrl(target), [&](const Error& error) {
            EXPECT_TRUE(torvos::dispatch::mainQueue().isCurrent());
            called = true;
            outcome = error;
        });
    EXPECT_FALSE(headers.bodyStream());
    EXPECT_EQ(headers.value("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(headers.value("Content-Type"), request->value("Content-Type"));
    // The completion runs on the main queue, so the test runs that queue until it is called, for
    // up to 20 seconds.
    ASSERT_TRUE(torvos::dispatch::mainQueue().runUntil([&] { return called; }, 20s));
    EXPECT_FALSE(outcome) << outcome.description();
    std::ifstream in(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, expected);

    // A file that cannot be made is reported, never a silent success.
    called = false;
    auto again = generator_->multipartFormRequestWithMethod(
        "POST", "http://127.0.0.1/", Value(),
        [](NUCMultipartFormData& form) { form.appendPartWithFormData(bytes("v"), "n", {}, {}); });
    ASSERT_TRUE(again);
    generator_->requestWithMultipartFormRequest(
        *again, Url::fileUrl(file.dir() / "no-such-dir" / "x"), [&](const Error& error) {
            called = true;
            outcome = error;
        });
    ASSERT_TRUE(torvos::dispatch::mainQueue().runUntil([&] { return called; }, 20s));
    EXPECT_EQ(outcome.domain(), "TorvosPOSIXErrorDomain");
    // The missing directory makes creating the file fail with ENOENT.
    EXPECT_EQ(outcome.code(), ENOENT);

    // Without a body stream nothing is written and the completion never runs.
    called = false;
    torvos::net::HttpRequest plain(*Url::parse("http://127.0.0.1/"));
    plain.setValue("X-Keep", "1");
    // The request is returned with its other headers kept.
    const auto same = generator_->requestWithMultipartFormRequest(
        plain, Url::fileUrl(file.dir() / "never"), [&](const Error&) { called = true; });
    EXPECT_EQ(same.value("X-Keep"), "1");
    // Runs the main queue for 50 ms to give a wrongly queued completion a chance to run.
    torvos::dispatch::mainQueue().runUntil([] { return false; }, 50ms);
    EXPECT_FALSE(called);
    EXPECT_FALSE(std::filesystem::exists(file.dir() / "never"));
}

}  // namespace
}  // namespace tamsor
