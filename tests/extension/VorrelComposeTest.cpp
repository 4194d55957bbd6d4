/*
 * Tests VCTrelvikExtensionProvider::filesInDir, which returns the full paths of the regular files
 * directly in one directory. It keeps a file when its bare name matches a pattern and does not
 * match an optional exclusion pattern, and sorts the results by that name. Missing paths, plain
 * files and directories reached through a symbolic link give an empty list. paths turns the
 * attachments into strings, and logPattern builds the case-insensitive pattern for names ending in
 * "log".
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "vorrelcompose/VCRegularExpression.hpp"
#include "vorrelcompose/VCTrelvikExtensionProvider.hpp"

namespace {

using pelloric::testing::TemporaryDirectory;
using pelloric::testing::writeFile;
using vorrel::VCRegularExpression;

std::vector<std::string> paths(const vorrel::AttachmentList& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item->path());
    }
    return out;
}

std::shared_ptr<VCRegularExpression> logPattern() {
    auto pattern = VCRegularExpression::create(".*log$", VCRegularExpression::kCaseInsensitive);
    // A non-fatal check, because a fatal assertion cannot return from a function that returns a
    // value.
    EXPECT_NE(pattern, nullptr);
    return pattern;
}

TEST(VCTrelvikExtensionProvider, ListsMatchingRegularFilesSortedByBareName) {
    TemporaryDirectory tmp;
    // The directory's own name ends in "log": only bare names are matched.
    const auto dir = tmp.path() / "wallet.log";
    // Only names ending in "log" in any case match; "a.log.1", "log.txt" and "notes.txt" do not,
    // and a name of non-text bytes must still be listed.
    for (const char* name : {"c.Log", "backlog", "b.log", "A.LOG", "a.log.1", "log.txt",
                             "notes.txt", "\xff\xfe.log"}) {
        writeFile(dir / name, "x");
    }
    // A directory and a symlink whose names match are both left out, because neither is itself a
    // regular file.
    std::filesystem::create_directory(dir / "old.log");
    std::filesystem::create_symlink(dir / "b.log", dir / "link.log");

    vorrel::VCTrelvikExtensionProvider provider;
    const auto found = paths(provider.filesInDir(dir, *logPattern(), nullptr));
    const std::string d = dir.string() + "/";
    // The order is by bytes: "A.LOG" sorts before "b.log" because uppercase comes first, "b.log"
    // before "backlog" because '.' sorts before 'a', and the high-byte name comes last.
    EXPECT_EQ(found, (std::vector<std::string>{d + "A.LOG", d + "b.log", d + "backlog", d + "c.Log",
                                               d + "\xff\xfe.log"}));

    // The exclusion pattern is case-sensitive and removes "b.log" and "backlog" but keeps "A.LOG".
    auto exclude = VCRegularExpression::create("^b");
    ASSERT_NE(exclude, nullptr);
    EXPECT_EQ(paths(provider.filesInDir(dir, *logPattern(), exclude.get())),
              (std::vector<std::string>{d + "A.LOG", d + "c.Log", d + "\xff\xfe.log"}));
}

TEST(VCTrelvikExtensionProvider, MissingNonDirectoryOrLinkedDirectoryGivesEmptyList) {
    TemporaryDirectory tmp;
    vorrel::VCTrelvikExtensionProvider provider;
    EXPECT_TRUE(provider.filesInDir(tmp.path() / "absent", *logPattern(), nullptr).empty());
    writeFile(tmp.path() / "plain.log", "x");
    EXPECT_TRUE(provider.filesInDir(tmp.path() / "plain.log", *logPattern(), nullptr).empty());

    // A directory that is a symbolic link is not followed, with or without a
    // trailing slash.
    writeFile(tmp.path() / "real" / "a.log", "x");
    std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "linked");
    // A trailing slash on a real directory still lists its one matching file.
    EXPECT_EQ(provider.filesInDir(tmp.path() / "real/", *logPattern(), nullptr).size(), 1u);
    EXPECT_TRUE(provider.filesInDir(tmp.path() / "linked", *logPattern(), nullptr).empty());
    EXPECT_TRUE(provider.filesInDir(tmp.path() / "linked/", *logPattern(), nullptr).empty());
}

}  // namespace
