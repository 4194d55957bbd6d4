/*
 * Exercises the in-memory and file-backed byte streams through their open, read or write, and
 * close life cycle, their status values and their error reporting. A scoped temporary directory
 * holds the files. readAll drains any input stream in fixed-size chunks, so each test can choose a
 * chunk size that does or does not divide the data. The file tests also check that failed system
 * calls surface as POSIX-domain errors carrying the errno value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/Errors.hpp"
#include "net/Streams.hpp"

using namespace torvos::net;

namespace {

// Creates a unique directory under the system temp folder on construction and deletes it with all
// its contents on destruction; removal errors go into an error_code, so the destructor never
// throws.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "net-streams-XXXXXX");
        // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
        // string whose data() buffer is passed.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Reads until the stream reports nothing available or a read returns 0 at end or -1 on error; for
// example, 5 bytes with chunk 2 arrive in reads of 2, 2 and 1.
std::vector<std::uint8_t> readAll(InputStream& stream, std::size_t chunk) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(chunk);
    while (stream.hasBytesAvailable()) {
        const auto n = stream.read(buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        // Only the n bytes actually read are appended, since the last read may fill just part of
        // the buffer.
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

}  // namespace

TEST(MemoryInputStream, ReadsInPiecesThenEnds) {
    MemoryInputStream stream(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    std::uint8_t buffer[8];
    EXPECT_EQ(stream.status(), StreamStatus::NotOpen);
    // Reading before open fails with -1 and records an error instead of returning data.
    EXPECT_EQ(stream.read(buffer, 2), -1);  // not open yet
    EXPECT_TRUE(stream.error());
    stream.open();
    EXPECT_EQ(stream.status(), StreamStatus::Open);
    const std::uint8_t* direct = nullptr;
    std::size_t length = 0;
    // getBuffer hands out the stream's bytes through a pointer and a length; before any read, the
    // length covers all 5 bytes.
    ASSERT_TRUE(stream.getBuffer(&direct, &length));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(readAll(stream, 2), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(stream.status(), StreamStatus::AtEnd);
    EXPECT_FALSE(stream.hasBytesAvailable());
    // Once at end, further reads return 0, not -1: reaching the end of the data is not an error.
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
    stream.close();
    EXPECT_EQ(stream.status(), StreamStatus::Closed);

    MemoryInputStream empty(std::vector<std::uint8_t>{});
    empty.open();
    // An empty stream is finished as soon as it is opened, with nothing to read.
    EXPECT_TRUE(isFinished(empty.status()));
    EXPECT_EQ(empty.read(buffer, sizeof buffer), 0);
}

TEST(MemoryInputStream, CopiesShareTheirBytes) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{7, 8});
    MemoryInputStream a(bytes);
    MemoryInputStream b(bytes);
    a.open();
    b.open();
    EXPECT_EQ(readAll(a, 1), *bytes);
    // Both streams read from the same shared vector, yet each keeps its own position, so draining
    // a leaves b at the start.
    EXPECT_EQ(readAll(b, 64), *bytes);  // b's position is its own
}

TEST(FileStreams, WriteThenReadBack) {
    TempDir dir;
    const auto path = dir.path() / "data.bin";
    std::vector<std::uint8_t> bytes(100'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Fills the buffer with a pattern that changes from byte to byte, so a chunk written or
        // read out of place would fail the comparison.
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    {
        FileOutputStream out(path);
        out.open();
        ASSERT_EQ(out.status(), StreamStatus::Open);
        ASSERT_TRUE(out.hasSpaceAvailable());
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n =
                out.write(bytes.data() + done, std::min<std::size_t>(4096, bytes.size() - done));
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
        out.close();
        EXPECT_EQ(out.status(), StreamStatus::Closed);
    }
    FileInputStream in(path);
    in.open();
    ASSERT_EQ(in.status(), StreamStatus::Open);
    // 3333 does not divide 100000, so the final read returns a short chunk.
    EXPECT_EQ(readAll(in, 3333), bytes);
    EXPECT_EQ(in.status(), StreamStatus::AtEnd);

    // Without append the file starts again from zero; with it, bytes go at the end.
    {
        // Opening without append truncates the file, so the 100000 bytes are gone and the file
        // holds only 42.
        FileOutputStream replace(path);
        replace.open();
        const std::uint8_t one = 42;
        EXPECT_EQ(replace.write(&one, 1), 1);
    }
    {
        FileOutputStream append(path, true);
        append.open();
        const std::uint8_t two = 43;
        EXPECT_EQ(append.write(&two, 1), 1);
    }
    FileInputStream again(path);
    again.open();
    // 42 comes from the truncating write and 43 from the appending write after it.
    EXPECT_EQ(readAll(again, 16), (std::vector<std::uint8_t>{42, 43}));
}

TEST(FileStreams, ReportTheSystemsErrors) {
    TempDir dir;
    FileInputStream missing(dir.path() / "missing");
    missing.open();
    EXPECT_EQ(missing.status(), StreamStatus::Error);
    // A failed open records the errno of the underlying call in the POSIX domain, here ENOENT for
    // the absent file.
    EXPECT_EQ(missing.error().domain(), kPOSIXErrorDomain);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_FALSE(missing.hasBytesAvailable());
    std::uint8_t buffer[4];
    EXPECT_EQ(missing.read(buffer, sizeof buffer), -1);

    // A directory opens but cannot be read.
    FileInputStream directory(dir.path());
    directory.open();
    // Opening a directory succeeds, so the error shows up only at the first read, which sets the
    // status to Error with EISDIR.
    EXPECT_EQ(directory.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(directory.status(), StreamStatus::Error);
    EXPECT_EQ(directory.error().code(), EISDIR);

    // The parent directories do not exist and are not created by the output stream, so open fails
    // with ENOENT and later writes return -1.
    FileOutputStream nowhere(dir.path() / "no" / "such" / "dir");
    nowhere.open();
    EXPECT_EQ(nowhere.status(), StreamStatus::Error);
    EXPECT_EQ(nowhere.error().code(), ENOENT);
    EXPECT_EQ(nowhere.write(buffer, 1), -1);
}
