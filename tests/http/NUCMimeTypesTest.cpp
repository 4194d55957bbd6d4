/*
 * Checks the MIME type table, lookups in both directions and content sniffing from leading bytes.
 * Table values may be comma-separated lists. Lookups that miss the table fall back to a registry
 * file named by an environment variable, and extension lookups end at application/octet-stream.
 * Sniffing matches fixed signatures at the start of the data, reads bytes past the end as zero,
 * and returns nothing when no signature matches. The registry is read once per process, so the
 * variable is set during static initialisation, before any test asks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "http/NUCMimeTypes.hpp"

namespace tamsor {
namespace {

// The registry is read once per process: point it at the test file before
// anything asks.
const bool kRegistrySet = [] {
    ::setenv("TORVOS_MIME_TYPES", TAMSOR_TEST_MIME_TYPES, 1);
    // The value only gives the tests something to refer to; the variable is set as a side effect
    // of initialising it.
    return true;
}();

using Bytes = std::vector<std::uint8_t>;

std::optional<std::string> sniff(const Bytes& data) {
    // Thin wrapper, so each case reads as sniff(bytes).
    return NUCMimeTypes::guessMimeTypeFromData(data);
}

TEST(NUCMimeTypes, TheTableHasItsSizeAndItsQuotedValues) {
    // Referencing the flag ties its initialisation, and so the environment setting, to the tests
    // that depend on it.
    ASSERT_TRUE(kRegistrySet);
    const auto& table = NUCMimeTypes::extensionTable();
    // The counts below pin the whole table: 530 entries, 389 distinct values, 152 entries holding
    // comma lists, 20 plain text and 13 octet-stream.
    ASSERT_EQ(table.size(), 530u);
    EXPECT_EQ(table.front().first, "323");
    EXPECT_EQ(table.back().first, "zsh");
    std::set<std::string> distinct;
    std::size_t lists = 0;
    std::size_t plain = 0;
    std::size_t octet = 0;
    for (const auto& [extension, value] : table) {
        distinct.insert(value);
        // A bool adds as 0 or 1, so each line counts the entries that match.
        lists += value.find(',') != std::string::npos;
        plain += value == "text/plain";
        octet += value == "application/octet-stream";
    }
    EXPECT_EQ(distinct.size(), 389u);
    EXPECT_EQ(lists, 152u);
    EXPECT_EQ(plain, 20u);
    EXPECT_EQ(octet, 13u);

    // Keys and values are quoted exactly as the table holds them, including the key "pot," with
    // its comma and values in mixed case.
    const std::pair<const char*, const char*> quoted[] = {
        {"a", "application/octet-stream"},
        {"aif", "audio/x-aiff,audio/aiff"},
        {"jpg", "image/jpeg,image/pjpeg"},
        {"png", "image/png"},
        {"x-png", "image/png"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"log", "text/plain"},
        {"plist", "text/plain"},
        {"html", "text/html"},
        {"xml", "text/xml,application/xml"},
        {"zip",
         "application/zip,application/x-compressed,application/x-zip-compressed,"
         "multipart/x-zip"},
        {"pot", "application/mspowerpoint,application/vndms-powerpoint"},
        {"pot,", "application/vndms-powerpoint"},
        {"step", "application/STEP,application/step"},
        {"stp", "application/STEP,application/step"},
        {"mp4", "video/mp4"},
        {"xls",
         "application/vndms-excel,application/excel,application/x-excel,"
         "application/x-msexcel"},
        {"m4v", "video/m4v"},
        {"mpg", "video/mpeg"},
    };
    for (const auto& [extension, value] : quoted) {
        EXPECT_EQ(NUCMimeTypes::mimeTypeForFileExtension(extension), value) << extension;
    }
}

TEST(NUCMimeTypes, ExtensionLookupsFallBackToTheRegistryThenOctetStream) {
    // Extension lookups ignore case, and an empty extension finds nothing and falls back to
    // octet-stream.
    EXPECT_EQ(NUCMimeTypes::mimeTypeForFileExtension("JPG"), "image/jpeg,image/pjpeg");
    EXPECT_EQ(NUCMimeTypes::mimeTypeForFileExtension(""), "application/octet-stream");
    // TREG2 is not in the table, so the registry from the test file supplies its type.
    EXPECT_EQ(NUCMimeTypes::mimeTypeForFileExtension("TREG2"), "application/x-test-registry");
    EXPECT_EQ(NUCMimeTypes::mimeTypeForFileExtension("nothing-knows"), "application/octet-stream");
}

TEST(NUCMimeTypes, TypeLookupsMatchWholeValuesThenAskTheRegistry) {
    // Type queries are lowered before matching, so upper-case input still finds a lower-case
    // entry.
    EXPECT_EQ(NUCMimeTypes::fileExtensionForMimeType("APPLICATION/PDF"), "pdf");
    EXPECT_EQ(NUCMimeTypes::fileExtensionForMimeType("image/png"), "png");
    // A full list value matches as a whole, and the answer expected here is "jfif", not "jpg".
    EXPECT_EQ(NUCMimeTypes::fileExtensionForMimeType("image/jpeg,image/pjpeg"), "jfif");
    // Only inside a list in the table; the registry answers.
    EXPECT_EQ(NUCMimeTypes::fileExtensionForMimeType("audio/aiff"), "aiffx");
    EXPECT_EQ(NUCMimeTypes::fileExtensionForMimeType("Application/X-Test-Registry"), "tregx");
    // A value with upper case is never matched by a lowered query.
    EXPECT_FALSE(NUCMimeTypes::fileExtensionForMimeType("application/STEP,application/step"));
    EXPECT_FALSE(NUCMimeTypes::fileExtensionForMimeType(""));
    EXPECT_FALSE(NUCMimeTypes::fileExtensionForMimeType("application/x-unknown-to-all"));
}

TEST(NUCMimeTypes, EverySignatureIsRecognised) {
    // Each case is a prefix for one signature, and several types have more than one. The E1 JPEG
    // form needs "Exif" at bytes 6 to 9 followed by a zero, while bytes 4 and 5 may hold anything.
    const std::pair<Bytes, const char*> cases[] = {
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 9}, "application/msword"},
        {{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34}, "application/java-vm"},
        {{'%', 'P', 'D', 'F', '-', '1', '.', '7'}, "application/pdf"},
        {{'%', '!', 'P', 'S', '-'}, "application/postscript"},
        {{'8', 'B', 'P', 'S', 0x00, 0x01}, "image/photoshop"},
        {{0xFF, 0xFB, 0x30}, "audio/mp3"},
        {{'I', 'D', '3', 4}, "audio/mp3"},
        {{'B', 'M', 0x36}, "image/bmp"},
        {{0xAC, 0xED, 0x00, 0x05}, "application/x-java-serialized-object"},
        {{'I', 'I', 0x2A, 0x00}, "image/tiff"},
        {{'M', 'M', 0x00, 0x2A}, "image/tiff"},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "image/png"},
        {{'G', 'I', 'F', '8', '9', 'a'}, "image/gif"},
        {{'#', 'd', 'e', 'f', 'i', 'n', 'e'}, "image/x-bitmap"},
        {{'!', ' ', 'X', 'P', 'M', '2'}, "image/x-pixmap"},
        {{'A', 'C', '1', '0', '1', '5', 0, 0, 0, 0, 0, 9}, "application/acad"},
        {{'.', 's', 'n', 'd'}, "audio/basic"},
        {{'d', 'n', 's', '.'}, "audio/basic"},
        {{'<', '!', 'D', 'O', 'C'}, "text/html"},
        {{'<', 'h', 't', 'm', 'l', '>'}, "text/html"},
        {{'<', 'h', 'e', 'a', 'd'}, "text/html"},
        {{'<', 'b', 'o', 'd', 'y'}, "text/html"},
        {{'<', 'H', 'T', 'M', 'L'}, "text/html"},
        {{'<', 'H', 'E', 'A', 'D'}, "text/html"},
        {{'<', 'B', 'O', 'D', 'Y'}, "text/html"},
        {{'<', '?', 'x', 'm', 'l', ' ', 'v'}, "application/xml"},
        {{0xFE, 0xFF, 0x00, '<', 0x00, '?', 0x00, 'x'}, "application/xml"},
        {{0xFF, 0xFE, '<', 0x00, '?', 0x00, 'x', 0x00}, "application/xml"},
        {{'P', 'K', 3, 4}, "application/zip"},
        {{'R', 'I', 'F', 'F'}, "audio/x-wav"},
        {{0xFF, 0xD8, 0xFF, 0xE0}, "image/jpeg"},
        {{0xFF, 0xD8, 0xFF, 0xE1, 0x12, 0x34, 'E', 'x', 'i', 'f', 0x00}, "image/jpeg"},
        {{0xFF, 0xD8, 0xFF, 0xEE}, "image/jpg"},
    };
    for (const auto& [data, type] : cases) {
        EXPECT_EQ(sniff(data), type) << type << " from " << data.size() << " bytes";
    }
}

TEST(NUCMimeTypes, ShortInputsCountMissingBytesAsZero) {
    // A missing byte reads as zero: two bytes pass the acad check because byte 10, which must be
    // zero, lies past the end.
    EXPECT_EQ(sniff({'A', 'C'}), "application/acad");
    // TIFF passes for the same reason, since the missing fourth byte counts as the zero it needs.
    EXPECT_EQ(sniff({'I', 'I', 0x2A}), "image/tiff");
    EXPECT_EQ(sniff({0xFF, 0xD8, 0xFF, 0xE1, 1, 2, 'E', 'x', 'i', 'f'}), "image/jpeg");
    // Photoshop needs 0x01 at byte 5, which a short input reads as zero, so both truncated forms
    // fail.
    EXPECT_EQ(sniff({'8', 'B', 'P', 'S', 0x00}), std::nullopt);
    EXPECT_EQ(sniff({'8', 'B', 'P', 'S'}), std::nullopt);
    // Empty data matches nothing.
    EXPECT_EQ(sniff({}), std::nullopt);
}

TEST(NUCMimeTypes, NearMissesGiveNothing) {
    // Each case is a near miss of one signature: mixed case, a tab where a space belongs, a
    // three-byte prefix before the XML declaration, a non-zero byte after Exif, no Exif block, a
    // non-zero acad byte, the wrong PDF version digit, the wrong third MP3 byte, a GIF header cut
    // short, the last PNG byte changed, and plain text.
    const Bytes misses[] = {
        {'<', 'H', 't', 'm', 'l'},
        {'<', '?', 'x', 'm', 'l', '\t'},
        {0xEF, 0xBB, 0xBF, '<', '?', 'x', 'm', 'l', ' '},
        {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 1},
        {0xFF, 0xD8, 0xFF, 0xE1},
        {'A', 'C', '1', '0', '1', '5', 0, 0, 0, 0, 1},
        {'%', 'P', 'D', 'F', '-', '2', '.'},
        {0xFF, 0xFB, 0x31},
        {'G', 'I', 'F', '7'},
        {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B},
        {'a', 'b', 'c'},
    };
    for (const Bytes& data : misses) {
        // Prints the bytes as text to name the failing case.
        EXPECT_EQ(sniff(data), std::nullopt) << std::string(data.begin(), data.end());
    }
}

TEST(NUCMimeTypes, ConcurrentFirstUseIsSafe) {
    std::vector<std::thread> threads;
    std::vector<std::string> answers(8);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // Eight threads each make one extension lookup and one type lookup at the same time, and
        // after the joins every result must equal the first.
        threads.emplace_back([&answers, i] {
            answers[i] = NUCMimeTypes::mimeTypeForFileExtension("zip") +
                         NUCMimeTypes::fileExtensionForMimeType("image/gif").value_or("-");
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& answer : answers) {
        EXPECT_EQ(answer, answers.front());
    }
}

}  // namespace
}  // namespace tamsor
