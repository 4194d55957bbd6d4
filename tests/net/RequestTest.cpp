/*
 * Checks the request, response and header-field value types without any network. It covers header
 * names that match regardless of case and keep their first spelling, a request's defaults and its
 * two kinds of body, how a response derives its length and MIME type from headers, and the table
 * of standard reason phrases. Each test builds its objects from literal URLs and header lists, so
 * no test depends on another.
 */
#include <gtest/gtest.h>

#include "net/HttpRequest.hpp"
#include "net/HttpResponse.hpp"
#include "net/ReasonPhrases.hpp"

using namespace torvos::net;

TEST(HeaderFields, NamesAreCaseInsensitive) {
    // The parse result is dereferenced directly because the literal is a valid absolute URL.
    HttpRequest request(*Url::parse("http://h/"));
    request.setValue("Content-Type", "text/plain");
    EXPECT_EQ(request.value("content-type"), "text/plain");
    EXPECT_EQ(request.value("CONTENT-TYPE"), "text/plain");

    // Setting under another spelling replaces the value and keeps the first name.
    request.setValue("CONTENT-type", "application/json");
    ASSERT_EQ(request.headers().size(), 1u);
    EXPECT_EQ(request.headers().fields()[0].first, "Content-Type");
    EXPECT_EQ(request.value("Content-Type"), "application/json");

    // A prefix of a stored name does not match: lookups compare whole names, so this yields an
    // empty result rather than a partial hit.
    EXPECT_FALSE(request.value("Content-Typ"));
    request.removeValue("content-TYPE");
    EXPECT_TRUE(request.headers().empty());
}

TEST(HeaderFields, AddAppendsAfterAComma) {
    HeaderFields fields;
    fields.add("Accept", "text/html");
    EXPECT_EQ(fields.value("accept"), "text/html");
    // A second add under a differently cased name joins onto the existing field instead of
    // creating another one; set then overwrites the joined value.
    fields.add("ACCEPT", "application/json");
    EXPECT_EQ(fields.value("Accept"), "text/html,application/json");
    fields.set("accept", "*/*");
    EXPECT_EQ(fields.value("Accept"), "*/*");
    EXPECT_EQ(fields.size(), 1u);
}

TEST(HeaderFields, CompareWithoutOrderOrCase) {
    // Equality ignores field order and name case but still compares values, so a equals b while c
    // differs only in the value under b.
    const HeaderFields a{{"A", "1"}, {"b", "2"}};
    const HeaderFields b{{"B", "2"}, {"a", "1"}};
    const HeaderFields c{{"A", "1"}, {"b", "3"}};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_TRUE(headerNameEquals("x-Trace-ID", "X-TRACE-id"));
    EXPECT_FALSE(headerNameEquals("x-trace", "x-trace-id"));
}

TEST(HttpRequest, DefaultsAndBodies) {
    HttpRequest request(*Url::parse("http://h/"));
    EXPECT_EQ(request.method(), "GET");
    EXPECT_DOUBLE_EQ(request.timeoutInterval(), 60.0);
    EXPECT_EQ(request.cachePolicy(), CachePolicy::UseProtocolCachePolicy);
    EXPECT_TRUE(request.shouldHandleCookies());
    EXPECT_FALSE(request.shouldUsePipelining());
    EXPECT_TRUE(request.allowsCellularAccess());
    EXPECT_EQ(request.networkServiceType(), NetworkServiceType::Default);
    EXPECT_FALSE(request.hasBody());

    // An empty byte body is a body (a POST with "Content-Length: 0").
    request.setBody(std::vector<std::uint8_t>{});
    EXPECT_TRUE(request.hasBody());
    ASSERT_TRUE(request.body());
    EXPECT_TRUE(request.body()->empty());

    // The two kinds of body exclude each other.
    auto stream = std::make_shared<MemoryInputStream>(std::vector<std::uint8_t>{1, 2});
    // Setting a stream clears the byte body, and setting a byte body clears the stream, so at most
    // one is ever held.
    request.setBodyStream(stream);
    EXPECT_FALSE(request.body());
    EXPECT_EQ(request.bodyStream(), stream);
    request.setBody("text");
    EXPECT_FALSE(request.bodyStream());
    EXPECT_EQ(request.body(), (std::vector<std::uint8_t>{'t', 'e', 'x', 't'}));

    // Copies are independent values, except for a shared body stream.
    HttpRequest copy = request;
    copy.setValue("X", "1");
    copy.setMethod("POST");
    EXPECT_FALSE(request.value("X"));
    EXPECT_EQ(request.method(), "GET");
}

TEST(HttpResponse, ReadsLengthAndType) {
    const HttpResponse response(
        *Url::parse("http://h/"), 200,
        {{"Content-Length", " 1234 "}, {"Content-Type", "Application/JSON; charset=utf-8"}});
    // The length is read after trimming the surrounding spaces, and the MIME type comes back
    // lowercased with the parameters after the semicolon dropped.
    EXPECT_EQ(response.expectedContentLength(), 1234u);
    EXPECT_EQ(response.mimeType(), "application/json");
    // Trailing non-digits make the whole length invalid rather than yielding 12, and with no
    // Content-Type header there is no MIME type at all.
    const HttpResponse bad(*Url::parse("http://h/"), 200, {{"Content-Length", "12x"}});
    EXPECT_FALSE(bad.expectedContentLength());
    EXPECT_FALSE(bad.mimeType());
}

TEST(ReasonPhrases, StandardTexts) {
    EXPECT_EQ(reasonPhrase(200), "OK");
    EXPECT_EQ(reasonPhrase(404), "Not Found");
    EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
    // Codes with no table entry get an empty phrase, whether unassigned like 418, negative, or far
    // beyond any status code.
    EXPECT_EQ(reasonPhrase(418), "");
    EXPECT_EQ(reasonPhrase(-1), "");
    EXPECT_EQ(reasonPhrase(99999999999), "");
}
