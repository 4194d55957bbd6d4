/*
 * Exercises writeFileAtomically with concurrent readers, concurrent writers, failing targets and
 * symbolic links. Each test works in its own TemporaryDirectory. Besides checking contents, each
 * test uses entriesIn to count the directory's entries afterwards, which is how a leftover
 * temporary file would show up. In the concurrency tests, the writing threads and a reader thread
 * share atomics. The reader loops until the done flag is set and counts any read that matches
 * neither complete content.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "foundation/AtomicFile.hpp"

namespace {

using pelloric::testing::readFile;
using pelloric::testing::TemporaryDirectory;
using pelloric::testing::writeFile;
using torvos::writeFileAtomically;

// Counts every entry directly in dir, files and subdirectories alike, without recursing. The tests
// compare this count with the expected number to catch stray temporary files.
std::size_t entriesIn(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

TEST(AtomicFile, ConcurrentReaderSeesOldOrNewContentNeverAMixture) {
    TemporaryDirectory tmp;
    const auto path = tmp.path() / "ProxilonDiagnostics.log";
    // Two contents of different lengths and bytes, large enough that a write
    // in place would be seen half done.
    const std::string a(300'000, 'a');
    const std::string b(700'000, 'b');
    // Written before the reader starts, so its first read already finds a complete file. This
    // matters because this reader accepts only a or b, never an empty string.
    ASSERT_TRUE(writeFileAtomically(path, a));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> mixtures{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = readFile(path);
            if (seen != a && seen != b) {
                ++mixtures;
            }
            ++reads;
        }
    });
    // The 150 rounds alternate b, a, b, …; the last round, i = 149, is odd and writes a, which is
    // why a is the expected final content.
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(writeFileAtomically(path, i % 2 == 0 ? b : a));
    }
    // Set only after every write has returned, so the reader checks throughout the whole sequence.
    // The join must come before the counters are read.
    done = true;
    reader.join();

    // Rules out a vacuous pass in which the reader never read during the writes.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixtures.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(readFile(path), a);
    EXPECT_EQ(entriesIn(tmp.path()), 1u) << "no temporary file may be left behind";

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; with the default arguments the replaced
    // file must end up with mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicFile, FailureLeavesOldStateAndNoTemporaryFile) {
    TemporaryDirectory tmp;
    torvos::Error error;
    // The parent directory does not exist, so the call must fail and fill in the error with the
    // atomic-file domain and errno ENOENT.
    EXPECT_FALSE(writeFileAtomically(tmp.path() / "missing" / "x.log", "text", &error));
    EXPECT_EQ(error.domain(), torvos::kAtomicFileErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);

    // A directory in the way cannot be replaced by a file.
    std::filesystem::create_directory(tmp.path() / "taken.log");
    // Reset so that the next check reflects only this call's error.
    error = torvos::Error();
    EXPECT_FALSE(writeFileAtomically(tmp.path() / "taken.log", "text", &error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "taken.log"));
    // Only taken.log remains, so neither failed call left a temporary file or created the missing
    // directory.
    EXPECT_EQ(entriesIn(tmp.path()), 1u);
}

TEST(AtomicFile, TwoWritersAtOnceEachReplaceTheFileWhole) {
    TemporaryDirectory tmp;
    const auto path = tmp.path() / "ProxilonDiagnostics.log";
    const std::string a(200'000, 'a');
    const std::string b(500'000, 'b');
    std::atomic<int> failures{0};
    std::atomic<int> mixtures{0};
    std::atomic<bool> done{false};
    auto writer = [&](const std::string& contents) {
        for (int i = 0; i < 60; ++i) {
            if (!writeFileAtomically(path, contents)) {
                ++failures;
            }
        }
    };
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = readFile(path);
            // An empty read is tolerated here because this reader starts before either writer has
            // created the file.
            if (!seen.empty() && seen != a && seen != b) {
                ++mixtures;
            }
        }
    });
    std::thread first(writer, std::cref(a));
    std::thread second(writer, std::cref(b));
    first.join();
    second.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mixtures.load(), 0);
    const std::string last = readFile(path);
    // Either writer may finish last, so both complete contents are accepted.
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(entriesIn(tmp.path()), 1u) << "no temporary file may be left behind";
}

TEST(AtomicFile, SymbolicLinksAtTheFileAndTheDirectory) {
    TemporaryDirectory tmp;
    const auto outside = tmp.path() / "outside";
    std::filesystem::create_directory(outside);
    writeFile(outside / "target.log", "keep");

    // A link where the file goes is replaced by the file; its target is untouched.
    const auto folder = tmp.path() / "logs";
    std::filesystem::create_directory(folder);
    std::filesystem::create_symlink(outside / "target.log", folder / "x.log");
    ASSERT_TRUE(writeFileAtomically(folder / "x.log", "new"));
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "x.log"));
    EXPECT_EQ(readFile(folder / "x.log"), "new");
    EXPECT_EQ(readFile(outside / "target.log"), "keep");

    // A linked directory is written into only when that is allowed.
    std::filesystem::create_directory_symlink(outside, tmp.path() / "linked");
    torvos::Error error;
    // With DirectoryLink::Refuse, a symbolic link in the directory part of the path must make the
    // call fail; 0644 is the mode argument.
    EXPECT_FALSE(writeFileAtomically(tmp.path() / "linked" / "target.log", "refused", 0644,
                                     torvos::DirectoryLink::Refuse, &error));
    // Either errno is accepted for the refused link.
    EXPECT_TRUE(error.code() == ELOOP || error.code() == ENOTDIR) << error.localizedDescription();
    EXPECT_EQ(readFile(outside / "target.log"), "keep");
    // outside still holds only target.log, so nothing was created through the link.
    EXPECT_EQ(entriesIn(outside), 1u);
    // With the default arguments, the linked directory is followed and the target inside it is
    // replaced.
    EXPECT_TRUE(writeFileAtomically(tmp.path() / "linked" / "target.log", "followed"));
    EXPECT_EQ(readFile(outside / "target.log"), "followed");
}

}  // namespace
