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
    void setState(std::string_view json) { writeFile(statePath_, json); }

    TemporaryDirectory tmp_;
    std::filesystem::path statePath_ = tmp_.path() / "state.json";
    ScopedEnvironment env_{proxilon::PXStateFile::kEnvironmentVariable, statePath_.string()};
};

// Every query, with its out-parameter given a stale value first.
struct Outcome {
    proxilon::PXResult registration, info, aids, card;
    bool outsEmpty;
};

Outcome queryAll() {
    PXCardManagerInternal manager;
    torvos::Value registration("stale");
    std::shared_ptr<PXSecureElementInfo> info = std::make_shared<PXSecureElementInfo>("stale");
    std::vector<std::string> aids{"stale"};
    std::shared_ptr<PXCard> card = std::make_shared<PXCard>("A0", "stale");
    Outcome o;
    o.registration = manager.serverRegistrationInfo(registration);
    o.info = PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(info);
    o.aids = manager.installedAIDs(aids);
    o.card = manager.cardWithAID("A0", card);
    o.outsEmpty = registration.isAbsent() && !info && aids.empty() && !card;
    return o;
}

TEST_F(ProxilonTest, MissingUnreadableOrMalformedStateFailsWithTwo) {
    const auto expectAllUnavailable = [](const char* what) {
        const Outcome o = queryAll();
        EXPECT_EQ(o.registration, 2) << what;
        EXPECT_EQ(o.info, 2) << what;
        EXPECT_EQ(o.aids, 2) << what;
        EXPECT_EQ(o.card, 2) << what;
        EXPECT_TRUE(o.outsEmpty) << what;
    };
    expectAllUnavailable("no file");
    setState("{\"registrationInfo\": {\"value\": 1");
    expectAllUnavailable("truncated JSON");
    setState("[1, 2]");
    expectAllUnavailable("not an object");
    setState("{}");
    expectAllUnavailable("no members");
    setState(R"({"registrationInfo": 5, "secureElementInfo": {"result": "7"},
                 "installedAIDs": {"delayMs": -1}, "cards": {"A0": {"result": 4294967296}}})");
    expectAllUnavailable("malformed answers");
    {
        ScopedEnvironment unset(proxilon::PXStateFile::kEnvironmentVariable, "");
        setState(R"({"registrationInfo": {}})");
        expectAllUnavailable("empty variable");
    }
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
    EXPECT_EQ(manager.cardWithAID("B1", card), -17);
    EXPECT_FALSE(card);
    EXPECT_EQ(manager.cardWithAID("C2", card), 2);
    EXPECT_FALSE(card);
}

TEST_F(ProxilonTest, InstalledAIDsThatAreNotAListFail) {
    setState(R"({"installedAIDs": {"value": "A0"}})");
    std::vector<std::string> aids{"stale"};
    EXPECT_EQ(PXCardManagerInternal().installedAIDs(aids), 2);
    EXPECT_TRUE(aids.empty());
}

TEST_F(ProxilonTest, StateIsReadAfreshAndDelayIsHonoured) {
    setState(R"({"secureElementInfo": {"value": "first"}})");
    std::shared_ptr<PXSecureElementInfo> info;
    ASSERT_EQ(PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(info), 0);
    EXPECT_EQ(info->description(), "first");

    setState(R"({"secureElementInfo": {"value": "second", "delayMs": 150}})");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(info), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(info->description(), "second");
}

}  // namespace
