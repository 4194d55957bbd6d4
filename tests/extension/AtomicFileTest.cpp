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
using torvos::writeFileAtomically;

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
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(writeFileAtomically(path, i % 2 == 0 ? b : a));
    }
    done = true;
    reader.join();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixtures.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(readFile(path), a);
    EXPECT_EQ(entriesIn(tmp.path()), 1u) << "no temporary file may be left behind";

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicFile, FailureLeavesOldStateAndNoTemporaryFile) {
    TemporaryDirectory tmp;
    torvos::Error error;
    EXPECT_FALSE(writeFileAtomically(tmp.path() / "missing" / "x.log", "text", &error));
    EXPECT_EQ(error.domain(), torvos::kAtomicFileErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);

    // A directory in the way cannot be replaced by a file.
    std::filesystem::create_directory(tmp.path() / "taken.log");
    error = torvos::Error();
    EXPECT_FALSE(writeFileAtomically(tmp.path() / "taken.log", "text", &error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "taken.log"));
    EXPECT_EQ(entriesIn(tmp.path()), 1u);
}

}  // namespace
