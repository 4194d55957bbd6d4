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

TEST(NUCRestKitEncoding, DecodeReadsEitherCase) {
    EXPECT_EQ(NUCRestKit::urlDecodeString("a%2fb%2Fc"), "a/b/c");
    EXPECT_EQ(NUCRestKit::urlDecodeString("%C3%A9t%C3%A9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(NUCRestKit::urlDecodeString("plain"), "plain");
}

TEST(NUCRestKitEncoding, EscapingInAnotherCharacterSet) {
    const CharsetId latin1 = charsetIdForStringEncoding(kISOLatin1StringEncoding);
    EXPECT_EQ(NUCRestKit::addPercentEscapes("\xC3\xA9 x", "", "", latin1), "%E9%20x");
    // A character that Latin-1 cannot hold gives nothing.
    EXPECT_EQ(NUCRestKit::addPercentEscapes("\xE2\x82\xAC", "", "", latin1), std::nullopt);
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
