#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "foundation/KeyedArchive.hpp"
#include "foundation/Value.hpp"
#include "http/StringEncoding.hpp"
#include "net/HttpRequest.hpp"
#include "net/Url.hpp"

namespace tamsor {

// Error domain of the request builders.
extern TAMSOR_EXPORT const char* const NUCURLRequestErrorDomain;

// Codes of NUCURLRequestErrorDomain.
enum NUCURLRequestErrorCode : std::int64_t {
    kNUCURLRequestErrorInvalidArgument = -1001,  // missing input, or a method not valid here
    kNUCURLRequestErrorJSONWriting = -1005,      // the JSON writer failed on the body
    kNUCURLRequestErrorCannotCreate = -1006,     // no URL, request or body stream
};

// A reusable, copyable and archivable factory of HTTP requests. Configure it
// once (base URL, default headers, timeout, cache and cookie behaviour, string
// encoding), then ask it for requests: plain (parameters in the URL or as a
// form body), JSON body, file upload streamed from disk, and in-memory data
// upload. Every builder returns a fresh request that shares nothing with the
// generator. A generator has no lock: configure and use it from one thread at
// a time, and copy it to build requests elsewhere.
class TAMSOR_EXPORT NUCURLRequestGenerator : public torvos::Object, public torvos::Archivable {
  public:
    // Replacement for the built-in query-string builder: given the request
    // built so far and the parameters, returns the query text (or nothing);
    // an error it writes makes the builder fail.
    using QueryStringBlock = std::function<std::optional<std::string>(
        const torvos::net::HttpRequest& request, const torvos::Value& parameters,
        torvos::Error* error)>;

    // Bits of jsonWritingOptions; 0 writes compact JSON.
    static constexpr std::uint64_t kJSONWritingPrettyPrinted = 1;

    // The defaults: "Accept-Language" from the user's preferred languages as
    // the one default header (none when no language is known), a 60-second
    // timeout, UTF-8, cellular access and cookies on, pipelining off. Default
    // headers with an empty value are left out of every request.
    NUCURLRequestGenerator();
    ~NUCURLRequestGenerator() override = default;

    static std::shared_ptr<NUCURLRequestGenerator> generator();
    // "application/json; charset=utf-8"
    static const std::string& jsonContentTypeString();

    // ---- configuration

    // An immutable copy of the default-header map.
    torvos::Value defaultRequestHeaders() const;
    // Sets a default header; an empty value removes it, an empty name does nothing.
    void setDefaultValue(std::string_view value, std::string_view headerField);

    std::optional<std::string> userAgent() const;
    // Stores the text as "User-Agent", transliterated to ASCII when needed;
    // an empty text removes the header.
    void setUserAgent(std::string_view userAgent);

    // "Authorization: Basic <base64 of user:password>"; nothing changes when
    // either text is empty.
    void setBasicAuthForUsername(std::string_view username, std::string_view password);
    // "Authorization: Token token="<token>""
    void setAuthHeaderWithToken(std::string_view token);
    // "cookie: <cookie>"; an empty text removes it.
    void setAuthHeaderWithCookie(std::string_view cookie);
    // "Authorization: Negotiate <token>", the token already encoded.
    void setAuthHeaderForSPNEGO(std::string_view token);
    // Removes "Authorization" (not "cookie").
    void clearAuthHeader();

    // Stores the URL of `path` (escapes normalised) as the base URL, with a
    // trailing "/" added to its path when missing (a query stays). Text that
    // gives no URL changes nothing.
    void setBaseURLPath(std::string_view path);

    StringEncoding stringEncoding() const noexcept { return strEncoding_; }
    // Sets the string encoding and its character-set identifier; an encoding
    // the toolkit cannot convert to changes nothing.
    void setStringEncoding(StringEncoding encoding);
    StringEncoding strEncoding() const noexcept { return strEncoding_; }
    CharsetId cfStrEncoding() const noexcept { return cfStrEncoding_; }

    bool allowsCellularAccess() const noexcept { return allowsCellularAccess_; }
    void setAllowsCellularAccess(bool on) noexcept { allowsCellularAccess_ = on; }
    std::uint64_t cachePolicy() const noexcept { return cachePolicy_; }
    void setCachePolicy(std::uint64_t policy) noexcept { cachePolicy_ = policy; }
    bool shouldHandleCookies() const noexcept { return shouldHandleCookies_; }
    void setShouldHandleCookies(bool on) noexcept { shouldHandleCookies_ = on; }
    bool shouldUsePipelining() const noexcept { return shouldUsePipelining_; }
    void setShouldUsePipelining(bool on) noexcept { shouldUsePipelining_ = on; }
    std::uint64_t networkServiceType() const noexcept { return networkServiceType_; }
    void setNetworkServiceType(std::uint64_t type) noexcept { networkServiceType_ = type; }
    double timeoutInterval() const noexcept { return timeoutInterval_; }
    void setTimeoutInterval(double seconds) noexcept { timeoutInterval_ = seconds; }
    const QueryStringBlock& queryStringBlock() const noexcept { return queryStringBlock_; }
    void setQueryStringBlock(QueryStringBlock block) { queryStringBlock_ = std::move(block); }
    // An invalid Url means no base URL.
    const torvos::net::Url& baseURL() const noexcept { return baseURL_; }
    void setBaseURL(torvos::net::Url url) { baseURL_ = std::move(url); }
    std::uint64_t jsonWritingOptions() const noexcept { return jsonWritingOptions_; }
    void setJsonWritingOptions(std::uint64_t options) noexcept { jsonWritingOptions_ = options; }
    // The default-header map itself (a modifiable dictionary, held by
    // reference: changes through the handle change the generator).
    const torvos::Value& defaultHeadersDictionary() const noexcept { return defaultHeaders_; }
    // Takes `headers` by reference when it is a modifiable dictionary; any
    // other value leaves an empty map.
    void setDefaultHeadersDictionary(torvos::Value headers);

    // ---- utilities

    // Whether parameters of `method` go into the URL: "GET", "HEAD" and
    // "DELETE" in any case.
    static bool methodsWithParametersInURI(std::string_view method);
    // "k=v&..." of the parameters in their own order; keys keep letters,
    // digits, - . _ ~ [ ], values letters, digits, - . _ ~. Nothing when no
    // entry is written.
    std::optional<std::string> queryStringFromParameters(const torvos::Value& parameters) const;
    // Writes `jsonObject` as the request's body. An absent object gives false
    // without an error.
    bool setRequestBody(torvos::net::HttpRequest& request, const torvos::Value& jsonObject,
                        torvos::Error* error = nullptr) const;

    // ---- builders; the text forms resolve the URL text against the base URL

    // Plain request: parameters go into the URL for GET, HEAD and DELETE, and
    // into a form body when `hasFormData` is set.
    std::optional<torvos::net::HttpRequest> requestWithMethod(std::string_view method,
                                                              std::string_view urlStr,
                                                              const torvos::Value& uriParameters,
                                                              bool hasFormData,
                                                              torvos::Error* error = nullptr) const;
    std::optional<torvos::net::HttpRequest> requestWithMethod(std::string_view method,
                                                              const torvos::net::Url& url,
                                                              const torvos::Value& uriParameters,
                                                              bool hasFormData,
                                                              torvos::Error* error = nullptr) const;

    // JSON body; always ends with the JSON content type. Refuses GET, HEAD, DELETE.
    std::optional<torvos::net::HttpRequest> requestWithMethodJsonBody(
        std::string_view method, std::string_view urlStr, const torvos::Value& uriParameters,
        const torvos::Value& jsonBody, torvos::Error* error = nullptr) const;
    std::optional<torvos::net::HttpRequest> requestWithMethodJsonBody(
        std::string_view method, const torvos::net::Url& url, const torvos::Value& uriParameters,
        const torvos::Value& jsonBody, torvos::Error* error = nullptr) const;

    // File upload streamed from disk, with "Content-Type:
    // application/octet-stream" and the file's "Content-Length" (also written
    // to `outLength`). Refuses GET, HEAD, DELETE.
    std::optional<torvos::net::HttpRequest> requestUploadWithMethod(
        std::string_view method, std::string_view urlStr, const torvos::Value& uriParameters,
        const torvos::net::Url& uploadFileURL, std::uint64_t* outLength = nullptr,
        torvos::Error* error = nullptr) const;
    std::optional<torvos::net::HttpRequest> requestUploadWithMethod(
        std::string_view method, const torvos::net::Url& url, const torvos::Value& uriParameters,
        const torvos::net::Url& uploadFileURL, std::uint64_t* outLength = nullptr,
        torvos::Error* error = nullptr) const;

    // In-memory data upload (non-empty data). Refuses GET, HEAD, DELETE.
    std::optional<torvos::net::HttpRequest> requestUploadWithMethod(
        std::string_view method, std::string_view urlStr, const torvos::Value& uriParameters,
        const std::vector<std::uint8_t>& dataBody, torvos::Error* error = nullptr) const;
    std::optional<torvos::net::HttpRequest> requestUploadWithMethod(
        std::string_view method, const torvos::net::Url& url, const torvos::Value& uriParameters,
        const std::vector<std::uint8_t>& dataBody, torvos::Error* error = nullptr) const;

    // ---- copying and archiving

    // A new generator of the receiver's own class with the same settings, a
    // modifiable copy of the default headers, and the same query-string block.
    virtual std::shared_ptr<NUCURLRequestGenerator> copy() const;

    // Writes the settings (not the query-string block) under their keys; the
    // timeout as whole seconds.
    void encodeWithCoder(torvos::KeyedArchiver& coder) const override;
    // A generator with fresh defaults, then every archived setting; a missing
    // key gives zero, false or nothing.
    static std::shared_ptr<NUCURLRequestGenerator> initWithCoder(torvos::KeyedUnarchiver& coder);

    std::string className() const override { return "NUCURLRequestGenerator"; }

    // The "Accept-Language" value for languages in order of preference:
    // "a;q=1, b;q=0.9, ...", at most six entries.
    static std::string acceptLanguageValue(const std::vector<std::string>& languages);
    // The user's preferred languages: $LANGUAGE (a colon-separated list), else
    // the first of $LC_ALL, $LC_MESSAGES and $LANG, as language tags ("de-DE").
    static std::vector<std::string> preferredLanguages();

  protected:
    // Copies every setting into `target` (used by copy() of derived classes).
    void copySettingsTo(NUCURLRequestGenerator& target) const;
    // Reads every archived setting (used by derived classes' decoders).
    void decodeSettings(torvos::KeyedUnarchiver& coder);

  private:
    std::optional<torvos::net::Url> urlForString(std::string_view urlStr,
                                                 torvos::Error* error) const;

    bool allowsCellularAccess_ = true;
    std::uint64_t cachePolicy_ = 0;
    bool shouldHandleCookies_ = true;
    bool shouldUsePipelining_ = false;
    std::uint64_t networkServiceType_ = 0;
    double timeoutInterval_ = 60.0;
    QueryStringBlock queryStringBlock_;
    torvos::net::Url baseURL_;
    std::uint64_t jsonWritingOptions_ = 0;
    torvos::Value defaultHeaders_;
    StringEncoding strEncoding_ = kUTF8StringEncoding;
    CharsetId cfStrEncoding_ = kCharsetUTF8;
};

}  // namespace tamsor
