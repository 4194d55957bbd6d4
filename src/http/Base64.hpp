#pragma once

#include <array>
#include <cstdint>

#include "foundation/Export.hpp"

// Base64 (standard alphabet, "=" padding) over caller-supplied buffers. The
// encoder breaks its output into lines of 72 characters, each ended by CR LF.
// Neither function writes a terminating NUL.
namespace tamsor {

// The 64 characters of the alphabet, in value order.
extern TAMSOR_EXPORT const std::array<char, 64> kBase64EncodeTable;

// For each ASCII code: the 6-bit value of an alphabet character, or one of the
// classes below.
extern TAMSOR_EXPORT const std::array<std::uint8_t, 128> kBase64DecodeTable;
inline constexpr std::uint8_t kBase64DecodeEnd = 0xFF;         // "="
inline constexpr std::uint8_t kBase64DecodeWhitespace = 0xFE;  // TAB LF VT FF CR space
inline constexpr std::uint8_t kBase64DecodeInvalid = 0xFD;     // any other code
inline constexpr std::uint8_t kBase64DecodeNul = 0xFB;         // NUL

// Bit masks, named by their value in binary.
extern TAMSOR_EXPORT const std::uint8_t kBits_00000011;
extern TAMSOR_EXPORT const std::uint8_t kBits_00001111;
extern TAMSOR_EXPORT const std::uint8_t kBits_00110000;
extern TAMSOR_EXPORT const std::uint8_t kBits_00111100;
extern TAMSOR_EXPORT const std::uint8_t kBits_00111111;
extern TAMSOR_EXPORT const std::uint8_t kBits_11000000;
extern TAMSOR_EXPORT const std::uint8_t kBits_11110000;
extern TAMSOR_EXPORT const std::uint8_t kBits_11111100;

// The longest inputs the codec takes; the size estimates are worked out in 32
// bits. Longer inputs are refused: their estimates are 0 and the codec
// functions return false.
inline constexpr std::uint64_t kBase64MaxEncodeInputLength = 1'610'612'733;
inline constexpr std::uint64_t kBase64MaxDecodeInputLength = 2'863'311'528;

// The exact encoded length: the characters plus a CR LF after every full line
// of 72.
TAMSOR_EXPORT std::uint64_t EstimateBas64EncodedDataSize(std::uint64_t inputLength);

// An upper bound of the decoded length (3 bytes per 4 input characters); it
// ignores padding, line breaks and skipped characters.
TAMSOR_EXPORT std::uint64_t EstimateBas64DecodedDataSize(std::uint64_t inputLength);

// Encodes `inputLength` bytes into `output`. On entry `ioOutputLength` is the
// capacity of `output`; on success it becomes the number of bytes written. A
// capacity below the estimate fails without writing anything.
TAMSOR_EXPORT bool Base64EncodeData(const void* input, std::uint64_t inputLength, char* output,
                                    std::uint64_t& ioOutputLength);

// Decodes `inputLength` characters into `output`, with the same in/out length.
// The whole capacity is first filled with "." (also when the call fails). The
// first "=" or NUL ends the data; whitespace, other characters outside the
// alphabet and bytes of 0x80 and above are skipped; the bits of an incomplete
// last group that do not complete a byte are dropped. The only failure is a
// capacity below the estimate, which leaves the length unchanged.
TAMSOR_EXPORT bool Base64DecodeData(const void* input, std::uint64_t inputLength, void* output,
                                    std::uint64_t& ioOutputLength);

}  // namespace tamsor
