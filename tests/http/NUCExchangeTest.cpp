// Requests built by the toolkit, sent through the HTTP client to a loopback
// server, and answers judged by NUCRestResponse.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "http/NUCRestKit.hpp"
#include "http/NUCRestResponse.hpp"
#include "http/NUCURLRequestGenerator.hpp"
#include "net/HttpClient.hpp"

namespace tamsor {
namespace {

using torvos::Value;

// What the server saw of the last request, copied out of the handler under the lock.
struct Received {
    std::string method;
    std::string path;
    std::string contentType;
    std::string contentLength;
    std::string acceptLanguage;
    std::string body;
};

class NUCExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        // Raises the body limit to 64 MiB so that large uploads reach the handler rather than
        // being refused by the server.
        server_.set_payload_max_length(64 * 1024 * 1024);
        // One handler records every POST and PUT and answers each with a small JSON body.
        auto record = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            received_ = {request.method,
                         request.path,
                         request.get_header_value("Content-Type"),
                         request.get_header_value("Content-Length"),
                         request.get_header_value("Accept-Language"),
                         request.body};
            // A "status" query parameter chooses the reply status, so a test can request an error
            // status through its path; without it the status is 200.
            const int status =
                request.has_param("status") ? std::stoi(request.get_param_value("status")) : 200;
            response.status = status;
            response.set_content(R"({"ok":true})", "application/json");
        };
        server_.Post(".*", record);
        server_.Put(".*", record);
        // Binding before listening gives the free loopback port early, so it can go into the base
        // URL before the server thread runs.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Stopping reaches only a server whose loop has started.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Every path the generator builds goes under this "/api" base, which the tests check on
        // the server side.
        generator_->setBaseURLPath("http://127.0.0.1:" + std::to_string(port_) + "/api");
    }
    void TearDown() override {
        // Closes the client's idle keep-alive connection, which the server
        // would otherwise wait out before stopping.
        client_.reset();
        // The thread leaves listen_after_bind only after stop, so the join must come after it.
        server_.stop();
        thread_.join();
    }
    // Returns a copy, so the test reads it without holding the lock.
    Received received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    Received received_;
    std::shared_ptr<NUCURLRequestGenerator> generator_ = NUCURLRequestGenerator::generator();
    // Held in an optional and constructed in place, so TearDown can destroy the client before
    // stopping the server.
    std::optional<torvos::net::HttpClient> client_{std::in_place};
};

TEST_F(NUCExchange, JSONPostArrivesAndStatusIsMapped) {
    generator_->setDefaultValue("de;q=1", "Accept-Language");
    torvos::Error error;
    auto request = generator_->requestWithMethodJsonBody(
        "POST", "session?status=409", Value(), Value::dictionary({{"serial", "A1"}}), &error);
    ASSERT_TRUE(request) << error.description();
    const auto result = client_->send(*request);
    ASSERT_FALSE(result.error) << result.error.description();

    const Received seen = received();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/session");
    EXPECT_EQ(seen.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(seen.acceptLanguage, "de;q=1");
    EXPECT_EQ(seen.body, R"({"serial":"A1"})");

    // Status 409 maps to error code -1023 with the text "Invalid Request"; the header is looked up
    // here by its lower-case name.
    auto response = NUCRestResponse::initWithResponse(result.response);
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->isStatusOK());
    EXPECT_EQ(response->error().code(), -1023);
    EXPECT_EQ(response->error().descriptionText(), "Invalid Request");
    EXPECT_EQ(response->responseHeaders().value("content-type"), "application/json");
}

TEST_F(NUCExchange, FileUploadStreamsTheWholeFile) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("nuc-exchange-" + std::to_string(std::random_device{}()));
    // Just over 300 KiB of random bytes, NUL bytes included, all of which must arrive intact.
    std::string content(300 * 1024 + 7, '\0');
    std::mt19937 random(7);
    for (char& c : content) {
        c = static_cast<char>(random());
    }
    std::ofstream(path, std::ios::binary) << content;

    std::uint64_t length = 0;
    torvos::Error error;
    auto request = generator_->requestUploadWithMethod(
        "PUT", "upload", Value(), torvos::net::Url::fileUrl(path), &length, &error);
    ASSERT_TRUE(request) << error.description();
    const auto result = client_->send(*request);
    // Removed before the assertions, since a failing ASSERT returns from the test and would leave
    // the file behind.
    std::filesystem::remove(path);
    ASSERT_FALSE(result.error) << result.error.description();

    const Received seen = received();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.contentType, "application/octet-stream");
    EXPECT_EQ(seen.contentLength, std::to_string(content.size()));
    EXPECT_EQ(length, content.size());
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two 300 KiB strings.
    EXPECT_TRUE(seen.body == content) << "the uploaded bytes differ";
}

}  // namespace
}  // namespace tamsor
