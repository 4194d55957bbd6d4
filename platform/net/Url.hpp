#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Export.hpp"

namespace torvos::net {

// An absolute URL. Parsing and RFC 3986 reference resolution go through
// libcurl's URL API; the stored text is libcurl's normalised form (lower-case
// scheme, dot segments removed, "/" for an empty path of a hierarchical URL).
// Components are kept as they appear in the URL (percent-encoded), except
// path() and filePath(), which are decoded. An empty Url (default-constructed)
// is "no URL": isValid() is false and every component is empty.
class TAMSOR_EXPORT Url {
  public:
    Url() = default;

    // Parses an absolute URL ("https://host/p?q", "file:///tmp/x"). Any scheme
    // is accepted; the text must not hold spaces or control characters (escape
    // them first). Returns nothing when the text is not an absolute URL.
    static std::optional<Url> parse(std::string_view text);
    // Resolves `reference` against `base` (RFC 3986 section 5): an absolute
    // URL stands alone, "/x" replaces the base's path, "x" is resolved against
    // the base's directory, "?q" and "#f" keep the base's path. Returns nothing
    // when the reference does not parse or the base is not valid.
    static std::optional<Url> parse(std::string_view reference, const Url& base);
    // A file URL for a local path; a relative path is made absolute against the
    // current directory. `isDirectory` adds a trailing "/" when missing.
    static Url fileUrl(const std::filesystem::path& path, bool isDirectory = false);

    bool isValid() const noexcept { return !text_.empty(); }
    explicit operator bool() const noexcept { return isValid(); }

    // The whole URL as text.
    const std::string& absoluteString() const noexcept { return text_; }
    // Lower-case scheme ("https"), without ":".
    const std::string& scheme() const noexcept { return scheme_; }
    // Host name as written (IPv6 addresses keep their brackets); empty when none.
    const std::string& host() const noexcept { return host_; }
    // The explicit port, when the URL names one.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // The host with ":port" when the URL names a port other than its scheme's
    // default ("h:8080"; "h" for "http://h:80/"): the value of an HTTP "Host"
    // field. Empty when the URL has no host.
    std::string hostWithPort() const;
    const std::optional<std::string>& user() const noexcept { return user_; }
    const std::optional<std::string>& password() const noexcept { return password_; }
    // The path, percent-decoded, with a trailing "/" removed unless the path is
    // just "/" ("http://h/a/b/" gives "/a/b"). Empty when the URL has no path
    // or is opaque ("mailto:a@b").
    std::string path() const;
    // The path exactly as it appears in the URL (still percent-encoded).
    const std::string& encodedPath() const noexcept { return encodedPath_; }
    // The query without "?", as written; nothing when the URL has no "?".
    const std::optional<std::string>& query() const noexcept { return query_; }
    // The fragment without "#", as written; nothing when the URL has no "#".
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    bool isFileUrl() const noexcept { return scheme_ == "file"; }
    // For a file URL, the local path it names (decoded). Empty otherwise, and
    // when the decoded path holds a NUL byte ("%00"), which no file name can.
    std::filesystem::path filePath() const;
    // Last component of path() ("b" for "/a/b/"; "/" for "/"); empty when no path.
    std::string lastPathComponent() const;
    // Extension of the last path component without the dot ("jpg"); empty when none.
    std::string pathExtension() const;
    // A copy with `component` added to the path, separated by exactly one "/".
    // The component is percent-encoded where needed ("a b" becomes "a%20b");
    // "/" inside it is kept. An empty component adds a trailing "/" only.
    // The query and fragment stay as they are.
    Url appendingPathComponent(std::string_view component) const;
    // A copy with `segments` added to the path, separated from it by exactly
    // one "/" and from each other by "/". Everything outside the characters a
    // segment may hold is percent-encoded, "/" and "%" included ("log/1"
    // becomes "log%2F1"), so each segment comes back whole from the server's
    // path; an empty segment stays an empty segment ("a", "", "b" gives
    // "a//b"), and "." and ".." stay segments of dots ("%2E", "%2E%2E")
    // instead of being resolved. The query and fragment are dropped.
    Url appendingPathSegments(std::initializer_list<std::string_view> segments) const;

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.text_ == b.text_; }
    friend std::strong_ordering operator<=>(const Url& a, const Url& b) noexcept {
        return a.text_ <=> b.text_;
    }

  private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::string encodedPath_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    static std::optional<Url> fromHandle(void* handle);
    // libcurl's reading of a URL with a "/" after the scheme.
    static std::optional<Url> parseHierarchical(std::string_view text);
    // A copy with `encoded` (already percent-encoded) after the path and one "/".
    Url appendingEncodedPath(std::string_view encoded) const;
    // "mailto:a@b": no "/" after the scheme, hence no hierarchy.
    bool isOpaque() const noexcept {
        return text_.size() > scheme_.size() + 1 && text_[scheme_.size() + 1] != '/';
    }
};

// Percent-decodes `text` ("%41" gives "A"); nothing when a "%" is not followed
// by two hexadecimal digits. The bytes are returned as they are (not checked
// for UTF-8).
TAMSOR_EXPORT std::optional<std::string> percentDecode(std::string_view text);

}  // namespace torvos::net
