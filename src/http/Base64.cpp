/*
 * Encodes bytes as Base64 text split into CR LF-terminated lines, and decodes such text back. Both
 * directions work over caller buffers whose capacity is checked against the size estimates before
 * anything is converted. The encoder maps each 3-byte group to four symbols through
 * kBase64EncodeTable and inserts a line break whenever a line reaches 72 characters. The decoder
 * classifies every input byte through kBase64DecodeTable and builds output bytes from consecutive
 * 6-bit values.
 */
#include "http/Base64.hpp"

#include <cstring>
#include <string_view>

namespace tamsor {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<char, 64> makeEncodeTable() {
    std::array<char, 64> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = kAlphabet[i];
    }
    return table;
}

// Every slot starts as invalid, and the later loops overwrite the alphabet, whitespace, "=" and
// NUL entries. A code in none of those classes therefore stays kBase64DecodeInvalid.
constexpr std::array<std::uint8_t, 128> makeDecodeTable() {
    std::array<std::uint8_t, 128> table{};
    for (auto& entry : table) {
        entry = kBase64DecodeInvalid;
    }
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
        table[c] = kBase64DecodeWhitespace;
    }
    table['='] = kBase64DecodeEnd;
    // NUC is set last, so it stays in slot 0 whatever the loops above wrote there.
    table[0] = kBase64DecodeNul;
    return table;
}

constexpr std::uint64_t kLineLength = 72;
// A full line plus its CR LF. Output positions repeat with this period of 74, so position % 74 ==
// 72 marks the end of a line's characters.
constexpr std::uint64_t kLineWithBreak = kLineLength + 2;

}  // namespace

const std::array<char, 64> kBase64EncodeTable = makeEncodeTable();
const std::array<std::uint8_t, 128> kBase64DecodeTable = makeDecodeTable();

const std::uint8_t kBits_00000011 = 0x03;
const std::uint8_t kBits_00001111 = 0x0F;
const std::uint8_t kBits_00110000 = 0x30;
const std::uint8_t kBits_00111100 = 0x3C;
const std::uint8_t kBits_00111111 = 0x3F;
const std::uint8_t kBits_11000000 = 0xC0;
const std::uint8_t kBits_11110000 = 0xF0;
const std::uint8_t kBits_11111100 = 0xFC;

std::uint64_t EstimateBas64EncodedDataSize(std::uint64_t inputLength) {
    if (inputLength > kBase64MaxEncodeInputLength) {
        return 0;
    }
    // Within the bound the character count fits a signed 32-bit integer.
    const auto characters = static_cast<std::int32_t>((inputLength + 2) / 3 * 4);
    // Adds 2 for each complete 72-character line, including a last line that is exactly full. For
    // example, 54 bytes give 72 characters and 74 in all, which matches the CR LF that endGroup
    // writes after that final group.
    return static_cast<std::uint64_t>(characters) +
           2 * static_cast<std::uint64_t>(characters / static_cast<std::int32_t>(kLineLength));
}

std::uint64_t EstimateBas64DecodedDataSize(std::uint64_t inputLength) {
    if (inputLength > kBase64MaxDecodeInputLength) {
        return 0;
    }
    // Rounds the length up to whole groups of four. For example, 5 characters count as 2 groups,
    // for an upper bound of 6 bytes.
    const auto bytes = static_cast<std::int32_t>((inputLength + 3) / 4 * 3);
    return static_cast<std::uint64_t>(bytes);
}

bool Base64EncodeData(const void* input, std::uint64_t inputLength, char* output,
                      std::uint64_t& ioOutputLength) {
    if (inputLength > kBase64MaxEncodeInputLength || (inputLength > 0 && input == nullptr)) {
        return false;
    }
    const std::uint64_t needed = EstimateBas64EncodedDataSize(inputLength);
    // A zero estimate here means empty input, so a null output is accepted and nothing is written.
    if (ioOutputLength < needed || (needed > 0 && output == nullptr)) {
        return false;
    }
    ioOutputLength = needed;

    const auto* in = static_cast<const std::uint8_t*>(input);
    std::uint64_t position = 0;
    auto put = [&](unsigned value) { output[position++] = kBase64EncodeTable[value]; };
    auto endGroup = [&] {
        // Groups are 4 characters and 72 is a multiple of 4, so a group never straddles a line
        // end. Checking after each group is therefore enough.
        if (position % kLineWithBreak == kLineLength) {
            output[position++] = '\r';
            output[position++] = '\n';
        }
    };

    std::uint64_t i = 0;
    // Testing the remaining count this way cannot overflow. The 0, 1 or 2 bytes left over are
    // padded below.
    for (; inputLength - i >= 3; i += 3) {
        const unsigned b0 = in[i];
        const unsigned b1 = in[i + 1];
        const unsigned b2 = in[i + 2];
        put((b0 & kBits_11111100) >> 2);
        put(((b0 & kBits_00000011) << 4) | ((b1 & kBits_11110000) >> 4));
        put(((b1 & kBits_00001111) << 2) | ((b2 & kBits_11000000) >> 6));
        put(b2 & kBits_00111111);
        endGroup();
    }
    const std::uint64_t remaining = inputLength - i;
    if (remaining == 2) {
        const unsigned b0 = in[i];
        const unsigned b1 = in[i + 1];
        put((b0 & kBits_11111100) >> 2);
        put(((b0 & kBits_00000011) << 4) | ((b1 & kBits_11110000) >> 4));
        put((b1 & kBits_00001111) << 2);
        // The padding fills the last group to four characters, so the output matches the
        // estimate's rounding up to whole groups exactly.
        output[position++] = '=';
        endGroup();
    } else if (remaining == 1) {
        const unsigned b0 = in[i];
        put((b0 & kBits_11111100) >> 2);
        put((b0 & kBits_00000011) << 4);
        output[position++] = '=';
        output[position++] = '=';
        endGroup();
    }
    return true;
}

bool Base64DecodeData(const void* input, std::uint64_t inputLength, void* output,
                      std::uint64_t& ioOutputLength) {
    auto* out = static_cast<std::uint8_t*>(output);
    // The fill happens before any validation, so even a failing call overwrites the whole
    // capacity. A null output passes only with zero capacity.
    if (ioOutputLength > 0) {
        if (out == nullptr) {
            return false;
        }
        std::memset(out, '.', ioOutputLength);
    }
    if (inputLength > kBase64MaxDecodeInputLength || (inputLength > 0 && input == nullptr) ||
        ioOutputLength < EstimateBas64DecodedDataSize(inputLength)) {
        return false;
    }

    // At most 3 bytes per 4 symbols are written, so the output stays within
    // the estimate and thereby within the capacity.
    const auto* in = static_cast<const std::uint8_t*>(input);
    std::uint64_t written = 0;
    unsigned symbolIndex = 0;  // position in the current group of four
    unsigned previous = 0;
    for (std::uint64_t i = 0; i < inputLength; ++i) {
        // Codes of 0x80 and above lie outside the table, so they are skipped rather than used as
        // an index.
        if (in[i] >= kBase64DecodeTable.size()) {
            continue;
        }
        const unsigned value = kBase64DecodeTable[in[i]];
        if (value == kBase64DecodeEnd || value == kBase64DecodeNul) {
            break;
        }
        // Whitespace and invalid codes map above 63. They are skipped without advancing the
        // position within the group.
        if (value > kBits_00111111) {
            continue;
        }
        // Symbol 0 of a group only stores its value. Symbols 1, 2 and 3 each complete one byte
        // from the previous value and the current one. For example, values 19 then 22 give (19 <<
        // 2) | (22 >> 4) = 76 | 1 = 77.
        switch (symbolIndex) {
            case 1:
                out[written++] =
                    static_cast<std::uint8_t>((previous << 2) | ((value & kBits_00110000) >> 4));
                break;
            case 2:
                out[written++] = static_cast<std::uint8_t>(((previous & kBits_00001111) << 4) |
                                                           ((value & kBits_00111100) >> 2));
                break;
            case 3:
                out[written++] =
                    static_cast<std::uint8_t>(((previous & kBits_00000011) << 6) | value);
                break;
            default:
                break;
        }
        previous = value;
        symbolIndex = (symbolIndex + 1) % 4;
    }
    // Only on success is the length replaced, by the count actually written, which may be below
    // the estimate.
    ioOutputLength = written;
    return true;
}

}  // namespace tamsor
