/*
 * Tests a file-backed preferences store in which each domain is a JSON file in a folder chosen
 * from environment variables, with values cached in the process. The fixture points the folder
 * variable at a fresh temp directory, resets the cache and collects warnings through the handler,
 * then undoes all of it so no test leaks state into the next. The tests cover round trips of each
 * JSON kind, refusal of values JSON cannot hold, synchronizing with files changed by others,
 * corrupt and unreadable files, domain names that could leave the folder, concurrent writers, and
 * whole-file replacement seen by an outside reader.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/Json.hpp"
#include "preferences/Preferences.hpp"

namespace torvos::preferences {
namespace {

namespace fs = std::filesystem;

// Reads the file's bytes unchanged; a missing file gives an empty string because the stream just
// fails.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and rewrites the file in place, as another writer would, without going through the
// store.
void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class PreferencesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place and returns null on failure, hence the
        // writable string and the check.
        std::string tmpl = (fs::temp_directory_path() / "torvos-prefs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The folder lies two levels below the temp root and does not exist yet, so the first
        // write has to create its parents.
        dir_ = root_ / "nested" / "preferences";  // created by the first write
        ::setenv("TORVOS_PREFERENCES_DIR", dir_.c_str(), 1);
        // Resetting after the variable changes drops any domain cached by an earlier test.
        resetCache();
        // Warnings can arrive from writer threads in the concurrency tests, so the handler appends
        // under the mutex.
        setWarningHandler([this](std::string_view message) {
            std::lock_guard lock(warningsMutex_);
            warnings_.emplace_back(message);
        });
    }

    void TearDown() override {
        // The handler captures this, so it is cleared before the fixture goes away.
        setWarningHandler({});
        resetCache();
        ::unsetenv("TORVOS_PREFERENCES_DIR");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Returns a copy taken under the lock, so callers can index it while other threads add to the
    // list.
    std::vector<std::string> warnings() {
        std::lock_guard lock(warningsMutex_);
        return warnings_;
    }

    fs::path file(std::string_view domain) const { return dir_ / (std::string(domain) + ".json"); }

    fs::path root_;
    fs::path dir_;
    std::mutex warningsMutex_;
    std::vector<std::string> warnings_;
};

TEST_F(PreferencesTest, EveryJsonKindRoundTripsThroughTheFile) {
    // Holds one value of each JSON kind, including the largest unsigned 64-bit number, which no
    // signed type can hold, and nested containers.
    const Value values[] = {
        Value("text with \"quotes\" and ünïcode"),
        Value(std::int64_t{-42}),
        Value(std::numeric_limits<std::uint64_t>::max()),
        Value(2.5),
        Value(true),
        Value::null(),
        Value::array({Value(1), Value("two"), Value::null()}),
        Value::dictionary({{"nested", Value::dictionary({{"k", Value(3)}})}, {"e", Value("")}}),
    };
    for (std::size_t i = 0; i < std::size(values); ++i) {
        Error error;
        ASSERT_TRUE(setValue("key" + std::to_string(i), values[i], "com.example.kinds", &error))
            << error.localizedDescription();
        // A successful set leaves the error object empty.
        EXPECT_FALSE(error);
    }
    ASSERT_TRUE(fs::exists(file("com.example.kinds")));

    // Once from the cache, once from a fresh read of the file.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "cached" : "re-read");
        for (std::size_t i = 0; i < std::size(values); ++i) {
            Value read = copyValue("key" + std::to_string(i), "com.example.kinds");
            EXPECT_EQ(read, values[i]) << i << ": " << read.description();
        }
        // key4 holds true and key2 the unsigned maximum; both must keep their exact kind after a
        // file read rather than collapse into a plain number.
        ASSERT_NE(copyValue("key4", "com.example.kinds").asNumber(), nullptr);
        EXPECT_TRUE(copyValue("key4", "com.example.kinds").asNumber()->isBool());
        EXPECT_TRUE(copyValue("key2", "com.example.kinds").asNumber()->isUnsigned());
        // The second pass starts with an empty cache, so every value is parsed back from the file.
        resetCache();
    }

    // Removing a key removes it from the file too.
    ASSERT_TRUE(removeValue("key0", "com.example.kinds"));
    // Setting an absent Value counts as a removal, just like removeValue.
    ASSERT_TRUE(setValue("key1", Value(), "com.example.kinds"));  // absent value removes
    resetCache();
    EXPECT_TRUE(copyValue("key0", "com.example.kinds").isAbsent());
    EXPECT_TRUE(copyValue("key1", "com.example.kinds").isAbsent());
    EXPECT_EQ(copyValue("key3", "com.example.kinds"), Value(2.5));
    // Removing a key that was never there still succeeds.
    EXPECT_TRUE(removeValue("never-there", "com.example.kinds"));
}

TEST_F(PreferencesTest, CachedValuesDoNotChangeWithTheCallersCollections) {
    Value list = Value::mutableArray({Value(1)});
    ASSERT_TRUE(setValue("list", list, "d"));
    // The caller's array grows after setValue, yet the stored value must stay at one element, so
    // the store keeps its own copy.
    list.asMutableArray()->push_back(Value(2));
    Value read = copyValue("list", "d");
    EXPECT_EQ(read, Value::array({Value(1)}));
    // The value that comes back is an immutable array, so the caller cannot change the cache
    // through it.
    EXPECT_EQ(read.asMutableArray(), nullptr);
}

TEST_F(PreferencesTest, ValuesJsonCannotHoldAreRefusedAndTheFileIsKept) {
    ASSERT_TRUE(setValue("keep", Value("me"), "d"));
    const std::string before = readFile(file("d"));
    Error error;
    // A date has no JSON form, so the set fails with kNotWritableAsJson in the store's error
    // domain.
    EXPECT_FALSE(setValue("when", Value(Date(0)), "d", &error));
    EXPECT_EQ(error.domain(), kErrorDomain);
    EXPECT_EQ(error.code(), kNotWritableAsJson);
    // NaN has no JSON number form either.
    EXPECT_FALSE(setValue("nan", Value(std::numeric_limits<double>::quiet_NaN()), "d"));
    // Refused sets leave the file exactly as it was and add nothing to the cache.
    EXPECT_EQ(readFile(file("d")), before);
    EXPECT_TRUE(copyValue("when", "d").isAbsent());
}

TEST_F(PreferencesTest, SynchronizePicksUpAnotherWritersFile) {
    ASSERT_TRUE(setValue("Server", Value("production"), "com.example.sync"));
    EXPECT_EQ(copyValue("Server", "com.example.sync"), Value("production"));

    // Rewrites the file behind the store's back, as another process would.
    writeFile(file("com.example.sync"), R"({"Server": "staging", "Other": 7})");
    // Until synchronized, the cached domain stays as it was.
    EXPECT_EQ(copyValue("Server", "com.example.sync"), Value("production"));
    EXPECT_TRUE(synchronize("com.example.sync"));
    EXPECT_EQ(copyValue("Server", "com.example.sync"), Value("staging"));
    EXPECT_EQ(copyValue("Other", "com.example.sync"), Value(7));

    // A write re-reads the file first, so it keeps the other writer's keys.
    writeFile(file("com.example.sync"), R"({"FromElsewhere": true})");
    // setValue re-reads the file first, so the cached Server key is gone and FromElsewhere is kept
    // next to Mine.
    ASSERT_TRUE(setValue("Mine", Value(1), "com.example.sync"));
    EXPECT_EQ(copyValue("FromElsewhere", "com.example.sync"), Value(true));
    EXPECT_TRUE(copyValue("Server", "com.example.sync").isAbsent());

    // A file removed by someone else is an empty domain, not an error.
    fs::remove(file("com.example.sync"));
    EXPECT_TRUE(synchronize("com.example.sync"));
    EXPECT_TRUE(copyValue("Mine", "com.example.sync").isAbsent());
    // A missing file does not call for a warning.
    EXPECT_TRUE(warnings().empty());
}

TEST_F(PreferencesTest, EachFolderKeepsItsOwnDomainAsTheVariablesChange) {
    const fs::path other = root_ / "other";
    fs::create_directories(dir_);
    fs::create_directories(other);
    writeFile(file("com.example.where"), R"({"Folder": "first"})");
    writeFile(other / "com.example.where.json", R"({"Folder": "second"})");

    // Two rounds show that switching the variable back finds the first folder's value again
    // instead of the second folder's.
    for (int round = 0; round < 2; ++round) {
        ::setenv("TORVOS_PREFERENCES_DIR", dir_.c_str(), 1);
        EXPECT_EQ(copyValue("Folder", "com.example.where"), Value("first")) << round;
        ::setenv("TORVOS_PREFERENCES_DIR", other.c_str(), 1);
        EXPECT_EQ(copyValue("Folder", "com.example.where"), Value("second")) << round;
    }
    // Without the folder variable, the folder lies under the root.
    ::unsetenv("TORVOS_PREFERENCES_DIR");
    // With only the root variable set, the folder is var/lib/.../preferences beneath that root.
    const fs::path rooted = root_ / "var/lib/torvos/preferences";
    fs::create_directories(rooted);
    writeFile(rooted / "com.example.where.json", R"({"Folder": "rooted"})");
    ::setenv("TORVOS_ROOT", root_.c_str(), 1);
    EXPECT_EQ(copyValue("Folder", "com.example.where"), Value("rooted"));
    ::unsetenv("TORVOS_ROOT");

    // A reset cache is read again from the file.
    ::setenv("TORVOS_PREFERENCES_DIR", dir_.c_str(), 1);
    writeFile(file("com.example.where"), R"({"Folder": "rewritten"})");
    // The value cached from this folder still wins over the rewritten file until the cache is
    // reset.
    EXPECT_EQ(copyValue("Folder", "com.example.where"), Value("first"));
    resetCache();
    EXPECT_EQ(copyValue("Folder", "com.example.where"), Value("rewritten"));
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytesReadByProcess() {
    // Each line of /proc/self/io is a name and a number; rchar counts the bytes the process has
    // read, including reads served from the page cache.
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") {
            return value;
        }
    }
    // Gives 0 when the file cannot be read or has no rchar line.
    return 0;
}

TEST_F(PreferencesTest, SynchronizeReadsAgainOnlyWhatMayHaveChanged) {
    fs::create_directories(dir_);
    // The 4096 spaces make a re-read cost more than any stray small read, so the read counter can
    // tell whether the file was read again.
    const std::string padding(4096, ' ');
    writeFile(file("s"), R"({"Server": "alpha"})" + padding);

    // Rewritten in place at once, with the same size: the file times may not
    // have moved, yet the new contents are read.
    ASSERT_TRUE(synchronize("s"));
    EXPECT_EQ(copyValue("Server", "s"), Value("alpha"));
    // The new contents have the same length and are written right away, so a check on size and
    // modification time alone could miss the change.
    writeFile(file("s"), R"({"Server": "bravo"})" + padding);
    ASSERT_TRUE(synchronize("s"));
    EXPECT_EQ(copyValue("Server", "s"), Value("bravo"));

    // Once the file has settled, an unchanged file is not read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(synchronize("s"));
    const std::uint64_t before = bytesReadByProcess();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(synchronize("s"));
    }
    // Five synchronizes together read fewer bytes than the padding alone, so none of them re-read
    // the file.
    EXPECT_LT(bytesReadByProcess() - before, padding.size());
    EXPECT_EQ(copyValue("Server", "s"), Value("bravo"));

    // Any change after that is seen: in place with the same size, and by
    // replacement.
    writeFile(file("s"), R"({"Server": "delta"})" + padding);
    ASSERT_TRUE(synchronize("s"));
    EXPECT_EQ(copyValue("Server", "s"), Value("delta"));
    writeFile(file("s.new"), R"({"Server": "gamma"})" + padding);
    // Renaming a new file over the old one replaces the file itself, which must also count as a
    // change.
    fs::rename(file("s.new"), file("s"));
    ASSERT_TRUE(synchronize("s"));
    EXPECT_EQ(copyValue("Server", "s"), Value("gamma"));

    // So is this process's own write, and a removal.
    ASSERT_TRUE(setValue("Server", Value("echo"), "s"));
    ASSERT_TRUE(synchronize("s"));
    EXPECT_EQ(copyValue("Server", "s"), Value("echo"));
    fs::remove(file("s"));
    // After the removal, the domain reads as empty and synchronize still succeeds.
    ASSERT_TRUE(synchronize("s"));
    EXPECT_TRUE(copyValue("Server", "s").isAbsent());
}

TEST_F(PreferencesTest, CorruptFileReadsAsEmptyWithOneWarningPerFailure) {
    fs::create_directories(dir_);
    // The trailing comma leaves the JSON unfinished, so the file cannot be parsed.
    writeFile(file("bad"), R"({"DALogLevel": 7,)");
    EXPECT_TRUE(copyValue("DALogLevel", "bad").isAbsent());
    ASSERT_EQ(warnings().size(), 1u);
    // The warning names the path of the failing file.
    EXPECT_NE(warnings()[0].find(file("bad").string()), std::string::npos) << warnings()[0];

    // Reading again, or synchronizing, does not repeat the warning.
    EXPECT_TRUE(copyValue("DALogLevel", "bad").isAbsent());
    Error error;
    // synchronize reports the parse failure as kReadFailed every time but warns only once for the
    // same failure.
    EXPECT_FALSE(synchronize("bad", &error));
    EXPECT_EQ(error.code(), kReadFailed);
    EXPECT_FALSE(synchronize("bad"));
    EXPECT_EQ(warnings().size(), 1u);

    // A different failure is worth its own warning; so is the same one coming
    // back after the file was good in between.
    writeFile(file("bad"), "[1, 2]");
    EXPECT_FALSE(synchronize("bad"));
    EXPECT_EQ(warnings().size(), 2u);
    writeFile(file("bad"), R"({"DALogLevel": 5})");
    EXPECT_TRUE(synchronize("bad"));
    EXPECT_EQ(copyValue("DALogLevel", "bad"), Value(5));
    writeFile(file("bad"), "[1, 2]");
    // The same array failure warns again because the good read in between cleared the remembered
    // failure.
    EXPECT_FALSE(synchronize("bad"));
    EXPECT_EQ(warnings().size(), 3u);

    // Empty and binary files are corrupt too; nothing crashes.
    writeFile(file("bad"), "");
    EXPECT_FALSE(synchronize("bad"));
    // The length is given explicitly because the literal holds a NUL byte that would otherwise end
    // the string early.
    writeFile(file("bad"), std::string("\xff\xfe\0{\"a\":1}", 10));
    EXPECT_FALSE(synchronize("bad"));
    EXPECT_TRUE(copyValue("a", "bad").isAbsent());

    // Writing replaces a corrupt file with a good one.
    ASSERT_TRUE(setValue("DALogLevel", Value(6), "bad"));
    resetCache();
    EXPECT_EQ(copyValue("DALogLevel", "bad"), Value(6));
    EXPECT_NE(json::read(readFile(file("bad"))).asDictionary(), nullptr);
}

TEST_F(PreferencesTest, UnreadableFileIsEmptyAndNotOverwritten) {
    // A directory where the file should be: opening works, reading does not.
    fs::create_directories(file("blocked"));
    EXPECT_TRUE(copyValue("a", "blocked").isAbsent());
    EXPECT_EQ(warnings().size(), 1u);
    Error error;
    // A file that exists but cannot be read is not overwritten: the set fails with kReadFailed,
    // and the directory stays.
    EXPECT_FALSE(setValue("a", Value(1), "blocked", &error));
    EXPECT_EQ(error.code(), kReadFailed);
    EXPECT_TRUE(fs::is_directory(file("blocked")));
    // The repeated failure adds no second warning.
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(PreferencesTest, DomainNamesThatCouldEscapeTheFolderAreRefused) {
    fs::create_directories(dir_);
    writeFile(root_ / "nested" / "x.json", R"({"a": 1})");
    const std::vector<std::string_view> names = {
        "", ".", "..", "../x", "a/b", "/etc/passwd", ".hidden", std::string_view("a\0b", 3)};
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        Error error;
        EXPECT_FALSE(setValue("a", Value(2), name, &error));
        EXPECT_EQ(error.domain(), kErrorDomain);
        EXPECT_EQ(error.code(), kInvalidDomainName);
        EXPECT_NE(error.localizedDescription().find("domain name"), std::string::npos);
        error = Error();
        EXPECT_FALSE(removeValue("a", name, &error));
        EXPECT_EQ(error.code(), kInvalidDomainName);
        error = Error();
        EXPECT_FALSE(synchronize(name, &error));
        EXPECT_EQ(error.code(), kInvalidDomainName);
        // Reads with a refused name give an absent value rather than an error.
        EXPECT_TRUE(copyValue("a", name).isAbsent());
    }
    // The decoy file one level up is untouched, and no directory named a was created from a/b.
    EXPECT_EQ(readFile(root_ / "nested" / "x.json"), R"({"a": 1})");
    EXPECT_FALSE(fs::exists(root_ / "nested" / "a"));
    // Dots inside a name are fine.
    EXPECT_TRUE(setValue("a", Value(1), "com.velmora.Diagnostics"));
}

TEST_F(PreferencesTest, ConcurrentWritersInOneProcessLoseNoKeys) {
    // 4 threads each write 25 keys to one domain, 100 in all; every set re-reads the file and
    // writes it back, so writers that were not serialized would drop each other's keys.
    constexpr int kThreads = 4;
    constexpr int kKeysEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kKeysEach; ++k) {
                EXPECT_TRUE(setValue(fmt::format("t{}k{}", t, k), Value(k), "shared"));
                // Each thread reads its own key right after setting it.
                EXPECT_EQ(copyValue(fmt::format("t{}k{}", t, k), "shared"), Value(k));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Checking after a cache reset shows that all 100 keys reached the file, not just the cache.
    resetCache();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysEach; ++k) {
            EXPECT_EQ(copyValue(fmt::format("t{}k{}", t, k), "shared"), Value(k)) << t << " " << k;
        }
    }
}

TEST_F(PreferencesTest, ReaderOfTheFileNeverSeesAPartialWrite) {
    // 2000 writes give the reader many chances to catch the file in the middle of a write.
    constexpr int kWrites = 2000;
    // A large value makes a torn or in-progress file far more likely to be seen.
    const std::string padding(8 * 1024, 'p');
    ASSERT_TRUE(setValue("padding", Value(padding), "atomic"));
    ASSERT_TRUE(setValue("counter", Value(-1), "atomic"));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::int64_t last = -1;
        while (!done.load()) {
            // Read the file directly, the way another process would.
            Error error;
            // The reader parses the raw file, so any empty, truncated or mixed contents would fail
            // the parse or the checks below.
            Value contents = json::read(readFile(file("atomic")), &error);
            ASSERT_FALSE(error) << error.localizedDescription();
            ASSERT_TRUE(contents.isDictionary());
            ASSERT_EQ(contents.asDictionary()->get("padding"), Value(padding));
            const std::int64_t counter =
                contents.asDictionary()->get("counter").asNumber()->int64Value();
            // The counter may repeat between reads but must never go backwards, since each write
            // replaces the file with a later value.
            ASSERT_GE(counter, last);
            last = counter;
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < kWrites; ++i) {
        Error error;
        ASSERT_TRUE(setValue("counter", Value(i), "atomic", &error))
            << error.localizedDescription();
    }
    done = true;
    reader.join();
    // At least one read must have happened for the checks above to mean anything.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(copyValue("counter", "atomic"), Value(kWrites - 1));
    // No temporary files are left behind.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename(), "atomic.json");
    }
}

}  // namespace
}  // namespace torvos::preferences
