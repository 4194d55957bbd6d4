#include "http/NUCURLRequestGenerator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "http/NUCRestKit.hpp"

namespace tamsor {
namespace {

namespace fs = std::filesystem;
using torvos::Error;
using torvos::Value;
using torvos::net::HttpRequest;
using torvos::net::Url;

// Sets (or, for nullptr, unsets) the locale variables, restoring them afterwards.
class LocaleEnvironment {
  public:
    LocaleEnvironment(const char* language, const char* lcAll, const char* lcMessages,
                      const char* lang) {
        const char* values[] = {language, lcAll, lcMessages, lang};
        for (std::size_t i = 0; i < 4; ++i) {
            const char* old = std::getenv(kNames[i]);
            saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
            set(kNames[i], values[i]);
        }
    }
    ~LocaleEnvironment() {
        for (std::size_t i = 0; i < 4; ++i) {
            set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
        }
    }

  private:
    static void set(const char* name, const char* value) {
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved_[4];
};

std::string bodyText(const HttpRequest& request) {
    return request.body() ? std::string(request.body()->begin(), request.body()->end()) : "";
}

Value params(std::vector<std::pair<std::string, Value>> entries) {
    return Value::dictionary(std::move(entries));
}

Value defaultHeader(const NUCURLRequestGenerator& generator, std::string_view name) {
    return generator.defaultRequestHeaders().asDictionary()->get(name);
}

TEST(NUCURLRequestGenerator, AcceptLanguageFromThePreferredLanguages) {
    {
        LocaleEnvironment env("de:en:fr:it:es:nl:pt", nullptr, nullptr, nullptr);
        auto generator = NUCURLRequestGenerator::generator();
        EXPECT_EQ(generator->defaultRequestHeaders().asDictionary()->size(), 1u);
        // The seventh language is not listed.
        EXPECT_EQ(defaultHeader(*generator, "Accept-Language"),
                  Value("de;q=1, en;q=0.9, fr;q=0.8, it;q=0.7, es;q=0.6, nl;q=0.5"));
    }
    {
        LocaleEnvironment env(nullptr, nullptr, "fr_CA.UTF-8@x", "de_DE.UTF-8");
        EXPECT_EQ(defaultHeader(*NUCURLRequestGenerator::generator(), "Accept-Language"),
                  Value("fr-CA;q=1"));
    }
    {
        // No preferred language: no header at all rather than an empty one.
        LocaleEnvironment env(nullptr, "POSIX", nullptr, nullptr);
        auto generator = NUCURLRequestGenerator::generator();
        EXPECT_TRUE(defaultHeader(*generator, "Accept-Language").isAbsent());
        auto request = generator->requestWithMethod("GET", "http://example.test/", Value(), false);
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->value("Accept-Language"));
        // An empty value set directly (an older archive holds one) is left out too.
        generator->setDefaultHeadersDictionary(params({{"Accept-Language", ""}, {"X-Kept", "1"}}));
        request = generator->requestWithMethod("GET", "http://example.test/", Value(), false);
        EXPECT_FALSE(request->value("Accept-Language"));
        EXPECT_EQ(request->value("X-Kept"), "1");
    }
}

TEST(NUCURLRequestGenerator, DefaultHeadersAndAuthorisation) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setDefaultValue("1", "X-Test");
    generator->setDefaultValue("2", "");
    EXPECT_EQ(defaultHeader(*generator, "X-Test"), Value("1"));
    generator->setDefaultValue("", "X-Test");
    EXPECT_TRUE(defaultHeader(*generator, "X-Test").isAbsent());

    generator->setBasicAuthForUsername("Aladdin", "open sesame");
    EXPECT_EQ(defaultHeader(*generator, "Authorization"),
              Value("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    generator->setBasicAuthForUsername("user", "");
    EXPECT_EQ(defaultHeader(*generator, "Authorization"),
              Value("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    // Credentials longer than one Base64 line stay one header line.
    generator->setBasicAuthForUsername(std::string(60, 'u'), "p");
    EXPECT_EQ(defaultHeader(*generator, "Authorization").stringOr("").find_first_of("\r\n"),
              std::string::npos);

    generator->setAuthHeaderWithToken("abc");
    EXPECT_EQ(defaultHeader(*generator, "Authorization"), Value("Token token=\"abc\""));
    generator->setAuthHeaderForSPNEGO("YII=");
    EXPECT_EQ(defaultHeader(*generator, "Authorization"), Value("Negotiate YII="));
    generator->setAuthHeaderWithCookie("session=1");
    generator->clearAuthHeader();
    EXPECT_TRUE(defaultHeader(*generator, "Authorization").isAbsent());
    EXPECT_EQ(defaultHeader(*generator, "cookie"), Value("session=1"));
}

TEST(NUCURLRequestGenerator, UserAgentIsMadeASCII) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setUserAgent("Agent/1.0 (Linux)");
    EXPECT_EQ(generator->userAgent(), "Agent/1.0 (Linux)");
    generator->setUserAgent(
        "Gr\xC3\xBC\xC3\x9F"
        "e/2 \xCE\xA9mega");
    EXPECT_EQ(generator->userAgent(), "Grusse/2 Omega");
    generator->setUserAgent("\xE2\x98\x83/1");  // a snowman has no Latin form
    EXPECT_EQ(generator->userAgent(), "/1");
    generator->setUserAgent("");
    EXPECT_FALSE(generator->userAgent());
}

TEST(NUCURLRequestGenerator, RelativeURLsResolveBelowTheBase) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setBaseURLPath("http://example.test/api");
    generator->setTimeoutInterval(12.5);
    generator->setCachePolicy(4);
    auto request = generator->requestWithMethod("post", "session", Value(), false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url().absoluteString(), "http://example.test/api/session");
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->timeoutInterval(), 12.5);
    EXPECT_EQ(request->cachePolicy(), 4u);

    generator->setBaseURLPath("100%");  // gives no URL: the base stays
    EXPECT_EQ(generator->baseURL().absoluteString(), "http://example.test/api/");

    // The "/" goes at the end of the path; the query stays.
    generator->setBaseURLPath("http://h.test/api?x=1");
    EXPECT_EQ(generator->baseURL().absoluteString(), "http://h.test/api/?x=1");
    // IPv6 literals and user information are taken as they stand.
    generator->setBaseURLPath("http://[::1]:8080/x/");
    EXPECT_EQ(generator->baseURL().absoluteString(), "http://[::1]:8080/x/");
    EXPECT_EQ(
        generator->requestWithMethod("POST", "session", Value(), false)->url().absoluteString(),
        "http://[::1]:8080/x/session");
    generator->setBaseURLPath("http://user:pw@h.example:81/a");
    EXPECT_EQ(generator->baseURL().absoluteString(), "http://user:pw@h.example:81/a/");

    Error error;
    EXPECT_FALSE(generator->requestWithMethod("GET", "", Value(), false, &error));
    EXPECT_EQ(error.failureReason(), "urlStr was empty");
    EXPECT_FALSE(generator->requestWithMethod("GET", "bad%", Value(), false, &error));
    EXPECT_EQ(error.code(), -1006);
    EXPECT_EQ(error.failureReason(), "Could not create URL for request");
    EXPECT_FALSE(generator->requestWithMethod("", "x", Value(), false, &error));
    EXPECT_EQ(error.failureReason(), "method or url were nil");
}

TEST(NUCURLRequestGenerator, QueryGoesIntoTheURLWithTheRightSeparator) {
    auto generator = NUCURLRequestGenerator::generator();
    auto url = [&](std::string_view method, std::string_view target, const Value& parameters) {
        auto request = generator->requestWithMethod(method, target, parameters, false);
        return request ? request->url().absoluteString() : std::string("(none)");
    };
    const Value one = params({{"q", "a b"}});
    EXPECT_EQ(url("GET", "http://example.test/s", one), "http://example.test/s?q=a%20b");
    EXPECT_EQ(url("get", "http://example.test/s?x=1", one), "http://example.test/s?x=1&q=a%20b");
    EXPECT_EQ(url("GET", "http://example.test/s", Value::dictionary()), "http://example.test/s");
    EXPECT_EQ(url("GET", "http://example.test/s",
                  params({{"flag", Value::null()}, {"", "dropped"}, {"e", ""}, {"k[]", "v.1"}})),
              "http://example.test/s?flag&e&k[]=v.1");
    // A fragment stays behind the new query.
    auto withFragment =
        generator->requestWithMethod("HEAD", *Url::parse("http://example.test/s#top"), one, false);
    EXPECT_EQ(withFragment->url().absoluteString(), "http://example.test/s?q=a%20b#top");
    // Parameters of other methods without the form flag go nowhere.
    auto put = generator->requestWithMethod("PUT", "http://example.test/s", one, false);
    EXPECT_EQ(put->url().absoluteString(), "http://example.test/s");
    EXPECT_FALSE(put->hasBody());
}

TEST(NUCURLRequestGenerator, KeysAndValuesEscapeDifferently) {
    auto generator = NUCURLRequestGenerator::generator();
    EXPECT_EQ(generator->queryStringFromParameters(
                  params({{"a[b].c~", "[x]"}, {"k:/?&=", ":/?&=;+!@#$()',*"}})),
              "a[b].c~=%5Bx%5D&k%3A%2F%3F%26%3D=%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A");
    EXPECT_EQ(generator->queryStringFromParameters(params({{"n", 5}, {"u", "\xC3\xA9"}})),
              "n=5&u=%C3%A9");
    EXPECT_EQ(generator->queryStringFromParameters(params({{"", "x"}})), std::nullopt);
    generator->setStringEncoding(kISOLatin1StringEncoding);
    EXPECT_EQ(generator->queryStringFromParameters(params({{"u", "\xC3\xA9"}})), "u=%E9");
    // UTF-16: each character's two bytes, no byte-order mark before each one.
    generator->setStringEncoding(kUnicodeStringEncoding);
    auto request = generator->requestWithMethod("GET", "http://example.test/",
                                                params({{"\xC3\xA9t\xC3\xA9", "x"}}), false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url().absoluteString(), "http://example.test/?%E9%00t%E9%00=x");
}

TEST(NUCURLRequestGenerator, FormBodyGetsContentTypeUnlessOneIsConfigured) {
    auto generator = NUCURLRequestGenerator::generator();
    const Value form = params({{"name", "J\xC3\xBCrgen"}, {"x", "1&2"}});
    auto request = generator->requestWithMethod("POST", "http://example.test/f", form, true);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(bodyText(*request), "name=J%C3%BCrgen&x=1%262");

    generator->setStringEncoding(kISOLatin1StringEncoding);
    request = generator->requestWithMethod("POST", "http://example.test/f", form, true);
    EXPECT_EQ(request->value("Content-Type"),
              "application/x-www-form-urlencoded; charset=iso-8859-1");
    EXPECT_EQ(bodyText(*request), "name=J%FCrgen&x=1%262");

    generator->setDefaultValue("text/plain", "Content-Type");
    request = generator->requestWithMethod("POST", "http://example.test/f", form, true);
    EXPECT_EQ(request->value("Content-Type"), "text/plain");
}

TEST(NUCURLRequestGenerator, CustomQueryStringBlockAndItsError) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setQueryStringBlock([](const HttpRequest&, const Value&, Error*) {
        return std::optional<std::string>("custom=1");
    });
    auto request =
        generator->requestWithMethod("GET", "http://example.test/", params({{"a", "b"}}), false);
    EXPECT_EQ(request->url().absoluteString(), "http://example.test/?custom=1");

    generator->setQueryStringBlock([](const HttpRequest&, const Value&, Error* error) {
        *error = Error("Custom", 7);
        return std::optional<std::string>("ignored=1");
    });
    Error error;
    EXPECT_FALSE(generator->requestWithMethod("GET", "http://example.test/", params({{"a", "b"}}),
                                              false, &error));
    EXPECT_EQ(error, Error("Custom", 7));
}

TEST(NUCURLRequestGenerator, JSONBuilderAlwaysEndsWithJSONContentType) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setDefaultValue("text/plain", "Content-Type");
    const Value body = params({{"b", 1}, {"a", Value::array({"x", Value::null()})}});
    auto request =
        generator->requestWithMethodJsonBody("post", "http://example.test/j", Value(), body);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(bodyText(*request), R"({"b":1,"a":["x",null]})");

    Error error;
    EXPECT_FALSE(generator->requestWithMethodJsonBody("POST", "http://example.test/j", Value(),
                                                      Value(), &error));
    EXPECT_EQ(error.failureReason(), "jsonObject, method, or url were nil or empty");
    // A value JSON cannot hold fails with the writer's reason as the description.
    EXPECT_FALSE(generator->requestWithMethodJsonBody(
        "POST", "http://example.test/j", Value(), params({{"d", Value::data({1, 2})}}), &error));
    EXPECT_EQ(error.code(), -1005);
    EXPECT_TRUE(error.descriptionText() && !error.descriptionText()->empty());
}

class NUCURLRequestGeneratorUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() / ("nuc-generator-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    Url file(const std::string& name, std::size_t size) {
        std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'z');
        return Url::fileUrl(dir_ / name);
    }
    fs::path dir_;
    std::shared_ptr<NUCURLRequestGenerator> generator_ = NUCURLRequestGenerator::generator();
    const Url target_ = *Url::parse("http://example.test/u");
};

TEST_F(NUCURLRequestGeneratorUpload, GetHeadAndDeleteAreRefused) {
    const Url upload = file("f", 10);
    for (std::string_view method : {"get", "Head", "DELETE"}) {
        Error json, fromFile, fromData;
        EXPECT_FALSE(generator_->requestWithMethodJsonBody(method, target_, Value(),
                                                           params({{"a", 1}}), &json));
        EXPECT_FALSE(generator_->requestUploadWithMethod(method, target_, Value(), upload, nullptr,
                                                         &fromFile));
        EXPECT_FALSE(generator_->requestUploadWithMethod(method, target_, Value(),
                                                         std::vector<std::uint8_t>{1}, &fromData));
        for (const Error& error : {json, fromFile, fromData}) {
            EXPECT_EQ(error.code(), -1001) << method;
            EXPECT_EQ(error.failureReason(), "HTTPMethod is not valid for this API") << method;
        }
    }
}

TEST_F(NUCURLRequestGeneratorUpload, FileUploadStreamsTheFileWithItsLength) {
    generator_->setDefaultValue("text/plain", "Content-Type");
    std::uint64_t length = 0;
    Error error;
    auto request = generator_->requestUploadWithMethod("put", "http://example.test/u", Value(),
                                                       file("data", 1234), &length, &error);
    ASSERT_TRUE(request) << error.description();
    EXPECT_EQ(length, 1234u);
    EXPECT_EQ(request->value("Content-Length"), "1234");
    EXPECT_EQ(request->value("Content-Type"), "application/octet-stream");
    ASSERT_TRUE(request->bodyStream());

    length = 77;
    EXPECT_FALSE(generator_->requestUploadWithMethod("POST", target_, Value(), file("empty", 0),
                                                     &length, &error));
    EXPECT_EQ(error.domain(), NUCRestKitErrorDomain);
    EXPECT_EQ(error.code(), kNUCRestKitErrorSizeMissingOrZero);
    EXPECT_EQ(length, 77u);
}

TEST_F(NUCURLRequestGeneratorUpload, FileURLWithAnEscapedNulIsRefused) {
    file("data.bin", 10);
    Error error;
    std::uint64_t length = 5;
    EXPECT_FALSE(generator_->requestUploadWithMethod(
        "PUT", target_, Value(),
        *Url::parse(Url::fileUrl(dir_, true).absoluteString() + "data.bin%00.x"), &length, &error));
    EXPECT_EQ(error.domain(), NUCRestKitErrorDomain);
    EXPECT_EQ(error.code(), kNUCRestKitErrorInvalidFileURL);
    EXPECT_EQ(error.failureReason(), "File path is invalid");
    EXPECT_EQ(length, 5u);
}

TEST_F(NUCURLRequestGeneratorUpload, DataUploadSetsOnlyTheBody) {
    auto request = generator_->requestUploadWithMethod("POST", target_, Value(),
                                                       std::vector<std::uint8_t>{'h', 'i'});
    ASSERT_TRUE(request);
    EXPECT_EQ(bodyText(*request), "hi");
    EXPECT_FALSE(request->value("Content-Type"));
    Error error;
    EXPECT_FALSE(generator_->requestUploadWithMethod("POST", target_, Value(),
                                                     std::vector<std::uint8_t>{}, &error));
    EXPECT_EQ(error.failureReason(), "data, method, or url were nil or empty");
}

TEST(NUCURLRequestGeneratorCopying, CopyIsIndependentOfItsOriginal) {
    auto original = NUCURLRequestGenerator::generator();
    original->setBaseURLPath("http://example.test/api/");
    original->setDefaultValue("1", "X-Shared");
    original->setStringEncoding(kISOLatin1StringEncoding);
    original->setQueryStringBlock(
        [](const HttpRequest&, const Value&, Error*) { return std::optional<std::string>("b=1"); });

    auto copy = original->copy();
    EXPECT_EQ(copy->baseURL(), original->baseURL());
    EXPECT_EQ(copy->cfStrEncoding(), original->cfStrEncoding());
    EXPECT_TRUE(copy->queryStringBlock());
    EXPECT_EQ(copy->defaultRequestHeaders(), original->defaultRequestHeaders());

    copy->setDefaultValue("2", "X-Shared");
    copy->setDefaultValue("x", "X-Copy-Only");
    EXPECT_EQ(defaultHeader(*original, "X-Shared"), Value("1"));
    EXPECT_TRUE(defaultHeader(*original, "X-Copy-Only").isAbsent());
}

std::shared_ptr<NUCURLRequestGenerator> roundTrip(const NUCURLRequestGenerator& generator) {
    torvos::KeyedArchiver archiver;
    generator.encodeWithCoder(archiver);
    const std::vector<std::uint8_t> data = archiver.encodedData();
    torvos::KeyedUnarchiver unarchiver(data);
    return NUCURLRequestGenerator::initWithCoder(unarchiver);
}

TEST(NUCURLRequestGeneratorCopying, ArchiveKeepsSettingsAndTruncatesTheTimeout) {
    auto original = NUCURLRequestGenerator::generator();
    original->setTimeoutInterval(30.7);
    original->setBaseURLPath("http://example.test/api");
    original->setDefaultValue("v", "X-Archived");
    original->setStringEncoding(kISOLatin1StringEncoding);
    original->setAllowsCellularAccess(false);
    original->setNetworkServiceType(3);
    original->setJsonWritingOptions(1);

    auto decoded = roundTrip(*original);
    EXPECT_EQ(decoded->timeoutInterval(), 30.0);
    EXPECT_EQ(decoded->baseURL().absoluteString(), "http://example.test/api/");
    EXPECT_EQ(decoded->defaultRequestHeaders(), original->defaultRequestHeaders());
    EXPECT_EQ(decoded->cfStrEncoding(), charsetIdForStringEncoding(kISOLatin1StringEncoding));
    EXPECT_FALSE(decoded->allowsCellularAccess());
    EXPECT_EQ(decoded->networkServiceType(), 3u);
    EXPECT_EQ(decoded->jsonWritingOptions(), 1u);
    EXPECT_TRUE(decoded->shouldHandleCookies());

    original->setTimeoutInterval(-2.9);
    EXPECT_EQ(roundTrip(*original)->timeoutInterval(), -2.0) << "truncated toward zero";

    // Inside a value archive, through the class registry.
    auto root =
        torvos::KeyedArchiver::archivedData(Value(std::shared_ptr<torvos::Object>(original)));
    auto back = torvos::KeyedUnarchiver::unarchivedValue(root).objectAs<NUCURLRequestGenerator>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->baseURL(), original->baseURL());
}

TEST(NUCURLRequestGeneratorCopying, MissingArchiveKeysGiveZeroValues) {
    torvos::KeyedArchiver archiver;
    archiver.encodeInteger(1, "Unrelated");
    const std::vector<std::uint8_t> data = archiver.encodedData();
    torvos::KeyedUnarchiver unarchiver(data);
    auto decoded = NUCURLRequestGenerator::initWithCoder(unarchiver);
    EXPECT_EQ(decoded->timeoutInterval(), 0.0);
    EXPECT_FALSE(decoded->shouldHandleCookies());
    EXPECT_FALSE(decoded->baseURL().isValid());
    EXPECT_TRUE(decoded->defaultRequestHeaders().asDictionary()->empty());
    // Without an archived encoding the generator keeps UTF-8 rather than none.
    EXPECT_EQ(decoded->stringEncoding(), kUTF8StringEncoding);
    decoded->setDefaultValue("1", "X-After");
    EXPECT_EQ(defaultHeader(*decoded, "X-After"), Value("1"));
}

}  // namespace
}  // namespace tamsor
