/*
 * Builds URL-escaped text, URLs and HTTP requests, and checks local files for text encoding and
 * for upload. Parameter and form encoding first undo any existing escapes through
 * removePercentEscapes, then re-escape with addPercentEscapes using different keep and escape
 * sets. URL creation normalises the path text, keeps the authority of absolute URLs verbatim, and
 * caches results per thread. Request builders all funnel into createRequestForURL. Basic
 * authentication uses the Base64 encoder with its line breaks removed.
 */
#include "http/NUCRestKit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "foundation/RecentEntries.hpp"
#include "foundation/RegularFile.hpp"
#include "http/Base64.hpp"
#include "http/StringEncoding.hpp"
#include "net/Errors.hpp"

namespace tamsor {

// The domain of the errors that uploadError builds for canUploadFileAtURL.
const char* const NUCRestKitErrorDomain = "NUCRestKitErrorDomain";

namespace {

// Characters kept by urlEncodeParameterString when they are not URL-legal.
constexpr std::string_view kURLLeaveSet = ":&=+/?";
// Characters that urlEncodeParameterString always escapes.
constexpr std::string_view kURLEscapeSet = "% '\"+<>^`@*[]{}#()!$;,\\";
// Characters that urlEncodePostString always escapes.
constexpr std::string_view kFormEscapeSet = "!*'();:@&=+$,/?%#[] <>{}|^~`\"\\";

// ASCII letters and digits plus the marks of RFC 2396's unreserved and
// reserved classes.
bool isURLLegal(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.!~*'();/?:@&=+$,").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// Upper-case digits, so byte 0xE9 is written as "%E9".
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Bytes may be any char or byte range, such as a string_view slice or encoded output; each byte
// becomes three characters.
template <typename Bytes>
void appendEscapedBytes(std::string& out, const Bytes& bytes) {
    for (auto b : bytes) {
        const auto byte = static_cast<std::uint8_t>(b);
        out.push_back('%');
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0F]);
    }
}

// Length of the UTF-8 sequence that starts with `lead` (the text is known to
// be well-formed).
std::size_t sequenceLength(unsigned char lead) noexcept {
    // Continuation bytes (0x80–0xBF) are never passed as a lead, because the text has already
    // passed isValidUTF8.
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    return 4;
}

// An empty result is folded into "no result", so the encode and decode wrappers never return "".
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

// Works one UTF-8 character at a time. An ASCII character that is URL-legal is kept unless it is
// in escapeSet, and one that is not URL-legal is kept only if it is in leaveSet. Everything else,
// including every non-ASCII character, is written as escaped bytes. With the parameter sets, for
// example, a space becomes "%20" and "+" becomes "%2B". Text that is not valid UTF-8, or that the
// target charset cannot convert, yields nothing.
std::optional<std::string> NUCRestKit::addPercentEscapes(std::string_view text,
                                                         std::string_view leaveSet,
                                                         std::string_view escapeSet,
                                                         CharsetId encoding) {
    if (!isValidUTF8(text)) {
        return std::nullopt;
    }
    // Other encodings convert the whole text once: per character, UTF-16 would
    // put a byte-order mark before each one and a stateful encoding would
    // switch modes around each one.
    std::optional<EncodedCharacters> encoded;
    if (encoding != kCharsetUTF8) {
        encoded = encodeCharactersInCharset(text, encoding);
        if (!encoded) {
            return std::nullopt;
        }
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    std::size_t character = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequenceLength(c);
        std::string_view bytes = text.substr(i, length);
        if (encoded) {
            // encoded->ends holds the exclusive end offset of each character's bytes. A
            // character's bytes run from the previous end (0 for the first character) to its own
            // end.
            const std::size_t begin = character == 0 ? 0 : encoded->ends[character - 1];
            bytes = std::string_view(reinterpret_cast<const char*>(encoded->bytes.data()) + begin,
                                     encoded->ends[character] - begin);
        }
        i += length;
        ++character;
        // Only single-byte characters are candidates for keeping. Multi-byte characters fall
        // through to escaping.
        if (c < 0x80) {
            const char ch = static_cast<char>(c);
            const bool keep = isURLLegal(c) ? escapeSet.find(ch) == std::string_view::npos
                                            : leaveSet.find(ch) != std::string_view::npos;
            if (keep) {
                // A mode switch written before the character goes with it, escaped.
                if (encoded && encoded->asciiCompatible && bytes.size() > 1 && bytes.back() == ch) {
                    appendEscapedBytes(out, bytes.substr(0, bytes.size() - 1));
                }
                out.push_back(ch);
                continue;
            }
        }
        appendEscapedBytes(out, bytes);
    }
    return out;
}

// Text whose escapes decode to invalid UTF-8, such as a lone "%FF", yields nothing rather than raw
// bytes.
std::optional<std::string> NUCRestKit::removePercentEscapes(std::string_view text) {
    auto out = torvos::net::percentDecode(text);
    if (!out || !isValidUTF8(*out)) {
        return std::nullopt;
    }
    return out;
}

// Decoding first prevents double escaping: "a%20b" decodes to "a b" and is written again as
// "a%20b".
std::optional<std::string> NUCRestKit::urlEncodeParameterString(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    auto plain = removePercentEscapes(text);
    if (!plain) {
        return std::nullopt;
    }
    return nonEmpty(addPercentEscapes(*plain, kURLLeaveSet, kURLEscapeSet, kCharsetUTF8));
}

std::optional<std::string> NUCRestKit::urlDecodeString(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return nonEmpty(removePercentEscapes(text));
}

// The leave set is empty, so every ASCII character that is not URL-legal is escaped.
// kFormEscapeSet additionally escapes separators such as "&", "=", "/" and "?".
std::optional<std::string> NUCRestKit::urlEncodePostString(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    auto plain = removePercentEscapes(text);
    if (!plain) {
        return std::nullopt;
    }
    return nonEmpty(addPercentEscapes(*plain, {}, kFormEscapeSet, kCharsetUTF8));
}

}  // namespace tamsor

namespace tamsor {
namespace {

// An absent or null value contributes empty text instead of its description.
std::string textForm(const torvos::Value& value) {
    return value.isAbsentOrNull() ? std::string() : value.description();
}

using Encoder = std::optional<std::string> (*)(std::string_view);

// Joins the dictionary as key=value pairs separated by "&", in the dictionary's iteration order. A
// key or value the encoder rejects, such as empty text, contributes nothing but its pair is still
// written (for example "=v"). Because every pair adds at least "=", the buffer is empty only for
// an empty dictionary, which yields nothing, as does a value that is not a dictionary.
std::optional<std::string> encodeDictionary(const torvos::Value& map, Encoder encoder) {
    const torvos::Dictionary* dictionary = map.asDictionary();
    if (dictionary == nullptr) {
        return std::nullopt;
    }
    std::string buffer;
    buffer.reserve(256);
    bool first = true;
    for (const auto& [key, value] : *dictionary) {
        if (!first) {
            buffer.push_back('&');
        }
        first = false;
        buffer += encoder(key).value_or(std::string());
        buffer.push_back('=');
        buffer += encoder(textForm(value)).value_or(std::string());
    }
    if (buffer.empty()) {
        return std::nullopt;
    }
    return buffer;
}

}  // namespace

std::optional<std::string> NUCRestKit::encodeParamStringFromDictionary(const torvos::Value& map) {
    return encodeDictionary(map, &NUCRestKit::urlEncodeParameterString);
}

// The same form text as bytes, ready to be a request body.
std::optional<std::vector<std::uint8_t>> NUCRestKit::encodedFormFromDictionary(
    const torvos::Value& map) {
    auto text = encodeDictionary(map, &NUCRestKit::urlEncodePostString);
    if (!text) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Takes keysAndValues as alternating key and value entries and stops at the first absent or null
// one; an unpaired last entry is ignored. The pairs are appended directly to path, with no "?"
// added and no escaping. For example, "/a?" with [k, v] gives "/a?k=v". No pairs yields nothing.
std::optional<std::string> NUCRestKit::createQueryStringForPath(
    std::string_view path, const std::vector<torvos::Value>& keysAndValues) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::string pairs;
    for (std::size_t i = 0; i + 1 < keysAndValues.size(); i += 2) {
        const torvos::Value& key = keysAndValues[i];
        const torvos::Value& value = keysAndValues[i + 1];
        if (key.isAbsentOrNull() || value.isAbsentOrNull()) {
            break;
        }
        if (!pairs.empty()) {
            pairs.push_back('&');
        }
        pairs += key.description();
        pairs.push_back('=');
        pairs += value.description();
    }
    if (pairs.empty()) {
        return std::nullopt;
    }
    return fmt::format("{}{}", path, pairs);
}

}  // namespace tamsor

namespace tamsor {

using torvos::net::HttpRequest;
using torvos::net::Url;

namespace {

// The end of the authority of an absolute URL text ("http://user@[::1]:81"
// in "http://user@[::1]:81/a?q"); 0 when the text does not start with a
// scheme and "//".
std::size_t authorityEnd(std::string_view text) noexcept {
    // A "://" at position 0 means there is no scheme, so the text is not treated as absolute.
    const std::size_t separator = text.find("://");
    if (separator == 0 || separator == std::string_view::npos) {
        return 0;
    }
    const auto isSchemeCharacter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    };
    const std::string_view scheme = text.substr(0, separator);
    // The scheme must start with a letter and contain only letters, digits, "+", "-" and ".".
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) {
        return 0;
    }
    return std::min(text.find_first_of("/?#", separator + 3), text.size());
}

// urlEncodeParameterString of URL text, except that the authority of an
// absolute URL is kept as written.
std::optional<std::string> normalisedURLText(std::string_view text) {
    // In the authority, the brackets of an IPv6 literal and the "@" after user
    // information are structure, not text to escape: it is kept as written
    // and left to the URL parser to judge.
    const std::size_t end = authorityEnd(text);
    // Relative text, or text with an unrecognised scheme, is encoded whole.
    if (end == 0) {
        return NUCRestKit::urlEncodeParameterString(text);
    }
    std::string out(text.substr(0, end));
    if (end < text.size()) {
        auto rest = NUCRestKit::urlEncodeParameterString(text.substr(end));
        if (!rest) {
            return std::nullopt;
        }
        out += *rest;
    }
    return out;
}

}  // namespace

// The path is encoded, then parsed relative to baseURL when that is valid, and on its own
// otherwise. Both successes and failures are cached per thread under the pair of texts.
std::optional<Url> NUCRestKit::createURLForPathStr(std::string_view path, const Url& baseURL) {
    if (path.empty()) {
        return std::nullopt;
    }
    // Requests go to the same few URLs over and over: each thread keeps the
    // last ones it made (the result depends on the two texts alone; a base
    // that is no URL has the empty text).
    struct Made {
        std::string path;
        std::string base;
        std::optional<Url> url;
    };
    // thread_local means each thread has its own cache, so lookups need no locking.
    thread_local torvos::RecentEntries<Made, 4> recent;
    const std::string& base = baseURL.absoluteString();
    if (const Made* made =
            recent.find([&](const Made& m) { return m.path == path && m.base == base; })) {
        return made->url;
    }

    std::optional<Url> url;
    if (auto encoded = normalisedURLText(path)) {
        url = baseURL.isValid() ? Url::parse(*encoded, baseURL) : Url::parse(*encoded);
    }
    // An empty url is remembered too, so a repeated bad path is not re-parsed.
    recent.remember({std::string(path), base, url});
    return url;
}

std::optional<Url> NUCRestKit::createURLForPathStr(std::string_view path,
                                                   std::string_view baseStr) {
    // An empty baseStr leaves the base default-constructed, and the path is then parsed on its own
    // terms by the overload below.
    Url base;
    if (!baseStr.empty()) {
        auto encodedBase = normalisedURLText(baseStr);
        if (!encodedBase) {
            return std::nullopt;
        }
        auto parsed = Url::parse(*encodedBase);
        if (!parsed) {
            return std::nullopt;
        }
        base = std::move(*parsed);
    }
    return createURLForPathStr(path, base);
}

// Present postData, even if empty, makes a POST with a Content-Length equal to its byte count.
// Otherwise the request is a GET. Caching either follows the protocol or ignores local data, and a
// timeout of 0 or less becomes 120 seconds. gzip is always accepted.
std::optional<HttpRequest> NUCRestKit::createRequestForURL(
    const Url& url, bool useCache, double timeoutInterval,
    const std::optional<std::vector<std::uint8_t>>& postData, bool dataIsForm, bool handleCookies) {
    if (!url.isValid()) {
        return std::nullopt;
    }
    HttpRequest request(url);
    if (postData) {
        request.setMethod("POST");
        request.setValue("Content-Length", fmt::format("{}", postData->size()));
        if (dataIsForm) {
            request.setValue("Content-Type", "application/x-www-form-urlencoded");
        }
        request.setBody(*postData);
    } else {
        request.setMethod("GET");
    }
    request.setCachePolicy(useCache ? torvos::net::CachePolicy::UseProtocolCachePolicy
                                    : torvos::net::CachePolicy::ReloadIgnoringLocalCacheData);
    request.setTimeoutInterval(timeoutInterval > 0 ? timeoutInterval : 120.0);
    request.setShouldHandleCookies(handleCookies);
    request.setValue("Accept-Encoding", "gzip");
    return request;
}

std::optional<HttpRequest> NUCRestKit::createRequestForPath(
    std::string_view path, bool useCache, double timeoutInterval,
    const std::optional<std::vector<std::uint8_t>>& postData, bool dataIsForm, bool handleCookies) {
    if (path.empty()) {
        return std::nullopt;
    }
    // No base, so path must make a URL on its own.
    auto url = createURLForPathStr(path, std::string_view());
    if (!url) {
        return std::nullopt;
    }
    return createRequestForURL(*url, useCache, timeoutInterval, postData, dataIsForm,
                               handleCookies);
}

std::optional<HttpRequest> NUCRestKit::createSimpleRequestForURL(const Url& url, bool useCache) {
    // A GET that handles cookies and, with timeout 0, gets the 120-second default.
    return createRequestForURL(url, useCache, 0, std::nullopt, false, true);
}

std::optional<HttpRequest> NUCRestKit::createPostRequestForURL(const Url& url,
                                                               double timeoutInterval,
                                                               const torvos::Value& map,
                                                               bool handleCookies) {
    // When the map is not a non-empty dictionary, the form encoding yields nothing, so this builds
    // a GET request without a body.
    return createRequestForURL(url, false, timeoutInterval, encodedFormFromDictionary(map), true,
                               handleCookies);
}

// Encodes "user:password" as Base64 after "Basic ". For example, 5 bytes of credentials give 8
// characters. An empty user or password yields nothing.
std::optional<std::string> NUCRestKit::basicAuthorizationValue(std::string_view user,
                                                               std::string_view password) {
    if (user.empty() || password.empty()) {
        return std::nullopt;
    }
    const std::string credentials = fmt::format("{}:{}", user, password);
    std::uint64_t length = EstimateBas64EncodedDataSize(credentials.size());
    // A zero estimate happens only when the credentials exceed the encoder's input bound.
    if (length == 0) {
        return std::nullopt;
    }
    std::string encoded(static_cast<std::size_t>(length), '\0');
    if (!Base64EncodeData(credentials.data(), credentials.size(), encoded.data(), length)) {
        return std::nullopt;
    }
    // The estimate is exact, so this resize changes nothing on success, but it keeps the string
    // tied to the reported length.
    encoded.resize(static_cast<std::size_t>(length));
    // The encoder breaks long output into lines; a header value is one line.
    std::erase_if(encoded, [](char c) { return c == '\r' || c == '\n'; });
    return "Basic " + encoded;
}

std::optional<HttpRequest> NUCRestKit::addBasicAuthToURLRequest(const HttpRequest& request,
                                                                std::string_view userName,
                                                                std::string_view password) {
    auto value = basicAuthorizationValue(userName, password);
    if (!value) {
        return std::nullopt;
    }
    // The given request is left as it is; the header goes on a copy.
    HttpRequest copy = request;
    copy.addValue("Authorization", *value);
    return copy;
}

std::optional<torvos::net::Credential> NUCRestKit::createURLCredentialForUser(
    const std::optional<std::string_view>& user, const std::optional<std::string_view>& password) {
    // Both must be present, but empty texts are accepted as given.
    if (!user || !password) {
        return std::nullopt;
    }
    return torvos::net::Credential{std::string(*user), std::string(*password),
                                   torvos::net::Credential::Persistence::ForSession};
}

namespace {

// Validates UTF-8 across chunk boundaries: `pending` keeps the bytes of a
// sequence that a chunk cut in two.
class UTF8Validator {
  public:
    // Appends the chunk and validates everything except an incomplete sequence at the end, which
    // is kept for the next chunk. The scan goes back over at most three continuation bytes to a
    // lead byte. For example, a chunk ending in 0xE2 0x82 finds lead 0xE2 at back 2, which needs 3
    // bytes, so those two bytes are held back. If no lead is found, nothing is held and validation
    // judges those bytes.
    bool feed(const char* data, std::size_t length) {
        pending_.append(data, length);
        // Keep back an incomplete sequence at the end (at most 3 bytes).
        std::size_t cut = pending_.size();
        for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
            const auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
            if ((c & 0xC0u) == 0x80u) {
                continue;
            }
            const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (needed > back) {
                cut = pending_.size() - back;
            }
            break;
        }
        if (!isValidUTF8(std::string_view(pending_).substr(0, cut))) {
            return false;
        }
        pending_.erase(0, cut);
        return true;
    }
    // Bytes still held at the end mean the file stopped in the middle of a sequence.
    bool finish() const { return pending_.empty(); }

  private:
    std::string pending_;
};

}  // namespace

// The path must give a file URL to a regular file. A leading byte-order mark decides the encoding
// without reading further, provided some bytes follow the mark. Otherwise the whole file must be
// non-empty, valid UTF-8, read in 64 KiB chunks.
bool NUCRestKit::getStringEncoding(StringEncoding* encoding, std::string_view path) {
    if (encoding == nullptr) {
        return false;
    }
    auto url = createURLForPathStr(path, std::string_view());
    if (!url || !url->isFileUrl()) {
        return false;
    }
    // Only regular files hold text.
    struct stat info {};
    const torvos::FileDescriptor file = torvos::openRegularFile(url->filePath(), &info);
    if (!file) {
        return false;
    }
    const int fd = file.get();
    // Reads up to `length` bytes; nothing on a read error.
    auto readSome = [fd](char* buffer, std::size_t length) -> std::optional<std::size_t> {
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n = ::read(fd, buffer + got, length - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::nullopt;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    char head[4] = {};
    const auto headRead = readSome(head, sizeof head);
    if (!headRead) {
        return false;
    }
    const std::size_t headLength = *headRead;
    const std::string_view start(head, headLength);
    struct Mark {
        std::string_view bytes;
        StringEncoding encoding;
    };
    // Longer marks first: the UTF-32 LE mark begins with the UTF-16 LE one.
    static constexpr Mark kMarks[] = {
        {std::string_view("\xFF\xFE\x00\x00", 4), kUTF32LittleEndianStringEncoding},
        {std::string_view("\x00\x00\xFE\xFF", 4), kUTF32BigEndianStringEncoding},
        {"\xEF\xBB\xBF", kUTF8StringEncoding},
        {"\xFE\xFF", kUTF16BigEndianStringEncoding},
        {"\xFF\xFE", kUTF16LittleEndianStringEncoding},
    };
    for (const Mark& mark : kMarks) {
        if (start.starts_with(mark.bytes)) {
            // The text after the mark must not be empty.
            if (static_cast<std::uint64_t>(info.st_size) <= mark.bytes.size()) {
                return false;
            }
            *encoding = mark.encoding;
            return true;
        }
    }
    // An empty file has no mark and no text, so no encoding is reported.
    if (headLength == 0) {
        return false;
    }
    UTF8Validator validator;
    if (!validator.feed(head, headLength)) {
        return false;
    }
    // Reading continues from the descriptor after the 4 head bytes already fed.
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const auto got = readSome(chunk.data(), chunk.size());
        if (!got) {
            return false;
        }
        if (*got == 0) {
            break;
        }
        if (!validator.feed(chunk.data(), *got)) {
            return false;
        }
    }
    if (!validator.finish()) {
        return false;
    }
    *encoding = kUTF8StringEncoding;
    return true;
}

namespace {

torvos::Error uploadError(std::int64_t code, std::string reason) {
    return torvos::Error(NUCRestKitErrorDomain, code, std::nullopt, std::move(reason));
}

}  // namespace

// The checks run in a fixed order, and the first failing one sets *error. For a symbolic link,
// stat checks that the target exists, while lstat describes the link itself, which is then
// rejected. A broken link therefore fails at stat with a POSIX error.
bool NUCRestKit::canUploadFileAtURL(const Url& fileURL, std::uint64_t* outLength,
                                    torvos::Error* error) {
    auto fail = [&](torvos::Error e) {
        torvos::setError(error, std::move(e));
        return false;
    };
    if (!fileURL.isValid()) {
        return fail(uploadError(kNUCRestKitErrorInvalidFileURL, "FileURL cannot be nil"));
    }
    if (fileURL.path().empty()) {
        return fail(uploadError(kNUCRestKitErrorInvalidFileURL, "File path is invalid"));
    }
    if (!fileURL.isFileUrl()) {
        return fail(
            uploadError(kNUCRestKitErrorInvalidFileURL, "URL parameter must be a file URL"));
    }
    const std::string path = fileURL.filePath().string();
    if (path.empty()) {
        return fail(uploadError(kNUCRestKitErrorInvalidFileURL, "File path is invalid"));
    }

    // Reachable: the item, or the target of a final symbolic link, exists.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        return fail(torvos::net::makePOSIXError(errno, path));
    }
    // The attributes of the item itself.
    struct stat item {};
    if (::lstat(path.c_str(), &item) != 0) {
        return fail(torvos::net::makePOSIXError(errno, path));
    }
    if (S_ISLNK(item.st_mode)) {
        return fail(
            uploadError(kNUCRestKitErrorIsSymbolicLink, "Symbolic links are not supported"));
    }
    if (::access(path.c_str(), F_OK) != 0) {
        return fail(
            uploadError(kNUCRestKitErrorFileMissing, fmt::format("{} does not exist", path)));
    }
    if (S_ISDIR(item.st_mode)) {
        return fail(uploadError(kNUCRestKitErrorIsDirectory, "Directories are not supported"));
    }
    // AT_EACCESS checks readability with the effective user and group IDs.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        return fail(uploadError(kNUCRestKitErrorNotReadable,
                                fmt::format("{} does not have read permissions set", path)));
    }
    // A size of 0 fails here, so a successful call always reports a positive length.
    if (item.st_size <= 0) {
        return fail(uploadError(kNUCRestKitErrorSizeMissingOrZero,
                                fmt::format("{} has zero length", path)));
    }
    if (outLength != nullptr) {
        *outLength = static_cast<std::uint64_t>(item.st_size);
    }
    // On success *error is reset to a default Error.
    torvos::setError(error, torvos::Error());
    return true;
}

}  // namespace tamsor
