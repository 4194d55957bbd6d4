#include "http/NUCRestResponse.hpp"

#include <gtest/gtest.h>

#include "net/Errors.hpp"
#include "net/ReasonPhrases.hpp"

namespace tamsor {
namespace {

using torvos::net::HeaderFields;
using torvos::net::HttpResponse;

std::shared_ptr<NUCRestResponse> wrap(std::int64_t status, HeaderFields headers = {}) {
    return NUCRestResponse::initWithResponse(
        HttpResponse(*torvos::net::Url::parse("http://example.test/"), status, std::move(headers)));
}

TEST(NUCRestResponse, SuccessRangeHasNoError) {
    for (std::int64_t status : {200, 204, 304, 399}) {
        auto response = wrap(status);
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->isStatusOK()) << status;
        EXPECT_FALSE(response->error()) << status;
        EXPECT_EQ(response->statusCode(), status);
    }
}

TEST(NUCRestResponse, StatusMappingTable) {
    struct Row {
        std::int64_t status;
        const char* domain;
        std::int64_t code;
        std::string description;
    };
    const std::string rest = NUCRestResponseErrorDomain;
    const std::string url = torvos::net::kURLErrorDomain;
    const Row rows[] = {
        {400, rest.c_str(), -1023, "Bad Request"},
        {401, rest.c_str(), -1019, "Authentication Error"},
        {403, rest.c_str(), -1021, "Operation Not Allowed"},
        {404, rest.c_str(), -1022, "Resource Not Available"},
        {409, rest.c_str(), -1023, "Invalid Request"},
        {503, rest.c_str(), -1024, "Diagnostics Service Not Available"},
        {199, url.c_str(), -1011, "Status code: 199"},
        {402, url.c_str(), -1011, "Status code: 402"},
        {500, url.c_str(), -1011, "Status code: 500"},
        {504, url.c_str(), -1011, "Status code: 504"},
        {0, url.c_str(), -1011, "Status code: 0"},
        {-7, url.c_str(), -1011, "Status code: -7"},
    };
    for (const Row& row : rows) {
        auto response = wrap(row.status);
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->isStatusOK()) << row.status;
        const torvos::Error error = response->error();
        EXPECT_EQ(error.domain(), row.domain) << row.status;
        EXPECT_EQ(error.code(), row.code) << row.status;
        EXPECT_EQ(error.descriptionText(), row.description) << row.status;
        const std::string_view phrase = torvos::net::reasonPhrase(row.status);
        EXPECT_EQ(error.failureReason(),
                  phrase.empty() ? std::string("Connection failed") : std::string(phrase))
            << row.status;
    }
    // A code without a standard phrase falls back to "Connection failed".
    EXPECT_EQ(wrap(599)->error().failureReason(), "Connection failed");
    EXPECT_EQ(wrap(404)->error().failureReason(), std::string(torvos::net::reasonPhrase(404)));
}

TEST(NUCRestResponse, NoResponseGivesNoWrapper) {
    EXPECT_EQ(NUCRestResponse::initWithResponse(std::nullopt), nullptr);
}

TEST(NUCRestResponse, DescriptionShowsHeadersAndStatus) {
    auto response = wrap(404, {{"Server", "test"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->description(),
              "response headers: {\n    Server = test;\n},\nHTTP status code: 404,\n");
    EXPECT_EQ(response->responseHeaders().value("server"), "test");

    response->setStatusCode(201);
    response->setError({});
    EXPECT_TRUE(response->isStatusOK());
    EXPECT_TRUE(response->description().ends_with("\nHTTP status code: 201,\n"));
}

}  // namespace
}  // namespace tamsor
