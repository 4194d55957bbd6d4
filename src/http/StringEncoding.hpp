#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Export.hpp"

namespace tamsor {

// Text encodings are named two ways: by a string-encoding number (how text is
// turned into bytes) and by a character-set identifier (used when
// percent-escaping). The toolkit keeps both and converts between them.
using StringEncoding = std::uint64_t;
using CharsetId = std::uint32_t;

inline constexpr StringEncoding kASCIIStringEncoding = 1;
inline constexpr StringEncoding kJapaneseEUCStringEncoding = 3;
inline constexpr StringEncoding kUTF8StringEncoding = 4;
inline constexpr StringEncoding kISOLatin1StringEncoding = 5;
inline constexpr StringEncoding kShiftJISStringEncoding = 8;
inline constexpr StringEncoding kISOLatin2StringEncoding = 9;
inline constexpr StringEncoding kUnicodeStringEncoding = 10;  // UTF-16 with byte-order mark
inline constexpr StringEncoding kWindowsCP1251StringEncoding = 11;
inline constexpr StringEncoding kWindowsCP1252StringEncoding = 12;
inline constexpr StringEncoding kWindowsCP1253StringEncoding = 13;
inline constexpr StringEncoding kWindowsCP1254StringEncoding = 14;
inline constexpr StringEncoding kWindowsCP1250StringEncoding = 15;
inline constexpr StringEncoding kISO2022JPStringEncoding = 21;
inline constexpr StringEncoding kMacOSRomanStringEncoding = 30;
inline constexpr StringEncoding kUTF16BigEndianStringEncoding = 0x90000100;
inline constexpr StringEncoding kUTF16LittleEndianStringEncoding = 0x94000100;
inline constexpr StringEncoding kUTF32StringEncoding = 0x8c000100;
inline constexpr StringEncoding kUTF32BigEndianStringEncoding = 0x98000100;
inline constexpr StringEncoding kUTF32LittleEndianStringEncoding = 0x9c000100;

inline constexpr CharsetId kCharsetInvalidId = 0xFFFFFFFFu;
inline constexpr CharsetId kCharsetUTF8 = 0x08000100u;

// Whether the toolkit can convert text to this encoding.
TAMSOR_EXPORT bool isSupportedStringEncoding(StringEncoding encoding) noexcept;
// The character-set identifier of a string encoding; kCharsetInvalidId when unknown.
TAMSOR_EXPORT CharsetId charsetIdForStringEncoding(StringEncoding encoding) noexcept;
// The string encoding of a character-set identifier; 0 when unknown.
TAMSOR_EXPORT StringEncoding stringEncodingForCharsetId(CharsetId charset) noexcept;
// The IANA (preferred MIME) name of a character set, in lower case ("utf-8").
TAMSOR_EXPORT std::optional<std::string> ianaCharsetName(CharsetId charset);

// Whether `text` is well-formed UTF-8.
TAMSOR_EXPORT bool isValidUTF8(std::string_view text) noexcept;

// Converts UTF-8 text to bytes in `encoding`. Nothing when the text is not
// well-formed UTF-8, the encoding is unknown, or a character cannot be
// represented in it.
TAMSOR_EXPORT std::optional<std::vector<std::uint8_t>> encodeText(std::string_view utf8,
                                                                  StringEncoding encoding);
TAMSOR_EXPORT std::optional<std::vector<std::uint8_t>> encodeTextInCharset(std::string_view utf8,
                                                                           CharsetId charset);
// Text converted in one piece, with the bytes each character became: those of
// character i are bytes[ends[i - 1], ends[i]) (from 0 for the first).
struct TAMSOR_EXPORT EncodedCharacters {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;
    // Whether an ASCII character may be written as its one byte (false for
    // UTF-16 and UTF-32).
    bool asciiCompatible = false;
};
// Converts UTF-8 text to `charset` once, as a whole, and keeps which bytes
// belong to which character (code point). A byte-order mark belongs to no
// character and is left out. The bytes a stateful encoding writes to switch
// modes belong to the character after them; the final switch back, to the
// last character. Nothing when the text is not UTF-8, the charset is unknown,
// or a character cannot be represented in it.
TAMSOR_EXPORT std::optional<EncodedCharacters> encodeCharactersInCharset(std::string_view utf8,
                                                                         CharsetId charset);
// Converts bytes in `encoding` to UTF-8 text; nothing when they are malformed.
TAMSOR_EXPORT std::optional<std::string> decodeText(const std::vector<std::uint8_t>& bytes,
                                                    StringEncoding encoding);

}  // namespace tamsor
