// Decodes arbitrary bytes and checks the decoder's promises: it never writes
// past the capacity, fills the unused capacity with ".", stays within the
// estimate and agrees with a plain reference decoder; a capacity one byte
// short fails. The input is also encoded and decoded back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/FuzzCheck.hpp"
#include "http/Base64.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TAMSOR_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMSOR_FUZZ_ASAN 1
#endif
#endif

// Under AddressSanitizer buffers have exactly their capacity, so any write past
// it is caught; otherwise guard bytes after the capacity must survive.
#if defined(TAMSOR_FUZZ_ASAN)
constexpr std::size_t kGuard = 0;
#else
constexpr std::size_t kGuard = 16;
#endif
constexpr std::uint8_t kGuardByte = 0xA5;

// The codec target: the first `capacity` bytes are handed to the codec, and the kGuard bytes after
// them start as kGuardByte, so bytes.size() is capacity + kGuard.
struct Buffer {
    explicit Buffer(std::uint64_t capacity)
        : capacity(capacity), bytes(capacity + kGuard, kGuardByte) {}
    // Only the tail from capacity onward is checked. Under AddressSanitizer that tail is empty, so
    // this returns true and the sanitizer catches overruns instead.
    bool guardIntact() const {
        for (std::size_t i = capacity; i < bytes.size(); ++i) {
            if (bytes[i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }
    std::uint64_t capacity;
    std::vector<std::uint8_t> bytes;
};

// Collects the symbols up to the first "=" or NUL and turns every 8 bits into
// a byte; leftover bits are dropped.
std::vector<std::uint8_t> referenceDecode(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    // In referenceDecode, bits is 0, 2, 4 or 6 between symbols, so masking to 12 bits keeps every
    // pending bit. Example: the first symbol leaves 6 bits and no byte; the second makes 12, bits
    // drops to 4, and the byte is the top 8 of those 12, with 4 bits left over.
    unsigned accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        if (c == '=' || c == 0) {
            break;
        }
        // A symbol outside the 64-entry alphabet, such as CR or LF, is skipped rather than ending
        // the decode.
        const void* found = std::memchr(tamsor::kBase64EncodeTable.data(), c, 64);
        if (found == nullptr) {
            continue;
        }
        const auto value = static_cast<unsigned>(static_cast<const char*>(found) -
                                                 tamsor::kBase64EncodeTable.data());
        accumulator = ((accumulator << 6) | value) & 0xFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
        }
    }
    return out;
}

void checkDecode(const std::uint8_t* data, std::size_t size) {
    // The estimate allows 3 bytes for every 4 input bytes, rounded up; 5 input bytes give (5 + 3)
    // / 4 * 3 = 6.
    const std::uint64_t estimate = tamsor::EstimateBas64DecodedDataSize(size);
    TAMSOR_FUZZ_CHECK(estimate == (size + 3) / 4 * 3);

    Buffer buffer(estimate);
    // length goes in as the capacity and comes back as the number of bytes written.
    std::uint64_t length = estimate;
    TAMSOR_FUZZ_CHECK(tamsor::Base64DecodeData(data, size, buffer.bytes.data(), length));
    TAMSOR_FUZZ_CHECK(buffer.guardIntact());
    TAMSOR_FUZZ_CHECK(length <= estimate);
    // The unfilled capacity started as kGuardByte, so finding '.' there shows the decoder wrote
    // it.
    for (std::uint64_t i = length; i < estimate; ++i) {
        TAMSOR_FUZZ_CHECK(buffer.bytes[i] == '.');
    }
    const auto expected = referenceDecode(data, size);
    TAMSOR_FUZZ_CHECK(expected.size() == length);
    // memcmp is skipped for zero length because an empty vector's data() may be null.
    TAMSOR_FUZZ_CHECK(length == 0 ||
                      std::memcmp(expected.data(), buffer.bytes.data(), length) == 0);

    // One byte under the estimate must always be refused, even when the decoded bytes would fit.
    // length stays at the capacity and every byte is set to '.'. The estimate > 0 test keeps
    // estimate - 1 from wrapping around.
    if (estimate > 0) {
        Buffer tooSmall(estimate - 1);
        length = tooSmall.capacity;
        TAMSOR_FUZZ_CHECK(!tamsor::Base64DecodeData(data, size, tooSmall.bytes.data(), length));
        TAMSOR_FUZZ_CHECK(length == tooSmall.capacity);
        TAMSOR_FUZZ_CHECK(tooSmall.guardIntact());
        for (std::uint64_t i = 0; i < tooSmall.capacity; ++i) {
            TAMSOR_FUZZ_CHECK(tooSmall.bytes[i] == '.');
        }
    }
}

void checkRoundTrip(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t estimate = tamsor::EstimateBas64EncodedDataSize(size);
    Buffer encoded(estimate);
    std::uint64_t length = estimate;
    TAMSOR_FUZZ_CHECK(tamsor::Base64EncodeData(
        data, size, reinterpret_cast<char*>(encoded.bytes.data()), length));
    TAMSOR_FUZZ_CHECK(encoded.guardIntact());
    // The encoded length must match the estimate exactly, so the estimate already counts padding
    // and line breaks.
    TAMSOR_FUZZ_CHECK(length == estimate);
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint8_t c = encoded.bytes[i];
        // Each 74-character block is 72 symbols followed by CR LF; index 146 gives 146 % 74 = 72,
        // which must be '\r'.
        if (i % 74 == 72) {
            TAMSOR_FUZZ_CHECK(c == '\r');
        } else if (i % 74 == 73) {
            TAMSOR_FUZZ_CHECK(c == '\n');
        } else {
            TAMSOR_FUZZ_CHECK(c == '=' || std::memchr(tamsor::kBase64EncodeTable.data(), c, 64));
        }
    }

    // The encoded text, breaks included, is decoded into its own estimate and must give back the
    // original input byte for byte.
    const std::uint64_t decodedEstimate = tamsor::EstimateBas64DecodedDataSize(length);
    Buffer decoded(decodedEstimate);
    std::uint64_t decodedLength = decodedEstimate;
    TAMSOR_FUZZ_CHECK(tamsor::Base64DecodeData(encoded.bytes.data(), length, decoded.bytes.data(),
                                               decodedLength));
    TAMSOR_FUZZ_CHECK(decoded.guardIntact());
    TAMSOR_FUZZ_CHECK(decodedLength == size);
    TAMSOR_FUZZ_CHECK(size == 0 || std::memcmp(decoded.bytes.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // checkDecode reads the input as base64 text, while checkRoundTrip treats it as binary data to
    // encode.
    checkDecode(data, size);
    checkRoundTrip(data, size);
    return 0;
}
