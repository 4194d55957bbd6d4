/*
 * Tests for CModelUtilities. They cover finding a property's class from its attribute string,
 * formatting data and numbers as hex, building CSV text from records and writing it to a file, and
 * reading the system version from an os-release file under a root set by an environment variable.
 * TempDir gives each file test its own directory, made by mkdtemp and removed with its contents at
 * scope exit. The system version tests rely on each one running in a separate process, since the
 * first answer is kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestRecords.hpp"
#include "model/CModelUtilities.hpp"

namespace tamsor {
namespace {

using test::RowRecord;
using test::TypesRecord;
using torvos::Value;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "model-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the pattern must sit in a writable buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Reads the whole file into a string through its stream buffer.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The class comes from the quoted name after T@, with a <...> suffix cut off. Unknown names, T@
// with no name, T@?, non-object types, a missing type, an empty string and a null descriptor all
// give nullptr.
TEST(CModelUtilitiesTest, ClassFromProperty) {
    const PropertyDescriptor string{"deviceId", "T@\"String\",C,D"};
    const PropertyDescriptor record{"parent", "T@\"TypesRecord<Proto>\",&"};
    EXPECT_EQ(CModelUtilities::classFromProperty(&string), &CClass::stringClass());
    EXPECT_EQ(CModelUtilities::classFromProperty(&record), &TypesRecord::modelClass());
    // No fallback to the root class.
    for (const char* attributes : {"T@\"Unknown\",&", "T@,&", "T@?,C", "Tq,N", "C,D", ""}) {
        const PropertyDescriptor other{"x", attributes};
        EXPECT_EQ(CModelUtilities::classFromProperty(&other), nullptr) << attributes;
    }
    EXPECT_EQ(CModelUtilities::classFromProperty(nullptr), nullptr);
}

// Data becomes 0x followed by two digits per byte in the chosen case. Empty data, absent values
// and strings give no result.
TEST(CModelUtilitiesTest, HexStrings) {
    const Value bytes = Value::data(std::vector<std::uint8_t>{0x0A, 0xFF});
    EXPECT_EQ(CModelUtilities::hexStringFromData(bytes, true), "0x0AFF");
    EXPECT_EQ(CModelUtilities::hexStringFromData(bytes, false), "0x0aff");
    EXPECT_FALSE(
        CModelUtilities::hexStringFromData(Value::data(std::vector<std::uint8_t>{}), true));
    EXPECT_FALSE(CModelUtilities::hexStringFromData(Value(), true));
    EXPECT_FALSE(CModelUtilities::hexStringFromData(Value("0A"), true));

    // Numbers print without leading zeros, and 0 prints as 0x0. -1 prints as sixteen F digits,
    // which is its 64-bit two's complement.
    EXPECT_EQ(CModelUtilities::hexStringFromNumber(Value(255), true), "0xFF");
    EXPECT_EQ(CModelUtilities::hexStringFromNumber(Value(255), false), "0xff");
    EXPECT_EQ(CModelUtilities::hexStringFromNumber(Value(4096), false), "0x1000");
    EXPECT_EQ(CModelUtilities::hexStringFromNumber(Value(0), true), "0x0");
    EXPECT_EQ(CModelUtilities::hexStringFromNumber(Value(-1), true), "0xFFFFFFFFFFFFFFFF");
    EXPECT_FALSE(CModelUtilities::hexStringFromNumber(Value(), true));
    EXPECT_FALSE(CModelUtilities::hexStringFromNumber(Value::null(), true));
}

// The header lists RowRecord's properties. A value a record lacks is written as a single space,
// and a value containing a comma is quoted.
TEST(CModelUtilitiesTest, CsvOfSeveralRecordsAndFiles) {
    std::vector<std::shared_ptr<CPropertyModel>> rows = {
        CDictionaryModel::modelWithDictionary<RowRecord>(
            Value::dictionary({{"first", "a"}, {"second", "b"}, {"third", "c"}})),
        CDictionaryModel::modelWithDictionary<RowRecord>(Value::dictionary({{"second", "x,y"}})),
    };
    // A span over only the first record gives the header and one row.
    EXPECT_EQ(CModelUtilities::csvStringFromModelArray({rows.data(), 1}),
              "first,second,third\na,b,c\n");
    const std::string expected = "first,second,third\na,b,c\n ,\"x,y\", \n";
    EXPECT_EQ(CModelUtilities::csvStringFromModelArray(rows), expected);
    // An empty array gives no string.
    EXPECT_FALSE(CModelUtilities::csvStringFromModelArray({}));

    TempDir dir;
    const auto file = dir.path() / "rows.csv";
    {
        // The longer old content checks that the write replaces the whole file.
        std::ofstream old(file);
        old << "a much longer previous content that must not survive the write\n";
    }
    // The error starts non-empty so the test can see that a successful write clears it.
    torvos::Error error("stale", 1);
    EXPECT_TRUE(CModelUtilities::writeModelArray(rows, file, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(readFile(file), expected);

    // Nothing to write: false, and the out error untouched.
    torvos::Error untouched("untouched", 7);
    EXPECT_FALSE(CModelUtilities::writeModelArray({}, dir.path() / "none.csv", &untouched));
    EXPECT_EQ(untouched, torvos::Error("untouched", 7));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.csv"));

    // A write failure is passed up.
    EXPECT_FALSE(CModelUtilities::writeModelArray(rows, dir.path() / "missing" / "x.csv", &error));
    // Writing into a directory that does not exist fails with ENOENT in the file error domain.
    EXPECT_EQ(error.domain(), CModelUtilities::kFileErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);
    // The same failing write also works when no error pointer is passed.
    EXPECT_FALSE(CModelUtilities::writeModelArray(rows, dir.path() / "missing" / "x.csv"));
}

// Each entry point keeps the first answer for the life of the process; the
// tests below each run in a process of their own under ctest, and use one
// entry point each.
TEST(CModelUtilitiesSystemVersionTest, ClassOperationReadsVersionId) {
    TempDir root;
    std::filesystem::create_directories(root.path() / "etc");
    {
        std::ofstream f(root.path() / "etc" / "os-release");
        // VERSION_ID is chosen over VERSION, and its quotes are stripped.
        f << "NAME=\"Torvos\"\nVERSION=\"12 (x)\"\nVERSION_ID=\"12.4\"\nID=torvos\n";
    }
    ::setenv("TORVOS_ROOT", root.path().c_str(), 1);
    const std::string first = CModelUtilities::getSystemVersion();
    ::unsetenv("TORVOS_ROOT");
    EXPECT_EQ(first, "12.4");
    // The root variable is already unset, yet the answer is still 12.4, so the first answer was
    // kept.
    EXPECT_EQ(CModelUtilities::getSystemVersion(), "12.4");
}

// With no os-release under the root, the free function falls back to 1.0.0.
TEST(CModelUtilitiesSystemVersionTest, FunctionFallsBackAndKeepsItsFirstAnswer) {
    TempDir root;
    ::setenv("TORVOS_ROOT", root.path().c_str(), 1);
    EXPECT_EQ(getSystemVersion(), "1.0.0");
    std::filesystem::create_directories(root.path() / "etc");
    {
        std::ofstream f(root.path() / "etc" / "os-release");
        f << "VERSION_ID=13\n";
    }
    // The file now exists, but the kept first answer is returned.
    EXPECT_EQ(getSystemVersion(), "1.0.0");
    ::unsetenv("TORVOS_ROOT");
}

}  // namespace
}  // namespace tamsor
