/*
 * Parses and builds URLs, using libcurl's URL API for hierarchical URLs and splitting opaque ones
 * (those without "/" after the scheme's colon) by hand. fromHandle copies each part out of a curl
 * handle into the Url's fields. parse accepts libcurl's normalised text only when it parses back
 * to itself. Relative references resolve through a handle holding the base, with the empty and
 * fragment-only cases built here instead. Path helpers percent-encode text on the way in and
 * decode it on the way out. Appending rebuilds the full text and parses it again, so each Url
 * returned from these helpers has gone through parse.
 */
#include "net/Url.hpp"

#include <curl/curl.h>

#include <memory>

#include "net/detail/Curl.hpp"

namespace torvos::net {

namespace {

// libcurl's URL handles and the strings it returns must be freed with libcurl's own functions,
// which these deleters call.
struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlStringDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// Returns nothing when libcurl reports the part as absent or fails. The string libcurl hands out
// is copied, then freed when owned goes out of scope.
std::optional<std::string> getPart(CURLU* handle, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(raw);
}

bool isAsciiAlpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Length of the scheme at the start of `text` ("http" in "http://x"), 0 when
// the text does not start with "scheme:".
std::size_t schemeLength(std::string_view text) noexcept {
    if (text.empty() || !isAsciiAlpha(text[0])) {
        return 0;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return i;
        }
        // A letter must come first, then letters, digits, "+", "-" or "." up to the colon. So
        // "h2:x" gives 2, while "2h:x", "a b:x" and text with no colon give 0.
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
            return 0;
        }
    }
    return 0;
}

bool hasForbiddenCharacters(std::string_view text) noexcept {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Rejects space, control characters and DEL anywhere in the text. Bytes above 0x7F pass.
        if (byte <= 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Lowers ASCII letters only; the result is used for schemes.
std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// -1 marks a character that is not a hex digit, which percentDecode treats as malformed.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Characters that stand for themselves inside a path segment (RFC 3986
// pchar without "%" and ":"), plus "/" when `keepSlash` is set.
bool isPathCharacter(unsigned char c, bool keepSlash) noexcept {
    if (isAsciiAlpha(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c))) {
        return true;
    }
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '@':
        case ':':
            return true;
        case '/':
            return keepSlash;
        default:
            return false;
    }
}

std::string encodePath(std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isPathCharacter(byte, keepSlash)) {
            out.push_back(c);
        } else {
            // Every other byte becomes "%XX" with upper-case hex, including "%" itself and each
            // byte of a UTF-8 sequence. So "a b" gives "a%20b" and "é" (C3 A9) gives "%C3%A9".
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

// Cuts at the first "#", so the base's fragment never carries into a resolved reference.
std::string withoutFragment(const std::string& text) {
    const auto hash = text.find('#');
    return hash == std::string::npos ? text : text.substr(0, hash);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A "%" needs two more characters, so "a%4" or a trailing "%" makes the whole text
        // undecodable.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Decoded bytes are not checked, so "%00" yields a NUL and "%2F" a slash; filePath guards
        // against the NUL.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<Url> Url::fromHandle(void* rawHandle) {
    auto* handle = static_cast<CURLU*>(rawHandle);
    auto text = getPart(handle, CURLUPART_URL);
    // Without a full URL text from the handle there is no URL; parts that are absent end up empty
    // or unset.
    if (!text || text->empty()) {
        return std::nullopt;
    }
    Url url;
    url.text_ = std::move(*text);
    // The scheme is lower-cased so later comparisons such as == "file" or "https" hold for any
    // case in the input.
    url.scheme_ = toLower(getPart(handle, CURLUPART_SCHEME).value_or(""));
    url.host_ = getPart(handle, CURLUPART_HOST).value_or("");
    if (auto port = getPart(handle, CURLUPART_PORT)) {
        // A port that is not a number, or is above 65535, leaves port_ unset.
        try {
            const unsigned long value = std::stoul(*port);
            if (value <= 65535) {
                url.port_ = static_cast<std::uint16_t>(value);
            }
        } catch (const std::exception&) {
            // curl only reports ports it validated; keep none otherwise.
        }
    }
    url.user_ = getPart(handle, CURLUPART_USER);
    url.password_ = getPart(handle, CURLUPART_PASSWORD);
    url.encodedPath_ = getPart(handle, CURLUPART_PATH).value_or("");
    url.query_ = getPart(handle, CURLUPART_QUERY);
    url.fragment_ = getPart(handle, CURLUPART_FRAGMENT);
    if (url.scheme_ == "file") {
        // libcurl writes the root of a file URL as "file://(nil)": the text
        // is made from the parts instead.
        if (url.encodedPath_.empty()) {
            url.encodedPath_ = "/";
        }
        url.text_ = "file://" + url.host_ + url.encodedPath_;
        if (url.query_) {
            url.text_ += "?" + *url.query_;
        }
        if (url.fragment_) {
            url.text_ += "#" + *url.fragment_;
        }
    }
    return url;
}

std::optional<Url> Url::parse(std::string_view text) {
    const std::size_t schemeEnd = schemeLength(text);
    // Text without a "scheme:" prefix (a relative reference), or with a space or control character
    // anywhere, is not a URL.
    if (schemeEnd == 0 || hasForbiddenCharacters(text)) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(schemeEnd + 1);
    // rest begins after the colon; only text whose rest starts with "/" is handed to libcurl.
    if (rest.empty() || rest.front() != '/') {
        // An opaque URL ("mailto:a@b", "urn:x"): libcurl parses hierarchical
        // URLs only, so split it here.
        Url url;
        url.scheme_ = toLower(text.substr(0, schemeEnd));
        url.text_ = url.scheme_ + ":" + std::string(rest);
        std::string_view remainder = rest;
        // The fragment is split off first so that a "?" inside it stays in the fragment:
        // "urn:a#b?c" gets path "a", no query and fragment "b?c".
        if (const auto hash = remainder.find('#'); hash != std::string_view::npos) {
            url.fragment_ = std::string(remainder.substr(hash + 1));
            remainder = remainder.substr(0, hash);
        }
        if (const auto question = remainder.find('?'); question != std::string_view::npos) {
            url.query_ = std::string(remainder.substr(question + 1));
            remainder = remainder.substr(0, question);
        }
        url.encodedPath_ = std::string(remainder);
        return url;
    }
    auto url = parseHierarchical(text);
    // Text that libcurl returns unchanged is accepted without a second parse.
    if (!url || url->text_ == text) {
        return url;
    }
    // libcurl's normal form of a few texts is one it refuses or changes again
    // ("file:////../e:" gives "file:///e:", a drive letter it refuses): a URL
    // is only what reads back as itself.
    const auto again = parseHierarchical(url->text_);
    return again && again->text_ == url->text_ ? url : std::nullopt;
}

std::optional<Url> Url::parseHierarchical(std::string_view text) {
    detail::ensureCurlInitialised();
    UrlHandle handle(curl_url());
    if (!handle) {
        return std::nullopt;
    }
    // owned gives libcurl a NUL-terminated copy, which a string_view does not guarantee.
    // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch still parse.
    const std::string owned(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    return fromHandle(handle.get());
}

std::optional<Url> Url::parse(std::string_view reference, const Url& base) {
    // A reference with its own scheme is absolute, so the base is ignored.
    if (schemeLength(reference) != 0) {
        return parse(reference);
    }
    if (!base.isValid() || hasForbiddenCharacters(reference)) {
        return std::nullopt;
    }
    // libcurl mishandles the empty and the fragment-only reference (it drops
    // the base's last segment); both keep the base's whole path and query.
    if (reference.empty()) {
        // The empty reference is the base itself without its fragment.
        return parse(withoutFragment(base.text_));
    }
    if (reference.front() == '#') {
        return parse(withoutFragment(base.text_) + std::string(reference));
    }
    if (base.isOpaque()) {
        // "mailto:a@b" has no hierarchy to resolve against.
        return std::nullopt;
    }
    detail::ensureCurlInitialised();
    UrlHandle handle(curl_url());
    // Setting the reference on a handle that already holds the base makes libcurl resolve it
    // against that base.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.text_.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string owned(reference);
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    // libcurl takes some references for absolute URLs that are neither that
    // nor a valid reference ("+tp://h/x", whose first segment holds a colon):
    // a result that does not read back as a URL on its own is none.
    const auto resolved = fromHandle(handle.get());
    return resolved ? parse(resolved->text_) : std::nullopt;
}

Url Url::fileUrl(const std::filesystem::path& path, bool isDirectory) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // If the absolute path cannot be formed, for example because the current directory cannot be
    // read, the path is used as given.
    if (ec) {
        absolute = path;
    }
    // lexically_normal removes "." and ".." segments without touching the disk: "/tmp/a/../b"
    // becomes "/tmp/b".
    std::string text = absolute.lexically_normal().string();
    // A path still relative after a failure gets a leading slash, so the URL always has an
    // absolute path.
    if (text.empty() || text.front() != '/') {
        text.insert(text.begin(), '/');
    }
    // Directories end in "/" so that references resolved against them land inside the directory.
    if (isDirectory && text.back() != '/') {
        text.push_back('/');
    }
    auto url = parse("file://" + encodePath(text, true));
    return url ? std::move(*url) : Url();
}

std::string Url::hostWithPort() const {
    if (host_.empty() || !port_) {
        return host_;
    }
    const bool schemeDefault =
        (scheme_ == "http" && *port_ == 80) || (scheme_ == "https" && *port_ == 443);
    // The scheme's default port is left out: port 8080 gives "h:8080", while port 443 on https
    // gives "h".
    return schemeDefault ? host_ : host_ + ":" + std::to_string(*port_);
}

std::string Url::path() const {
    if (encodedPath_.empty() || isOpaque()) {
        return {};
    }
    // Malformed escapes leave the encoded path as it is instead of failing.
    std::string decoded = percentDecode(encodedPath_).value_or(encodedPath_);
    // Trailing slashes are dropped but a lone "/" stays: "/a/b//" gives "/a/b".
    while (decoded.size() > 1 && decoded.back() == '/') {
        decoded.pop_back();
    }
    return decoded;
}

std::filesystem::path Url::filePath() const {
    if (!isFileUrl()) {
        return {};
    }
    // Here too, a malformed escape falls back to the encoded text.
    std::string decoded = percentDecode(encodedPath_).value_or(encodedPath_);
    if (decoded.find('\0') != std::string::npos) {
        // Every system call would stop at the NUL and name another file.
        return {};
    }
    return std::filesystem::path(std::move(decoded));
}

std::string Url::lastPathComponent() const {
    const std::string p = path();
    if (p.empty() || p == "/") {
        return p;
    }
    // "/a/b.txt" gives "b.txt"; a path without any slash is returned whole.
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Url::pathExtension() const {
    const std::string last = lastPathComponent();
    const auto dot = last.rfind('.');
    // A leading or trailing dot gives no extension: ".bashrc" and "a." give nothing, and
    // "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) {
        return {};
    }
    return last.substr(dot + 1);
}

Url Url::appendingPathComponent(std::string_view component) const {
    std::string_view rest = component;
    // Leading slashes are stripped so the component goes below the current path; inner slashes
    // stay separators, so "x/y" adds two segments.
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    return appendingEncodedPath(encodePath(rest, true));
}

Url Url::appendingPathSegments(std::initializer_list<std::string_view> segments) const {
    std::string encoded;
    bool first = true;
    for (const std::string_view segment : segments) {
        if (!first) {
            encoded.push_back('/');
        }
        if (segment == "." || segment == "..") {
            // A dot segment would be resolved away ("data/.." is no path
            // below "data"); escaped, it stays one segment of dots.
            for (std::size_t i = 0; i < segment.size(); ++i) {
                encoded += "%2E";
            }
        } else {
            // A slash inside a segment is escaped as "%2F", so each entry stays exactly one
            // segment.
            encoded += encodePath(segment, false);
        }
        first = false;
    }
    return appendingEncodedPath(encoded);
}

Url Url::appendingEncodedPath(std::string_view encoded) const {
    if (!isValid()) {
        return {};
    }
    std::string newPath = encodedPath_;
    // Exactly one "/" joins old and new: "/a" plus "b" and "/a/" plus "b" both give "/a/b".
    if (newPath.empty() || newPath.back() != '/') {
        newPath.push_back('/');
    }
    newPath += encoded;

    std::string text = scheme_ + ":";
    const auto authorityStart = text_.find("//");
    // An authority exists only when "//" follows the scheme's colon directly; opaque URLs skip
    // this.
    if (authorityStart == scheme_.size() + 1) {
        // Keep the authority exactly as it is written.
        const auto pathStart = text_.find('/', authorityStart + 2);
        const auto end = text_.find_first_of("?#", authorityStart + 2);
        // The authority ends at the first "/", "?" or "#" after "//"; when none follows, both
        // finds give npos and substr takes the rest of the text.
        const auto authorityEnd = std::min(pathStart, end);
        text += text_.substr(authorityStart, authorityEnd - authorityStart);
    }
    text += newPath;
    if (query_) {
        text += "?" + *query_;
    }
    if (fragment_) {
        text += "#" + *fragment_;
    }
    // The rebuilt text goes through parse, so the result is normalised and checked; a failure
    // yields an empty Url.
    auto url = parse(text);
    return url ? std::move(*url) : Url();
}

}  // namespace torvos::net
