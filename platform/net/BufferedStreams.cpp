/*
 * Wraps an inner input or output stream with a byte block so that many small reads or writes reach
 * the inner stream as fewer, larger ones. On the input side, `block_` plus `offset_` form the
 * window of bytes not yet handed out; a read refills the window only when it is empty. The output
 * side keeps its own status: it fills `block_` until it is full, and hands the block to the inner
 * stream on the next write and on close(). A failed hand-off is stored in `error_` and leaves the
 * stream in Error. Writes need a prior open().
 */
#include "net/BufferedStreams.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/Errors.hpp"

namespace torvos::net {

BufferedInputStream::BufferedInputStream(std::shared_ptr<InputStream> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(std::max<std::size_t>(capacity, 1)) {}

void BufferedInputStream::close() {
    inner_->close();
    // Swapping with an empty vector frees the storage itself, where clear() would keep the
    // capacity allocated.
    std::vector<std::uint8_t>().swap(block_);
    offset_ = 0;
}

std::int64_t BufferedInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (buffer == nullptr || maxLength == 0) {
        return 0;
    }
    if (offset_ >= block_.size()) {
        // The window is empty here. A request of at least `capacity_` bytes skips the copy: with
        // 64 KiB capacity, a 100 KiB read goes straight to the inner stream.
        if (maxLength >= capacity_) {
            return inner_->read(buffer, maxLength);
        }
        block_.resize(capacity_);
        const std::int64_t n = inner_->read(block_.data(), block_.size());
        // The block is shrunk to the bytes actually read. On 0 or failure it stays empty, so the
        // next read asks the inner stream again and the inner result is passed through.
        block_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        offset_ = 0;
        if (n <= 0) {
            return n;
        }
    }
    // This never tops up from the inner stream: with 10 bytes left and maxLength 100, the read
    // returns 10.
    const std::size_t n = std::min(maxLength, block_.size() - offset_);
    std::memcpy(buffer, block_.data() + offset_, n);
    offset_ += n;
    return static_cast<std::int64_t>(n);
}

bool BufferedInputStream::hasBytesAvailable() const {
    return offset_ < block_.size() || inner_->hasBytesAvailable();
}

StreamStatus BufferedInputStream::status() const {
    const StreamStatus inner = inner_->status();
    // The inner stream may already be at its end while buffered bytes remain, so callers are told
    // to keep reading.
    if (offset_ < block_.size() && inner == StreamStatus::AtEnd) {
        return StreamStatus::Open;
    }
    return inner;
}

BufferedOutputStream::BufferedOutputStream(std::shared_ptr<OutputStream> inner,
                                           std::size_t capacity)
    : inner_(std::move(inner)), capacity_(std::max<std::size_t>(capacity, 1)) {}

void BufferedOutputStream::open() {
    if (status_ != StreamStatus::NotOpen) {
        return;
    }
    inner_->open();
    // Any inner status other than Open after opening is treated as Error.
    status_ = inner_->status() == StreamStatus::Open ? StreamStatus::Open : StreamStatus::Error;
    if (status_ == StreamStatus::Open) {
        block_.reserve(capacity_);
    }
}

bool BufferedOutputStream::flush() {
    std::size_t written = 0;
    while (written < block_.size()) {
        const std::int64_t n = inner_->write(block_.data() + written, block_.size() - written);
        // A write that makes no progress is a failure. The inner stream's own error is preferred;
        // otherwise a negative result maps to EIO and a zero result to ENOSPC.
        if (n <= 0) {
            error_ = inner_->error();
            if (!error_) {
                error_ = makePOSIXError(n < 0 ? EIO : ENOSPC, "write buffered bytes");
            }
            status_ = StreamStatus::Error;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    block_.clear();
    return true;
}

std::int64_t BufferedOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    if (status_ != StreamStatus::Open) {
        // An earlier error, or the Error state, is kept; EBADF is recorded only when nothing was
        // recorded before.
        if (!error_ && status_ != StreamStatus::Error) {
            error_ = makePOSIXError(EBADF, "write to a stream that is not open");
        }
        return -1;
    }
    if (length == 0 || buffer == nullptr) {
        return 0;
    }
    // The full block is flushed only when more bytes arrive, so the last block waits for close().
    if (block_.size() >= capacity_ && !flush()) {
        return -1;
    }
    // Example: with capacity 8 and 5 bytes held, a write of 10 takes 3.
    const std::size_t n = std::min(length, capacity_ - block_.size());
    block_.insert(block_.end(), buffer, buffer + n);
    return static_cast<std::int64_t>(n);
}

void BufferedOutputStream::close() {
    if (status_ == StreamStatus::Open) {
        flush();
    }
    inner_->close();
    std::vector<std::uint8_t>().swap(block_);
    // A failed flush during close leaves Error in place rather than Closed.
    if (status_ != StreamStatus::Error) {
        status_ = StreamStatus::Closed;
    }
}

}  // namespace torvos::net
