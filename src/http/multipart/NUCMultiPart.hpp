#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "http/StringEncoding.hpp"
#include "net/Streams.hpp"
#include "net/Url.hpp"

namespace tamsor {

// One part of a multipart/form-data body: its opening delimiter, its header
// block, its body bytes and, when it is the last part, the closing delimiter.
// A part is read like a stream, in four phases (delimiter, headers, body,
// final delimiter); every phase can stop at any byte and continue at the next
// read. Read by one thread at a time; phase changes run on the reading thread.
class TAMSOR_EXPORT NUCMultiPart {
  public:
    // Where the body comes from: bytes, a file (a file URL) or a stream.
    using Body = std::variant<std::shared_ptr<const std::vector<std::uint8_t>>, torvos::net::Url,
                              std::shared_ptr<torvos::net::InputStream>>;

    // Read phases.
    static constexpr std::uint64_t kEncapsulationBoundaryPhase = 1;
    static constexpr std::uint64_t kHeaderPhase = 2;
    static constexpr std::uint64_t kBodyPhase = 3;
    static constexpr std::uint64_t kFinalBoundaryPhase = 4;

    // `headers` is a dictionary of header name to value (an absent value, the
    // null marker or an empty dictionary means no header block). A part whose
    // body is a null stream or a URL that is not a file URL has no input
    // stream (inputStream() is null).
    NUCMultiPart(StringEncoding encoding, torvos::Value headers, Body body,
                 std::uint64_t bodyContentLength, std::string boundary);
    // Closes the input stream the part made (for bytes or a file).
    ~NUCMultiPart();
    NUCMultiPart(const NUCMultiPart&) = delete;
    NUCMultiPart& operator=(const NUCMultiPart&) = delete;

    // A new part over the same encoding, headers, body, length and boundary
    // (a fresh stream over the same bytes or file; a stream body is shared),
    // with the marks and the read position copied.
    std::shared_ptr<NUCMultiPart> copy() const;

    StringEncoding stringEncoding() const noexcept { return stringEncoding_; }
    const torvos::Value& headers() const noexcept { return headers_; }
    const Body& body() const noexcept { return body_; }
    std::uint64_t bodyContentLength() const noexcept { return bodyContentLength_; }
    const std::string& boundary() const noexcept { return boundary_; }
    const std::shared_ptr<torvos::net::InputStream>& inputStream() const noexcept {
        return inputStream_;
    }

    bool hasInitialBoundary() const noexcept { return hasInitialBoundary_; }
    void setHasInitialBoundary(bool on) noexcept { hasInitialBoundary_ = on; }
    bool hasFinalBoundary() const noexcept { return hasFinalBoundary_; }
    void setHasFinalBoundary(bool on) noexcept { hasFinalBoundary_ = on; }
    std::uint64_t readPhase() const noexcept { return readPhase_; }
    std::uint64_t readPhaseOffset() const noexcept { return readPhaseOffset_; }

    // "--" B CRLF, CRLF "--" B CRLF and CRLF "--" B "--" CRLF.
    std::string multipartFirstBoundary() const;
    std::string multipartInternalBoundary() const;
    std::string multipartLastBoundary() const;

    // "Name: value" CRLF per header, then CRLF, in the part's encoding; empty
    // without headers.
    std::vector<std::uint8_t> dataForHeaders() const;

    // Bytes the part delivers: opening delimiter, header block, the declared
    // body length and, for the last part, the closing delimiter.
    std::uint64_t contentLength() const;

    // True in the final-boundary phase, otherwise while the body stream is
    // not finished.
    bool hasBytesAvailable() const;

    // Copies up to `maxLength` bytes of the part, running through as many
    // phases as fit; -1 when the body stream fails.
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength);
    // Copies the rest of `data` from readPhaseOffset(), at most `maxLength`
    // bytes, and moves to the next phase once it is all delivered.
    std::size_t readData(const std::vector<std::uint8_t>& data, std::uint8_t* buffer,
                         std::size_t maxLength);
    // 1 -> 2 -> 3 (opens the body stream) -> 4 (closes it) -> 1.
    void transitionToNextPhase();

  private:
    std::vector<std::uint8_t> encoded(const std::string& text) const;
    std::vector<std::uint8_t> openingBoundaryData() const;

    StringEncoding stringEncoding_;
    torvos::Value headers_;
    Body body_;
    std::uint64_t bodyContentLength_;
    std::string boundary_;
    std::shared_ptr<torvos::net::InputStream> inputStream_;
    bool hasInitialBoundary_ = false;
    bool hasFinalBoundary_ = false;
    std::uint64_t readPhase_ = kEncapsulationBoundaryPhase;
    std::uint64_t readPhaseOffset_ = 0;
};

}  // namespace tamsor
