// Forms sent to the development server, whose HTTP library parses them with
// its own multipart parser.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "DevServer.hpp"
#include "TestSupport.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Json.hpp"
#include "http/multipart/NUCURLRequestMultipartGenerator.hpp"
#include "net/Errors.hpp"
#include "net/HttpClient.hpp"

namespace tamsor {
namespace {

using namespace tamsor::test;
using torvos::Value;
using torvos::net::Url;

// Hashes with OpenSSL's one-shot EVP digest and hex-encodes as many bytes as it reports (16 for
// MD5), to compare with the server's md5 field.
std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return torvos::hexString(std::span<const std::uint8_t>(digest, length));
}

// Strings are returned as they are; other values such as the numeric size are compared through
// their description text.
std::string field(const Value& part, const char* key) {
    const Value v = part.asDictionary()->get(key);
    return v.isString() ? *v.asString() : v.description();
}

class MultipartExchange : public ::testing::Test {
  protected:
    // Each test starts its own dev server; the URL points at the endpoint that answers with a JSON
    // object holding a parts array.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start(&error)) << error;
        url_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/_control/multipart";
    }

    devserver::DevServer server_;
    std::string url_;
    std::shared_ptr<NUCURLRequestMultipartGenerator> generator_ =
        NUCURLRequestMultipartGenerator::generator();
    torvos::net::HttpClient client_;
};

TEST_F(MultipartExchange, AParserSeesEveryPartAsSent) {
    // 200,000 bytes, so the file part is streamed through many reads.
    const std::string content = pattern(200'000, 9);
    TempFile file("report.log", content);
    auto request = generator_->multipartFormRequestWithMethod(
        "POST", url_, Value(), [&](NUCMultipartFormData& form) {
            EXPECT_TRUE(form.appendPartWithFormData(bytes("DEV-0001"), "deviceId", {}, {}));
            EXPECT_TRUE(form.appendPartWithFileURL(Url::fileUrl(file.path()), "log", {}));
            EXPECT_TRUE(form.appendPartWithFileData(bytes("{\"a\":1}"), "meta", "meta.json", {},
                                                    "application/json"));
            // An empty field is still sent as a part, and the server reports its size as 0.
            EXPECT_TRUE(form.appendPartWithFormData(std::vector<std::uint8_t>(), "empty", {}, {}));
        });
    ASSERT_TRUE(request);
    const auto result = client_.send(*request);
    ASSERT_FALSE(result.error) << result.error.description();
    ASSERT_EQ(result.response->statusCode(), 200)
        << std::string(result.data.begin(), result.data.end());

    const Value answer = torvos::json::read(std::string(result.data.begin(), result.data.end()));
    const Value parts = answer.asDictionary()->get("parts");
    ASSERT_TRUE(parts.isArray());
    ASSERT_EQ(parts.asArray()->size(), 4u);
    const Value device = parts.asArray()->at(0);
    EXPECT_EQ(field(device, "name"), "deviceId");
    // Plain fields carry no filename or Content-Type, which the server reports as empty.
    EXPECT_EQ(field(device, "filename"), "");
    EXPECT_EQ(field(device, "contentType"), "");
    EXPECT_EQ(field(device, "content"), "DEV-0001");
    const Value log = parts.asArray()->at(1);
    EXPECT_EQ(field(log, "name"), "log");
    EXPECT_EQ(field(log, "filename"), "report.log");
    // The type comes from the .log extension, since none was given.
    EXPECT_EQ(field(log, "contentType"), "text/plain");
    EXPECT_EQ(field(log, "size"), std::to_string(content.size()));
    // The size and MD5 digest together show the whole file arrived unchanged.
    EXPECT_EQ(field(log, "md5"), md5Hex(content));
    const Value meta = parts.asArray()->at(2);
    EXPECT_EQ(field(meta, "filename"), "meta.json");
    EXPECT_EQ(field(meta, "contentType"), "application/json");
    EXPECT_EQ(field(meta, "content"), "{\"a\":1}");
    EXPECT_EQ(field(parts.asArray()->at(3), "size"), "0");
}

TEST_F(MultipartExchange, APartThatCannotBeReadFailsTheExchange) {
    TempFile file("gone.bin", "12345");
    auto request = generator_->multipartFormRequestWithMethod(
        "POST", url_, Value(), [&](NUCMultipartFormData& form) {
            form.appendPartWithFormData(bytes("a"), "a", {}, {});
            form.appendPartWithFileURL(Url::fileUrl(file.path()), "f", {});
            form.appendPartWithFormData(bytes("c"), "c", {}, {});
        });
    ASSERT_TRUE(request);
    // Removed after the length was taken: the body cannot be sent whole.
    std::filesystem::remove(file.path());
    const auto result = client_.send(*request);
    // The client fails the send with a URL error instead of sending a shorter body.
    EXPECT_EQ(result.error.domain(), torvos::net::kURLErrorDomain);
    EXPECT_EQ(result.error.code(), torvos::net::URLError::RequestBodyStreamFailed);
}

}  // namespace
}  // namespace tamsor
