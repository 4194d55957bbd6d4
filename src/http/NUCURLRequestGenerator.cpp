/*
 * Builds HTTP requests from per-generator settings: a default header map, a string encoding,
 * request flags, a timeout, a base URL, JSON writing options and an optional query-string
 * callback. The string overloads resolve the text against baseURL_ through urlForString and then
 * forward to the Url overloads. The body builders first run checkBodyRequest and then call
 * requestWithMethod, which applies the settings and default headers and places the query in the
 * URL or in a form body. They then attach their own body. copy() clones the settings, and the
 * archive functions persist them; a static registration lets the unarchiver rebuild the class by
 * name.
 */
#include "http/NUCURLRequestGenerator.hpp"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "foundation/Json.hpp"
#include "http/NUCRestKit.hpp"
#include "net/Streams.hpp"

namespace tamsor {

// Domain of the argument, URL-creation and JSON-writing errors raised here.
const char* const NUCURLRequestErrorDomain = "NUCURLRequestErrorDomain";

using torvos::Error;
using torvos::Value;
using torvos::net::HttpRequest;
using torvos::net::Url;

namespace {

// Kept by the query-string builder in keys (when not URL-legal).
constexpr std::string_view kQueryKeyLeaveSet = "[].";
// Escaped by the query-string builder in keys and values.
constexpr std::string_view kQueryEscapeSet = ":/?&=;+!@#$()',*";

// Archive keys; encodeWithCoder and decodeSettings must use the same text for each setting, or a
// decoded setting reads as missing.
constexpr std::string_view kDefaultHeadersKey = "DefaultRequestHeadersKey";
constexpr std::string_view kStringEncodingKey = "StringEncodingKey";
constexpr std::string_view kAllowsCellularAccessKey = "AllowsCellularAccessKey";
constexpr std::string_view kCachePolicyKey = "CachePolicyKey";
constexpr std::string_view kShouldHandleCookiesKey = "ShouldHandleCookiesKey";
constexpr std::string_view kShouldUsePipeliningKey = "ShouldUsePipeliningKey";
constexpr std::string_view kNetworkServiceTypeKey = "NetworkServiceTypeKey";
constexpr std::string_view kTimeoutIntervalKey = "TimeoutIntervalKey";
constexpr std::string_view kBaseURLKey = "BaseURLKey";
constexpr std::string_view kJSONWritingOptionsKey = "JSONWritingOptionsKey";

Error requestError(std::int64_t code, std::string reason) {
    // These errors carry their text only as the reason, with no description.
    return Error(NUCURLRequestErrorDomain, code, std::nullopt, std::move(reason));
}

std::string upperCased(std::string_view text) {
    std::string out(text);
    // Byte by byte, with each byte cast to unsigned char so bytes above 0x7F never reach toupper
    // as negative values.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The text a header value of the default map stands for.
std::string headerText(const Value& value) {
    // Absent and null give empty text, which callers treat as "no header" or "no value". Other
    // non-strings, such as numbers, use their description.
    if (const std::string* s = value.asString()) {
        return *s;
    }
    return value.isAbsentOrNull() ? std::string() : value.description();
}

// A POSIX locale name ("de_DE.UTF-8@euro") as a language tag ("de-DE"); empty
// for the C locale and for empty names.
std::string languageTag(std::string_view locale) {
    // Cuts at the first '.' or '@': "de_DE.UTF-8@euro" becomes "de_DE" and then "de-DE", and
    // "sr_RS@latin" becomes "sr-RS".
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return {};
    }
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

// Runs once during static initialisation of this file, registering a factory that rebuilds a
// generator from an archive under the class name.
const bool kArchiveClassRegistered = [] {
    torvos::KeyedUnarchiver::registerClass(
        "NUCURLRequestGenerator",
        [](torvos::KeyedUnarchiver& coder) -> std::shared_ptr<torvos::Object> {
            return NUCURLRequestGenerator::initWithCoder(coder);
        });
    return true;
}();

// The checks shared by the builders that send a body: the body, the method and
// the URL are present, and the method is one that may carry a body.
bool checkBodyRequest(bool hasBody, const char* bodyName, std::string_view method, const Url& url,
                      Error* error) {
    // The caller decides what counts as a body: a non-absent JSON value, a valid file URL or
    // non-empty data. For data, the reason reads "data, method, or url were nil or empty".
    if (!hasBody || method.empty() || !url.isValid()) {
        torvos::setError(
            error, requestError(kNUCURLRequestErrorInvalidArgument,
                                fmt::format("{}, method, or url were nil or empty", bodyName)));
        return false;
    }
    // GET, HEAD and DELETE, in any letter case, put their parameters in the URI, so these body
    // builders refuse them.
    if (NUCURLRequestGenerator::methodsWithParametersInURI(method)) {
        torvos::setError(error, requestError(kNUCURLRequestErrorInvalidArgument,
                                             "HTTPMethod is not valid for this API"));
        return false;
    }
    return true;
}

}  // namespace

NUCURLRequestGenerator::NUCURLRequestGenerator() {
    (void)kArchiveClassRegistered;
    // setDefaultValue, clearAuthHeader and userAgent use the map without a null check, so it must
    // always be a dictionary, and a mutable one for the writers.
    defaultHeaders_ = Value::mutableDictionary();
    defaultHeaders_.asMutableDictionary()->reserve(10);
    // Without a preferred language there is nothing to say: no header rather
    // than an empty one.
    setDefaultValue(acceptLanguageValue(preferredLanguages()), "Accept-Language");
}

std::shared_ptr<NUCURLRequestGenerator> NUCURLRequestGenerator::generator() {
    return std::make_shared<NUCURLRequestGenerator>();
}

// Built once, on first use; "utf-8" stands in when the charset has no IANA name.
const std::string& NUCURLRequestGenerator::jsonContentTypeString() {
    static const std::string value = fmt::format("application/json; charset={}",
                                                 ianaCharsetName(kCharsetUTF8).value_or("utf-8"));
    return value;
}

// ---- languages

std::string NUCURLRequestGenerator::acceptLanguageValue(const std::vector<std::string>& languages) {
    // Weights fall by 0.1 per entry and stop after the entry whose weight is 0.5 or less, so at
    // most six languages are sent. ["en-US","de"] gives "en-US;q=1, de;q=0.9", because {:.1g}
    // prints 1.0 as "1". An empty list gives empty text, which removes the header.
    std::string value;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        const float q = 1.0f - 0.1f * static_cast<float>(i);
        if (!value.empty()) {
            value += ", ";
        }
        value += fmt::format("{};q={:.1g}", languages[i], q);
        if (q <= 0.5f) {
            break;
        }
    }
    return value;
}

std::vector<std::string> NUCURLRequestGenerator::preferredLanguages() {
    // add drops empty tags and duplicates, keeping the first position of each language.
    std::vector<std::string> languages;
    auto add = [&](std::string tag) {
        if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end()) {
            languages.push_back(std::move(tag));
        }
    };
    // LANGUAGE is a colon-separated list read in order: "de_DE:en:de_DE" gives ["de-DE","en"], and
    // "C" entries yield nothing.
    if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            add(languageTag(rest.substr(0, colon)));
            // With no colon left, the whole remainder was read and the loop ends; a trailing colon
            // also leaves an empty rest.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (languages.empty()) {
        // Only the first of these variables that is set and non-empty is read. LC_ALL="C" with
        // LANG="fr_FR.UTF-8" therefore gives no language, because the loop stops at "C".
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* locale = std::getenv(name);
            if (locale != nullptr && *locale != '\0') {
                add(languageTag(locale));
                break;
            }
        }
    }
    return languages;
}

// ---- configuration

Value NUCURLRequestGenerator::defaultRequestHeaders() const {
    // A copy, so a caller cannot change the generator's headers through the returned map.
    return defaultHeaders_.copy();
}

void NUCURLRequestGenerator::setDefaultHeadersDictionary(Value headers) {
    // A mutable dictionary is adopted as is and an immutable one is copied into a mutable map.
    // Anything else, including an absent value from an archive, resets to an empty map, which
    // keeps the map a mutable dictionary.
    if (headers.asMutableDictionary() != nullptr) {
        defaultHeaders_ = std::move(headers);
    } else if (headers.isDictionary()) {
        defaultHeaders_ = headers.mutableCopy();
    } else {
        defaultHeaders_ = Value::mutableDictionary();
    }
}

void NUCURLRequestGenerator::setDefaultValue(std::string_view value, std::string_view headerField) {
    // An empty field name is ignored. An empty value removes the field instead of storing an empty
    // header.
    if (headerField.empty()) {
        return;
    }
    torvos::Dictionary* headers = defaultHeaders_.asMutableDictionary();
    if (value.empty()) {
        headers->remove(headerField);
    } else {
        headers->set(std::string(headerField), Value(value));
    }
}

std::optional<std::string> NUCURLRequestGenerator::userAgent() const {
    Value value = defaultHeaders_.asDictionary()->get("User-Agent");
    // A missing field gives nothing; a present non-string value comes back as its description.
    if (value.isAbsent()) {
        return std::nullopt;
    }
    return headerText(value);
}

void NUCURLRequestGenerator::setUserAgent(std::string_view userAgent) {
    const bool ascii = std::all_of(userAgent.begin(), userAgent.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Plain ASCII is stored directly, and empty text removes the header.
    if (userAgent.empty() || ascii) {
        setDefaultValue(userAgent, "User-Agent");
        return;
    }
    std::optional<std::string> sanitised;
    // Non-ASCII UTF-8 is transliterated to Latin and then to ASCII, and whatever is still
    // non-ASCII is dropped, so "Café" becomes "Cafe". Invalid UTF-8, or a transliterator that
    // fails to load, removes the header.
    if (isValidUTF8(userAgent)) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> transliterator(icu::Transliterator::createInstance(
            "Any-Latin; Latin-ASCII; [:^ASCII:] Remove", UTRANS_FORWARD, status));
        if (U_SUCCESS(status) && transliterator) {
            icu::UnicodeString text = icu::UnicodeString::fromUTF8(
                icu::StringPiece(userAgent.data(), static_cast<int32_t>(userAgent.size())));
            transliterator->transliterate(text);
            std::string out;
            text.toUTF8String(out);
            sanitised = std::move(out);
        }
    }
    if (sanitised) {
        setDefaultValue(*sanitised, "User-Agent");
    } else {
        setDefaultValue({}, "User-Agent");
    }
}

void NUCURLRequestGenerator::setBasicAuthForUsername(std::string_view username,
                                                     std::string_view password) {
    // Nothing comes back when the user name or the password is empty, and then any existing
    // Authorization stays as it was.
    if (auto value = NUCRestKit::basicAuthorizationValue(username, password)) {
        setDefaultValue(*value, "Authorization");
    }
}

void NUCURLRequestGenerator::setAuthHeaderWithToken(std::string_view token) {
    // An empty token leaves Authorization untouched; "abc" gives Token token="abc".
    if (!token.empty()) {
        setDefaultValue(fmt::format("Token token=\"{}\"", token), "Authorization");
    }
}

void NUCURLRequestGenerator::setAuthHeaderWithCookie(std::string_view cookie) {
    // Unlike the token setters, empty text here removes the field, which is stored under the
    // lower-case name "cookie".
    setDefaultValue(cookie, "cookie");
}

void NUCURLRequestGenerator::setAuthHeaderForSPNEGO(std::string_view token) {
    // An empty token leaves Authorization untouched; a non-empty one gives "Negotiate <token>".
    if (!token.empty()) {
        setDefaultValue(fmt::format("Negotiate {}", token), "Authorization");
    }
}

void NUCURLRequestGenerator::clearAuthHeader() {
    // Only Authorization is removed; a cookie set by setAuthHeaderWithCookie stays.
    defaultHeaders_.asMutableDictionary()->remove("Authorization");
}

void NUCURLRequestGenerator::setBaseURLPath(std::string_view path) {
    // Empty or unparsable paths are ignored, and the previous base stays.
    if (path.empty()) {
        return;
    }
    auto url = NUCRestKit::createURLForPathStr(path, Url());
    if (!url) {
        return;
    }
    baseURL_ = path.ends_with('/') ? std::move(*url) : url->appendingPathComponent("");
}

void NUCURLRequestGenerator::setStringEncoding(StringEncoding encoding) {
    // An unsupported encoding is ignored. The two fields change together: strEncoding_ encodes
    // form bodies, and cfStrEncoding_ drives percent escapes and charset names.
    if (!isSupportedStringEncoding(encoding)) {
        return;
    }
    strEncoding_ = encoding;
    cfStrEncoding_ = charsetIdForStringEncoding(encoding);
}

// ---- utilities

bool NUCURLRequestGenerator::methodsWithParametersInURI(std::string_view method) {
    if (method.empty()) {
        return false;
    }
    // Case-insensitive, so "get" counts.
    const std::string upper = upperCased(method);
    return upper == "GET" || upper == "HEAD" || upper == "DELETE";
}

std::optional<std::string> NUCURLRequestGenerator::queryStringFromParameters(
    const Value& parameters) const {
    // Anything but a dictionary gives nothing. Pairs come out in the dictionary's own order.
    const torvos::Dictionary* map = parameters.asDictionary();
    if (map == nullptr) {
        return std::nullopt;
    }
    std::string query;
    for (const auto& [key, value] : *map) {
        // '[' and ']' are not URL-legal and survive only through the leave set. ':', '/', '&', '='
        // and the rest of the escape set become "%XX". Key "ids[]" with value "a b/c" gives
        // "ids[]=a%20b%2Fc".
        auto escapedKey =
            NUCRestKit::addPercentEscapes(key, kQueryKeyLeaveSet, kQueryEscapeSet, cfStrEncoding_);
        // A key that cannot be encoded, or that encodes to nothing, drops the whole pair.
        if (!escapedKey || escapedKey->empty()) {
            continue;
        }
        std::optional<std::string> escapedValue;
        if (!value.isAbsentNullOrEmpty()) {
            escapedValue = NUCRestKit::addPercentEscapes(headerText(value), {}, kQueryEscapeSet,
                                                         cfStrEncoding_);
        }
        if (!query.empty()) {
            query.push_back('&');
        }
        query += *escapedKey;
        // An absent, null or empty value, or one that cannot be encoded, leaves the bare key, as
        // in "flag".
        if (escapedValue && !escapedValue->empty()) {
            query.push_back('=');
            query += *escapedValue;
        }
    }
    // Nothing rather than empty text when no pair survived.
    if (query.empty()) {
        return std::nullopt;
    }
    return query;
}

bool NUCURLRequestGenerator::setRequestBody(HttpRequest& request, const Value& jsonObject,
                                            Error* error) const {
    // An absent value fails with an empty Error.
    if (jsonObject.isAbsent()) {
        torvos::setError(error, Error());
        return false;
    }
    // Pretty printing is used only when that flag bit is set in the options; otherwise output is
    // compact.
    const auto style = (jsonWritingOptions_ & kJSONWritingPrettyPrinted) != 0
                           ? torvos::json::Style::Pretty
                           : torvos::json::Style::Compact;
    Error writeError;
    std::optional<std::string> text;
    try {
        text = torvos::json::write(jsonObject, style, &writeError);
    } catch (const std::exception& e) {
        torvos::setError(error, Error(NUCURLRequestErrorDomain, kNUCURLRequestErrorJSONWriting,
                                      std::string(e.what())));
        return false;
    } catch (...) {
        torvos::setError(error, Error());
        return false;
    }
    if (writeError.domain() == torvos::json::kErrorDomain &&
        writeError.code() == torvos::json::kWriteError) {
        // A value JSON cannot hold: the writer's failure, with its reason.
        torvos::setError(
            error, Error(NUCURLRequestErrorDomain, kNUCURLRequestErrorJSONWriting,
                         writeError.descriptionText().value_or(writeError.localizedDescription())));
        return false;
    }
    // Any other writer failure is passed on as the writer reported it. No text, or empty text,
    // also fails even when the writer reported no error.
    if (writeError || !text || text->empty()) {
        torvos::setError(error, writeError);
        return false;
    }
    // Only the body is set here; requestWithMethodJsonBody adds the JSON Content-Type.
    request.setBody(*text);
    torvos::setError(error, Error());
    return true;
}

// ---- builders

std::optional<Url> NUCURLRequestGenerator::urlForString(std::string_view urlStr,
                                                        Error* error) const {
    // Empty text is rejected before any parsing. Other text is resolved against baseURL_, and an
    // invalid base means the text must be an absolute URL on its own.
    if (urlStr.empty()) {
        torvos::setError(error,
                         requestError(kNUCURLRequestErrorInvalidArgument, "urlStr was empty"));
        return std::nullopt;
    }
    auto url = NUCRestKit::createURLForPathStr(urlStr, baseURL_);
    if (!url) {
        torvos::setError(error, requestError(kNUCURLRequestErrorCannotCreate,
                                             "Could not create URL for request"));
    }
    return url;
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestWithMethod(std::string_view method,
                                                                     std::string_view urlStr,
                                                                     const Value& uriParameters,
                                                                     bool hasFormData,
                                                                     Error* error) const {
    auto url = urlForString(urlStr, error);
    if (!url) {
        return std::nullopt;
    }
    return requestWithMethod(method, *url, uriParameters, hasFormData, error);
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestWithMethod(std::string_view method,
                                                                     const Url& url,
                                                                     const Value& uriParameters,
                                                                     bool hasFormData,
                                                                     Error* error) const {
    if (method.empty() || !url.isValid()) {
        torvos::setError(
            error, requestError(kNUCURLRequestErrorInvalidArgument, "method or url were nil"));
        return std::nullopt;
    }
    HttpRequest request(url);
    // The method is upper-cased, so "post" is sent as "POST".
    request.setMethod(upperCased(method));
    request.setAllowsCellularAccess(allowsCellularAccess_);
    request.setCachePolicy(cachePolicy_);
    request.setShouldHandleCookies(shouldHandleCookies_);
    request.setShouldUsePipelining(shouldUsePipelining_);
    request.setNetworkServiceType(networkServiceType_);
    request.setTimeoutInterval(timeoutInterval_);
    // Default headers never override a field already on the request, and a default whose text is
    // empty adds nothing.
    for (const auto& [name, value] : *defaultHeaders_.asDictionary()) {
        // An empty value (from a map set or decoded as a whole) is no header.
        std::string text = headerText(value);
        if (!text.empty() && !request.headers().contains(name)) {
            request.setValue(name, std::move(text));
        }
    }

    // Absent or null parameters give the request with no query and no body.
    if (uriParameters.isAbsentOrNull()) {
        torvos::setError(error, Error());
        return request;
    }

    Error queryError;
    // A callback, when set, replaces the built-in query builder and sees the request with its
    // headers already set; any error it reports stops the build.
    std::optional<std::string> query = queryStringBlock_
                                           ? queryStringBlock_(request, uriParameters, &queryError)
                                           : queryStringFromParameters(uriParameters);
    if (queryError) {
        torvos::setError(error, std::move(queryError));
        return std::nullopt;
    }
    if (query && !query->empty()) {
        if (methodsWithParametersInURI(request.method())) {
            // The query goes before a fragment, where the server will see it.
            const std::string& text = request.url().absoluteString();
            const std::size_t hash = text.find('#');
            const std::string_view head = std::string_view(text).substr(0, hash);
            const std::string_view fragment = hash == std::string::npos
                                                  ? std::string_view()
                                                  : std::string_view(text).substr(hash);
            const auto& existing = request.url().query();
            const char separator = existing && !existing->empty() ? '&' : '?';
            auto withQuery = Url::parse(fmt::format("{}{}{}{}", head, separator, *query, fragment));
            if (!withQuery) {
                torvos::setError(error, requestError(kNUCURLRequestErrorCannotCreate,
                                                     "Could not create URL for request"));
                return std::nullopt;
            }
            request.setUrl(std::move(*withQuery));
        } else if (hasFormData) {
            // A Content-Type already set, such as one from the default headers, is kept. The
            // charset name comes from cfStrEncoding_, which setStringEncoding keeps in step with
            // strEncoding_.
            if (!request.headers().contains("Content-Type")) {
                request.setValue("Content-Type",
                                 fmt::format("application/x-www-form-urlencoded; charset={}",
                                             ianaCharsetName(cfStrEncoding_).value_or("utf-8")));
            }
            auto body = encodeText(*query, strEncoding_);
            if (!body) {
                torvos::setError(error, requestError(kNUCURLRequestErrorCannotCreate,
                                                     "Could not create URL request"));
                return std::nullopt;
            }
            request.setBody(std::move(*body));
        }
    }
    torvos::setError(error, Error());
    return request;
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestWithMethodJsonBody(
    std::string_view method, std::string_view urlStr, const Value& uriParameters,
    const Value& jsonBody, Error* error) const {
    auto url = urlForString(urlStr, error);
    if (!url) {
        return std::nullopt;
    }
    return requestWithMethodJsonBody(method, *url, uriParameters, jsonBody, error);
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestWithMethodJsonBody(
    std::string_view method, const Url& url, const Value& uriParameters, const Value& jsonBody,
    Error* error) const {
    // The arguments are checked first. The base request is built without form data, so query
    // parameters reach only GET, HEAD or DELETE URLs, and those methods are refused here.
    if (!checkBodyRequest(!jsonBody.isAbsent(), "jsonObject", method, url, error)) {
        return std::nullopt;
    }
    auto request = requestWithMethod(method, url, uriParameters, false, error);
    if (!request) {
        return std::nullopt;
    }
    if (!setRequestBody(*request, jsonBody, error)) {
        return std::nullopt;
    }
    // Set after the default headers have been applied to the request.
    request->setValue("Content-Type", jsonContentTypeString());
    return request;
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestUploadWithMethod(
    std::string_view method, std::string_view urlStr, const Value& uriParameters,
    const Url& uploadFileURL, std::uint64_t* outLength, Error* error) const {
    auto url = urlForString(urlStr, error);
    if (!url) {
        return std::nullopt;
    }
    return requestUploadWithMethod(method, *url, uriParameters, uploadFileURL, outLength, error);
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestUploadWithMethod(
    std::string_view method, const Url& url, const Value& uriParameters, const Url& uploadFileURL,
    std::uint64_t* outLength, Error* error) const {
    // Checks run in order: arguments, then the file itself, whose size goes to length, then a
    // trial open. The first failure's error is what the caller sees.
    if (!checkBodyRequest(uploadFileURL.isValid(), "fileURL", method, url, error)) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    if (!NUCRestKit::canUploadFileAtURL(uploadFileURL, &length, error)) {
        return std::nullopt;
    }
    // Make sure the file opens now rather than failing half-way through a send.
    {
        // The probe is closed again; the body gets a new stream on the same path, so the file is
        // opened a second time when the request is sent.
        torvos::net::FileInputStream probe(uploadFileURL.filePath());
        probe.open();
        const bool opened = probe.status() != torvos::net::StreamStatus::Error;
        probe.close();
        if (!opened) {
            torvos::setError(error, requestError(kNUCURLRequestErrorCannotCreate,
                                                 "Could not create input stream for request"));
            return std::nullopt;
        }
    }
    auto request = requestWithMethod(method, url, uriParameters, false, error);
    if (!request) {
        return std::nullopt;
    }
    request->setValue("Content-Type", "application/octet-stream");
    request->setBodyStream(
        std::make_shared<torvos::net::FileInputStream>(uploadFileURL.filePath()));
    // The length is the size found by the check; it is not read again from the stream.
    request->setValue("Content-Length", fmt::format("{}", length));
    // outLength is written only on success.
    if (outLength != nullptr) {
        *outLength = length;
    }
    return request;
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestUploadWithMethod(
    std::string_view method, std::string_view urlStr, const Value& uriParameters,
    const std::vector<std::uint8_t>& dataBody, Error* error) const {
    auto url = urlForString(urlStr, error);
    if (!url) {
        return std::nullopt;
    }
    return requestUploadWithMethod(method, *url, uriParameters, dataBody, error);
}

std::optional<HttpRequest> NUCURLRequestGenerator::requestUploadWithMethod(
    std::string_view method, const Url& url, const Value& uriParameters,
    const std::vector<std::uint8_t>& dataBody, Error* error) const {
    // Empty data counts as a missing body.
    if (!checkBodyRequest(!dataBody.empty(), "data", method, url, error)) {
        return std::nullopt;
    }
    auto request = requestWithMethod(method, url, uriParameters, false, error);
    if (!request) {
        return std::nullopt;
    }
    // No Content-Type is set here; only a default header can supply one.
    request->setBody(dataBody);
    return request;
}

// ---- copying and archiving

void NUCURLRequestGenerator::copySettingsTo(NUCURLRequestGenerator& target) const {
    // A mutable copy, so later header changes on either generator do not reach the other.
    target.defaultHeaders_ = defaultHeaders_.mutableCopy();
    target.strEncoding_ = strEncoding_;
    target.cfStrEncoding_ = cfStrEncoding_;
    target.allowsCellularAccess_ = allowsCellularAccess_;
    target.cachePolicy_ = cachePolicy_;
    target.shouldHandleCookies_ = shouldHandleCookies_;
    target.shouldUsePipelining_ = shouldUsePipelining_;
    target.networkServiceType_ = networkServiceType_;
    target.timeoutInterval_ = timeoutInterval_;
    target.queryStringBlock_ = queryStringBlock_;
    target.baseURL_ = baseURL_;
    target.jsonWritingOptions_ = jsonWritingOptions_;
}

std::shared_ptr<NUCURLRequestGenerator> NUCURLRequestGenerator::copy() const {
    // The new generator runs the constructor, including the environment language lookup, and every
    // setting it made is then overwritten.
    auto generator = std::make_shared<NUCURLRequestGenerator>();
    copySettingsTo(*generator);
    return generator;
}

// The query-string callback is not archived, and the base URL is written only when valid.
void NUCURLRequestGenerator::encodeWithCoder(torvos::KeyedArchiver& coder) const {
    coder.encodeObject(defaultHeaders_, kDefaultHeadersKey);
    coder.encodeInteger(static_cast<std::int64_t>(strEncoding_), kStringEncodingKey);
    coder.encodeBool(allowsCellularAccess_, kAllowsCellularAccessKey);
    coder.encodeInteger(static_cast<std::int64_t>(cachePolicy_), kCachePolicyKey);
    coder.encodeBool(shouldHandleCookies_, kShouldHandleCookiesKey);
    coder.encodeBool(shouldUsePipelining_, kShouldUsePipeliningKey);
    coder.encodeInteger(static_cast<std::int64_t>(networkServiceType_), kNetworkServiceTypeKey);
    // Whole seconds, the fraction cut toward zero; out-of-range values saturate.
    std::int64_t seconds = 0;
    if (std::isfinite(timeoutInterval_)) {
        constexpr double kLimit = 9.2e18;
        seconds =
            static_cast<std::int64_t>(std::clamp(std::trunc(timeoutInterval_), -kLimit, kLimit));
    }
    coder.encodeInt64(seconds, kTimeoutIntervalKey);
    if (baseURL_.isValid()) {
        coder.encodeObject(Value(baseURL_.absoluteString()), kBaseURLKey);
    }
    coder.encodeInteger(static_cast<std::int64_t>(jsonWritingOptions_), kJSONWritingOptionsKey);
}

void NUCURLRequestGenerator::decodeSettings(torvos::KeyedUnarchiver& coder) {
    // An archive without headers leaves an empty map, replacing the Accept-Language that the
    // constructor had set.
    setDefaultHeadersDictionary(coder.decodeObject(kDefaultHeadersKey));
    // An archive without a usable encoding keeps UTF-8: with no encoding at all
    // every query string and form body would come out empty.
    setStringEncoding(static_cast<StringEncoding>(coder.decodeInteger(kStringEncodingKey)));
    allowsCellularAccess_ = coder.decodeBool(kAllowsCellularAccessKey);
    cachePolicy_ = static_cast<std::uint64_t>(coder.decodeInteger(kCachePolicyKey));
    shouldHandleCookies_ = coder.decodeBool(kShouldHandleCookiesKey);
    shouldUsePipelining_ = coder.decodeBool(kShouldUsePipeliningKey);
    networkServiceType_ = static_cast<std::uint64_t>(coder.decodeInteger(kNetworkServiceTypeKey));
    // Comes back as whole seconds, as it was written.
    timeoutInterval_ = static_cast<double>(coder.decodeInt64(kTimeoutIntervalKey));
    // Reset first, so a missing or unparsable base leaves the generator with no base.
    baseURL_ = Url();
    if (const std::string* text = coder.decodeObject(kBaseURLKey).asString()) {
        if (auto url = Url::parse(*text)) {
            baseURL_ = std::move(*url);
        }
    }
    jsonWritingOptions_ = static_cast<std::uint64_t>(coder.decodeInteger(kJSONWritingOptionsKey));
}

std::shared_ptr<NUCURLRequestGenerator> NUCURLRequestGenerator::initWithCoder(
    torvos::KeyedUnarchiver& coder) {
    // Settings are decoded over a freshly constructed generator, so a setting whose decode is
    // rejected keeps the constructor's value.
    auto generator = std::make_shared<NUCURLRequestGenerator>();
    generator->decodeSettings(coder);
    return generator;
}

}  // namespace tamsor
