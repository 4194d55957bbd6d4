/*
 * Checks how q::copyAnswer answers device questions from files under a fake root and from an
 * optional answers file. SetUp gives each test its own root and points TORVOS_ROOT at it. It also
 * clears kAnswersFileVariable and registers a log observer that collects quiddex warnings. Each
 * test writes the sysfs, /etc and os-release files it needs with put, then compares the answer's
 * text, number or absence. TearDown unregisters the observer, clears both variables and deletes
 * the tree, so no file or setting carries over to the next test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/Log.hpp"
#include "quiddex/Quiddex.hpp"

namespace fs = std::filesystem;
namespace q = torvos::quiddex;
using torvos::Value;

namespace {

class QuiddexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and test name keep roots of parallel runs and of different tests apart, e.g.
        // quiddex-test-4242-DmiEntriesAnswerIdentityQuestions under the temp directory.
        root_ = fs::temp_directory_path() /
                ("quiddex-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first drops anything a crashed earlier run with the same pid and test name left
        // behind.
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("TORVOS_ROOT", root_.c_str(), 1);
        ::unsetenv(q::kAnswersFileVariable);
        // Only kWarning records from kLogName are kept. The callback captures this, so it has to
        // be removed in TearDown before the fixture goes away.
        observer_ = torvos::log::addObserver(
            [this](const torvos::log::Record& r) {
                if (r.logName == q::kLogName && r.level == torvos::log::kWarning) {
                    warnings_.push_back(r.message);
                }
            },
            torvos::log::kWarning);
    }
    void TearDown() override {
        torvos::log::removeObserver(observer_);
        ::unsetenv("TORVOS_ROOT");
        ::unsetenv(q::kAnswersFileVariable);
        fs::remove_all(root_);
    }

    // Writes a file below the fake root ("/sys/..." lands in root_/sys/...).
    void put(const std::string& absolutePath, const std::string& content) {
        // substr(1) drops the leading slash; joining root_ with an absolute path would replace
        // root_ instead of appending to it.
        fs::path p = root_ / absolutePath.substr(1);
        fs::create_directories(p.parent_path());
        // trunc lets a test rewrite a file, such as BAT0/status, with new content. The temporary
        // stream closes at the end of the statement, so the file is complete before copyAnswer
        // reads it.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    void mkdir(const std::string& absolutePath) {
        fs::create_directories(root_ / absolutePath.substr(1));
    }

    // Keeping the answers file inside root_ means TearDown removes it along with everything else.
    void useAnswersFile(const std::string& content) {
        put("/answers.json", content);
        ::setenv(q::kAnswersFileVariable, (root_ / "answers.json").c_str(), 1);
    }

    static std::string text(const Value& v) {
        // An answer of another kind becomes a marker, so a wrong kind fails the comparison instead
        // of dereferencing asString on a non-string.
        return v.isString() ? *v.asString() : "<not a string>";
    }

    fs::path root_;
    std::vector<std::string> warnings_;
    torvos::log::ObserverId observer_ = 0;
};

// Answers are expected trimmed: the trailing newlines and the spaces around the board serial must
// be gone.
TEST_F(QuiddexTest, DmiEntriesAnswerIdentityQuestions) {
    put("/sys/class/dmi/id/product_serial", "C02XK1ZYJG5H\n");
    put("/sys/class/dmi/id/board_serial", "  BRD0987654321  \n");
    put("/sys/class/dmi/id/product_name", "Latitude 7420\n");
    put("/sys/class/dmi/id/product_sku", "0A6F\n");

    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "C02XK1ZYJG5H");
    EXPECT_EQ(text(q::copyAnswer("MLBSerialNumber")), "BRD0987654321");
    EXPECT_EQ(text(q::copyAnswer("ProductType")), "Latitude 7420");
    EXPECT_EQ(text(q::copyAnswer("ModelNumber")), "0A6F");
}

// Placeholder texts count as no value. SerialNumber falls back to chassis_serial, MLBSerialNumber
// has no fallback and stays absent, and the empty SKU lets ModelNumber use product_name instead.
TEST_F(QuiddexTest, DmiPlaceholdersAndUnreadableEntriesFallBackOrStayAbsent) {
    put("/sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");
    put("/sys/class/dmi/id/chassis_serial", "CHS123456789\n");
    put("/sys/class/dmi/id/board_serial", "Default string\n");
    put("/sys/class/dmi/id/product_sku", "\n");
    put("/sys/class/dmi/id/product_name", "ThinkPad X1\n");

    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "CHS123456789");
    EXPECT_TRUE(q::copyAnswer("MLBSerialNumber").isAbsent());
    EXPECT_EQ(text(q::copyAnswer("ModelNumber")), "ThinkPad X1");

    // Root-only entries are unreadable for ordinary users: same as missing.
    if (::geteuid() != 0) {
        // Skipped for root, whose reads ignore permissions. With the fallback file unreadable,
        // both serial sources fail and the answer is absent.
        fs::permissions(root_ / "sys/class/dmi/id/chassis_serial", fs::perms::none);
        EXPECT_TRUE(q::copyAnswer("SerialNumber").isAbsent());
    }
}

TEST_F(QuiddexTest, DeviceNamePrefersThePrettyHostname) {
    put("/etc/hostname", "lab-bench-7\nignored\n");
    // Only the first line of /etc/hostname is used.
    EXPECT_EQ(text(q::copyAnswer("UserAssignedDeviceName")), "lab-bench-7");
    put("/etc/machine-info", "# set by the user\nPRETTY_HOSTNAME=\"Anna's \\\"test\\\" laptop\"\n");
    // PRETTY_HOSTNAME wins over /etc/hostname once present; the surrounding quotes are removed and
    // the backslash escapes undone, while the comment line is skipped.
    EXPECT_EQ(text(q::copyAnswer("UserAssignedDeviceName")), "Anna's \"test\" laptop");
}

TEST_F(QuiddexTest, WifiAddressComesFromAWirelessInterface) {
    put("/sys/class/net/eth0/address", "3c:52:82:00:00:01\n");
    put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    put("/sys/class/net/wlan0/address", "00:00:00:00:00:00\n");  // not set up yet
    mkdir("/sys/class/net/wlan0/wireless");
    // eth0 and lo are not wireless, and wlan0 has its wireless directory but a placeholder
    // address, so no interface answers.
    EXPECT_TRUE(q::copyAnswer("WifiAddress").isAbsent());

    put("/sys/class/net/wlp2s0/address", "a4:c3:f0:11:22:33\n");
    // An empty phy80211 entry marks wlp2s0 as wireless, just as the wireless directory does for
    // wlan0.
    put("/sys/class/net/wlp2s0/phy80211", "");
    EXPECT_EQ(text(q::copyAnswer("WifiAddress")), "a4:c3:f0:11:22:33");
}

TEST_F(QuiddexTest, BatteryFactsComeFromTheSystemBattery) {
    put("/sys/class/power_supply/AC/type", "Mains\n");
    put("/sys/class/power_supply/AC/online", "1\n");
    // A wireless mouse sorts first but is a peripheral.
    put("/sys/class/power_supply/A_mouse/type", "Battery\n");
    put("/sys/class/power_supply/A_mouse/scope", "Device\n");
    put("/sys/class/power_supply/A_mouse/capacity", "12\n");
    put("/sys/class/power_supply/A_mouse/status", "Discharging\n");
    put("/sys/class/power_supply/BAT0/type", "Battery\n");
    put("/sys/class/power_supply/BAT0/capacity", "57\n");
    put("/sys/class/power_supply/BAT0/status", "Charging\n");

    // AC is not a Battery, and A_mouse is skipped for its Device scope even though it sorts first,
    // so both answers come from BAT0.
    Value level = q::copyAnswer("BatteryCurrentCapacity");
    ASSERT_TRUE(level.isNumber());
    EXPECT_EQ(level.asNumber()->int64Value(), 57);
    Value charging = q::copyAnswer("BatteryIsCharging");
    ASSERT_TRUE(charging.isNumber());
    // The charging answer is a number that holds a bool, not an integer.
    EXPECT_TRUE(charging.asNumber()->isBool());
    EXPECT_TRUE(charging.asNumber()->boolValue());

    put("/sys/class/power_supply/BAT0/status", "Not charging\n");
    EXPECT_FALSE(q::copyAnswer("BatteryIsCharging").asNumber()->boolValue());
    put("/sys/class/power_supply/BAT0/status", "Unknown\n");
    // "Not charging" gives false, but "Unknown" gives no answer at all.
    EXPECT_TRUE(q::copyAnswer("BatteryIsCharging").isAbsent());

    // A driver without "capacity": the level is computed from the counters.
    fs::remove(root_ / "sys/class/power_supply/BAT0/capacity");
    put("/sys/class/power_supply/BAT0/energy_now", "33000000\n");
    put("/sys/class/power_supply/BAT0/energy_full", "44000000\n");
    // The level is energy_now over energy_full as a percentage: 33000000 / 44000000 = 0.75, so 75.
    EXPECT_EQ(q::copyAnswer("BatteryCurrentCapacity").asNumber()->int64Value(), 75);
    put("/sys/class/power_supply/BAT0/energy_full", "0\n");
    // A zero energy_full yields no level rather than a division by zero.
    EXPECT_TRUE(q::copyAnswer("BatteryCurrentCapacity").isAbsent());
}

TEST_F(QuiddexTest, OsVersionAndBuildComeFromOsRelease) {
    put("/usr/lib/os-release", "VERSION_ID=11\nBUILD_ID=vendor\n");
    EXPECT_EQ(text(q::copyAnswer("ProductVersion")), "11");

    // /etc/os-release, when it exists, replaces the vendor file entirely.
    put("/etc/os-release",
        "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n  # comment\nIMAGE_VERSION='2024.3'\n");
    // The quotes around values are stripped, and the indented comment line is ignored.
    EXPECT_EQ(text(q::copyAnswer("ProductVersion")), "12");
    // With no BUILD_ID present, BuildVersion comes from IMAGE_VERSION.
    EXPECT_EQ(text(q::copyAnswer("BuildVersion")), "2024.3");
    put("/etc/os-release", "VERSION_ID=12\nBUILD_ID=20240301.1\nIMAGE_VERSION=2024.3\n");
    // When both are present, BUILD_ID is preferred over IMAGE_VERSION.
    EXPECT_EQ(text(q::copyAnswer("BuildVersion")), "20240301.1");
    put("/etc/os-release", "NAME=Rolling\n");
    // Both answers are absent even though the vendor file has VERSION_ID and BUILD_ID, because
    // /etc/os-release replaces it entirely.
    EXPECT_TRUE(q::copyAnswer("ProductVersion").isAbsent());
    EXPECT_TRUE(q::copyAnswer("BuildVersion").isAbsent());
}

TEST_F(QuiddexTest, DiskUsageAndCpuArchitectureComeFromTheRunningSystem) {
    // Disk usage and architecture come from the real machine, not the fake root, so only their
    // shape and bounds are checked.
    Value disk = q::copyAnswer("DiskUsage");
    ASSERT_TRUE(disk.isDictionary());
    Value total = disk.asDictionary()->get(q::kTotalDataCapacity);
    Value available = disk.asDictionary()->get(q::kAmountDataAvailable);
    ASSERT_TRUE(total.isNumber());
    ASSERT_TRUE(available.isNumber());
    EXPECT_TRUE(total.asNumber()->isUnsigned());
    EXPECT_GT(total.asNumber()->uint64Value(), 0u);
    EXPECT_LE(available.asNumber()->uint64Value(), total.asNumber()->uint64Value());

    Value arch = q::copyAnswer("CPUArchitecture");
    ASSERT_TRUE(arch.isString());
    EXPECT_FALSE(arch.asString()->empty());
}

TEST_F(QuiddexTest, FactsNobodyKnowsStayAbsent) {
    // An empty root: nothing from DMI, sysfs or the configuration files.
    for (const char* key :
         {"SerialNumber", "UserAssignedDeviceName", "BluetoothAddress", "MobileEquipmentIdentifier",
          "WifiAddress", "DeviceColor", "ModelNumber", "InternationalMobileEquipmentIdentity",
          "ProductType", "ProductVersion", "BuildVersion", "MLBSerialNumber",
          "IntegratedCircuitCardIdentifier", "BasebandFirmwareVersion", "BatteryCurrentCapacity",
          "BatteryIsCharging", "NoSuchQuestion", ""}) {
        // The list includes an unknown question and the empty string; each is expected to be
        // absent without logging any warning.
        EXPECT_TRUE(q::copyAnswer(key).isAbsent()) << key;
    }
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(QuiddexTest, AnswersFileWinsAndKeepsAnswerKinds) {
    put("/sys/class/dmi/id/product_serial", "DMISERIAL0001\n");
    put("/sys/class/dmi/id/product_name", "Bench Rig\n");
    put("/etc/os-release", "VERSION_ID=12\n");
    useAnswersFile(R"({
        "SerialNumber": "FILESERIAL01",
        "BatteryIsCharging": true,
        "BatteryCurrentCapacity": 81,
        "DiskUsage": {"TotalDataCapacity": 64000000000},
        "ProductVersion": null,
        "BasebandFirmwareVersion": ""
    })");

    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "FILESERIAL01");
    // JSON true keeps its bool kind, and the number 81 keeps its integer value.
    EXPECT_TRUE(q::copyAnswer("BatteryIsCharging").asNumber()->isBool());
    EXPECT_EQ(q::copyAnswer("BatteryCurrentCapacity").asNumber()->int64Value(), 81);
    EXPECT_EQ(q::copyAnswer("DiskUsage")
                  .asDictionary()
                  ->get("TotalDataCapacity")
                  .asNumber()
                  ->uint64Value(),
              64000000000u);
    // null in the file hides what the machine would say.
    EXPECT_TRUE(q::copyAnswer("ProductVersion").isAbsent());
    // An empty string is a real answer, unlike null.
    EXPECT_EQ(text(q::copyAnswer("BasebandFirmwareVersion")), "");
    // Keys the file does not mention fall through to the machine.
    EXPECT_EQ(text(q::copyAnswer("ProductType")), "Bench Rig");

    // The file is read again when it changes.
    useAnswersFile(R"({"SerialNumber": "SECONDSERIAL99"})");
    // The changed file is picked up by the next call, so an answer is not kept once its file
    // changes.
    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "SECONDSERIAL99");
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(QuiddexTest, CorruptAnswersFileFallsBackWithOneWarning) {
    put("/sys/class/dmi/id/product_serial", "DMISERIAL0001\n");
    useAnswersFile("{\"SerialNumber\": \"FILESERIAL01\",");  // cut short

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "DMISERIAL0001");
    }
    // Three calls against one bad file produce one warning in total, not one per call, and the
    // warning names the file.
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("answers.json"), std::string::npos) << warnings_[0];

    useAnswersFile("[\"SerialNumber\", \"FILESERIAL01\"]");  // JSON, but not an object
    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "DMISERIAL0001");
    // A different bad file is reported again, once.
    EXPECT_EQ(warnings_.size(), 2u);

    std::string binary("\xff\xfe\x00{", 4);
    useAnswersFile(binary);
    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "DMISERIAL0001");
    // Content that is not text JSON is rejected the same way, with one more warning.
    EXPECT_EQ(warnings_.size(), 3u);

    ::setenv(q::kAnswersFileVariable, (root_ / "missing.json").c_str(), 1);
    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "DMISERIAL0001");
    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "DMISERIAL0001");
    // A missing file also warns only once across two calls.
    EXPECT_EQ(warnings_.size(), 4u);

    // A pipe or a device is never read: nothing would end the read.
    ASSERT_EQ(::mkfifo((root_ / "answers.fifo").c_str(), 0600), 0);
    for (const fs::path& unusable : {root_ / "answers.fifo", fs::path("/dev/zero")}) {
        ::setenv(q::kAnswersFileVariable, unusable.c_str(), 1);
        EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "DMISERIAL0001");
    }
    // The fifo and /dev/zero add one warning each, bringing the total to 6.
    EXPECT_EQ(warnings_.size(), 6u);

    useAnswersFile(R"({"SerialNumber": "FIXEDSERIAL1"})");
    EXPECT_EQ(text(q::copyAnswer("SerialNumber")), "FIXEDSERIAL1");
    // A valid file after all the failures answers again and adds no warning.
    EXPECT_EQ(warnings_.size(), 6u);
}

}  // namespace
