/*
 * Tests DADeviceModel as two kinds of state. Profile fields are taken from a dictionary and given
 * back by dictionary(). Run state is set only through setters, never appears in dictionary(),
 * JSON, copies or archives, and is partly reset by dropData. The tests also check the declared
 * property order, the CSV output built from it, and reading run state while another thread writes
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "foundation/Json.hpp"
#include "foundation/KeyedArchive.hpp"
#include "records/DADeviceModel.hpp"

namespace tamsor {
namespace {

using torvos::Value;

TEST(DADeviceModelTest, ProfileComesFromTheDictionaryAndRunStateNever) {
    // clientStatus and progress in the input are ignored, because run state never comes from the
    // dictionary. imei keeps its null, while meid, given a number, is expected to come back
    // absent.
    auto device = DADeviceModel::modelWithDictionary(Value::dictionary({
        {"deviceId", "D-1"},
        {"clientStatus", "Paused"},
        {"progress", 50},
        {"hasBaseband", true},
        {"imei", Value::null()},
        {"meid", 12},
    }));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceId(), Value("D-1"));
    EXPECT_TRUE(device->hasBaseband());
    EXPECT_TRUE(device->imei().isNull());
    EXPECT_TRUE(device->meid().isAbsent());
    EXPECT_EQ(device->clientStatus(), kDMIdleState);
    EXPECT_EQ(device->progress(), Value(0));
    EXPECT_TRUE(device->currentTest().isNull());
    EXPECT_TRUE(device->testResults().isAbsent());
    EXPECT_FALSE(device->testFileName());
    EXPECT_FALSE(device->hashedSNString());
    EXPECT_FALSE(device->isPrimaryDevice());
    // Only the accepted profile keys appear in dictionary().
    EXPECT_EQ(
        device->dictionary(),
        Value::dictionary({{"deviceId", "D-1"}, {"imei", Value::null()}, {"hasBaseband", true}}));
}

TEST(DADeviceModelTest, RunStateStaysOutOfTheDictionaryCopiesAndArchives) {
    // With no argument, the model starts empty, with default run state.
    auto device = DADeviceModel::modelWithDictionary();
    device->setDeviceId("D-2");
    device->setClientStatus(kDMTestInProgressState);
    device->setProgress(Value(40));
    device->setCurrentTest(Value("battery"));
    device->setTestResults(Value::dictionary({{"ok", true}}));
    device->setTestFileName("battery.json");
    device->setPrimaryDevice(true);
    device->setHashedSNString("hash");
    EXPECT_EQ(device->dictionary(), Value::dictionary({{"deviceId", "D-2"}}));
    // All run state is set, yet both the dictionary and its JSON contain only deviceId.
    EXPECT_EQ(*torvos::json::write(device->dictionary()), R"({"deviceId":"D-2"})");

    // A copy keeps the profile but starts over with default run state: Idle, not primary and no
    // hashed serial.
    auto copy = std::dynamic_pointer_cast<DADeviceModel>(device->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->deviceId(), Value("D-2"));
    EXPECT_EQ(copy->clientStatus(), kDMIdleState);
    EXPECT_FALSE(copy->isPrimaryDevice());
    EXPECT_FALSE(copy->hashedSNString());

    // A round trip through KeyedArchiver and KeyedUnarchiver must likewise keep the profile and
    // drop the run state.
    auto back =
        torvos::KeyedUnarchiver::unarchivedValue(
            torvos::KeyedArchiver::archivedData(Value(std::shared_ptr<torvos::Object>(device))))
            .objectAs<DADeviceModel>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dictionary(), device->dictionary());
    EXPECT_EQ(back->clientStatus(), kDMIdleState);
    EXPECT_TRUE(back->currentTest().isNull());
}

TEST(DADeviceModelTest, DropDataEndsTheTestOnly) {
    auto device = DADeviceModel::modelWithDictionary(Value::dictionary({{"deviceName", "Probe"}}));
    device->setPrimaryDevice(true);
    device->setHashedSNString("hash");
    device->setClientStatus(kDMTestCompletedPassState);
    device->setCurrentTest(Value("display"));
    device->setProgress(Value(100));
    device->setTestResults(Value::array({1}));
    device->setTestFileName("display.bin");
    // dropData resets the test fields to their defaults but keeps the primary flag, the hashed
    // serial and the profile.
    device->dropData();
    EXPECT_EQ(device->clientStatus(), "Idle");
    EXPECT_TRUE(device->currentTest().isNull());
    EXPECT_EQ(device->progress(), Value(0));
    EXPECT_TRUE(device->testResults().isAbsent());
    EXPECT_FALSE(device->testFileName());
    EXPECT_TRUE(device->isPrimaryDevice());
    EXPECT_EQ(device->hashedSNString(), "hash");
    EXPECT_EQ(device->deviceName(), Value("Probe"));
}

TEST(DADeviceModelTest, DeclaresItsProfileFieldsInOrder) {
    const Value names = DADeviceModel::modelClass().propertyNames();
    ASSERT_TRUE(names.isArray());
    // There are 25 declared properties, with deviceId first, hasBaseband at index 13 and
    // currentUsageTime last.
    EXPECT_EQ(names.asArray()->size(), 25u);
    EXPECT_EQ(names.asArray()->at(0), Value("deviceId"));
    EXPECT_EQ(names.asArray()->at(13), Value("hasBaseband"));
    EXPECT_EQ(names.asArray()->at(24), Value("currentUsageTime"));
    auto device = DADeviceModel::modelWithDictionary(Value::dictionary({{"deviceId", "D,3"}}));
    const std::string header = *device->propertyNamesToCSV();
    EXPECT_EQ(header.rfind("deviceId,deviceName,nandCapacity,", 0), 0u);
    // A value containing a comma is quoted, and each of the other 24 fields is empty behind a ", "
    // separator; the line ends with a newline.
    std::string values = "\"D,3\"";
    for (int i = 1; i < 25; ++i) {
        values += ", ";
    }
    EXPECT_EQ(*device->propertyValuesToCSV(), values + "\n");
}

// The run state is read by a status sender while the run updates it.
TEST(DADeviceModelTest, RunStateIsSafeToReadWhileAnotherThreadSetsIt) {
    auto device = DADeviceModel::modelWithDictionary();
    // The long state name is there to test a value that the test itself says does not fit inline.
    // Any read outside these three values counts as a torn read.
    const std::set<std::string> statuses = {kDMIdleState, kDMTestInProgressState,
                                            "A longer state name that does not fit inline"};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            device->setClientStatus(i % 2 ? kDMTestInProgressState
                                          : "A longer state name that does not fit inline");
            device->setProgress(Value(i % 101));
            device->setCurrentTest(i % 3 ? Value("test-" + std::to_string(i)) : Value::null());
            device->setTestResults(Value::dictionary({{"i", i}}));
            device->setTestFileName("file-" + std::to_string(i));
            if (i % 1000 == 0) {
                device->dropData();
            }
        }
        stop = true;
    });
    int bad = 0;
    int reads = 0;
    // Reading goes on until the writer finishes and at least 1000 reads have happened, so the
    // check has work even on a fast writer.
    while (!stop || reads < 1000) {
        ++reads;
        if (statuses.count(device->clientStatus()) == 0) {
            ++bad;
        }
        const Value progress = device->progress();
        if (!progress.isNumber() || progress.asNumber()->int64Value() > 100) {
            ++bad;
        }
        const Value test = device->currentTest();
        if (!test.isNull() && test.stringOr("").rfind("test-", 0) != 0) {
            ++bad;
        }
        const Value results = device->testResults();
        // Results are absent right after dropData; otherwise they must be a dictionary written by
        // the loop, holding "i".
        if (!results.isAbsent() && !results.asDictionary()->contains("i")) {
            ++bad;
        }
        const auto file = device->testFileName();
        if (file && file->rfind("file-", 0) != 0) {
            ++bad;
        }
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tamsor
