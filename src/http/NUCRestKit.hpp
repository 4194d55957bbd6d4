#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "http/StringEncoding.hpp"
#include "net/Credential.hpp"
#include "net/HttpRequest.hpp"
#include "net/Url.hpp"

namespace tamsor {

// Error domain of the upload-file checks.
extern TAMSOR_EXPORT const char* const NUCRestKitErrorDomain;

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
class TAMSOR_EXPORT NUCRestKit {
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

    // A URL from a path: the path's escapes are normalised (the authority of
    // an absolute URL, "user:pw@[::1]:8080", is kept as written), then it is
    // read as a reference relative to `baseURL` (an invalid Url means no base)
    // or as an absolute URL on its own.
    static std::optional<torvos::net::Url> createURLForPathStr(std::string_view path,
                                                               const torvos::net::Url& baseURL);
    // The same with the base given as text (normalised first); a base text
    // that gives no URL gives nothing.
    static std::optional<torvos::net::Url> createURLForPathStr(std::string_view path,
                                                               std::string_view baseStr);

    // A GET request, or a POST when `postData` is given (with "Content-Length",
    // and a form content type when `dataIsForm`). A timeout of 0 or below
    // means 120 seconds; "Accept-Encoding" is "gzip".
    static std::optional<torvos::net::HttpRequest> createRequestForURL(
        const torvos::net::Url& url, bool useCache, double timeoutInterval,
        const std::optional<std::vector<std::uint8_t>>& postData, bool dataIsForm,
        bool handleCookies);
    static std::optional<torvos::net::HttpRequest> createRequestForPath(
        std::string_view path, bool useCache, double timeoutInterval,
        const std::optional<std::vector<std::uint8_t>>& postData, bool dataIsForm,
        bool handleCookies);
    // A GET with the default timeout that handles cookies.
    static std::optional<torvos::net::HttpRequest> createSimpleRequestForURL(
        const torvos::net::Url& url, bool useCache);
    // A POST of the form encoding of `map` (a GET when the map gives no form).
    static std::optional<torvos::net::HttpRequest> createPostRequestForURL(
        const torvos::net::Url& url, double timeoutInterval, const torvos::Value& map,
        bool handleCookies);

    // A copy of `request` with "Basic <credentials>" added to "Authorization"
    // (after a comma when it already has a value). `request` is not changed.
    static std::optional<torvos::net::HttpRequest> addBasicAuthToURLRequest(
        const torvos::net::HttpRequest& request, std::string_view userName,
        std::string_view password);
    // A credential kept for this session only; empty texts are accepted,
    // missing ones are not.
    static std::optional<torvos::net::Credential> createURLCredentialForUser(
        const std::optional<std::string_view>& user,
        const std::optional<std::string_view>& password);
    // "Basic " and the Base64 of "user:password" (UTF-8) on one line; nothing
    // when the user or the password is empty.
    static std::optional<std::string> basicAuthorizationValue(std::string_view user,
                                                              std::string_view password);

    // Reads the text of the file named by the URL text `path` and reports the
    // encoding it is written in (a byte-order mark, else UTF-8). False when the
    // file cannot be read as text, is empty, is not a regular file (a device or
    // a pipe), or `encoding` is null.
    static bool getStringEncoding(StringEncoding* encoding, std::string_view path);

    // Whether the file named by `fileURL` may be uploaded: a reachable,
    // readable, non-empty regular file that is not a symbolic link. On
    // success the size goes to `outLength`. `error` always receives the
    // outcome (an empty Error on success).
    static bool canUploadFileAtURL(const torvos::net::Url& fileURL,
                                   std::uint64_t* outLength = nullptr,
                                   torvos::Error* error = nullptr);
};

}  // namespace tamsor
