#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Export.hpp"
#include "net/Streams.hpp"

namespace torvos::net {

// Reads its inner stream in blocks of `capacity` bytes and serves small reads
// from the block, so that many small reads cost few system calls. Reads of at
// least `capacity` bytes go straight to the inner stream. The block is
// allocated on the first small read and released by close().
class TAMSOR_EXPORT BufferedInputStream final : public InputStream {
  public:
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    explicit BufferedInputStream(std::shared_ptr<InputStream> inner,
                                 std::size_t capacity = kDefaultCapacity);

    void open() override { inner_->open(); }
    void close() override;
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override;
    // Open while buffered bytes remain, else the inner stream's status.
    StreamStatus status() const override;
    Error error() const override { return inner_->error(); }

  private:
    std::shared_ptr<InputStream> inner_;
    std::size_t capacity_;
    std::vector<std::uint8_t> block_;
    std::size_t offset_ = 0;
};

// Collects writes in a block of `capacity` bytes and hands the block to its
// inner stream when it is full and on close(). A write may take fewer bytes
// than offered (never none unless it fails). A failure of the inner stream,
// also one while closing, is kept as this stream's error.
class TAMSOR_EXPORT BufferedOutputStream final : public OutputStream {
  public:
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    explicit BufferedOutputStream(std::shared_ptr<OutputStream> inner,
                                  std::size_t capacity = kDefaultCapacity);

    void open() override;
    void close() override;
    std::int64_t write(const std::uint8_t* buffer, std::size_t length) override;
    bool hasSpaceAvailable() const override { return status_ == StreamStatus::Open; }
    StreamStatus status() const override { return status_; }
    Error error() const override { return error_ ? error_ : inner_->error(); }

  private:
    bool flush();

    std::shared_ptr<OutputStream> inner_;
    std::size_t capacity_;
    std::vector<std::uint8_t> block_;
    StreamStatus status_ = StreamStatus::NotOpen;
    Error error_;
};

}  // namespace torvos::net
