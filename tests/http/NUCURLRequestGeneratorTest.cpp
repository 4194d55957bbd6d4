#include "http/NUCURLRequestGenerator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "foundation/Json.hpp"
#include "http/NUCRestKit.hpp"

namespace tamsor {
namespace {

namespace fs = std::filesystem;
using torvos::Error;
using torvos::Value;
using torvos::net::HttpRequest;
using torvos::net::Url;

// Sets environment variables for the life of the object, then restores them.
class ScopedEnvironment {
  public:
    ScopedEnvironment(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            apply(name, value);
        }
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string bodyText(const HttpRequest& request) {
    if (!request.body()) {
        return {};
    }
    return std::string(request.body()->begin(), request.body()->end());
}

Value params(std::vector<std::pair<std::string, Value>> entries) {
    return Value::dictionary(std::move(entries));
}

TEST(NUCURLRequestGenerator, AcceptLanguageListsAtMostSixWeightedLanguages) {
    ScopedEnvironment env({{"LANGUAGE", "de:en:fr:it:es:nl:pt"}});
    auto generator = NUCURLRequestGenerator::generator();
    const Value headers = generator->defaultRequestHeaders();
    ASSERT_EQ(headers.asDictionary()->size(), 1u);
    EXPECT_EQ(headers.asDictionary()->get("Accept-Language"),
              Value("de;q=1, en;q=0.9, fr;q=0.8, it;q=0.7, es;q=0.6, nl;q=0.5"));
    EXPECT_FALSE(generator->userAgent());
}

TEST(NUCURLRequestGenerator, PreferredLanguagesFallBackToTheLocale) {
    {
        ScopedEnvironment env({{"LANGUAGE", std::nullopt},
                               {"LC_ALL", std::nullopt},
                               {"LC_MESSAGES", "fr_CA.UTF-8@x"},
                               {"LANG", "de_DE.UTF-8"}});
        EXPECT_EQ(NUCURLRequestGenerator::preferredLanguages(), std::vector<std::string>{"fr-CA"});
    }
    {
        ScopedEnvironment env({{"LANGUAGE", "en_US:C:en_US"},
                               {"LC_ALL", "C"},
                               {"LC_MESSAGES", std::nullopt},
                               {"LANG", std::nullopt}});
        EXPECT_EQ(NUCURLRequestGenerator::preferredLanguages(), std::vector<std::string>{"en-US"});
        EXPECT_EQ(NUCURLRequestGenerator::acceptLanguageValue({"en-US", "fr-FR"}),
                  "en-US;q=1, fr-FR;q=0.9");
    }
    {
        ScopedEnvironment env({{"LANGUAGE", std::nullopt},
                               {"LC_ALL", "POSIX"},
                               {"LC_MESSAGES", std::nullopt},
                               {"LANG", std::nullopt}});
        auto generator = NUCURLRequestGenerator::generator();
        EXPECT_EQ(generator->defaultRequestHeaders().asDictionary()->get("Accept-Language"),
                  Value(""));
    }
}

TEST(NUCURLRequestGenerator, DefaultHeadersAndAuthorisation) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setDefaultValue("1", "X-Test");
    generator->setDefaultValue("2", "");
    EXPECT_EQ(generator->defaultRequestHeaders().asDictionary()->get("X-Test"), Value("1"));
    generator->setDefaultValue("", "X-Test");
    EXPECT_FALSE(generator->defaultRequestHeaders().asDictionary()->contains("X-Test"));

    auto authorization = [&] {
        return generator->defaultRequestHeaders().asDictionary()->get("Authorization");
    };
    generator->setBasicAuthForUsername("Aladdin", "open sesame");
    EXPECT_EQ(authorization(), Value("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    generator->setBasicAuthForUsername("user", "");
    EXPECT_EQ(authorization(), Value("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    generator->setBasicAuthForUsername(std::string(60, 'u'), "p");
    EXPECT_EQ(authorization().stringOr("").find_first_of("\r\n"), std::string::npos);

    generator->setAuthHeaderWithToken("abc");
    EXPECT_EQ(authorization(), Value("Token token=\"abc\""));
    generator->setAuthHeaderForSPNEGO("");
    EXPECT_EQ(authorization(), Value("Token token=\"abc\""));
    generator->setAuthHeaderForSPNEGO("YII=");
    EXPECT_EQ(authorization(), Value("Negotiate YII="));
    generator->setAuthHeaderWithCookie("session=1");
    generator->clearAuthHeader();
    EXPECT_TRUE(authorization().isAbsent());
    EXPECT_EQ(generator->defaultRequestHeaders().asDictionary()->get("cookie"), Value("session=1"));
    generator->setAuthHeaderWithCookie("");
    EXPECT_FALSE(generator->defaultRequestHeaders().asDictionary()->contains("cookie"));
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

TEST(NUCURLRequestGenerator, BaseURLAlwaysEndsWithASlash) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setBaseURLPath("http://example.test/api");
    EXPECT_EQ(generator->baseURL().absoluteString(), "http://example.test/api/");
    auto request = generator->requestWithMethod("post", "session", Value(), false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url().absoluteString(), "http://example.test/api/session");
    EXPECT_EQ(request->method(), "POST");

    generator->setBaseURLPath("100%");
    EXPECT_EQ(generator->baseURL().absoluteString(), "http://example.test/api/");

    Error error;
    EXPECT_FALSE(generator->requestWithMethod("GET", "", Value(), false, &error));
    EXPECT_EQ(error.code(), -1001);
    EXPECT_EQ(error.failureReason(), "urlStr was empty");
    EXPECT_FALSE(generator->requestWithMethod("GET", "bad%", Value(), false, &error));
    EXPECT_EQ(error.code(), -1006);
    EXPECT_EQ(error.failureReason(), "Could not create URL for request");
    EXPECT_FALSE(generator->requestWithMethod("", "x", Value(), false, &error));
    EXPECT_EQ(error.failureReason(), "method or url were nil");
}

TEST(NUCURLRequestGenerator, RequestsCarrySettingsAndDefaultHeaders) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setTimeoutInterval(12.5);
    generator->setCachePolicy(4);
    generator->setShouldHandleCookies(false);
    generator->setShouldUsePipelining(true);
    generator->setAllowsCellularAccess(false);
    generator->setNetworkServiceType(3);
    generator->setDefaultValue("a", "X-One");
    auto request = generator->requestWithMethod("GET", "http://example.test/", Value(), false);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->timeoutInterval(), 12.5);
    EXPECT_EQ(request->cachePolicy(), 4u);
    EXPECT_FALSE(request->shouldHandleCookies());
    EXPECT_TRUE(request->shouldUsePipelining());
    EXPECT_FALSE(request->allowsCellularAccess());
    EXPECT_EQ(request->networkServiceType(), 3u);
    EXPECT_EQ(request->value("x-one"), "a");
    EXPECT_TRUE(request->value("Accept-Language"));

    // Later changes to the generator do not reach a request already built.
    generator->setDefaultValue("b", "X-One");
    EXPECT_EQ(request->value("X-One"), "a");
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
    EXPECT_EQ(url("DELETE", "http://example.test/s?", one), "http://example.test/s?q=a%20b");
    // The text form escapes "#"; a URL with a fragment keeps it after the new query.
    auto withFragment =
        generator->requestWithMethod("HEAD", *Url::parse("http://example.test/s#top"), one, false);
    ASSERT_TRUE(withFragment);
    EXPECT_EQ(withFragment->url().absoluteString(), "http://example.test/s?q=a%20b#top");
    EXPECT_EQ(url("GET", "http://example.test/s", Value::dictionary()), "http://example.test/s");
    EXPECT_EQ(url("GET", "http://example.test/s", Value::null()), "http://example.test/s");
    EXPECT_EQ(url("GET", "http://example.test/s",
                  params({{"flag", Value::null()}, {"", "dropped"}, {"e", ""}, {"k[]", "v.1"}})),
              "http://example.test/s?flag&e&k[]=v.1");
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
    EXPECT_EQ(generator->queryStringFromParameters(Value()), std::nullopt);

    generator->setStringEncoding(kISOLatin1StringEncoding);
    EXPECT_EQ(generator->queryStringFromParameters(params({{"u", "\xC3\xA9"}})), "u=%E9");
}

TEST(NUCURLRequestGenerator, FormBodyGetsContentTypeUnlessOneIsConfigured) {
    auto generator = NUCURLRequestGenerator::generator();
    const Value form = params({{"name", "J\xC3\xBCrgen"}, {"x", "1&2"}});
    auto request = generator->requestWithMethod("POST", "http://example.test/f", form, true);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(bodyText(*request), "name=J%C3%BCrgen&x=1%262");
    EXPECT_EQ(request->url().absoluteString(), "http://example.test/f");

    generator->setStringEncoding(kISOLatin1StringEncoding);
    request = generator->requestWithMethod("POST", "http://example.test/f", form, true);
    EXPECT_EQ(request->value("Content-Type"),
              "application/x-www-form-urlencoded; charset=iso-8859-1");
    EXPECT_EQ(bodyText(*request), "name=J%FCrgen&x=1%262");

    generator->setDefaultValue("text/plain", "Content-Type");
    request = generator->requestWithMethod("POST", "http://example.test/f", form, true);
    EXPECT_EQ(request->value("Content-Type"), "text/plain");
}

TEST(NUCURLRequestGenerator, CustomQueryStringBlock) {
    auto generator = NUCURLRequestGenerator::generator();
    int calls = 0;
    generator->setQueryStringBlock(
        [&](const HttpRequest& request, const Value&, Error*) -> std::optional<std::string> {
            ++calls;
            EXPECT_EQ(request.method(), "GET");
            return "custom=1";
        });
    auto request =
        generator->requestWithMethod("GET", "http://example.test/", params({{"a", "b"}}), false);
    EXPECT_EQ(request->url().absoluteString(), "http://example.test/?custom=1");
    EXPECT_EQ(calls, 1);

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
    EXPECT_EQ(NUCURLRequestGenerator::jsonContentTypeString(), "application/json; charset=utf-8");
    EXPECT_EQ(bodyText(*request), R"({"b":1,"a":["x",null]})");

    generator->setJsonWritingOptions(NUCURLRequestGenerator::kJSONWritingPrettyPrinted);
    request = generator->requestWithMethodJsonBody("PUT", "http://example.test/j", Value(), body);
    EXPECT_NE(bodyText(*request).find('\n'), std::string::npos);

    Error error;
    EXPECT_FALSE(generator->requestWithMethodJsonBody("POST", "http://example.test/j", Value(),
                                                      Value(), &error));
    EXPECT_EQ(error.failureReason(), "jsonObject, method, or url were nil or empty");
    // A value JSON cannot hold fails with the writer's reason as the description.
    EXPECT_FALSE(generator->requestWithMethodJsonBody(
        "POST", "http://example.test/j", Value(), params({{"d", Value::data({1, 2})}}), &error));
    EXPECT_EQ(error.domain(), NUCURLRequestErrorDomain);
    EXPECT_EQ(error.code(), -1005);
    EXPECT_TRUE(error.descriptionText() && !error.descriptionText()->empty());
    EXPECT_FALSE(error.failureReason());

    HttpRequest plain;
    EXPECT_FALSE(generator->setRequestBody(plain, Value(), &error));
    EXPECT_FALSE(error);
}

class NUCURLRequestGeneratorUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("nuc-generator-" + std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Url file(const std::string& name, std::size_t size) {
        std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'z');
        return Url::fileUrl(dir_ / name);
    }
    fs::path dir_;
};

TEST_F(NUCURLRequestGeneratorUpload, GetHeadAndDeleteAreRefused) {
    auto generator = NUCURLRequestGenerator::generator();
    const Url target = *Url::parse("http://example.test/u");
    const Url upload = file("f", 10);
    for (std::string_view method : {"get", "Head", "DELETE"}) {
        Error error;
        EXPECT_FALSE(generator->requestWithMethodJsonBody(method, target, Value(),
                                                          params({{"a", 1}}), &error));
        EXPECT_EQ(error.code(), -1001);
        EXPECT_EQ(error.failureReason(), "HTTPMethod is not valid for this API") << method;
        error = {};
        EXPECT_FALSE(
            generator->requestUploadWithMethod(method, target, Value(), upload, nullptr, &error));
        EXPECT_EQ(error.failureReason(), "HTTPMethod is not valid for this API") << method;
        error = {};
        EXPECT_FALSE(generator->requestUploadWithMethod(method, target, Value(),
                                                        std::vector<std::uint8_t>{1}, &error));
        EXPECT_EQ(error.failureReason(), "HTTPMethod is not valid for this API") << method;
    }
}

TEST_F(NUCURLRequestGeneratorUpload, FileUploadStreamsTheFileWithItsLength) {
    auto generator = NUCURLRequestGenerator::generator();
    generator->setDefaultValue("text/plain", "Content-Type");
    std::uint64_t length = 0;
    Error error;
    auto request = generator->requestUploadWithMethod("put", "http://example.test/u", Value(),
                                                      file("data", 1234), &length, &error);
    ASSERT_TRUE(request) << error.description();
    EXPECT_EQ(length, 1234u);
    EXPECT_EQ(request->method(), "PUT");
    EXPECT_EQ(request->value("Content-Length"), "1234");
    EXPECT_EQ(request->value("Content-Type"), "application/octet-stream");
    ASSERT_TRUE(request->bodyStream());
    EXPECT_FALSE(request->body());

    // The stream delivers the file.
    auto& stream = *request->bodyStream();
    stream.open();
    std::vector<std::uint8_t> buffer(4096);
    std::size_t total = 0;
    for (std::int64_t n; (n = stream.read(buffer.data(), buffer.size())) > 0;) {
        total += static_cast<std::size_t>(n);
    }
    stream.close();
    EXPECT_EQ(total, 1234u);

    length = 77;
    EXPECT_FALSE(generator->requestUploadWithMethod("POST", "http://example.test/u", Value(),
                                                    file("empty", 0), &length, &error));
    EXPECT_EQ(error.domain(), NUCRestKitErrorDomain);
    EXPECT_EQ(error.code(), kNUCRestKitErrorSizeMissingOrZero);
    EXPECT_EQ(length, 77u);
    EXPECT_FALSE(generator->requestUploadWithMethod("POST", "http://example.test/u", Value(), Url(),
                                                    &length, &error));
    EXPECT_EQ(error.failureReason(), "fileURL, method, or url were nil or empty");
}

TEST_F(NUCURLRequestGeneratorUpload, DataUploadSetsOnlyTheBody) {
    auto generator = NUCURLRequestGenerator::generator();
    Error error;
    auto request = generator->requestUploadWithMethod("POST", "http://example.test/u", Value(),
                                                      std::vector<std::uint8_t>{'h', 'i'}, &error);
    ASSERT_TRUE(request);
    EXPECT_EQ(bodyText(*request), "hi");
    EXPECT_FALSE(request->value("Content-Type"));
    EXPECT_FALSE(request->value("Content-Length"));
    EXPECT_FALSE(generator->requestUploadWithMethod("POST", "http://example.test/u", Value(),
                                                    std::vector<std::uint8_t>{}, &error));
    EXPECT_EQ(error.failureReason(), "data, method, or url were nil or empty");
}

TEST(NUCURLRequestGeneratorCopying, CopyIsIndependentOfItsOriginal) {
    auto original = NUCURLRequestGenerator::generator();
    original->setBaseURLPath("http://example.test/api/");
    original->setDefaultValue("1", "X-Shared");
    original->setTimeoutInterval(5);
    original->setStringEncoding(kISOLatin1StringEncoding);
    original->setQueryStringBlock(
        [](const HttpRequest&, const Value&, Error*) { return std::optional<std::string>("b=1"); });

    auto copy = original->copy();
    EXPECT_EQ(copy->baseURL(), original->baseURL());
    EXPECT_EQ(copy->timeoutInterval(), 5.0);
    EXPECT_EQ(copy->cfStrEncoding(), original->cfStrEncoding());
    EXPECT_TRUE(copy->queryStringBlock());
    EXPECT_EQ(copy->defaultRequestHeaders(), original->defaultRequestHeaders());

    copy->setDefaultValue("2", "X-Shared");
    copy->setDefaultValue("x", "X-Copy-Only");
    copy->setTimeoutInterval(9);
    copy->setBaseURLPath("http://other.test/");
    EXPECT_EQ(original->defaultRequestHeaders().asDictionary()->get("X-Shared"), Value("1"));
    EXPECT_FALSE(original->defaultRequestHeaders().asDictionary()->contains("X-Copy-Only"));
    EXPECT_EQ(original->timeoutInterval(), 5.0);
    EXPECT_EQ(original->baseURL().absoluteString(), "http://example.test/api/");
}

TEST(NUCURLRequestGeneratorCopying, ArchiveKeepsSettingsAndTruncatesTheTimeout) {
    auto original = NUCURLRequestGenerator::generator();
    original->setTimeoutInterval(30.7);
    original->setBaseURLPath("http://example.test/api");
    original->setDefaultValue("v", "X-Archived");
    original->setStringEncoding(kISOLatin1StringEncoding);
    original->setAllowsCellularAccess(false);
    original->setCachePolicy(4);
    original->setShouldHandleCookies(false);
    original->setShouldUsePipelining(true);
    original->setNetworkServiceType(3);
    original->setJsonWritingOptions(1);
    original->setQueryStringBlock(
        [](const HttpRequest&, const Value&, Error*) { return std::optional<std::string>(); });

    torvos::KeyedArchiver archiver;
    original->encodeWithCoder(archiver);
    ASSERT_FALSE(archiver.error());
    const std::vector<std::uint8_t> data = archiver.encodedData();
    torvos::KeyedUnarchiver unarchiver(data);
    auto decoded = NUCURLRequestGenerator::initWithCoder(unarchiver);

    EXPECT_EQ(decoded->timeoutInterval(), 30.0);
    EXPECT_EQ(decoded->baseURL().absoluteString(), "http://example.test/api/");
    EXPECT_EQ(decoded->defaultRequestHeaders(), original->defaultRequestHeaders());
    EXPECT_EQ(decoded->stringEncoding(), kISOLatin1StringEncoding);
    EXPECT_EQ(decoded->cfStrEncoding(), charsetIdForStringEncoding(kISOLatin1StringEncoding));
    EXPECT_FALSE(decoded->allowsCellularAccess());
    EXPECT_EQ(decoded->cachePolicy(), 4u);
    EXPECT_FALSE(decoded->shouldHandleCookies());
    EXPECT_TRUE(decoded->shouldUsePipelining());
    EXPECT_EQ(decoded->networkServiceType(), 3u);
    EXPECT_EQ(decoded->jsonWritingOptions(), 1u);
    EXPECT_FALSE(decoded->queryStringBlock()) << "the query-string block is not archived";
    // The decoded map is the generator's own, and modifiable.
    decoded->setDefaultValue("w", "X-Archived");
    EXPECT_EQ(original->defaultRequestHeaders().asDictionary()->get("X-Archived"), Value("v"));

    // Inside a value archive, through the class registry.
    auto root =
        torvos::KeyedArchiver::archivedData(Value(std::shared_ptr<torvos::Object>(original)));
    auto back = torvos::KeyedUnarchiver::unarchivedValue(root).objectAs<NUCURLRequestGenerator>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timeoutInterval(), 30.0);
}

TEST(NUCURLRequestGeneratorCopying, MissingArchiveKeysGiveZeroValues) {
    torvos::KeyedArchiver archiver;
    archiver.encodeInteger(1, "Unrelated");
    const std::vector<std::uint8_t> data = archiver.encodedData();
    torvos::KeyedUnarchiver unarchiver(data);
    auto decoded = NUCURLRequestGenerator::initWithCoder(unarchiver);
    EXPECT_EQ(decoded->timeoutInterval(), 0.0);
    EXPECT_FALSE(decoded->allowsCellularAccess());
    EXPECT_FALSE(decoded->shouldHandleCookies());
    EXPECT_FALSE(decoded->baseURL().isValid());
    EXPECT_TRUE(decoded->defaultRequestHeaders().asDictionary()->empty());
    // Without an archived encoding the generator keeps UTF-8 rather than none.
    EXPECT_EQ(decoded->stringEncoding(), kUTF8StringEncoding);
    decoded->setDefaultValue("1", "X-After");
    EXPECT_TRUE(decoded->defaultRequestHeaders().asDictionary()->contains("X-After"));
}

}  // namespace
}  // namespace tamsor
