#include <gtest/gtest.h>

#include <utility>

#include "net/Url.hpp"

using torvos::net::percentDecode;
using torvos::net::Url;

namespace {

std::string resolve(const char* reference, const Url& base) {
    auto url = Url::parse(reference, base);
    return url ? url->absoluteString() : std::string("<none>");
}

}  // namespace

// RFC 3986 section 5.4: every normal and abnormal example.
TEST(Url, ResolvesTheReferenceExamples) {
    // The base has a parameter segment and a query, so each case shows which parts of the base a
    // reference keeps or replaces.
    const auto base = Url::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        // 5.4.1 normal examples
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},  // libcurl writes "/" for an empty path
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // 5.4.2 abnormal examples
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},  // strict parsers
    };
    // Each failure prints its reference text, since the loop gives no other clue about which row
    // broke.
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(resolve(reference, *base), expected) << "reference \"" << reference << "\"";
    }
}

TEST(Url, ResolvesBeneathABaseDirectory) {
    const auto base = Url::parse("https://h.example/api/v1/");
    ASSERT_TRUE(base);
    // The base path ends in a slash, so a relative name lands beneath v1 instead of replacing its
    // last segment.
    EXPECT_EQ(resolve("session", *base), "https://h.example/api/v1/session");
    EXPECT_EQ(resolve("/status", *base), "https://h.example/status");
    EXPECT_EQ(resolve("https://other.example/x", *base), "https://other.example/x");
    // An unescaped space makes the reference unparseable instead of being escaped silently.
    EXPECT_EQ(resolve("a b", *base), "<none>");  // spaces must be escaped first
    // A default Url is not a valid base, so even a plain name cannot be resolved against it.
    EXPECT_EQ(resolve("x", Url()), "<none>");
    // mailto parses on its own but cannot serve as a base, because it has no hierarchical path for
    // a reference to resolve against.
    EXPECT_FALSE(Url::parse("mailto:a@b") && Url::parse("x", *Url::parse("mailto:a@b")));
    // Neither a URL nor a reference: no scheme starts with "+", and a first
    // segment with a colon would read as one.
    EXPECT_EQ(resolve("+tp://h/x", *base), "<none>");
}

TEST(Url, ParsesComponents) {
    // The scheme is lowercased while the host keeps its case; encodedPath keeps the escapes, and
    // path decodes them.
    const auto url = Url::parse("HTTPS://user:pw@Host.example:8443/a/b%20c/?k=v&x=%41#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "Host.example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "pw");
    EXPECT_EQ(url->encodedPath(), "/a/b%20c/");
    // path() decodes %20 and also drops the trailing slash, while lastPathComponent gives the last
    // non-empty segment.
    EXPECT_EQ(url->path(), "/a/b c");
    // The query stays escaped: %41 is not decoded.
    EXPECT_EQ(url->query(), "k=v&x=%41");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->lastPathComponent(), "b c");
    EXPECT_FALSE(url->isFileUrl());

    const auto bare = Url::parse("http://h.example");
    ASSERT_TRUE(bare);
    // An authority with no path gets "/" in both its string and its path, while the query and port
    // are absent rather than empty.
    EXPECT_EQ(bare->absoluteString(), "http://h.example/");
    EXPECT_EQ(bare->path(), "/");
    EXPECT_FALSE(bare->query());
    EXPECT_FALSE(bare->port());

    const auto opaque = Url::parse("mailto:someone@example.org?subject=x");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->scheme(), "mailto");
    // mailto has no authority, so path reads as empty, and the part after ? is still split off as
    // the query.
    EXPECT_EQ(opaque->path(), "");
    EXPECT_EQ(opaque->query(), "subject=x");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    // Each entry must fail on its own: empty text, relative references, an unescaped space or
    // newline, a port above 65535, a missing scheme, and a scheme starting with a digit.
    for (const char* text : {"", "status", "/status", "http://h/a b", "http://h/\n",
                             "http://h:99999/", "://x", "1http://x/"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
    EXPECT_FALSE(Url().isValid());
    // A default Url is invalid and prints as an empty string.
    EXPECT_EQ(Url().absoluteString(), "");
}

TEST(Url, MakesAndReadsFileUrls) {
    // fileUrl escapes the space in the path but leaves the dots alone; filePath and path both give
    // the decoded form back.
    const Url file = Url::fileUrl("/tmp/some dir/photo.v2.jpg");
    EXPECT_TRUE(file.isFileUrl());
    EXPECT_EQ(file.absoluteString(), "file:///tmp/some%20dir/photo.v2.jpg");
    EXPECT_EQ(file.filePath(), "/tmp/some dir/photo.v2.jpg");
    EXPECT_EQ(file.path(), "/tmp/some dir/photo.v2.jpg");
    EXPECT_EQ(file.lastPathComponent(), "photo.v2.jpg");
    // pathExtension takes only the text after the last dot, so photo.v2.jpg gives jpg.
    EXPECT_EQ(file.pathExtension(), "jpg");

    // The second argument marks a directory, which adds the trailing slash so that appending lands
    // inside it.
    const Url dir = Url::fileUrl("/var/bundle", true);
    EXPECT_EQ(dir.absoluteString(), "file:///var/bundle/");
    EXPECT_EQ(dir.appendingPathComponent("Base.l10n").filePath(), "/var/bundle/Base.l10n");

    const auto parsed = Url::parse("file:///etc/os-release");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isFileUrl());
    EXPECT_EQ(parsed->filePath(), "/etc/os-release");
    // os-release has no dot, so its extension is empty.
    EXPECT_EQ(parsed->pathExtension(), "");
    // A URL that is not a file URL has no file path.
    EXPECT_EQ(Url::parse("http://h/x")->filePath(), "");
    // An escaped NUL would cut the path short in every system call: no path.
    EXPECT_EQ(Url::parse("file:///tmp/d/data.bin%00.txt")->filePath(), "");

    // The root, however it is reached, reads back as itself.
    for (const Url& root :
         {Url::fileUrl("/"), *Url::parse("file:///"), *Url::parse("file:////..?q")}) {
        // rfind with position 0 acts as a prefix test on the printed string.
        EXPECT_EQ(root.absoluteString().rfind("file:///", 0), 0u) << root.absoluteString();
        EXPECT_EQ(root.filePath(), "/");
        // Parsing the printed string gives back an equal Url, so the root's form survives a round
        // trip.
        EXPECT_EQ(Url::parse(root.absoluteString()), root);
    }
    // A path that resolves to a drive letter, which file URLs may not hold here.
    EXPECT_FALSE(Url::parse("file:////../e:"));
    EXPECT_FALSE(Url::parse("file:///e:"));
}

TEST(Url, AppendsPathComponents) {
    const auto base = Url::parse("http://h.example:81/api?q=1#f");
    ASSERT_TRUE(base);
    // The query and the fragment stay behind the new path.
    EXPECT_EQ(base->appendingPathComponent("").absoluteString(), "http://h.example:81/api/?q=1#f");
    EXPECT_EQ(base->appendingPathComponent("assets/strings").absoluteString(),
              "http://h.example:81/api/assets/strings?q=1#f");
    // Characters that would end the path or start an escape are escaped themselves, so ?, # and %
    // stay part of the path.
    EXPECT_EQ(base->appendingPathComponent("a b?#%").absoluteString(),
              "http://h.example:81/api/a%20b%3F%23%25?q=1#f");
    // A bracketed IPv6 host with a port survives the rebuilding of the URL.
    EXPECT_EQ(Url::parse("http://[::1]:8080/x")->appendingPathComponent("").absoluteString(),
              "http://[::1]:8080/x/");
    const auto slashed = Url::parse("http://h.example/api/");
    // A leading slash on the component is not doubled with the base's trailing one.
    EXPECT_EQ(slashed->appendingPathComponent("/x").absoluteString(), "http://h.example/api/x");
}

TEST(Url, AppendsWholeSegments) {
    // A segment keeps its slashes and escapes: each comes back as one segment.
    const auto base = Url::parse("http://h.example/api");
    ASSERT_TRUE(base);
    // Each string becomes exactly one segment: its slash is escaped to %2F, and an existing %2F is
    // escaped again to %252F.
    const Url url = base->appendingPathSegments({"log/1", "50%2F", "a b", "plain-id_7.txt"});
    EXPECT_EQ(url.absoluteString(), "http://h.example/api/log%2F1/50%252F/a%20b/plain-id_7.txt");
    EXPECT_EQ(url.encodedPath(), "/api/log%2F1/50%252F/a%20b/plain-id_7.txt");
    // An empty segment stays one; a base ending in "/" gets no second one;
    // the base's query stays after the path.
    EXPECT_EQ(Url::parse("http://h.example/v1/?q")
                  ->appendingPathSegments({"results", "", "data", "L"})
                  .absoluteString(),
              "http://h.example/v1/results//data/L?q");
    // Dot segments are segments too, not steps up the path.
    const Url dots = base->appendingPathSegments({"results", "..", "data", "."});
    // Dot segments are written escaped so they are not normalized away, while path() decodes them
    // back to .. and .
    EXPECT_EQ(dots.absoluteString(), "http://h.example/api/results/%2E%2E/data/%2E");
    EXPECT_EQ(dots.path(), "/api/results/../data/.");
}

TEST(Url, HostWithPortLeavesOutOnlyTheSchemesDefault) {
    // Each row pairs a URL with its host-and-port text: the port is dropped only when it equals
    // the scheme's default, 80 for http and 443 for https, and the user info never appears.
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:38385/v1/", "127.0.0.1:38385"},
        {"http://h.example/", "h.example"},
        {"http://h.example:80/", "h.example"},
        {"https://h.example:443/", "h.example"},
        {"https://h.example:80/", "h.example:80"},
        {"http://[::1]:8080/x/", "[::1]:8080"},
        {"http://user:pw@h.example:81/a", "h.example:81"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Url::parse(text)->hostWithPort(), expected) << text;
    }
    EXPECT_EQ(Url().hostWithPort(), "");
}

TEST(Url, PercentDecodes) {
    // Both %2f and %2F decode to a slash, so the case of the hex digits does not matter.
    EXPECT_EQ(percentDecode("a%20b%2f%2F"), "a b//");
    EXPECT_EQ(percentDecode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(percentDecode(""), "");
    // A % that is not followed by two hex digits makes the whole decode fail, instead of passing
    // the text through.
    EXPECT_FALSE(percentDecode("100%"));
    EXPECT_FALSE(percentDecode("%4"));
    EXPECT_FALSE(percentDecode("%zz"));
}
