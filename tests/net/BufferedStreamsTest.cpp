/*
 * Tests for BufferedInputStream and BufferedOutputStream, each wrapped around a test stream that
 * records how the buffer uses it. CountingInputStream forwards to a MemoryInputStream and counts
 * the reads passed down, so a test can check how input is grouped into blocks. SlowOutputStream
 * takes short writes and can fail after a set byte count, so a test can show that the output
 * buffer loops on partial writes and keeps a failure raised when close flushes. Every test checks
 * the data that came through, then the inner stream's call counts or the wrapper's status and
 * error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/BufferedStreams.hpp"
#include "net/Errors.hpp"

using namespace torvos::net;

namespace {

std::vector<std::uint8_t> numbered(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Byte i is (i * 7 + 3) mod 256, so i = 0 gives 3 and i = 37 gives 6. Because 7 is odd,
        // the pattern repeats only every 256 bytes, so a block delivered at the wrong offset shows
        // up as a data mismatch.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// Counts the reads it is asked for.
class CountingInputStream final : public InputStream {
  public:
    explicit CountingInputStream(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
    void open() override { inner_.open(); }
    void close() override { inner_.close(); }
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        ++reads;
        return inner_.read(buffer, maxLength);
    }
    bool hasBytesAvailable() const override { return inner_.hasBytesAvailable(); }
    StreamStatus status() const override { return inner_.status(); }
    torvos::Error error() const override { return inner_.error(); }

    // The field is public so a test can read the count after the buffered stream has run.
    int reads = 0;

  private:
    MemoryInputStream inner_;
};

TEST(BufferedInputStream, SmallReadsComeFromBlocksAndTheEndShowsAfterTheLastByte) {
    const auto bytes = numbered(1000);
    auto inner = std::make_shared<CountingInputStream>(bytes);
    // With 256-byte blocks, 1000 bytes come as inner reads of 256, 256, 256 and 232. A fifth read
    // then returns 0, which gives the expected count of 5.
    BufferedInputStream stream(inner, 256);
    stream.open();
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[10];
    while (true) {
        // Ten-byte reads are far smaller than a block, so nearly all of them are served from the
        // buffer.
        const std::int64_t n = stream.read(buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
        // The inner stream is at its end before the last block is used up.
        if (out.size() < bytes.size()) {
            EXPECT_EQ(stream.status(), StreamStatus::Open);
            EXPECT_TRUE(stream.hasBytesAvailable());
        }
    }
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(inner->reads, 5);  // four blocks, then the read that finds the end
    EXPECT_EQ(stream.status(), StreamStatus::AtEnd);

    // Reads of at least a block go straight through.
    auto direct = std::make_shared<CountingInputStream>(bytes);
    BufferedInputStream large(direct, 256);
    large.open();
    std::vector<std::uint8_t> whole(2000);
    // The 2000-byte request is at least a block, and one inner read delivers all 1000 bytes. This
    // shows the caller's buffer went straight to the inner stream.
    EXPECT_EQ(large.read(whole.data(), whole.size()), 1000);
    EXPECT_EQ(direct->reads, 1);
}

TEST(BufferedInputStream, FailuresPassThrough) {
    // The one-argument constructor uses the default block size. The file cannot be opened, so the
    // wrapper reports the inner stream's error status.
    BufferedInputStream stream(std::make_shared<FileInputStream>("/nonexistent/file"));
    stream.open();
    EXPECT_EQ(stream.status(), StreamStatus::Error);
    std::uint8_t byte;
    EXPECT_EQ(stream.read(&byte, 1), -1);
    // The errno from the missing path reaches the caller unchanged.
    EXPECT_EQ(stream.error().code(), ENOENT);
}

// Takes at most `limit` bytes per write; fails once `failAfter` bytes are in.
class SlowOutputStream final : public OutputStream {
  public:
    SlowOutputStream(std::size_t limit, std::size_t failAfter)
        : limit_(limit), failAfter_(failAfter) {}
    void open() override { status_ = StreamStatus::Open; }
    void close() override { status_ = StreamStatus::Closed; }
    std::int64_t write(const std::uint8_t* buffer, std::size_t length) override {
        // The byte count is checked before anything is taken. With failAfter 0 the first write
        // fails, and once the total reaches failAfter, every later write fails as well.
        if (data.size() >= failAfter_) {
            error_ = makePOSIXError(EIO, "slow");
            return -1;
        }
        // Only up to limit bytes are taken per call. The caller must loop over the rest.
        const std::size_t n = std::min(length, limit_);
        data.insert(data.end(), buffer, buffer + n);
        ++writes;
        return static_cast<std::int64_t>(n);
    }
    bool hasSpaceAvailable() const override { return status_ == StreamStatus::Open; }
    StreamStatus status() const override { return status_; }
    torvos::Error error() const override { return error_; }

    std::vector<std::uint8_t> data;
    int writes = 0;

  private:
    std::size_t limit_;
    std::size_t failAfter_;
    StreamStatus status_ = StreamStatus::NotOpen;
    torvos::Error error_;
};

TEST(BufferedOutputStream, BlocksReachTheInnerStreamWholeAndCloseFlushes) {
    const auto bytes = numbered(1000);
    // Each inner write takes at most 100 bytes, and SIZE_MAX means the stream never fails.
    auto inner = std::make_shared<SlowOutputStream>(100, SIZE_MAX);
    BufferedOutputStream stream(inner, 300);
    stream.open();
    std::size_t offset = 0;
    // 1000 bytes are sent in 64-byte writes. Three full 300-byte blocks reach the inner stream,
    // each needing three 100-byte inner writes. The last 100 bytes stay buffered until close.
    while (offset < bytes.size()) {
        const std::int64_t n =
            stream.write(bytes.data() + offset, std::min<std::size_t>(64, bytes.size() - offset));
        ASSERT_GT(n, 0);
        offset += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(inner->data.size(), 900u);  // three full blocks so far
    stream.close();
    EXPECT_EQ(inner->data, bytes);
    EXPECT_EQ(stream.status(), StreamStatus::Closed);
    EXPECT_FALSE(stream.error());
}

TEST(BufferedOutputStream, AFailureWhileClosingIsKept) {
    // The failAfter of 0 makes the first inner write fail.
    auto inner = std::make_shared<SlowOutputStream>(1000, 0);
    BufferedOutputStream stream(inner, 300);
    stream.open();
    const auto bytes = numbered(10);
    // Ten bytes fit in the 300-byte block, so the write succeeds. The failure appears only when
    // close flushes the block.
    EXPECT_EQ(stream.write(bytes.data(), bytes.size()), 10);
    stream.close();
    EXPECT_EQ(stream.status(), StreamStatus::Error);
    EXPECT_EQ(stream.error().code(), EIO);
    // After the failed flush, writes return -1.
    EXPECT_EQ(stream.write(bytes.data(), bytes.size()), -1);
}

}  // namespace
