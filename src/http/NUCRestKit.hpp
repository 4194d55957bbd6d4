#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Value.hpp"
#include "http/StringEncoding.hpp"

namespace tamsor {

// Error domain of the upload-file checks.
extern const char* const NUCRestKitErrorDomain;

// Codes of NUCRestKitErrorDomain.
enum NUCRestKitErrorCode : std::int64_t {
    kNUCRestKitErrorInvalidFileURL = -1000,     // no file URL, no usable path, or not a file URL
    kNUCRestKitErrorFileMissing = -1001,        // the file does not exist
    kNUCRestKitErrorIsDirectory = -1002,        // the path is a directory
    kNUCRestKitErrorIsSymbolicLink = -1003,     // the item is a symbolic link
    kNUCRestKitErrorNotReadable = -1004,        // the file is not readable
    kNUCRestKitErrorNotReachable = -1005,       // the file is not reachable
    kNUCRestKitErrorNoAttributes = -1006,       // the attributes cannot be read
    kNUCRestKitErrorSizeMissingOrZero = -1007,  // the size is missing or zero
};

// Stateless REST helpers: percent-encoding of URL and form text, form bodies,
// URL and request creation, Basic authorisation, and the checks that decide
// whether a file may be uploaded. Empty texts stand for absent ones.
class NUCRestKit {
  public:
    NUCRestKit() = delete;

    // Percent-escapes `text` (UTF-8). A character is kept when it is URL-legal
    // (ASCII letters, digits and - _ . ! ~ * ' ( ) ; / ? : @ & = + $ ,) and not
    // in `escapeSet`, or when it is not URL-legal but is in `leaveSet`; any other
    // character is written as its bytes in `encoding`, each as "%XX". Nothing
    // when the text cannot be represented in the encoding.
    static std::optional<std::string> addPercentEscapes(std::string_view text,
                                                        std::string_view leaveSet,
                                                        std::string_view escapeSet,
                                                        CharsetId encoding = kCharsetUTF8);
    // Replaces every "%XX" by its byte; nothing when a "%" is not followed by
    // two hexadecimal digits or the result is not UTF-8.
    static std::optional<std::string> removePercentEscapes(std::string_view text);

    // Normalises the escapes of URL text: already-escaped text is not escaped
    // twice. Keeps ASCII letters, digits and & - . / : = ? _ ~.
    static std::optional<std::string> urlEncodeParameterString(std::string_view text);
    static std::optional<std::string> urlDecodeString(std::string_view text);
    // Form encoding: keeps only ASCII letters, digits and - . _.
    static std::optional<std::string> urlEncodePostString(std::string_view text);

    // "key=value&..." of a dictionary, keys and values through
    // urlEncodeParameterString, in the dictionary's order.
    static std::optional<std::string> encodeParamStringFromDictionary(const torvos::Value& map);
    // The same through urlEncodePostString, as ASCII bytes.
    static std::optional<std::vector<std::uint8_t>> encodedFormFromDictionary(
        const torvos::Value& map);
    // `path` immediately followed by "k=v&k2=v2" from the pairs of
    // `keysAndValues` (unescaped); reading stops at an absent or null-marker
    // key or value.
    static std::optional<std::string> createQueryStringForPath(
        std::string_view path, const std::vector<torvos::Value>& keysAndValues);
};

}  // namespace tamsor
