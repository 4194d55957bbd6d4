#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "http/StringEncoding.hpp"
#include "http/multipart/NUCMultiPart.hpp"
#include "net/Streams.hpp"

namespace tamsor {

// The multipart/form-data body over an ordered list of parts, as an input
// stream: an HTTP client (or the file writer) opens it and reads it; the body
// is produced while it is read, never held whole. Readers poll it: it raises
// no events and has no internal buffer to hand out. The end of the body is a
// read that returns 0 while the status is still open. Read by one thread at a
// time; nothing here needs another thread.
class TAMSOR_EXPORT NUCMultipartBodyStream final : public torvos::net::InputStream {
  public:
    static constexpr std::uint64_t kUnlimitedPacket =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

    // An empty body with UTF-8 as its string encoding.
    NUCMultipartBodyStream() : NUCMultipartBodyStream(kUTF8StringEncoding) {}
    explicit NUCMultipartBodyStream(StringEncoding encoding) : stringEncoding_(encoding) {}

    // Adds a part at the end. A part without an input stream is not added
    // (returns false).
    bool appendHTTPBodyPart(std::shared_ptr<NUCMultiPart> part);
    // Clears the marks of every part, then marks the first part initial and
    // the last part final.
    void setInitialAndFinalBoundaries();

    bool isEmpty() const noexcept { return bodyPartArray_.empty(); }
    // Sum of the parts' lengths (0 when empty).
    std::uint64_t contentLength() const;
    const std::vector<std::shared_ptr<NUCMultiPart>>& bodyPartArray() const noexcept {
        return bodyPartArray_;
    }
    StringEncoding stringEncoding() const noexcept { return stringEncoding_; }

    // Throttling: a read stops asking parts for more once it holds at least
    // this many bytes (a threshold, not a cap: the last part read may fill the
    // whole buffer). 0 makes every read return 0.
    std::uint64_t numberOfBytesInPacket() const noexcept { return numberOfBytesInPacket_; }
    void setNumberOfBytesInPacket(std::uint64_t bytes) noexcept { numberOfBytesInPacket_ = bytes; }
    // Seconds the reading thread pauses after each chunk taken from a part.
    double delay() const noexcept { return delay_; }
    void setDelay(double seconds) noexcept { delay_ = seconds; }

    // A not-open stream with the same encoding and copies of every part;
    // throttling is not copied.
    std::shared_ptr<NUCMultipartBodyStream> copy() const;

    // InputStream. open() marks the boundaries and starts at the first part
    // (opening an open stream does nothing); close() does not touch the parts.
    void open() override;
    void close() override;
    // A part whose body fails ends that part: its error becomes error(), the
    // read returns the bytes gathered before, and the next read goes on with
    // the next part. Returns 0 when closed.
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override;
    // True exactly while open.
    bool hasBytesAvailable() const override;
    torvos::net::StreamStatus status() const override { return streamStatus_; }
    torvos::Error error() const override { return streamError_; }

  private:
    torvos::net::StreamStatus streamStatus_ = torvos::net::StreamStatus::NotOpen;
    torvos::Error streamError_;
    std::uint64_t numberOfBytesInPacket_ = kUnlimitedPacket;
    double delay_ = 0;
    StringEncoding stringEncoding_;
    std::vector<std::shared_ptr<NUCMultiPart>> bodyPartArray_;
    // Index of the next part to take; nothing until open().
    std::optional<std::size_t> bodyPartEnumerator_;
    std::shared_ptr<NUCMultiPart> currentHTTPBodyPart_;
};

}  // namespace tamsor
