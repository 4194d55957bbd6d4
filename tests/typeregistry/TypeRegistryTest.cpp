/*
 * Checks TypeRegistry on mime.types-style text and files. Comments, blank lines, and malformed or
 * overlong lines are skipped, and the first listing wins in each lookup direction, with keys
 * matched regardless of case. Unreadable paths give an empty registry, and TORVOS_MIME_TYPES
 * overrides the default path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "typeregistry/TypeRegistry.hpp"

namespace torvos::typeregistry {
namespace {

// Lookups ignore case but return the spelling stored from the first line that listed the key.
TEST(TypeRegistry, FirstListingWinsInBothDirectionsWithoutRegardToCase) {
    const TypeRegistry registry = TypeRegistry::parse(
        "# comment line\n"
        "\n"
        "text/x-first\tfoo bar   # trailing comment\n"
        "Text/X-Second FOO baz\n"
        "application/x-none\n"
        "text/x-first qux\r\n");
    EXPECT_EQ(registry.mimeTypeForExtension("foo"), "text/x-first");
    EXPECT_EQ(registry.mimeTypeForExtension("FOO"), "text/x-first");
    // baz appears only on the second line, so it maps to that type as written, capitals included.
    EXPECT_EQ(registry.mimeTypeForExtension("baz"), "Text/X-Second");
    EXPECT_EQ(registry.mimeTypeForExtension("qux"), "text/x-first");
    EXPECT_EQ(registry.extensionForMimeType("TEXT/X-FIRST"), "foo");
    // The second type's first extension is "FOO" as written, even though foo already belongs to
    // the first type.
    EXPECT_EQ(registry.extensionForMimeType("text/x-second"), "FOO");
    EXPECT_FALSE(registry.extensionForMimeType("application/x-none"));
    // Words after # are comment text, not extensions.
    EXPECT_FALSE(registry.mimeTypeForExtension("comment"));
    EXPECT_FALSE(registry.mimeTypeForExtension(""));
}

TEST(TypeRegistry, MalformedLinesAreSkipped) {
    const TypeRegistry registry = TypeRegistry::parse(
        "notatype ext1\n"
        "/x ext2\n"
        "a/b/c ext3\n"
        "text/\x01odd ext4\n"
        "image/good good\n"
        "text/x-long " +
        std::string(TypeRegistry::kMaxLineBytes, 'e') + "\n");
    // These four lines are skipped: one has no slash, one has an empty part before it, one has two
    // slashes, and one has a control byte in the type.
    for (const char* ext : {"ext1", "ext2", "ext3", "ext4"}) {
        EXPECT_FALSE(registry.mimeTypeForExtension(ext)) << ext;
    }
    EXPECT_EQ(registry.mimeTypeForExtension("good"), "image/good");
    // The last line is longer than kMaxLineBytes, so it is dropped whole, its type included.
    EXPECT_FALSE(registry.extensionForMimeType("text/x-long"));
}

TEST(TypeRegistry, FilesThatCannotBeReadNeverAnswer) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("typeregistry-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(TypeRegistry::load(dir / "missing").empty());
    EXPECT_TRUE(TypeRegistry::load(dir).empty());
    // A missing file, a directory and an endless device each yield an empty registry rather than
    // an error.
    EXPECT_TRUE(TypeRegistry::load("/dev/zero").empty());

    std::ofstream(dir / "mime.types") << "image/x-test tst\n";
    const TypeRegistry registry = TypeRegistry::load(dir / "mime.types");
    EXPECT_EQ(registry.mimeTypeForExtension("TST"), "image/x-test");
    std::filesystem::remove_all(dir);
}

TEST(TypeRegistry, TheSystemFileIsNamedByTheEnvironment) {
    ::setenv("TORVOS_MIME_TYPES", "/somewhere/mime.types", 1);
    // The environment variable wins while it is set; once unset, the fixed default path is
    // returned.
    EXPECT_EQ(systemMimeTypesPath(), "/somewhere/mime.types");
    ::unsetenv("TORVOS_MIME_TYPES");
    EXPECT_EQ(systemMimeTypesPath(), "/etc/mime.types");
}

}  // namespace
}  // namespace torvos::typeregistry
