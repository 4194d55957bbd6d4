/*
 * Exercises tamsorctl's defaults write, read and delete functions in this process, against a
 * preferences folder in the temporary directory named after the process id. SetUp points the store
 * at that folder and resets its cache. TearDown removes the folder and resets again, so no test
 * sees another test's values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "Defaults.hpp"
#include "preferences/Preferences.hpp"

namespace tamsor::ctl {
namespace {

class DefaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tamsorctl-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        ::setenv("TORVOS_PREFERENCES_DIR", dir_.c_str(), 1);
        torvos::preferences::resetCache();
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        torvos::preferences::resetCache();
    }

    // Returns stdout when the exit status is 0 and stderr otherwise, and stores the status when a
    // pointer is given.
    std::string read(const std::string& key, int* status = nullptr) {
        std::ostringstream out;
        std::ostringstream err;
        const int rc = defaultsRead(kDomain, key, out, err);
        if (status != nullptr) {
            *status = rc;
        }
        return rc == 0 ? out.str() : err.str();
    }

    static constexpr const char* kDomain = "com.velmora.Diagnostics";
    std::filesystem::path dir_;
};

TEST_F(DefaultsTest, ValuesAreStoredAsJsonWhenTheyReadAsJsonElseAsText) {
    std::ostringstream err;
    ASSERT_EQ(defaultsWrite(kDomain, "Server", "5", false, err), 0) << err.str();
    ASSERT_EQ(defaultsWrite(kDomain, "CustomServerURL", "http://127.0.0.1:8080/v1", false, err), 0);
    // The true flag keeps the text: "42" is stored as a string, while "5" above becomes the number
    // 5.
    ASSERT_EQ(defaultsWrite(kDomain, "currentSessionID", "42", true, err), 0);

    torvos::preferences::synchronize(kDomain);
    const torvos::Value server = torvos::preferences::copyValue("Server", kDomain);
    ASSERT_NE(server.asNumber(), nullptr);
    EXPECT_EQ(server.asNumber()->int64Value(), 5);
    EXPECT_EQ(torvos::preferences::copyValue("CustomServerURL", kDomain),
              torvos::Value("http://127.0.0.1:8080/v1"));
    EXPECT_EQ(torvos::preferences::copyValue("currentSessionID", kDomain), torvos::Value("42"));

    EXPECT_EQ(read("Server"), "5\n");
    EXPECT_EQ(read("CustomServerURL"), "http://127.0.0.1:8080/v1\n");
}

TEST_F(DefaultsTest, DeleteAndMissingKeysAreReported) {
    std::ostringstream err;
    ASSERT_EQ(defaultsWrite(kDomain, "DALogLevel", "7", false, err), 0);
    ASSERT_EQ(defaultsDelete(kDomain, "DALogLevel", err), 0);
    int status = 0;
    EXPECT_NE(read("DALogLevel", &status).find("no value for DALogLevel"), std::string::npos);
    EXPECT_EQ(status, 1);

    std::ostringstream refused;
    // A domain containing "../" is refused with exit status 1, and the message names it.
    EXPECT_EQ(defaultsWrite("../escape", "k", "v", false, refused), 1);
    EXPECT_NE(refused.str().find("../escape"), std::string::npos);
}

}  // namespace
}  // namespace tamsor::ctl
