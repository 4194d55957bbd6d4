#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"

namespace torvos::net {

// Status of a stream. A status is "finished" when it is AtEnd or later.
enum class StreamStatus : std::uint64_t {
    NotOpen = 0,
    Opening = 1,
    Open = 2,
    Reading = 3,
    Writing = 4,
    AtEnd = 5,
    Closed = 6,
    Error = 7,
};

inline bool isFinished(StreamStatus status) noexcept {
    return static_cast<std::uint64_t>(status) >= static_cast<std::uint64_t>(StreamStatus::AtEnd);
}

// A pull-based source of bytes. Streams are polled: nothing is scheduled on
// an event loop, and a stream is read by one thread at a time.
//
// Contract for implementations:
// - open() moves NotOpen to Open (or to Error, with error() set);
// - read() returns the number of bytes written into `buffer` (at most
//   `maxLength`), 0 at the end of the data or when nothing can be read, and -1
//   on failure (status Error, error() set);
// - hasBytesAvailable() is true while a read may still return data;
// - close() releases what the stream holds; status becomes Closed.
class TAMSOR_EXPORT InputStream {
  public:
    virtual ~InputStream() = default;

    virtual void open() = 0;
    virtual void close() = 0;
    virtual std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) = 0;
    virtual bool hasBytesAvailable() const = 0;
    virtual StreamStatus status() const = 0;
    // The error of the last failure; empty when there was none.
    virtual Error error() const = 0;
    // Direct access to the stream's internal buffer. Most streams have none
    // and return false.
    virtual bool getBuffer(const std::uint8_t** buffer, std::size_t* length) {
        (void)buffer;
        (void)length;
        return false;
    }
};

// Reads a byte buffer. Copies of the stream made over the same shared buffer
// never copy the bytes.
class TAMSOR_EXPORT MemoryInputStream final : public InputStream {
  public:
    explicit MemoryInputStream(std::vector<std::uint8_t> bytes);
    explicit MemoryInputStream(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

    void open() override;
    void close() override;
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override;
    StreamStatus status() const override { return status_; }
    Error error() const override { return error_; }
    bool getBuffer(const std::uint8_t** buffer, std::size_t* length) override;

  private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::size_t offset_ = 0;
    StreamStatus status_ = StreamStatus::NotOpen;
    Error error_;
};

// Reads a file from its start. The file is opened by open(), not by the
// constructor; a file that cannot be opened leaves the stream in Error with
// a kPOSIXErrorDomain error.
class TAMSOR_EXPORT FileInputStream final : public InputStream {
  public:
    explicit FileInputStream(std::filesystem::path path);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    void open() override;
    void close() override;
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override;
    StreamStatus status() const override { return status_; }
    Error error() const override { return error_; }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    StreamStatus status_ = StreamStatus::NotOpen;
    Error error_;
};

// A sink of bytes, the counterpart of InputStream. write() returns the
// number of bytes taken (possibly fewer than offered) or -1 on failure.
class TAMSOR_EXPORT OutputStream {
  public:
    virtual ~OutputStream() = default;

    virtual void open() = 0;
    virtual void close() = 0;
    virtual std::int64_t write(const std::uint8_t* buffer, std::size_t length) = 0;
    virtual bool hasSpaceAvailable() const = 0;
    virtual StreamStatus status() const = 0;
    virtual Error error() const = 0;
};

// Writes a file. open() creates the file, or truncates it unless `append`
// is set (then writes go to its end).
class TAMSOR_EXPORT FileOutputStream final : public OutputStream {
  public:
    explicit FileOutputStream(std::filesystem::path path, bool append = false);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    void open() override;
    void close() override;
    std::int64_t write(const std::uint8_t* buffer, std::size_t length) override;
    bool hasSpaceAvailable() const override;
    StreamStatus status() const override { return status_; }
    Error error() const override { return error_; }

  private:
    std::filesystem::path path_;
    bool append_;
    int fd_ = -1;
    StreamStatus status_ = StreamStatus::NotOpen;
    Error error_;
};

// Collects written bytes in memory.
class TAMSOR_EXPORT MemoryOutputStream final : public OutputStream {
  public:
    MemoryOutputStream() = default;

    const std::vector<std::uint8_t>& data() const noexcept { return bytes_; }

    void open() override;
    void close() override;
    std::int64_t write(const std::uint8_t* buffer, std::size_t length) override;
    bool hasSpaceAvailable() const override;
    StreamStatus status() const override { return status_; }
    Error error() const override { return error_; }

  private:
    std::vector<std::uint8_t> bytes_;
    StreamStatus status_ = StreamStatus::NotOpen;
    Error error_;
};

}  // namespace torvos::net
