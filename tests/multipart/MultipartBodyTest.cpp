/*
 * Tests how NUCMultiPart frames one body with delimiters and headers and works out its length, and
 * how NUCMultipartBodyStream joins parts into one readable body. Helpers append parts to a stream,
 * which must be opened before reading. Each part keeps a read phase and offset between reads, so a
 * read can stop anywhere inside a delimiter and the next read picks up there. Once a stream has
 * been read to the end its parts are spent, so tests build a fresh stream whenever they need to
 * read the same body again. Other tests cover closing, failing parts, packet limits, delays and
 * copies.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "TestSupport.hpp"
#include "http/multipart/NUCMultiPart.hpp"
#include "http/multipart/NUCMultipartBodyStream.hpp"
#include "net/Url.hpp"

namespace tamsor {
namespace {

using namespace tamsor::test;
using torvos::Value;

// Eight characters long, so B.size() in the length checks below stands for 8.
const std::string B = "BOUNDARY";
const std::string kNameA = "form-data; name=\"a\"";

// Wraps one Content-Disposition value in the header-map form that parts take.
Value disposition(const std::string& value) {
    return headerMap({{"Content-Disposition", Value(value)}});
}

// Every part given here is expected to be accepted; a part without a readable source would fail
// the EXPECT rather than be silently dropped.
std::shared_ptr<NUCMultipartBodyStream> streamOf(std::vector<std::shared_ptr<NUCMultiPart>> parts) {
    auto stream = std::make_shared<NUCMultipartBodyStream>();
    for (auto& part : parts) {
        EXPECT_TRUE(stream->appendHTTPBodyPart(part));
    }
    return stream;
}

// The body of three parts: one with two headers, one with an empty header
// map, one without headers at all.
std::shared_ptr<NUCMultipartBodyStream> threeParts(const TempFile& file) {
    // The declared body lengths match the content: 3 for the file that holds "two", 5 for the
    // in-memory "three".
    return streamOf({
        bytesPart(B,
                  headerMap({{"Content-Disposition", Value(kNameA)},
                             {"Content-Type", Value("text/plain")}}),
                  "one"),
        std::make_shared<NUCMultiPart>(kUTF8StringEncoding, Value::dictionary(),
                                       torvos::net::Url::fileUrl(file.path()), 3, B),
        std::make_shared<NUCMultiPart>(
            kUTF8StringEncoding, Value(),
            std::make_shared<torvos::net::MemoryInputStream>(bytes("three")), 5, B),
    });
}

// The first part opens with "--BOUNDARY\r\n", each later part with "\r\n--BOUNDARY\r\n", and the
// last adds the closing delimiter; parts with no headers go straight from delimiter to body, with
// no blank line.
const std::string kThreePartsBody =
    "--BOUNDARY\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "one"
    "\r\n--BOUNDARY\r\n"
    "two"
    "\r\n--BOUNDARY\r\n"
    "three"
    "\r\n--BOUNDARY--\r\n";

TEST(NUCMultiPart, DelimitersHeadersAndLengths) {
    auto part = bytesPart(B, disposition(kNameA), "x");
    EXPECT_EQ(part->multipartFirstBoundary(), "--BOUNDARY\r\n");
    EXPECT_EQ(part->multipartInternalBoundary(), "\r\n--BOUNDARY\r\n");
    EXPECT_EQ(part->multipartLastBoundary(), "\r\n--BOUNDARY--\r\n");
    // Each header is written as "Name: value\r\n", and one more "\r\n" ends the header block.
    EXPECT_EQ(text(part->dataForHeaders()), "Content-Disposition: form-data; name=\"a\"\r\n\r\n");
    // Null headers and an empty dictionary both give no header bytes at all, not even the blank
    // line.
    EXPECT_TRUE(bytesPart(B, Value::null(), "x")->dataForHeaders().empty());
    EXPECT_TRUE(bytesPart(B, Value::dictionary(), "x")->dataForHeaders().empty());

    const std::uint64_t headers = part->dataForHeaders().size();
    // With neither flag set the part opens with "\r\n--" + B + "\r\n", that is 8 + 6 = 14 bytes,
    // then the headers and the 1-byte body.
    EXPECT_EQ(part->contentLength(), B.size() + 6 + headers + 1);
    part->setHasInitialBoundary(true);
    // The initial boundary replaces the internal one: "--" + B + "\r\n" is 12 bytes, 2 fewer.
    EXPECT_EQ(part->contentLength(), B.size() + 4 + headers + 1);
    part->setHasFinalBoundary(true);
    // The final boundary appends "\r\n--" + B + "--\r\n", 16 more bytes.
    EXPECT_EQ(part->contentLength(), B.size() + 4 + headers + 1 + B.size() + 8);

    // Text the encoding cannot carry gives no bytes for that piece.
    NUCMultiPart ascii(kASCIIStringEncoding, headerMap({{"X-Name", Value("caf\xC3\xA9")}}),
                       std::make_shared<const std::vector<std::uint8_t>>(), 0, B);
    EXPECT_TRUE(ascii.dataForHeaders().empty());
    // No header bytes and an empty body leave only the 14-byte internal delimiter.
    EXPECT_EQ(ascii.contentLength(), B.size() + 6);
}

// A lone part is both first and last, so it gets the opening and the closing delimiter.
TEST(NUCMultipartBodyStream, OnePartCarriesBothDelimiters) {
    auto stream = streamOf({bytesPart(B, disposition(kNameA), "x")});
    stream->open();
    const std::string body = readAll(*stream, 4096);
    EXPECT_EQ(body,
              "--BOUNDARY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"
              "\r\n--BOUNDARY--\r\n");
    EXPECT_EQ(stream->contentLength(), body.size());
    // Reading to the end leaves the status Open and sets no error.
    EXPECT_EQ(stream->status(), torvos::net::StreamStatus::Open);
    EXPECT_FALSE(stream->error());
}

TEST(NUCMultipartBodyStream, ThreePartsReadTheSameAtEveryReadSize) {
    TempFile file("two.txt", "two");
    // Chunk sizes run from single bytes to more than the whole body, so reads stop inside
    // delimiters, headers and bodies.
    for (std::size_t chunk : {1, 2, 3, 5, 7, 13, 64, 4096}) {
        SCOPED_TRACE(chunk);
        // A fresh stream for each size, because parts are spent once read.
        auto stream = threeParts(file);
        stream->open();
        std::uint64_t partSum = 0;
        // Summed after open, when the first and last parts already count their outer delimiters,
        // so the sum equals the full body length.
        for (const auto& part : stream->bodyPartArray()) {
            partSum += part->contentLength();
        }
        EXPECT_EQ(readAll(*stream, chunk), kThreePartsBody);
        EXPECT_EQ(partSum, kThreePartsBody.size());
        EXPECT_EQ(stream->contentLength(), kThreePartsBody.size());
        // The end stays the end.
        std::uint8_t byte = 0;
        EXPECT_EQ(stream->read(&byte, 1), 0);
    }
}

TEST(NUCMultipartBodyStream, ADelimiterCutShortContinuesWhereItStopped) {
    auto part = bytesPart(B, Value(), "x");
    part->setHasInitialBoundary(true);
    part->setHasFinalBoundary(true);
    std::uint8_t buffer[5] = {};
    // Stops 3 bytes into the 12-byte opening delimiter; the phase and offset record where to
    // resume.
    ASSERT_EQ(part->read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, buffer + 3), "--B");
    EXPECT_EQ(part->readPhase(), NUCMultiPart::kEncapsulationBoundaryPhase);
    EXPECT_EQ(part->readPhaseOffset(), 3u);
    // Resumes at offset 3 and ends at offset 8.
    ASSERT_EQ(part->read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, buffer + 5), "OUNDA");
    // The rest of the delimiter, no headers, the body and 4 bytes of the last delimiter.
    ASSERT_EQ(part->read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, buffer + 5), "RY\r\nx");
    // Takes 4 of the 16-byte closing delimiter, leaving 12 bytes to read.
    ASSERT_EQ(part->read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, buffer + 4), "\r\n--");
    EXPECT_TRUE(part->hasBytesAvailable());
    std::string rest;
    while (part->hasBytesAvailable()) {
        const auto n = part->read(buffer, 5);
        rest.append(buffer, buffer + n);
    }
    EXPECT_EQ(rest, "BOUNDARY--\r\n");
    // When the part has been read through, its phase is reported as the boundary phase again.
    EXPECT_EQ(part->readPhase(), NUCMultiPart::kEncapsulationBoundaryPhase);
}

TEST(NUCMultipartBodyStream, EmptyClosedAndReopenedStreams) {
    NUCMultipartBodyStream empty;
    // A stream with no parts has zero length and reads nothing once opened.
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.contentLength(), 0u);
    empty.open();
    std::uint8_t buffer[16];
    EXPECT_EQ(empty.read(buffer, sizeof buffer), 0);

    auto stream = streamOf({bytesPart(B, disposition(kNameA), "x")});
    stream->open();
    EXPECT_TRUE(stream->hasBytesAvailable());
    // Closing stops reads and rewinds the first part to the start of its opening delimiter.
    stream->close();
    EXPECT_FALSE(stream->hasBytesAvailable());
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(stream->bodyPartArray()[0]->readPhase(), NUCMultiPart::kEncapsulationBoundaryPhase);
    EXPECT_EQ(stream->bodyPartArray()[0]->readPhaseOffset(), 0u);

    // Once read to the end, reopening restarts the cursor but the parts are spent.
    stream->open();
    // Reads still work after the close, because the part was rewound and its body had not been
    // read yet.
    EXPECT_FALSE(readAll(*stream, 7).empty());
    stream->close();
    stream->open();
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
}

TEST(NUCMultipartBodyStream, AFailingPartIsSkippedAndReported) {
    TempFile dir("unused");
    auto first = bytesPart(B, disposition(kNameA), "one");
    auto failing =
        std::make_shared<NUCMultiPart>(kUTF8StringEncoding, disposition("form-data; name=\"b\""),
                                       torvos::net::Url::fileUrl(dir.dir() / "missing.bin"), 10, B);
    auto last = bytesPart(B, disposition("form-data; name=\"c\""), "three");
    auto stream = streamOf({first, failing, last});
    stream->open();

    std::vector<std::uint8_t> buffer(4096);
    // One large read stops after the first part and does not go on into the failing one.
    const std::int64_t n = stream->read(buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n),
              "--BOUNDARY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none");
    // The part's POSIX error is reported while the status stays Open, so a caller has to check
    // error() on its own.
    EXPECT_EQ(stream->error().domain(), "TorvosPOSIXErrorDomain");
    EXPECT_EQ(stream->status(), torvos::net::StreamStatus::Open);
    // The failing part is skipped: the next read goes straight to the third part's delimiter.
    EXPECT_EQ(readAll(*stream, 4096),
              "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nthree"
              "\r\n--BOUNDARY--\r\n");
}

// Ends without ever reporting at-end: reads give 0 while the status stays open.
class NeverEndingStatusStream final : public torvos::net::InputStream {
  public:
    void open() override { status_ = torvos::net::StreamStatus::Open; }
    void close() override { status_ = torvos::net::StreamStatus::Closed; }
    // Hands out a single 'z' and then only 0; a zero-length request returns 0 without using up the
    // byte.
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (sent_ || maxLength == 0) {
            return 0;
        }
        sent_ = true;
        buffer[0] = 'z';
        return 1;
    }
    // Stays true for as long as the stream is open, even after the byte is gone, so only the
    // 0-byte read can end the part.
    bool hasBytesAvailable() const override { return status_ == torvos::net::StreamStatus::Open; }
    torvos::net::StreamStatus status() const override { return status_; }
    torvos::Error error() const override { return {}; }

  private:
    bool sent_ = false;
    torvos::net::StreamStatus status_ = torvos::net::StreamStatus::NotOpen;
};

TEST(NUCMultipartBodyStream, AStreamThatStaysOpenAtItsEndEndsItsPart) {
    auto stream = streamOf({std::make_shared<NUCMultiPart>(
        kUTF8StringEncoding, Value(), std::make_shared<NeverEndingStatusStream>(), 1, B)});
    stream->open();
    // The declared length of 1 is reached, the next read gives 0, and the closing delimiter
    // follows instead of endless polling.
    EXPECT_EQ(readAll(*stream, 1), "--BOUNDARY\r\nz\r\n--BOUNDARY--\r\n");
}

TEST(NUCMultipartBodyStream, PacketThresholdAndDelay) {
    // A first part of exactly 40 bytes: the read takes it whole although the
    // threshold is 10, and stops there.
    const std::string body(40 - (B.size() + 4), 'p');
    auto stream = streamOf({bytesPart(B, Value(), body), bytesPart(B, Value(), "second")});
    stream->setNumberOfBytesInPacket(10);
    stream->open();
    ASSERT_EQ(stream->bodyPartArray()[0]->contentLength(), 40u);
    std::vector<std::uint8_t> buffer(100);
    // A 100-byte buffer gets only the first part: 40 bytes, past the threshold but not into the
    // second part.
    EXPECT_EQ(stream->read(buffer.data(), buffer.size()), 40);

    auto copy = stream->copy();
    // The copy does not keep the packet size or the delay; it gets the default of INT64_MAX, a
    // delay of 0 and a NotOpen status.
    EXPECT_EQ(copy->numberOfBytesInPacket(), 9223372036854775807ull);
    EXPECT_EQ(copy->delay(), 0);
    EXPECT_EQ(copy->status(), torvos::net::StreamStatus::NotOpen);

    stream->setNumberOfBytesInPacket(0);
    // A threshold of 0 makes reads return nothing.
    EXPECT_EQ(stream->read(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(stream->read(buffer.data(), 0), 0);

    stream->setNumberOfBytesInPacket(NUCMultipartBodyStream::kUnlimitedPacket);
    // The delay is in seconds, so 0.03 makes each read take at least 30 ms.
    stream->setDelay(0.03);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GT(stream->read(buffer.data(), buffer.size()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(NUCMultipartBodyStream, CopiesReadTheSameBytesAndKeepPartState) {
    TempFile file("two.txt", "two");
    auto stream = threeParts(file);
    // Stream bodies are shared by copies, so only a copy of a stream whose
    // bytes and file parts are fresh reads the whole body again.
    auto original = streamOf({stream->bodyPartArray()[0], stream->bodyPartArray()[1]});
    auto copy = original->copy();
    original->open();
    // The original reads in 5-byte chunks and the copy in 3-byte chunks; equal output shows that
    // the copy's parts read on their own.
    const std::string first = readAll(*original, 5);
    copy->open();
    EXPECT_EQ(readAll(*copy, 3), first);
    EXPECT_EQ(copy->stringEncoding(), original->stringEncoding());

    auto part = bytesPart(B, Value(), "abc");
    std::uint8_t buffer[3];
    // Reads the part partway, so the copy below has a non-initial phase and offset to match.
    ASSERT_EQ(part->read(buffer, 3), 3);
    auto partCopy = part->copy();
    EXPECT_EQ(partCopy->readPhase(), part->readPhase());
    EXPECT_EQ(partCopy->readPhaseOffset(), part->readPhaseOffset());
    EXPECT_EQ(partCopy->boundary(), B);
    // A stream body is the very same stream in the copy.
    auto streamPart = stream->bodyPartArray()[2];
    EXPECT_EQ(streamPart->copy()->inputStream(), streamPart->inputStream());
}

TEST(NUCMultipartBodyStream, PartsWithoutAnInputStreamAreNotAppended) {
    NUCMultipartBodyStream stream;
    // Null, an http URL that gives no input stream, and a null stream are all refused, and the
    // stream stays empty.
    EXPECT_FALSE(stream.appendHTTPBodyPart(nullptr));
    EXPECT_FALSE(stream.appendHTTPBodyPart(std::make_shared<NUCMultiPart>(
        kUTF8StringEncoding, Value(), *torvos::net::Url::parse("http://example.com/a"), 1, B)));
    EXPECT_FALSE(stream.appendHTTPBodyPart(std::make_shared<NUCMultiPart>(
        kUTF8StringEncoding, Value(), std::shared_ptr<torvos::net::InputStream>(), 1, B)));
    EXPECT_TRUE(stream.isEmpty());
}

}  // namespace
}  // namespace tamsor
