/*
 * Tests DAUtilities: the reversible serial hash, including its length, field layout, per-call
 * randomness, uniqueness across fork and rejection of bad input or split non-BMP characters. It
 * also covers conversions to the null marker, device records built from a JSON answers file,
 * fallbacks with their log lines, and fixed property texts. DeviceTest points TORVOS_ROOT and HOME
 * at a per-test temporary directory and writes answers files named by TORVOS_DEVICE_ANSWERS.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "device/DAUtilities.hpp"
#include "log/Log.hpp"
#include "records/DADeviceModel.hpp"

namespace tamsor {
namespace {

// A device whose answers come from a file under a temporary root that the
// Linux backend finds empty.
class DeviceTest : public ::testing::Test {
  protected:
    // The directory name holds the pid and test name, so concurrent runs and different tests never
    // share a root.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("device-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_);
        ::setenv("TORVOS_ROOT", root_.c_str(), 1);
        ::setenv("HOME", root_.c_str(), 1);
    }
    // Unsetting the answers path keeps later tests from reading a file that remove_all deletes.
    void TearDown() override {
        ::unsetenv("TORVOS_DEVICE_ANSWERS");
        std::filesystem::remove_all(root_);
    }

    // Each call writes a new numbered file, for example answers-1.json and then answers-2.json,
    // and repoints the variable at it.
    void answers(const std::string& json) {
        const auto path = root_ / ("answers-" + std::to_string(++generation_) + ".json");
        std::ofstream(path) << json;
        ::setenv("TORVOS_DEVICE_ANSWERS", path.c_str(), 1);
    }

    std::filesystem::path root_;
    int generation_ = 0;
};

// Splits on every '-' and keeps empty fields: "a--b" gives "a", "", "b", and a string without a
// dash gives one field.
std::vector<std::string> fields(const std::string& hash) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = hash.find('-', start)) != std::string::npos; start = at + 1) {
        out.push_back(hash.substr(start, at - start));
    }
    out.push_back(hash.substr(start));
    return out;
}

TEST(SerialHashTest, HashesAreReversibleAndFreshEveryTime) {
    DAUtilities& utilities = DAUtilities::sharedInstance();
    // Inputs shorter than twelve characters, absent, null and numeric values all give no hash.
    EXPECT_FALSE(utilities.uuidHashFromString(torvos::Value("ABCDEFGHIJK")));  // 11 characters
    EXPECT_FALSE(utilities.uuidHashFromString(torvos::Value()));
    EXPECT_FALSE(utilities.uuidHashFromString(torvos::Value::null()));
    EXPECT_FALSE(utilities.uuidHashFromString(torvos::Value(123456789012LL)));

    const auto first = utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5"));
    const auto second = utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5"));
    ASSERT_TRUE(first && second);
    // 52 is a 36-character UUID plus four 3-character slices and the four dashes that join them.
    EXPECT_EQ(first->size(), 52u);
    // Two hashes of one serial differ because the UUID part is fresh each time.
    EXPECT_NE(*first, *second);
    // Slicing C02XK1ZQJGH5 into C02, XK1, ZQJ and GH5 gives S1 to S4, so field 2 holds ZQJ and
    // field 4 holds C02.
    const auto a = fields(*first);
    const auto b = fields(*second);
    ASSERT_EQ(a.size(), 9u);
    // Serial slices sit in fields 2, 4, 6, 8 (S3, S1, S4, S2); the rest is a v4 UUID.
    EXPECT_EQ(a[1], "ZQJ");
    EXPECT_EQ(a[3], "C02");
    EXPECT_EQ(a[5], "GH5");
    EXPECT_EQ(a[7], "XK1");
    for (int i : {1, 3, 5, 7}) {
        EXPECT_EQ(a[i], b[i]);
    }
    // Every hash carries a version 4 UUID of the RFC 4122 variant, in
    // upper-case hexadecimal.
    for (int i = 0; i < 64; ++i) {
        const auto parts = fields(*utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5")));
        ASSERT_EQ(parts.size(), 9u);
        // parts[4] is the third UUID group, whose first digit is the version; parts[6] is the
        // fourth group.
        EXPECT_EQ(parts[4][0], '4');
        EXPECT_NE(std::string_view("89AB").find(parts[6][0]), std::string_view::npos) << parts[6];
        for (int field : {0, 2, 4, 6, 8}) {
            EXPECT_EQ(parts[field].find_first_not_of("0123456789ABCDEF"), std::string::npos)
                << parts[field];
        }
    }
    // Decoding joins fields 4, 8, 2 and 6 to get S1, S2, S3 and S4 back in order.
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(*first)), "C02XK1ZQJGH5");

    // Only the first twelve characters of a longer serial travel.
    const auto longer = utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5EXTRA"));
    ASSERT_TRUE(longer);
    // The length stays 52, so the extra characters were dropped before slicing.
    EXPECT_EQ(longer->size(), 52u);
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(*longer)), "C02XK1ZQJGH5");
}

TEST(SerialHashTest, HashesAreNeverRepeatedNotEvenByAForkedChild) {
    DAUtilities& utilities = DAUtilities::sharedInstance();
    std::set<std::string> seen;
    // A thousand hashes of one serial must all be distinct, checked through set insertion.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(
            seen.insert(*utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5"))).second)
            << i;
    }

    // A child takes the next hash as its parent does: they must differ.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The fork comes after a thousand hashes, so any generator state copied into the child matches
    // the parent's exactly.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string hash = *utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5"));
        // The child reports a short write through its exit status, which the parent checks after
        // waitpid.
        const bool written =
            ::write(pipeFds[1], hash.data(), hash.size()) == static_cast<ssize_t>(hash.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    const std::string mine = *utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5"));
    std::string theirs(mine.size(), '\0');
    std::size_t got = 0;
    // Reads until the child's hash is complete or the pipe ends; a short read leaves got below the
    // size and fails the length assertion below.
    while (got < theirs.size()) {
        const ssize_t n = ::read(pipeFds[0], theirs.data() + got, theirs.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, mine.size());
    EXPECT_NE(theirs, mine);
    EXPECT_FALSE(seen.contains(theirs));
}

TEST(SerialHashTest, InvalidHashesGiveTheEmptySerial) {
    DAUtilities& utilities = DAUtilities::sharedInstance();
    const std::string hash = *utilities.uuidHashFromString(torvos::Value("C02XK1ZQJGH5"));
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value()), "");
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value("")), "");
    // Dropping the first character or adding one breaks the 52-character length.
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(hash.substr(1))), "");
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(hash + "0")), "");
    // Fifty-two letters with no dash form a single field, far fewer than nine.
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(std::string(52, 'A'))), "");

    // A serial holding "-" makes more than nine fields: fields 4, 8, 2 and 6
    // are still the ones taken, so it does not decode to the serial.
    const auto dashed = utilities.uuidHashFromString(torvos::Value("AB-DEFGHIJKL"));
    ASSERT_TRUE(dashed);
    const auto parts = fields(*dashed);
    // The serial's own dash adds a tenth field and shifts the fields that follow it.
    ASSERT_EQ(parts.size(), 10u);
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(*dashed)),
              parts[3] + parts[7] + parts[1] + parts[5]);
    EXPECT_NE(utilities.serialNumberFromHash(torvos::Value(*dashed)), "AB-DEFGHIJKL");
    // Fewer than nine fields carry no serial.
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(std::string(45, 'A') + "-------")), "");

    EXPECT_FALSE(utilities.getAuxHashedDeviceSerialNumberArray().has_value());
}

TEST(SerialHashTest, CharactersOutsideTheBasicPlaneAreNeverSplit) {
    DAUtilities& utilities = DAUtilities::sharedInstance();
    // U+1F600 is two UTF-16 units. Inside one three-unit slice it travels
    // whole and decodes again.
    const std::string face = "\xF0\x9F\x98\x80";
    // The face plus X fill exactly the first three-unit slice, two units and one.
    const std::string whole = face + "XABCDEFGHI";
    const auto hash = utilities.uuidHashFromString(torvos::Value(whole));
    ASSERT_TRUE(hash);
    EXPECT_EQ(fields(*hash)[3], face + "X");
    EXPECT_EQ(utilities.serialNumberFromHash(torvos::Value(*hash)), whole);
    EXPECT_EQ(hash->find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD

    // Across the boundary of any slice, twelfth unit included: no hash at all.
    for (const std::string& serial : {"AB" + face + "CDEFGHIJ", "ABCDE" + face + "FGHIJ",
                                      "ABCDEFGH" + face + "IJ", "ABCDEFGHIJK" + face}) {
        // Counting units from one, the face sits at 3-4, 6-7, 9-10 and 12-13, so each pair
        // straddles a slice end at 3, 6, 9 or 12.
        EXPECT_FALSE(utilities.uuidHashFromString(torvos::Value(serial))) << serial;
    }
    // Past the twelfth unit nothing is sliced.
    EXPECT_TRUE(utilities.uuidHashFromString(torvos::Value("ABCDEFGHIJKL" + face)));
}

TEST(NullMarkerConversionsTest, TurnMissingValuesIntoTheNullMarker) {
    // Numbers become their decimal text, while null and absent values both become the null marker.
    EXPECT_EQ(DAUtilities::stringOrNullFromNumber(torvos::Value(12)), torvos::Value("12"));
    EXPECT_TRUE(DAUtilities::stringOrNullFromNumber(torvos::Value::null()).isNull());
    EXPECT_TRUE(DAUtilities::stringOrNullFromNumber(torvos::Value()).isNull());
    // The string conversion does not test the type.
    EXPECT_EQ(DAUtilities::stringOrNullFromString(torvos::Value(7)), torvos::Value(7));
    EXPECT_TRUE(DAUtilities::stringOrNullFromString(torvos::Value()).isNull());
    EXPECT_TRUE(DAUtilities::numberOrNullFromNumber(torvos::Value()).isNull());
    EXPECT_TRUE(DAUtilities::dictionaryOrNullFromDictionary(torvos::Value()).isNull());
}

TEST_F(DeviceTest, MissingFactsBecomeNullMarkersInTheDeviceRecord) {
    answers(R"({"SerialNumber":"C02XK1ZQJGH5","ModelNumber":"MX-1","BatteryCurrentCapacity":87,
               "BatteryIsCharging":true,"DiskUsage":{"TotalDataCapacity":256000000000},
               "BasebandFirmwareVersion":""})");
    DAUtilities utilities;
    EXPECT_EQ(utilities.getSerialNumberForPrimaryDevice(), torvos::Value("C02XK1ZQJGH5"));
    auto device = utilities.deviceModelForDeviceId(torvos::Value("device-1"));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceId(), torvos::Value("device-1"));
    EXPECT_EQ(device->modelNumber(), torvos::Value("MX-1"));
    // 87 and 256000000000 arrive as JSON numbers and are read back as strings.
    EXPECT_EQ(device->currentBatteryLevel(), torvos::Value("87"));
    EXPECT_EQ(device->nandCapacity(), torvos::Value("256000000000"));
    EXPECT_TRUE(device->isBatteryCharging());
    // None of these identifiers is in the answers, so each comes back as the null marker.
    for (const torvos::Value& v : {device->meid(), device->imei(), device->iccid()}) {
        EXPECT_TRUE(v.isNull()) << v.description();
    }
    EXPECT_EQ(device->basebandVersion(), torvos::Value(""));
    EXPECT_FALSE(device->hasBaseband());            // an empty baseband version means none
    EXPECT_TRUE(device->systemVersion().isNull());  // until someone sets osVersion
    EXPECT_EQ(device->diagnosticsVersion(), DAUtilities::getDiagnosticsVersion());
    EXPECT_EQ(device->currentUsageTime(), torvos::Value("-1"));
    EXPECT_TRUE(device->systemUptime().isString());

    // An osVersion set afterwards shows up in a record built later.
    utilities.setOsVersion("12.1");
    EXPECT_EQ(utilities.deviceModelForDeviceId(torvos::Value("d"))->systemVersion(),
              torvos::Value("12.1"));
}

TEST_F(DeviceTest, FactsWithoutAnswersFallBack) {
    answers(R"({"SerialNumber":"","DiskUsage":{},"BasebandFirmwareVersion":"BB-2"})");
    DAUtilities utilities;
    std::vector<torvos::log::Record> systemLines;
    // Records with an empty log name are the plain system-log lines, and the observer keeps only
    // those.
    const auto observer = torvos::log::addObserver([&](const torvos::log::Record& r) {
        if (r.logName.empty()) {
            systemLines.push_back(r);
        }
    });
    // An empty serial counts as no serial, as does the null below, and each one logs a line.
    EXPECT_TRUE(utilities.getSerialNumberForPrimaryDevice().isAbsent());
    // Switching files between calls shows that the serial is read anew each time.
    answers(R"({"SerialNumber":"C02XK1ZQJGH5"})");
    EXPECT_TRUE(utilities.getSerialNumberForPrimaryDevice().isString());
    answers(R"({"SerialNumber":null,"DiskUsage":{},"BasebandFirmwareVersion":"BB-2"})");
    EXPECT_TRUE(utilities.getSerialNumberForPrimaryDevice().isAbsent());
    torvos::log::removeObserver(observer);
    // One plain system-log line for each time no serial could be read.
    ASSERT_EQ(systemLines.size(), 2u);
    for (const auto& line : systemLines) {
        EXPECT_EQ(line.message, "Can't get serial from Quiddex");
        EXPECT_EQ(line.level, torvos::log::kNotice);
    }

    // These answers lack the charging and Wi-Fi facts and have an empty DiskUsage, so each one
    // falls back to false, absent or zero.
    EXPECT_FALSE(utilities.isBatteryCharging());
    EXPECT_TRUE(utilities.getDiskCapacity().isAbsent());
    EXPECT_EQ(utilities.getWifiDeviceCount(), 0);
    EXPECT_TRUE(utilities.getCarrierBundleVersion().isAbsent());
    // A non-empty baseband version, BB-2, means there is a baseband.
    EXPECT_TRUE(utilities.deviceModelForDeviceId(torvos::Value("d"))->hasBaseband());

    // The carrier bundle is read from under the test root, so writing this file turns absent into
    // 46.1.
    std::filesystem::create_directories(root_ / "Library" / "CarrierSettings");
    std::ofstream(root_ / "Library" / "CarrierSettings" / "Info.json")
        << R"({"BundleVersion":"46.1"})";
    EXPECT_EQ(utilities.getCarrierBundleVersion(), torvos::Value("46.1"));
}

TEST(DAUtilitiesTest, PropertiesAndVersionTexts) {
    DAUtilities utilities;
    EXPECT_EQ(utilities.appPlatform(), "Torvos");
    EXPECT_EQ(utilities.applicationVersion(), *DAUtilities::getDiagnosticsVersion().asString());
    EXPECT_FALSE(utilities.osVersion().has_value());
    ASSERT_TRUE(utilities.dateFormatter());
    const std::string created = utilities.getCreatedDateString();
    // With the default formatter the date text holds the plus-minus sign U+00B1; with no formatter
    // it carries a +0000 offset.
    EXPECT_NE(created.find("\u00b1"), std::string::npos) << created;
    utilities.setDateFormatter(nullptr);
    EXPECT_NE(utilities.getCreatedDateString().find("+0000"), std::string::npos);
    // sharedInstance returns the same object each time, unlike the locally built utilities above.
    EXPECT_EQ(&DAUtilities::sharedInstance(), &DAUtilities::sharedInstance());
}

}  // namespace
}  // namespace tamsor
