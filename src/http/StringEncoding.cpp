/*
 * Converts text between UTF-8 and a fixed set of string encodings, using a table that ties each
 * StringEncoding to a CharsetId and an ICU converter name. The public functions find a row by
 * encoding or by charset id, then either answer from that row (support, the matching id, a
 * lowercase IANA name) or convert text. Conversions out of UTF-8 first check the input with
 * isValidUTF8, pass through UTF-16, and use converters set to stop at the first unmappable
 * character, so bad input gives nothing instead of substitute characters. UTF-8 and ASCII targets
 * skip ICU entirely. encodeCharactersInCharset also records where each character's bytes end.
 */
#include "http/StringEncoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace tamsor {
namespace {

struct EncodingEntry {
    StringEncoding encoding;
    CharsetId charset;
    const char* converterName;  // ICU converter
};

// Both lookups below scan this table from the top and take the first matching row, so a value
// listed twice would only ever find its earlier row.
constexpr std::array<EncodingEntry, 19> kEncodings{{
    {kASCIIStringEncoding, 0x0600, "US-ASCII"},
    {kJapaneseEUCStringEncoding, 0x0920, "EUC-JP"},
    {kUTF8StringEncoding, kCharsetUTF8, "UTF-8"},
    {kISOLatin1StringEncoding, 0x0201, "ISO-8859-1"},
    {kShiftJISStringEncoding, 0x0421, "Shift_JIS"},
    {kISOLatin2StringEncoding, 0x0202, "ISO-8859-2"},
    {kUnicodeStringEncoding, 0x0100, "UTF-16"},
    {kWindowsCP1251StringEncoding, 0x0502, "windows-1251"},
    {kWindowsCP1252StringEncoding, 0x0500, "windows-1252"},
    {kWindowsCP1253StringEncoding, 0x0503, "windows-1253"},
    {kWindowsCP1254StringEncoding, 0x0504, "windows-1254"},
    {kWindowsCP1250StringEncoding, 0x0501, "windows-1250"},
    {kISO2022JPStringEncoding, 0x0820, "ISO-2022-JP"},
    {kMacOSRomanStringEncoding, 0x0000, "macintosh"},
    {kUTF16BigEndianStringEncoding, 0x10000100, "UTF-16BE"},
    {kUTF16LittleEndianStringEncoding, 0x14000100, "UTF-16LE"},
    {kUTF32StringEncoding, 0x0c000100, "UTF-32"},
    {kUTF32BigEndianStringEncoding, 0x18000100, "UTF-32BE"},
    {kUTF32LittleEndianStringEncoding, 0x1c000100, "UTF-32LE"},
}};

const EncodingEntry* entryForEncoding(StringEncoding encoding) noexcept {
    auto it = std::find_if(kEncodings.begin(), kEncodings.end(),
                           [&](const EncodingEntry& e) { return e.encoding == encoding; });
    // Rows have static storage, so the returned pointer stays valid for the program's lifetime;
    // nullptr means the encoding is not in the table.
    return it == kEncodings.end() ? nullptr : &*it;
}

const EncodingEntry* entryForCharset(CharsetId charset) noexcept {
    auto it = std::find_if(kEncodings.begin(), kEncodings.end(),
                           [&](const EncodingEntry& e) { return e.charset == charset; });
    return it == kEncodings.end() ? nullptr : &*it;
}

// Lets unique_ptr release an ICU converter; unique_ptr never calls this for a null pointer, so a
// failed ucnv_open needs no special case.
struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A converter that stops at the first character it cannot map, instead of
// writing a substitute.
Converter strictConverter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name, &status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    // Both callbacks take the same status, so a failure in either one reaches the single check
    // below.
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    return converter;
}

std::optional<std::u16string> utf8ToUTF16(std::string_view utf8) {
    // ICU takes lengths as int32_t, so longer input is refused instead of being truncated by the
    // cast.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Preflight pass: with no buffer it only reports the needed UTF-16 length, normally with
    // U_BUFFER_OVERFLOW_ERROR, which is expected here and not a failure.
    u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()),
                  &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encodeWithEntry(std::string_view utf8,
                                                         const EncodingEntry* entry) {
    // Invalid UTF-8 is refused up front, so the UTF-8 path below can copy the bytes unchanged.
    if (entry == nullptr || !isValidUTF8(utf8)) {
        return std::nullopt;
    }
    if (entry->encoding == kUTF8StringEncoding) {
        return std::vector<std::uint8_t>(utf8.begin(), utf8.end());
    }
    if (entry->encoding == kASCIIStringEncoding) {
        // ASCII is a byte-for-byte subset of UTF-8, so any byte at or above 0x80 (for example the
        // C3 A9 of "é") means the text cannot be written and nothing is returned.
        if (std::any_of(utf8.begin(), utf8.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            return std::nullopt;
        }
        return std::vector<std::uint8_t>(utf8.begin(), utf8.end());
    }
    auto utf16 = utf8ToUTF16(utf8);
    Converter converter = strictConverter(entry->converterName);
    if (!utf16 || !converter) {
        return std::nullopt;
    }
    // Empty text gives empty output without calling the converter.
    if (utf16->empty()) {
        return std::vector<std::uint8_t>{};
    }
    UErrorCode status = U_ZERO_ERROR;
    const auto sourceLength = static_cast<int32_t>(utf16->size());
    // Preflight pass that only measures the output size; the real conversion follows into a buffer
    // of exactly that size.
    int32_t needed =
        ucnv_fromUChars(converter.get(), nullptr, 0, utf16->data(), sourceLength, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    // The measuring pass leaves the converter partway through its state, so it is reset before
    // converting again from the start.
    ucnv_reset(converter.get());
    ucnv_fromUChars(converter.get(), reinterpret_cast<char*>(out.data()), needed, utf16->data(),
                    sourceLength, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

bool isSupportedStringEncoding(StringEncoding encoding) noexcept {
    return entryForEncoding(encoding) != nullptr;
}

CharsetId charsetIdForStringEncoding(StringEncoding encoding) noexcept {
    const EncodingEntry* entry = entryForEncoding(encoding);
    return entry == nullptr ? kCharsetInvalidId : entry->charset;
}

StringEncoding stringEncodingForCharsetId(CharsetId charset) noexcept {
    const EncodingEntry* entry = entryForCharset(charset);
    // An unknown charset id gives 0, not an error.
    return entry == nullptr ? 0 : entry->encoding;
}

std::optional<std::string> ianaCharsetName(CharsetId charset) {
    const EncodingEntry* entry = entryForCharset(charset);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const char* name = nullptr;
    // Prefers the MIME name, then the IANA name, then the converter name from the table; the
    // result is lowercased, so a name "UTF-8" comes back as "utf-8".
    for (const char* standard : {"MIME", "IANA"}) {
        UErrorCode status = U_ZERO_ERROR;
        name = ucnv_getStandardName(entry->converterName, standard, &status);
        if (U_SUCCESS(status) && name != nullptr) {
            break;
        }
        name = nullptr;
    }
    std::string result(name != nullptr ? name : entry->converterName);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool isValidUTF8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong two-byte forms,
        // and 0xF5 and up would exceed U+10FFFF, so they fall to the false branch.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            codePoint = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            codePoint = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            codePoint = c & 0x07u;
        } else {
            return false;
        }
        // The lead byte and its extra continuation bytes must all fit before end; a sequence cut
        // off at the end of the text fails here.
        if (static_cast<std::size_t>(end - p) <= extra) {
            return false;
        }
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0u) != 0x80u) {
                return false;
            }
            // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, that is "é"; ED A0 80 gives 0xD800,
            // a surrogate, and E0 80 80 gives 0, an overlong form, and both are refused by the
            // check below.
            codePoint = (codePoint << 6) | (p[i] & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> encodeText(std::string_view utf8,
                                                    StringEncoding encoding) {
    return encodeWithEntry(utf8, entryForEncoding(encoding));
}

std::optional<std::vector<std::uint8_t>> encodeTextInCharset(std::string_view utf8,
                                                             CharsetId charset) {
    return encodeWithEntry(utf8, entryForCharset(charset));
}

std::optional<EncodedCharacters> encodeCharactersInCharset(std::string_view utf8,
                                                           CharsetId charset) {
    const EncodingEntry* entry = entryForCharset(charset);
    if (entry == nullptr || !isValidUTF8(utf8)) {
        return std::nullopt;
    }
    auto utf16 = utf8ToUTF16(utf8);
    Converter converter = strictConverter(entry->converterName);
    // The output buffer below is sized in int32_t arithmetic.
    if (!utf16 || !converter || utf16->size() > static_cast<std::size_t>(INT32_MAX / 16)) {
        return std::nullopt;
    }
    // The character (code point) each UTF-16 unit belongs to.
    std::vector<std::size_t> characterOfUnit(utf16->size());
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf16->size(); ++i) {
        const bool trail = (*utf16)[i] >= 0xDC00 && (*utf16)[i] <= 0xDFFF && i > 0 &&
                           (*utf16)[i - 1] >= 0xD800 && (*utf16)[i - 1] <= 0xDBFF;
        if (!trail) {
            ++characters;
        }
        characterOfUnit[i] = characters - 1;
    }

    const auto sourceLength = static_cast<int32_t>(utf16->size());
    const std::size_t capacity = static_cast<std::size_t>(
        UCNV_GET_MAX_BYTES_FOR_STRING(sourceLength, ucnv_getMaxCharSize(converter.get())));
    std::vector<char> out(capacity);
    std::vector<int32_t> offsets(capacity);
    char* target = out.data();
    const UChar* source = reinterpret_cast<const UChar*>(utf16->data());
    UErrorCode status = U_ZERO_ERROR;
    // With flush set to true, the whole text is converted in one call; offsets[i] holds the UTF-16
    // index that produced output byte i, or a negative value for bytes that no source unit wrote.
    ucnv_fromUnicode(converter.get(), &target, out.data() + out.size(), &source,
                     source + sourceLength, offsets.data(), true, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }

    EncodedCharacters result;
    // True for converters whose shortest character is one byte, such as single-byte encodings and
    // UTF-8; false for UTF-16 and UTF-32 forms.
    result.asciiCompatible = ucnv_getMinCharSize(converter.get()) == 1;
    result.bytes.reserve(static_cast<std::size_t>(target - out.data()));
    result.ends.assign(characters, 0);
    std::size_t current = 0;  // the character the last kept byte belongs to
    bool started = false;
    // ends[c] becomes the byte count just after the last byte of character c. Example for "aé" in
    // UTF-8: bytes 61 C3 A9 give ends 1, 3. Negative-offset bytes before the first mapped byte,
    // such as a UTF-16 byte-order mark, are dropped; later ones count toward the current
    // character.
    for (std::size_t i = 0; i < static_cast<std::size_t>(target - out.data()); ++i) {
        if (offsets[i] >= 0) {
            current = characterOfUnit[static_cast<std::size_t>(offsets[i])];
            started = true;
        } else if (!started) {
            continue;  // a byte-order mark
        }
        result.bytes.push_back(static_cast<std::uint8_t>(out[i]));
        result.ends[current] = result.bytes.size();
    }
    // A character that wrote no byte of its own ends where the one before it does.
    for (std::size_t i = 1; i < result.ends.size(); ++i) {
        // Example: ends 1, 0, 4 become 1, 1, 4, so ends never decrease and each entry is a valid
        // cut point in bytes.
        result.ends[i] = std::max(result.ends[i], result.ends[i - 1]);
    }
    return result;
}

std::optional<std::string> decodeText(const std::vector<std::uint8_t>& bytes,
                                      StringEncoding encoding) {
    const EncodingEntry* entry = entryForEncoding(encoding);
    // The limit keeps bytes.size() * 2 + 2 below within int32_t range.
    if (entry == nullptr || bytes.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return std::nullopt;
    }
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (entry->encoding == kUTF8StringEncoding) {
        return isValidUTF8(raw) ? std::optional<std::string>(raw) : std::nullopt;
    }
    // The converter is opened before the empty check, so an encoding whose converter cannot open
    // fails even for empty input.
    Converter converter = strictConverter(entry->converterName);
    if (!converter) {
        return std::nullopt;
    }
    if (bytes.empty()) {
        return std::string();
    }
    UErrorCode status = U_ZERO_ERROR;
    // Two UTF-16 units per input byte, plus slack, is the buffer room allowed for the decoded
    // text.
    std::u16string utf16(bytes.size() * 2 + 2, u'\0');
    const int32_t length =
        ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()), raw.data(),
                      static_cast<int32_t>(raw.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair makes four bytes from
    // two units), so length * 3 is enough; the string is trimmed to the written size afterwards.
    std::string out(static_cast<std::size_t>(length) * 3, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, utf16.data(), length,
                &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace tamsor
