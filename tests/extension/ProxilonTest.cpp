/*
 * Tests the proxilon card-manager and daemon-proxy queries against a JSON state file that lives in
 * a fresh temporary directory for each test. The fixture points the state-file environment
 * variable at that file for the test's lifetime. A query returns 0 and fills its out-parameter, or
 * returns the entry's own "result" code. When the state is missing, unreadable or malformed it
 * returns 2 and empties the out-parameter. A card manager keeps answering from the state it read
 * on its first query, while the shared daemon proxy rereads the file on every call and waits for
 * any "delayMs" given.
 */
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "foundation/Json.hpp"
#include "proxilon/PXCardManagerInternal.hpp"
#include "proxilon/PXDaemonProxy.hpp"
#include "proxilon/PXStateFile.hpp"

namespace {

using pelloric::testing::ScopedEnvironment;
using pelloric::testing::TemporaryDirectory;
using pelloric::testing::writeFile;
using proxilon::PXCard;
using proxilon::PXCardManagerInternal;
using proxilon::PXDaemonProxy;
using proxilon::PXSecureElementInfo;

class ProxilonTest : public ::testing::Test {
  protected:
    // Writes to the same file env_ points at, so the next query that reads state sees these
    // contents; writeFile records a failure if the write does not complete.
    void setState(std::string_view json) { writeFile(statePath_, json); }

    // Each query fails with 2, and its out-parameter, holding a stale value,
    // is emptied.
    static void expectAllUnavailable(const std::string& what) {
        // A new manager on each call, because a manager keeps the state of its first query and an
        // earlier one would not see the file as it is now.
        PXCardManagerInternal manager;
        torvos::Value registration("stale");
        auto info = std::make_shared<PXSecureElementInfo>("stale");
        std::vector<std::string> aids{"stale"};
        auto card = std::make_shared<PXCard>("A0", "stale");
        EXPECT_EQ(manager.serverRegistrationInfo(registration), 2) << what;
        EXPECT_EQ(PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(info), 2) << what;
        EXPECT_EQ(manager.installedAIDs(aids), 2) << what;
        EXPECT_EQ(manager.cardWithAID("A0", card), 2) << what;
        // The check passes only if every out-parameter was actively cleared, since each was seeded
        // with a non-empty value.
        EXPECT_TRUE(registration.isAbsent() && !info && aids.empty() && !card) << what;
    }

    // Members are built in declaration order, so statePath_ can use tmp_ and env_ can use
    // statePath_; they are destroyed in reverse, so the variable is restored before the directory
    // is removed.
    TemporaryDirectory tmp_;
    std::filesystem::path statePath_ = tmp_.path() / "state.json";
    ScopedEnvironment env_{proxilon::PXStateFile::kEnvironmentVariable, statePath_.string()};
};

TEST_F(ProxilonTest, MissingUnreadableOrMalformedStateFailsWithTwo) {
    expectAllUnavailable("no file");
    setState("{\"registrationInfo\": {\"value\": 1");
    expectAllUnavailable("truncated JSON");
    setState("{}");
    expectAllUnavailable("no members");
    // Each member has the wrong shape: a bare number instead of an object, a result one past the
    // 32-bit unsigned range, a string where an array is needed, and a negative delay.
    setState(R"({"registrationInfo": 5, "secureElementInfo": {"result": 4294967296},
                 "installedAIDs": {"value": "A0"}, "cards": {"A0": {"delayMs": -1}}})");
    expectAllUnavailable("malformed answers");
}

TEST_F(ProxilonTest, OnlyARegularFileIsRead) {
    // A pipe without a writer would block the open, and a device never ends.
    const auto fifo = tmp_.path() / "state.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO, an endless device and a directory: none of them is a regular file, so each must be
    // refused before any read.
    for (const std::string& path :
         {fifo.string(), std::string("/dev/zero"), tmp_.path().string()}) {
        ScopedEnvironment env(proxilon::PXStateFile::kEnvironmentVariable, path);
        const auto start = std::chrono::steady_clock::now();
        expectAllUnavailable(path);
        // The two-second bound shows the query neither waited on the open nor kept reading the
        // device.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
    }
}

TEST_F(ProxilonTest, CardManagerAnswersFromTheStateOfItsFirstQuery) {
    setState(R"({"installedAIDs": {"value": ["A1"]}, "cards": {"A1": {"value": "first"}}})");
    PXCardManagerInternal manager;
    std::vector<std::string> aids;
    ASSERT_EQ(manager.installedAIDs(aids), 0);

    // The new file drops installedAIDs and changes the card, yet the manager from the first query
    // keeps both answers.
    setState(R"({"cards": {"A1": {"value": "second"}}})");
    std::shared_ptr<PXCard> card;
    ASSERT_EQ(manager.cardWithAID("A1", card), 0);
    EXPECT_EQ(card->description(), "first");
    EXPECT_EQ(manager.installedAIDs(aids), 0);

    // A fresh manager sees the change.
    PXCardManagerInternal fresh;
    ASSERT_EQ(fresh.cardWithAID("A1", card), 0);
    EXPECT_EQ(card->description(), "second");
    // The fresh manager read the second file, which has no installedAIDs member, so that query
    // fails with 2.
    EXPECT_EQ(fresh.installedAIDs(aids), 2);
}

TEST_F(ProxilonTest, HandsOutValuesOnSuccessAndCodesOnFailure) {
    setState(R"J({
      "registrationInfo": {"value": {"region": "EU", "ids": [1, 2]}},
      "secureElementInfo": {"result": 0, "value": {"os": "SE 3", "ready": true}},
      "installedAIDs": {"value": ["A0", 7, "B1", null, "C2"]},
      "cards": {"A0": {"value": "Card A0 (debit)"}, "B1": {"result": -17, "value": "hidden"}}
    })J");
    PXCardManagerInternal manager;
    torvos::Value registration;
    EXPECT_EQ(manager.serverRegistrationInfo(registration), 0);
    EXPECT_EQ(torvos::json::write(registration), R"({"region":"EU","ids":[1,2]})");

    std::shared_ptr<PXSecureElementInfo> info;
    EXPECT_EQ(PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(info), 0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description(), R"({"os":"SE 3","ready":true})");

    std::vector<std::string> aids;
    EXPECT_EQ(manager.installedAIDs(aids), 0);
    EXPECT_EQ(aids, (std::vector<std::string>{"A0", "B1", "C2"}));

    std::shared_ptr<PXCard> card;
    EXPECT_EQ(manager.cardWithAID("A0", card), 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->description(), "Card A0 (debit)");
    // An entry with its own result returns that code and leaves the card empty, even though it has
    // a value.
    EXPECT_EQ(manager.cardWithAID("B1", card), -17);
    EXPECT_FALSE(card);
    // C2 is listed as installed but has no card entry, so it is unavailable; the card held from A0
    // is cleared by the earlier failure.
    EXPECT_EQ(manager.cardWithAID("C2", card), 2);
    EXPECT_FALSE(card);
}

TEST_F(ProxilonTest, StateIsReadAfreshAndDelayIsHonoured) {
    setState(R"({"secureElementInfo": {"value": "first"}})");
    std::shared_ptr<PXSecureElementInfo> info;
    ASSERT_EQ(PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(info), 0);
    EXPECT_EQ(info->description(), "first");

    // The shared proxy rereads the file on this call, and the 150 ms delay makes the call take at
    // least that long.
    setState(R"({"secureElementInfo": {"value": "second", "delayMs": 150}})");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(info), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(info->description(), "second");
}

}  // namespace
