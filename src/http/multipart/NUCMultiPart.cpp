/*
 * Produces the bytes of one multipart part on demand, without holding them whole. read() walks a
 * phase counter through the opening delimiter, the header block, the body and the closing
 * delimiter, while readPhaseOffset_ records how far into the current phase's bytes earlier calls
 * got. Delimiters and headers are encoded again from text on every call rather than cached, so
 * contentLength() and read() give the same sizes only while encoding, headers and boundary stay as
 * they are. The body is read from an input stream built once in the constructor from the Body
 * variant; transitionToNextPhase() opens it on entering the body phase and closes it on leaving.
 */
#include "http/multipart/NUCMultiPart.hpp"

#include <algorithm>
#include <cstring>

#include "net/BufferedStreams.hpp"

namespace tamsor {
namespace {

constexpr const char* kCRLF = "\r\n";

// A bytes body gets a memory stream, and a file URL gets a buffered file stream. A stream body is
// used as it is. A URL that is not a file URL, or has no path, gives null, and
// NUCMultipartBodyStream::appendHTTPBodyPart refuses such a part.
std::shared_ptr<torvos::net::InputStream> makeInputStream(const NUCMultiPart::Body& body) {
    if (const auto* bytes = std::get_if<std::shared_ptr<const std::vector<std::uint8_t>>>(&body)) {
        return std::make_shared<torvos::net::MemoryInputStream>(*bytes);
    }
    if (const auto* url = std::get_if<torvos::net::Url>(&body)) {
        if (!url->isFileUrl() || url->filePath().empty()) {
            return nullptr;
        }
        // Read ahead in blocks: the file writer asks for small pieces.
        return std::make_shared<torvos::net::BufferedInputStream>(
            std::make_shared<torvos::net::FileInputStream>(url->filePath()));
    }
    return std::get<std::shared_ptr<torvos::net::InputStream>>(body);
}

}  // namespace

// inputStream_ is built from the member body_, not the moved-from parameter. This relies on body_
// being declared before inputStream_, so reordering those members would hand makeInputStream an
// empty body.
NUCMultiPart::NUCMultiPart(StringEncoding encoding, torvos::Value headers, Body body,
                           std::uint64_t bodyContentLength, std::string boundary)
    : stringEncoding_(encoding),
      headers_(std::move(headers)),
      body_(std::move(body)),
      bodyContentLength_(bodyContentLength),
      boundary_(std::move(boundary)),
      inputStream_(makeInputStream(body_)) {}

NUCMultiPart::~NUCMultiPart() {
    // A stream body may be shared with copies of this part (or still be used
    // by its owner): only a stream the part made itself is closed here.
    if (inputStream_ && !std::holds_alternative<std::shared_ptr<torvos::net::InputStream>>(body_)) {
        inputStream_->close();
    }
}

// The constructor always starts at phase 1 with offset 0, so the marks and the read position are
// set on the new part afterwards.
std::shared_ptr<NUCMultiPart> NUCMultiPart::copy() const {
    auto part = std::make_shared<NUCMultiPart>(stringEncoding_, headers_, body_, bodyContentLength_,
                                               boundary_);
    part->hasInitialBoundary_ = hasInitialBoundary_;
    part->hasFinalBoundary_ = hasFinalBoundary_;
    part->readPhase_ = readPhase_;
    part->readPhaseOffset_ = readPhaseOffset_;
    return part;
}

// With boundary "B": "--B\r\n", "\r\n--B\r\n" and "\r\n--B--\r\n". Only the first form lacks the
// leading CRLF, because in the other two that CRLF ends the previous part's body.
std::string NUCMultiPart::multipartFirstBoundary() const {
    return "--" + boundary_ + kCRLF;
}

std::string NUCMultiPart::multipartInternalBoundary() const {
    return kCRLF + std::string("--") + boundary_ + kCRLF;
}

std::string NUCMultiPart::multipartLastBoundary() const {
    return kCRLF + std::string("--") + boundary_ + "--" + kCRLF;
}

std::vector<std::uint8_t> NUCMultiPart::encoded(const std::string& text) const {
    // Text the encoding cannot carry gives no bytes for that piece.
    return encodeText(text, stringEncoding_).value_or(std::vector<std::uint8_t>());
}

// Values that are not strings are written through description(). An empty dictionary writes not
// even the blank line, so the delimiter is followed directly by the body.
std::vector<std::uint8_t> NUCMultiPart::dataForHeaders() const {
    const torvos::Dictionary* map = headers_.asDictionary();
    if (map == nullptr || map->empty()) {
        return {};
    }
    std::string text;
    for (const auto& [name, value] : *map) {
        const std::string* s = value.asString();
        text += name;
        text += ": ";
        text += s != nullptr ? *s : value.description();
        text += kCRLF;
    }
    text += kCRLF;
    return encoded(text);
}

std::vector<std::uint8_t> NUCMultiPart::openingBoundaryData() const {
    return encoded(hasInitialBoundary_ ? multipartFirstBoundary() : multipartInternalBoundary());
}

// The body counts as bodyContentLength_, not as what the stream yields. Example: boundary "B",
// first and last part, no headers, a 3-byte body in UTF-8 gives 5 + 0 + 3 + 9 = 17.
std::uint64_t NUCMultiPart::contentLength() const {
    std::uint64_t length = openingBoundaryData().size();
    length += dataForHeaders().size();
    length += bodyContentLength_;
    if (hasFinalBoundary_) {
        length += encoded(multipartLastBoundary()).size();
    }
    return length;
}

// After phase 4 wraps back to 1, the answer comes from the body stream's status, and that stream
// was closed on leaving the body phase.
bool NUCMultiPart::hasBytesAvailable() const {
    if (readPhase_ == kFinalBoundaryPhase) {
        return true;
    }
    return inputStream_ != nullptr && !torvos::net::isFinished(inputStream_->status());
}

// Empty data moves to the next phase at once with 0 bytes, which is how an empty header block or a
// missing final delimiter is skipped. Example: with 10 bytes, offset 4 and maxLength 3, bytes 4 to
// 6 are copied, the offset becomes 7 and the phase stays. With maxLength 0 and bytes left, nothing
// moves.
std::size_t NUCMultiPart::readData(const std::vector<std::uint8_t>& data, std::uint8_t* buffer,
                                   std::size_t maxLength) {
    const std::size_t remaining = readPhaseOffset_ < data.size()
                                      ? data.size() - static_cast<std::size_t>(readPhaseOffset_)
                                      : 0;
    const std::size_t n = std::min(remaining, maxLength);
    if (n > 0) {
        std::memcpy(buffer, data.data() + readPhaseOffset_, n);
    }
    readPhaseOffset_ += n;
    if (readPhaseOffset_ >= data.size()) {
        transitionToNextPhase();
    }
    return n;
}

// Separate ifs, not else-ifs, let one call fall through several phases when each one finishes
// inside the buffer.
std::int64_t NUCMultiPart::read(std::uint8_t* buffer, std::size_t maxLength) {
    std::size_t total = 0;
    if (readPhase_ == kEncapsulationBoundaryPhase) {
        total += readData(openingBoundaryData(), buffer, maxLength);
    }
    if (readPhase_ == kHeaderPhase) {
        total += readData(dataForHeaders(), buffer + total, maxLength - total);
    }
    if (readPhase_ == kBodyPhase) {
        if (inputStream_ == nullptr) {
            return -1;
        }
        const std::size_t room = maxLength - total;
        const std::int64_t n = inputStream_->read(buffer + total, room);
        if (n < 0) {
            return -1;
        }
        total += static_cast<std::size_t>(n);
        // A stream that hands out nothing although there was room has ended,
        // whatever its status says: without this a stream that stays open at
        // its end would be asked again for ever.
        if (torvos::net::isFinished(inputStream_->status()) || (n == 0 && room > 0)) {
            transitionToNextPhase();
        }
    }
    // A part that is not last gets an empty vector here, so readData wraps it straight back to
    // phase 1 without writing anything.
    if (readPhase_ == kFinalBoundaryPhase) {
        const std::vector<std::uint8_t> last =
            hasFinalBoundary_ ? encoded(multipartLastBoundary()) : std::vector<std::uint8_t>();
        total += readData(last, buffer + total, maxLength - total);
    }
    return static_cast<std::int64_t>(total);
}

void NUCMultiPart::transitionToNextPhase() {
    switch (readPhase_) {
        case kEncapsulationBoundaryPhase:
            readPhase_ = kHeaderPhase;
            break;
        case kHeaderPhase:
            readPhase_ = kBodyPhase;
            if (inputStream_) {
                inputStream_->open();
            }
            break;
        case kBodyPhase:
            readPhase_ = kFinalBoundaryPhase;
            if (inputStream_) {
                inputStream_->close();
            }
            break;
        // Phase 4, or any unexpected value, wraps to phase 1.
        default:
            readPhase_ = kEncapsulationBoundaryPhase;
            break;
    }
    // Every phase starts reading its own bytes from the first one.
    readPhaseOffset_ = 0;
}

}  // namespace tamsor
