// Builds a multipart body from the input (random parts: bytes or stream
// bodies, headers or none, random boundary and packet threshold) and reads it
// twice: once in one go and once with random read sizes. Both must give the
// same bytes, which must be the wire format assembled by hand and exactly the
// announced content length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/FuzzCheck.hpp"
#include "http/multipart/NUCMultipartBodyStream.hpp"

namespace {

using tamsor::NUCMultiPart;
using tamsor::NUCMultipartBodyStream;

// Consumes the fuzz input from front to back. Once it runs out, byte() gives 0 and text() gives an
// empty string, so a full plan can always be built.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string text(std::size_t maxLength) {
        const std::size_t wanted = byte() % (maxLength + 1);  // before the rest is measured
        // The length is one byte modulo maxLength + 1; byte 200 with maxLength 12 asks for 200 %
        // 13 = 5 bytes, and fewer are taken if the input ends first.
        const std::size_t n = std::min<std::size_t>(wanted, size_ - pos_);
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }
    bool empty() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Maps every byte onto 'A'..'Z', so boundaries and header text never contain CR, LF or ':'; byte
// 30 becomes 'A' + 4 = 'E'.
std::string printable(std::string text) {
    for (char& c : text) {
        c = static_cast<char>('A' + static_cast<unsigned char>(c) % 26);
    }
    return text;
}

// One part as both build and expectedBody see it: headers in order, whether the body goes in as an
// input stream or as a byte vector, and the body bytes.
struct PartPlan {
    std::vector<std::pair<std::string, std::string>> headers;
    bool stream = false;
    std::string body;
};

std::shared_ptr<NUCMultipartBodyStream> build(const std::string& boundary,
                                              const std::vector<PartPlan>& plans,
                                              std::uint64_t packet) {
    auto stream = std::make_shared<NUCMultipartBodyStream>();
    stream->setNumberOfBytesInPacket(packet);
    for (const PartPlan& plan : plans) {
        std::vector<std::pair<std::string, torvos::Value>> entries;
        for (const auto& [name, value] : plan.headers) {
            entries.emplace_back(name, torvos::Value(value));
        }
        std::vector<std::uint8_t> bytes(plan.body.begin(), plan.body.end());
        // Both body kinds get a copy of the same bytes, and plan.body stays intact for the length
        // argument and for expectedBody.
        NUCMultiPart::Body body =
            plan.stream ? NUCMultiPart::Body(
                              std::make_shared<torvos::net::MemoryInputStream>(std::move(bytes)))
                        : NUCMultiPart::Body(
                              std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
        TAMSOR_FUZZ_CHECK(stream->appendHTTPBodyPart(std::make_shared<NUCMultiPart>(
            tamsor::kUTF8StringEncoding, torvos::Value::dictionary(std::move(entries)),
            std::move(body), plan.body.size(), boundary)));
    }
    return stream;
}

// Builds the wire format by hand. Each part starts with a boundary line, preceded by CRLF for all
// but the first. Then come its header lines, a blank line only when it has headers, and its raw
// body. A non-empty list ends with a closing boundary. For boundary "bX" and one headerless part
// with body "hi", the result is "--bX\r\nhi\r\n--bX--\r\n".
std::string expectedBody(const std::string& boundary, const std::vector<PartPlan>& plans) {
    std::string out;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        out += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        for (const auto& [name, value] : plans[i].headers) {
            out += name + ": " + value + "\r\n";
        }
        if (!plans[i].headers.empty()) {
            out += "\r\n";
        }
        out += plans[i].body;
    }
    if (!plans.empty()) {
        out += "\r\n--" + boundary + "--\r\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The leading "b" keeps the boundary non-empty even when the input supplies no bytes for it.
    const std::string boundary = "b" + printable(in.text(12));
    // Zero to four parts; zero parts checks that an empty body gives an empty string.
    std::vector<PartPlan> plans(in.byte() % 5);
    for (PartPlan& plan : plans) {
        const std::size_t headerCount = in.byte() % 3;
        for (std::size_t h = 0; h < headerCount; ++h) {
            // Distinct names: the header map keeps one value per name.
            plan.headers.emplace_back("H" + std::to_string(h) + printable(in.text(4)),
                                      printable(in.text(8)));
        }
        plan.stream = in.byte() % 2 == 1;
        plan.body = in.text(64);
    }
    // The packet threshold is 1 to 70 for the piecewise stream, while the first stream reads
    // without a limit.
    const std::uint64_t packet = 1 + in.byte() % 70;

    const std::string expected = expectedBody(boundary, plans);
    auto whole = build(boundary, plans, NUCMultipartBodyStream::kUnlimitedPacket);
    // Only the whole stream gets this call. The piecewise stream is read without it and must still
    // give the same bytes.
    whole->setInitialAndFinalBoundaries();
    TAMSOR_FUZZ_CHECK(whole->contentLength() == expected.size());
    whole->open();
    // 16 spare bytes let a single read show that the stream returns no more than the expected
    // size.
    std::vector<std::uint8_t> buffer(expected.size() + 16);
    const std::int64_t n = whole->read(buffer.data(), buffer.size());
    TAMSOR_FUZZ_CHECK(n == static_cast<std::int64_t>(expected.size()));
    TAMSOR_FUZZ_CHECK(std::string(buffer.begin(), buffer.begin() + n) == expected);
    TAMSOR_FUZZ_CHECK(whole->read(buffer.data(), buffer.size()) == 0);

    auto pieces = build(boundary, plans, packet);
    pieces->open();
    std::string read;
    // Each non-zero read yields at least one byte, so expected.size() + 1 calls are enough to
    // reach the 0. The cap keeps a stream that keeps returning data from looping forever, and the
    // comparison below then fails instead.
    for (std::size_t calls = 0; calls <= expected.size() + 8; ++calls) {
        // Read sizes of 1 to 40 come from the rest of the input, and fall to 1 once it is used up.
        const std::size_t want = 1 + in.byte() % 40;
        std::vector<std::uint8_t> chunk(want);
        const std::int64_t got = pieces->read(chunk.data(), chunk.size());
        TAMSOR_FUZZ_CHECK(got >= 0 && static_cast<std::size_t>(got) <= want);
        if (got == 0) {
            break;
        }
        read.append(chunk.begin(), chunk.begin() + got);
    }
    TAMSOR_FUZZ_CHECK(read == expected);
    TAMSOR_FUZZ_CHECK(!pieces->error());
    return 0;
}
