#include "http/NUCRestKit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsor {
namespace {

using torvos::Value;

TEST(NUCRestKitEncoding, ParameterStringNormalisesEscapesInsteadOfDoublingThem) {
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("a b"), "a%20b");
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("a%20b"), "a%20b");
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("%25"), "%25");
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("%c3%a9"), "%C3%A9");
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(NUCRestKit::urlDecodeString("a%2fb%2Fc%C3%A9"), "a/b/c\xC3\xA9");
}

TEST(NUCRestKitEncoding, StrayPercentSignGivesNothing) {
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("100%"), std::nullopt);
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("%"), std::nullopt);
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("%4"), std::nullopt);
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("%zz"), std::nullopt);
    EXPECT_EQ(NUCRestKit::urlEncodePostString("%"), std::nullopt);
    EXPECT_EQ(NUCRestKit::urlDecodeString("a%2"), std::nullopt);
    // Escapes that do not spell UTF-8 are refused too.
    EXPECT_EQ(NUCRestKit::urlDecodeString("%FF"), std::nullopt);
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString(""), std::nullopt);
}

TEST(NUCRestKitEncoding, ParameterStringKeepsURLStructureAndEscapesTheRest) {
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("http://h/p?a=1&b=2"), "http://h/p?a=1&b=2");
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("a+b@c#d"), "a%2Bb%40c%23d");
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("-._~"), "-._~");
    EXPECT_EQ(NUCRestKit::urlEncodeParameterString("'\"<>^`*[]{}()!$;,\\|"),
              "%27%22%3C%3E%5E%60%2A%5B%5D%7B%7D%28%29%21%24%3B%2C%5C%7C");
}

TEST(NUCRestKitEncoding, PostStringKeepsOnlyUnreservedMarks) {
    EXPECT_EQ(NUCRestKit::urlEncodePostString("a-b.c_d"), "a-b.c_d");
    EXPECT_EQ(NUCRestKit::urlEncodePostString("~/"), "%7E%2F");
    EXPECT_EQ(NUCRestKit::urlEncodePostString("a=b&c d"), "a%3Db%26c%20d");
    EXPECT_EQ(NUCRestKit::urlEncodePostString("x%2By"), "x%2By");
}

TEST(NUCRestKitEncoding, EscapingInAnotherCharacterSet) {
    const CharsetId latin1 = charsetIdForStringEncoding(kISOLatin1StringEncoding);
    EXPECT_EQ(NUCRestKit::addPercentEscapes("\xC3\xA9 x", "", "", latin1), "%E9%20x");
    // A character that Latin-1 cannot hold gives nothing.
    EXPECT_EQ(NUCRestKit::addPercentEscapes("\xE2\x82\xAC", "", "", latin1), std::nullopt);
    // UTF-16 and UTF-32 escapes carry no byte-order mark (one for the whole
    // text would belong to no character); a pair stays one character.
    const CharsetId utf16 = charsetIdForStringEncoding(kUnicodeStringEncoding);
    EXPECT_EQ(NUCRestKit::addPercentEscapes("a\xC3\xA9\xF0\x9F\x98\x80 b", "", "", utf16),
              "a%E9%00%3D%D8%00%DE%20%00b");
    EXPECT_EQ(NUCRestKit::addPercentEscapes("\xC3\xA9", "", "",
                                            charsetIdForStringEncoding(kUTF32StringEncoding)),
              "%E9%00%00%00");
    // A stateful encoding: the switch back to ASCII comes before the kept "b".
    EXPECT_EQ(
        NUCRestKit::addPercentEscapes("\xE6\x97\xA5"
                                      "b",
                                      "", "", charsetIdForStringEncoding(kISO2022JPStringEncoding)),
        "%1B%24%42%46%7C%1B%28%42b");
    // The leave-set only matters for characters that are not URL-legal.
    EXPECT_EQ(NUCRestKit::addPercentEscapes("[]+", "[]+", "+"), "[]%2B");
}

TEST(NUCRestKitForms, DictionaryEncodersKeepOrderAndWriteEmptyParts) {
    Value map = Value::mutableDictionary();
    map.asMutableDictionary()->set("b key", "x/y");
    map.asMutableDictionary()->set("a", Value::null());
    map.asMutableDictionary()->set("n", 42);
    map.asMutableDictionary()->set("bad", "100%");

    EXPECT_EQ(NUCRestKit::encodeParamStringFromDictionary(map), "b%20key=x/y&a=&n=42&bad=");
    auto form = NUCRestKit::encodedFormFromDictionary(map);
    ASSERT_TRUE(form);
    EXPECT_EQ(std::string(form->begin(), form->end()), "b%20key=x%2Fy&a=&n=42&bad=");

    EXPECT_EQ(NUCRestKit::encodeParamStringFromDictionary(Value::dictionary()), std::nullopt);
    EXPECT_EQ(NUCRestKit::encodedFormFromDictionary(Value::null()), std::nullopt);
    EXPECT_EQ(NUCRestKit::encodedFormFromDictionary(Value()), std::nullopt);

    Value nullOnly = Value::dictionary({{"k", Value::null()}});
    form = NUCRestKit::encodedFormFromDictionary(nullOnly);
    ASSERT_TRUE(form);
    EXPECT_EQ(std::string(form->begin(), form->end()), "k=");
}

TEST(NUCRestKitForms, QueryStringForPathAppendsPairsWithoutSeparator) {
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("search?", {"q", "x"}), "search?q=x");
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("search", {"q", "x"}), "searchq=x");
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("s?", {"a", 1, "b", "c d"}), "s?a=1&b=c d");
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("s?", {}), std::nullopt);
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("", {"q", "x"}), std::nullopt);
    // Reading stops at the first missing key or value; the unfinished pair is dropped.
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("s?", {"a", "1", "b", Value::null(), "c", "3"}),
              "s?a=1");
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("s?", {"a", "1", Value(), "2"}), "s?a=1");
    EXPECT_EQ(NUCRestKit::createQueryStringForPath("s?", {"a"}), std::nullopt);
}

}  // namespace
}  // namespace tamsor

// ---- URLs and requests

namespace tamsor {
namespace {

using torvos::net::HttpRequest;
using torvos::net::Url;

Url parsed(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(Url());
}

TEST(NUCRestKitURLs, PathsResolveAgainstTheBase) {
    const Url base = parsed("http://example.test/api/");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("status", base)->absoluteString(),
              "http://example.test/api/status");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("/status", base)->absoluteString(),
              "http://example.test/status");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("https://other.test/x", base)->absoluteString(),
              "https://other.test/x");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("a b", base)->absoluteString(),
              "http://example.test/api/a%20b");
    // Without a base a relative path is no URL.
    EXPECT_EQ(NUCRestKit::createURLForPathStr("status", Url()), std::nullopt);
    EXPECT_EQ(NUCRestKit::createURLForPathStr("", base), std::nullopt);
    EXPECT_EQ(NUCRestKit::createURLForPathStr("100%", base), std::nullopt);

    // The same paths again, against other bases in turn, and none.
    const Url other = parsed("https://other.test:8443/v2/");
    for (int round = 0; round < 3; ++round) {
        for (const char* path : {"status", "/status", "a b", "100%"}) {
            const auto onBase = NUCRestKit::createURLForPathStr(path, base);
            const auto onOther = NUCRestKit::createURLForPathStr(path, other);
            if (std::string_view(path) == "100%") {
                EXPECT_FALSE(onBase || onOther);
                continue;
            }
            ASSERT_TRUE(onBase && onOther) << path;
            EXPECT_EQ(onBase->host(), "example.test") << path;
            EXPECT_EQ(onOther->host(), "other.test") << path;
            EXPECT_EQ(onOther->port(), 8443) << path;
            EXPECT_EQ(NUCRestKit::createURLForPathStr(path, Url()), std::nullopt) << path;
        }
    }
}

TEST(NUCRestKitURLs, AuthorityIsTakenAsWritten) {
    // Brackets of an IPv6 literal and the "@" of user information are part of
    // the authority, not text to escape; the path is still normalised.
    EXPECT_EQ(NUCRestKit::createURLForPathStr("http://[::1]:8080/x/a b", Url())->absoluteString(),
              "http://[::1]:8080/x/a%20b");
    EXPECT_EQ(
        NUCRestKit::createURLForPathStr("http://user:pw@h.example:81/a", Url())->absoluteString(),
        "http://user:pw@h.example:81/a");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("http://[::1]:8080", Url())->absoluteString(),
              "http://[::1]:8080/");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("s?q=[1]", std::string_view("http://[::1]:8080/x/"))
                  ->absoluteString(),
              "http://[::1]:8080/x/s?q=%5B1%5D");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("http://[::1/x", Url()), std::nullopt);
    EXPECT_EQ(NUCRestKit::createURLForPathStr("http://h.example/100%", Url()), std::nullopt);
}

TEST(NUCRestKitURLs, BaseTextThatGivesNoURLGivesNothing) {
    EXPECT_EQ(NUCRestKit::createURLForPathStr("http://example.test/x", std::string_view("base")),
              std::nullopt);
    EXPECT_EQ(NUCRestKit::createURLForPathStr("x", std::string_view("http://example.test/a/"))
                  ->absoluteString(),
              "http://example.test/a/x");
    EXPECT_EQ(NUCRestKit::createURLForPathStr("http://example.test/x", std::string_view())
                  ->absoluteString(),
              "http://example.test/x");
}

TEST(NUCRestKitRequests, PostDataMakesAPostAndTimeoutFallsBackTo120) {
    const Url url = parsed("http://example.test/form");
    auto post =
        NUCRestKit::createRequestForURL(url, false, 0, std::vector<std::uint8_t>{}, true, false);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->method(), "POST");
    EXPECT_EQ(post->value("Content-Length"), "0");
    EXPECT_EQ(post->value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post->value("Accept-Encoding"), "gzip");
    EXPECT_EQ(post->timeoutInterval(), 120.0);
    EXPECT_EQ(post->cachePolicy(), 1u);
    EXPECT_FALSE(post->shouldHandleCookies());

    auto get = NUCRestKit::createSimpleRequestForURL(url, true);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->method(), "GET");
    EXPECT_FALSE(get->hasBody());
    EXPECT_FALSE(get->value("Content-Length"));
    EXPECT_EQ(get->cachePolicy(), 0u);
    EXPECT_EQ(get->timeoutInterval(), 120.0);

    auto timed = NUCRestKit::createRequestForURL(url, true, 7.5, std::nullopt, false, true);
    EXPECT_EQ(timed->timeoutInterval(), 7.5);
    EXPECT_EQ(NUCRestKit::createRequestForURL(Url(), true, 1, std::nullopt, false, true),
              std::nullopt);
}

TEST(NUCRestKitRequests, PostRequestFromDictionaryCarriesTheForm) {
    const Url url = parsed("http://example.test/form");
    auto request = NUCRestKit::createPostRequestForURL(
        url, 5, Value::dictionary({{"name", "a b"}, {"path", "/x"}}), true);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method(), "POST");
    ASSERT_TRUE(request->body());
    EXPECT_EQ(std::string(request->body()->begin(), request->body()->end()),
              "name=a%20b&path=%2Fx");
    EXPECT_EQ(request->value("Content-Length"), "20");

    auto empty = NUCRestKit::createPostRequestForURL(url, 5, Value::dictionary(), true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->method(), "GET");
    EXPECT_FALSE(empty->hasBody());

    auto byPath = NUCRestKit::createRequestForPath("http://example.test/p q", true, 1, std::nullopt,
                                                   false, true);
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->url().absoluteString(), "http://example.test/p%20q");
}

TEST(NUCRestKitRequests, BasicAuthIsAddedToACopyOnly) {
    HttpRequest original(parsed("http://example.test/"));
    auto withAuth = NUCRestKit::addBasicAuthToURLRequest(original, "Aladdin", "open sesame");
    ASSERT_TRUE(withAuth);
    EXPECT_FALSE(original.value("Authorization"));
    EXPECT_EQ(withAuth->value("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    auto twice = NUCRestKit::addBasicAuthToURLRequest(*withAuth, "a", "b");
    EXPECT_EQ(twice->value("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==,Basic YTpi");
    EXPECT_EQ(NUCRestKit::addBasicAuthToURLRequest(original, "user", ""), std::nullopt);

    // Long credentials stay on one line.
    const std::string longUser(80, 'u');
    auto value = NUCRestKit::basicAuthorizationValue(longUser, "secret");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find_first_of("\r\n"), std::string::npos);
    const std::size_t credentialBytes = longUser.size() + 1 + 6;
    EXPECT_EQ(value->size(), std::string("Basic ").size() + 4 * ((credentialBytes + 2) / 3));
}

}  // namespace
}  // namespace tamsor
