/*
 * Implements the stream classes over a byte vector or a POSIX file descriptor. Each stream keeps
 * its own status and last error: open() moves NotOpen to Open (a file stream may go to Error
 * instead), reads and writes are refused unless the status is Open, and close() ends in Closed.
 * System calls interrupted by a signal are retried on EINTR, and a failing file call stores a
 * POSIX-domain error and sets the status to Error. Input streams switch to AtEnd when their data
 * runs out, and from then on read() keeps returning 0.
 */
#include "net/Streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/Errors.hpp"

namespace torvos::net {

namespace {

// A call on a stream that is not open reports EBADF, the errno a closed descriptor would give.
Error notOpenError(std::string_view what) {
    return makePOSIXError(EBADF, what);
}

}  // namespace

// MemoryInputStream

MemoryInputStream::MemoryInputStream(std::vector<std::uint8_t> bytes)
    : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

// A null buffer is replaced by an empty one, so bytes_ is never null and later reads need no
// check.
MemoryInputStream::MemoryInputStream(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<const std::vector<std::uint8_t>>()) {}

void MemoryInputStream::open() {
    if (status_ != StreamStatus::NotOpen) {
        return;
    }
    // An empty buffer opens straight to AtEnd, so the first read returns 0. A second open, or an
    // open after close, leaves the status unchanged.
    status_ = offset_ < bytes_->size() ? StreamStatus::Open : StreamStatus::AtEnd;
}

void MemoryInputStream::close() {
    status_ = StreamStatus::Closed;
}

std::int64_t MemoryInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (status_ == StreamStatus::AtEnd) {
        return 0;
    }
    // When the stream is NotOpen or Closed, the read fails with EBADF but the status stays as it
    // was.
    if (status_ != StreamStatus::Open) {
        error_ = notOpenError("read from a memory stream that is not open");
        return -1;
    }
    if (maxLength == 0 || buffer == nullptr) {
        return 0;
    }
    // Copies what remains, capped by maxLength. With 10 bytes, offset 8 and maxLength 4, two bytes
    // are copied and the stream goes AtEnd.
    const std::size_t n = std::min(maxLength, bytes_->size() - offset_);
    std::memcpy(buffer, bytes_->data() + offset_, n);
    offset_ += n;
    if (offset_ >= bytes_->size()) {
        status_ = StreamStatus::AtEnd;
    }
    return static_cast<std::int64_t>(n);
}

bool MemoryInputStream::hasBytesAvailable() const {
    return status_ == StreamStatus::Open;
}

// Exposes the unread rest of the shared buffer without copying and without advancing the offset.
// The pointer stays valid only while the buffer lives.
bool MemoryInputStream::getBuffer(const std::uint8_t** buffer, std::size_t* length) {
    if (status_ != StreamStatus::Open || buffer == nullptr || length == nullptr) {
        return false;
    }
    *buffer = bytes_->data() + offset_;
    *length = bytes_->size() - offset_;
    return true;
}

// FileInputStream

FileInputStream::FileInputStream(std::filesystem::path path) : path_(std::move(path)) {}

FileInputStream::~FileInputStream() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void FileInputStream::open() {
    if (status_ != StreamStatus::NotOpen) {
        return;
    }
    int fd = -1;
    // The open is retried while a signal interrupts it. O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    do {
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = makePOSIXError(errno, "open " + path_.string());
        status_ = StreamStatus::Error;
        return;
    }
    fd_ = fd;
    status_ = StreamStatus::Open;
}

void FileInputStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    status_ = StreamStatus::Closed;
}

std::int64_t FileInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (status_ == StreamStatus::AtEnd) {
        return 0;
    }
    if (status_ != StreamStatus::Open) {
        // A stream already in Error keeps the error that put it there instead of having it
        // replaced by EBADF.
        if (status_ != StreamStatus::Error) {
            error_ = notOpenError("read from a file stream that is not open");
        }
        return -1;
    }
    if (maxLength == 0 || buffer == nullptr) {
        return 0;
    }
    ssize_t n = -1;
    do {
        n = ::read(fd_, buffer, maxLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error_ = makePOSIXError(errno, "read " + path_.string());
        status_ = StreamStatus::Error;
        return -1;
    }
    // A read of 0 bytes from a file means end of file, so the stream goes AtEnd and later reads
    // return 0 without touching the descriptor.
    if (n == 0) {
        status_ = StreamStatus::AtEnd;
    }
    return n;
}

bool FileInputStream::hasBytesAvailable() const {
    return status_ == StreamStatus::Open;
}

// FileOutputStream

FileOutputStream::FileOutputStream(std::filesystem::path path, bool append)
    : path_(std::move(path)), append_(append) {}

FileOutputStream::~FileOutputStream() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void FileOutputStream::open() {
    if (status_ != StreamStatus::NotOpen) {
        return;
    }
    // Without append, an existing file is truncated to empty. A new file gets mode 0644, narrowed
    // by the process umask.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC);
    int fd = -1;
    do {
        fd = ::open(path_.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = makePOSIXError(errno, "open " + path_.string());
        status_ = StreamStatus::Error;
        return;
    }
    fd_ = fd;
    status_ = StreamStatus::Open;
}

void FileOutputStream::close() {
    if (fd_ >= 0) {
        // A failed close is recorded only while the stream is Open, so an earlier write error
        // stays the reported one. fd_ is cleared on both paths.
        if (::close(fd_) != 0 && status_ == StreamStatus::Open) {
            // A failed close can mean data that never reached the file.
            error_ = makePOSIXError(errno, "close " + path_.string());
            fd_ = -1;
            status_ = StreamStatus::Error;
            return;
        }
        fd_ = -1;
    }
    status_ = StreamStatus::Closed;
}

std::int64_t FileOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    if (status_ != StreamStatus::Open) {
        if (status_ != StreamStatus::Error) {
            error_ = notOpenError("write to a file stream that is not open");
        }
        return -1;
    }
    if (length == 0 || buffer == nullptr) {
        return 0;
    }
    ssize_t n = -1;
    do {
        // A short count is returned as it is, so the caller must offer the remaining bytes again.
        n = ::write(fd_, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error_ = makePOSIXError(errno, "write " + path_.string());
        status_ = StreamStatus::Error;
        return -1;
    }
    return n;
}

bool FileOutputStream::hasSpaceAvailable() const {
    return status_ == StreamStatus::Open;
}

// MemoryOutputStream

void MemoryOutputStream::open() {
    // Only NotOpen becomes Open, so a closed memory stream cannot be reopened, while data() still
    // returns what it collected.
    if (status_ == StreamStatus::NotOpen) {
        status_ = StreamStatus::Open;
    }
}

void MemoryOutputStream::close() {
    status_ = StreamStatus::Closed;
}

std::int64_t MemoryOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    if (status_ != StreamStatus::Open) {
        error_ = notOpenError("write to a memory stream that is not open");
        return -1;
    }
    if (length == 0 || buffer == nullptr) {
        return 0;
    }
    // Every byte offered is taken, so a write here never returns a short count.
    bytes_.insert(bytes_.end(), buffer, buffer + length);
    return static_cast<std::int64_t>(length);
}

bool MemoryOutputStream::hasSpaceAvailable() const {
    return status_ == StreamStatus::Open;
}

}  // namespace torvos::net
