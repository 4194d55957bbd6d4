/*
 * Exercises the Base64 encoder and decoder through round trips, exact output layouts and capacity
 * limits. The encode and decode helpers size their buffers with the matching estimate and shrink
 * the string to the returned length, so most tests compare plain strings. The encoder adds CRLF
 * after each 72 output characters, and its estimate is the exact output size. The decoder skips
 * bytes outside the alphabet and stops at padding or NUL. Both calls take the capacity in the
 * length argument and return the written count there, leaving the length unchanged on refusal.
 */
#include "http/Base64.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tamsor {
namespace {

// Encodes into a buffer of exactly the estimate; fails the test on refusal.
std::string encode(std::string_view input) {
    std::string out(EstimateBas64EncodedDataSize(input.size()), '\0');
    std::uint64_t length = out.size();
    EXPECT_TRUE(Base64EncodeData(input.data(), input.size(), out.data(), length));
    // Equality holds because the estimate is exact: 54 bytes give 72 characters plus one CRLF,
    // which is 74, and the estimate is also 74.
    EXPECT_EQ(length, out.size());
    out.resize(length);
    return out;
}

// The decode estimate is only an upper bound, because padding, skipped characters and a short tail
// all shorten the output, so the check below allows less.
std::string decode(std::string_view input) {
    std::string out(EstimateBas64DecodedDataSize(input.size()), '\0');
    std::uint64_t length = out.size();
    EXPECT_TRUE(Base64DecodeData(input.data(), input.size(), out.data(), length));
    EXPECT_LE(length, out.size());
    out.resize(length);
    return out;
}

TEST(Base64Test, RfcVectorsBothWays) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
    };
    // Each pair is checked in both directions, so encoder output and decoder input agree on
    // padding.
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode(plain), encoded);
        EXPECT_EQ(decode(encoded), plain);
    }
    // Every byte value survives, at every tail length.
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    // 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, so the tails end with one "=", none
    // and two "=". Their encodings also span several CRLF-broken lines.
    for (std::size_t n : {254u, 255u, 256u}) {
        EXPECT_EQ(decode(encode(all.substr(0, n))), all.substr(0, n));
    }
}

TEST(Base64Test, LinesOf72EndWithCrLf) {
    // 54 bytes encode to exactly 72 characters, so the line is full and the encoder still appends
    // CRLF even though no data follows.
    const std::string encoded54 = encode(std::string(54, 'x'));
    ASSERT_EQ(encoded54.size(), 74u);
    EXPECT_EQ(encoded54.substr(72), "\r\n");
    EXPECT_EQ(encoded54.find('\r'), 72u);

    // 57 bytes give 76 characters: the same first line and CRLF as the 54-byte case, then the last
    // 4 characters on a new line.
    const std::string encoded57 = encode(std::string(57, 'x'));
    ASSERT_EQ(encoded57.size(), 78u);
    EXPECT_EQ(encoded57.substr(0, 74), encoded54);
    EXPECT_EQ(encoded57.substr(74), "eHh4");

    // The estimate is the exact length for every size, and the line layout holds.
    std::mt19937 random(7);
    for (std::size_t n = 0; n <= 400; ++n) {
        std::string input(n, '\0');
        for (auto& c : input) {
            c = static_cast<char>(random());
        }
        const std::string encoded = encode(input);
        // Four characters per started group of three bytes, padding included, and one CRLF per
        // full 72 characters. For n = 100 this is 136 characters plus 2, which is 138.
        const std::uint64_t characters = (n + 2) / 3 * 4;
        ASSERT_EQ(encoded.size(), characters + 2 * (characters / 72)) << n;
        // Walks the output in 74-byte steps, 72 characters plus CRLF per full line; the final
        // shorter piece must hold no line break at all.
        for (std::size_t line = 0; line * 74 < encoded.size(); ++line) {
            const std::string_view rest = std::string_view(encoded).substr(line * 74);
            if (rest.size() >= 74) {
                ASSERT_EQ(rest.substr(72, 2), "\r\n") << n;
                ASSERT_EQ(rest.substr(0, 72).find_first_of("\r\n"), std::string::npos) << n;
            } else {
                ASSERT_EQ(rest.find_first_of("\r\n"), std::string::npos) << n;
            }
        }
        ASSERT_EQ(decode(encoded), input) << n;
    }
}

TEST(Base64Test, EncoderNeedsTheWholeEstimate) {
    // 57 bytes need 78 characters (76 plus one CRLF), so a capacity of 77 is refused, with the
    // length and the buffer left as they were.
    const std::string input(57, 'y');
    std::string out(78, '#');
    std::uint64_t length = 77;
    EXPECT_FALSE(Base64EncodeData(input.data(), input.size(), out.data(), length));
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(out, std::string(78, '#'));

    length = 78;
    EXPECT_TRUE(Base64EncodeData(input.data(), input.size(), out.data(), length));
    EXPECT_EQ(length, 78u);

    // More room than needed: only the encoding is written, without a NUL.
    std::string roomy(10, '#');
    length = roomy.size();
    EXPECT_TRUE(Base64EncodeData("ab", 2, roomy.data(), length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(roomy, "YWI=######");

    // Empty input with no buffers at all succeeds and reports zero written.
    std::uint64_t none = 0;
    EXPECT_TRUE(Base64EncodeData(nullptr, 0, nullptr, none));
    EXPECT_EQ(none, 0u);
}

TEST(Base64Test, DecoderSkipsWhatIsNotAlphabetAndStopsAtPadding) {
    EXPECT_EQ(decode("YW Jj"), "abc");
    EXPECT_EQ(decode("YW\r\nJj"), "abc");
    EXPECT_EQ(decode("\tY*W\v\f#J-j\n"), "abc");
    EXPECT_EQ(decode("Y\x80W\xffJ\xc3\xa9j"), "abc");
    // Without padding, leftover characters still yield their whole bytes: three characters carry
    // 18 bits, which make two bytes, while a single character carries only 6 bits and makes none.
    EXPECT_EQ(decode("YWI"), "ab");
    EXPECT_EQ(decode("YW"), "a");
    EXPECT_EQ(decode("Y"), "");
    // The first "=" ends decoding wherever it falls, and anything after it, valid or not, is
    // ignored.
    EXPECT_EQ(decode("YQ==YWJj and more"), "a");
    EXPECT_EQ(decode("YW=Jj"), "a");
    EXPECT_EQ(decode("=YWJj"), "");
    // NUL ends the data like "=", so a zero-padded buffer decodes to its text.
    EXPECT_EQ(decode(std::string_view("YWJj\0\0\0\0", 8)), "abc");
    EXPECT_EQ(decode(std::string_view("YW\0Jj", 5)), "a");
    // Nothing but skipped characters.
    EXPECT_EQ(decode(" \r\n!!"), "");
}

TEST(Base64Test, DecoderFillsItsCapacityAndNeedsTheEstimate) {
    char out[6];
    // Exactly 3 bytes of room is enough for "YWJj", because the output itself fits.
    std::uint64_t length = 3;
    EXPECT_TRUE(Base64DecodeData("YWJj", 4, out, length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string_view(out, 3), "abc");

    std::string two = "##";
    length = 2;
    // With room for only 2 bytes the call fails and keeps the length, and the buffer holds the "."
    // fill rather than partial output.
    EXPECT_FALSE(Base64DecodeData("YWJj", 4, two.data(), length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(two, "..");

    // Bytes after the decoded ones keep the "." fill, up to the capacity only.
    std::string wide(8, '#');
    length = 6;
    // With capacity 6 of 8 bytes, the decoder fills its 6 with ".", writes "a" at the start and
    // leaves the last two untouched.
    EXPECT_TRUE(Base64DecodeData("YQ==", 4, wide.data(), length));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(wide, "a.....##");
}

TEST(Base64Test, TablesAndMasks) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    EXPECT_EQ(std::string_view(kBase64EncodeTable.data(), kBase64EncodeTable.size()), alphabet);
    // Only the 7-bit codes are listed here; in the decoder test, high bytes are skipped as well.
    for (int c = 0; c < 128; ++c) {
        const auto position = alphabet.find(static_cast<char>(c));
        // Each code falls in one class: its alphabet position from 0 to 63, 0xFF for padding, 0xFE
        // for whitespace, 0xFB for NUL, or else the invalid marker.
        std::uint8_t expected = kBase64DecodeInvalid;
        if (position != std::string_view::npos) {
            expected = static_cast<std::uint8_t>(position);
        } else if (c == '=') {
            expected = 0xFF;
        } else if ((c >= 9 && c <= 13) || c == ' ') {
            expected = 0xFE;
        } else if (c == 0) {
            expected = 0xFB;
        }
        EXPECT_EQ(kBase64DecodeTable[c], expected) << "code " << c;
    }
    EXPECT_EQ(kBase64DecodeInvalid, 0xFD);
    // Each mask's value matches the bit pattern spelled in its name.
    EXPECT_EQ(kBits_00000011, 0x03);
    EXPECT_EQ(kBits_00001111, 0x0F);
    EXPECT_EQ(kBits_00110000, 0x30);
    EXPECT_EQ(kBits_00111100, 0x3C);
    EXPECT_EQ(kBits_00111111, 0x3F);
    EXPECT_EQ(kBits_11000000, 0xC0);
    EXPECT_EQ(kBits_11110000, 0xF0);
    EXPECT_EQ(kBits_11111100, 0xFC);
}

// Beyond the largest supported input the 32-bit estimates would overflow into
// too small a size; such inputs are refused before anything is read.
TEST(Base64Test, InputsBeyondTheSupportedSizeAreRefused) {
    // At the limit the estimate is 2,147,483,644 characters plus 59,652,322 for line breaks. One
    // byte more returns 0 rather than a wrapped size.
    EXPECT_EQ(EstimateBas64EncodedDataSize(kBase64MaxEncodeInputLength),
              2'147'483'644u + 2u * (2'147'483'644u / 72u));
    EXPECT_EQ(EstimateBas64EncodedDataSize(kBase64MaxEncodeInputLength + 1), 0u);
    EXPECT_EQ(EstimateBas64EncodedDataSize(UINT64_MAX), 0u);
    EXPECT_EQ(EstimateBas64DecodedDataSize(kBase64MaxDecodeInputLength), 2'147'483'646u);
    EXPECT_EQ(EstimateBas64DecodedDataSize(kBase64MaxDecodeInputLength + 1), 0u);

    // The claimed lengths are far beyond the real buffers: a read or write
    // would be caught by the sanitizer build.
    const char input[4] = {'Y', 'W', 'J', 'j'};
    std::string out(16, '#');
    std::uint64_t length = UINT64_MAX;
    // Half of UINT64_MAX is refused from the length alone, so neither the 4-byte input nor the
    // 16-byte output is touched and the length keeps its value.
    EXPECT_FALSE(Base64EncodeData(input, UINT64_MAX / 2, out.data(), length));
    EXPECT_EQ(length, UINT64_MAX);
    EXPECT_EQ(out, std::string(16, '#'));

    length = out.size();
    // The decoder refuses too, yet it has already filled its stated capacity with ".", the same
    // fill it writes before decoding.
    EXPECT_FALSE(Base64DecodeData(input, kBase64MaxDecodeInputLength + 1, out.data(), length));
    EXPECT_EQ(length, out.size());
    EXPECT_EQ(out, std::string(16, '.'));
}

}  // namespace
}  // namespace tamsor
