/*
 * Checks NUCRestKit's upload preconditions and its text encoding detection against real files in a
 * fresh temporary directory. canUploadFileAtURL tests a URL in a fixed order and reports the first
 * failure, as an error in NUCRestKit's domain or the POSIX domain. It writes the length only on
 * success. getStringEncoding takes a URL string, reads only regular files and follows symbolic
 * links, and it fails on empty or truncated content. When the suite runs as root, the permission
 * test repeats its check as a lower user in a child process.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "http/NUCRestKit.hpp"
#include "net/Errors.hpp"

namespace tamsor {
namespace {

namespace fs = std::filesystem;
using torvos::Error;
using torvos::net::Url;

class NUCRestKitFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        // A random suffix gives each test its own directory, which TearDown removes.
        dir_ = fs::temp_directory_path() / ("nuc-restkit-" + std::to_string(random()));
        fs::create_directories(dir_);
        // Readable by an unprivileged user for the permission check below.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    void TearDown() override {
        // The error_code overload does not throw, so cleanup cannot fail a test even when a file
        // inside has lost its permissions.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path write(const std::string& name, const std::string& content) {
        fs::path path = dir_ / name;
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path dir_;
};

void expectUploadError(const Url& url, std::int64_t code, const std::string& reason) {
    // 99 is a sentinel: any write to the length on failure would change it.
    std::uint64_t length = 99;
    Error error;
    EXPECT_FALSE(NUCRestKit::canUploadFileAtURL(url, &length, &error));
    EXPECT_EQ(error.domain(), NUCRestKitErrorDomain) << url.absoluteString();
    EXPECT_EQ(error.code(), code) << url.absoluteString();
    EXPECT_EQ(error.failureReason(), reason);
    // A failure carries a reason but no description text.
    EXPECT_FALSE(error.descriptionText());
    EXPECT_EQ(length, 99u) << "the length is written only on success";
}

TEST_F(NUCRestKitFiles, RegularFileGivesItsLength) {
    const fs::path file = write("data.bin", std::string(1234, 'x'));
    std::uint64_t length = 0;
    // Starts from a set error to show that success clears it.
    Error error(NUCRestKitErrorDomain, 1);
    EXPECT_TRUE(NUCRestKit::canUploadFileAtURL(Url::fileUrl(file), &length, &error));
    EXPECT_EQ(length, 1234u);
    EXPECT_FALSE(error) << "the out-slot is cleared on success";
}

TEST_F(NUCRestKitFiles, ChecksRunInOrder) {
    const fs::path target = write("target.txt", "content");
    fs::create_symlink(target, dir_ / "link");
    fs::create_directory(dir_ / "folder");
    const fs::path empty = write("empty", "");

    // The cases follow the check order (no URL, a non-file scheme, a link, a directory, an empty
    // file), and each input passes every earlier check.
    expectUploadError(Url(), kNUCRestKitErrorInvalidFileURL, "FileURL cannot be nil");
    expectUploadError(*Url::parse("http://example.test/file"), kNUCRestKitErrorInvalidFileURL,
                      "URL parameter must be a file URL");
    // A link to a readable file is still refused, before anything about the target.
    expectUploadError(Url::fileUrl(dir_ / "link"), kNUCRestKitErrorIsSymbolicLink,
                      "Symbolic links are not supported");
    expectUploadError(Url::fileUrl(dir_ / "folder"), kNUCRestKitErrorIsDirectory,
                      "Directories are not supported");
    expectUploadError(Url::fileUrl(empty), kNUCRestKitErrorSizeMissingOrZero,
                      empty.string() + " has zero length");

    // A missing file fails the reachability check with the file system's own error.
    Error error;
    // A null length pointer is accepted; the error carries ENOENT from the file system rather than
    // NUCRestKit's domain.
    EXPECT_FALSE(NUCRestKit::canUploadFileAtURL(Url::fileUrl(dir_ / "missing"), nullptr, &error));
    EXPECT_EQ(error.domain(), torvos::net::kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);
    // So does a link whose target is gone.
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    EXPECT_FALSE(NUCRestKit::canUploadFileAtURL(Url::fileUrl(dir_ / "dangling"), nullptr, &error));
    EXPECT_EQ(error.domain(), torvos::net::kPOSIXErrorDomain);
}

TEST_F(NUCRestKitFiles, EscapedNulMakesTheFilePathInvalid) {
    // Cut at the NUL, the path would name data.bin: neither check may read it.
    write("data.bin", "text");
    // The escaped %00 decodes to a NUL inside the file path.
    const auto url = Url::parse("file://" + dir_.string() + "/data.bin%00.txt");
    ASSERT_TRUE(url);
    expectUploadError(*url, kNUCRestKitErrorInvalidFileURL, "File path is invalid");
    StringEncoding encoding = 0;
    EXPECT_FALSE(NUCRestKit::getStringEncoding(&encoding, url->absoluteString()));
    EXPECT_TRUE(
        NUCRestKit::getStringEncoding(&encoding, Url::fileUrl(dir_ / "data.bin").absoluteString()));
}

TEST_F(NUCRestKitFiles, UnreadableFileIsRefused) {
    const fs::path file = write("secret", "content");
    fs::permissions(file, fs::perms::none);
    if (::geteuid() != 0) {
        expectUploadError(Url::fileUrl(file), kNUCRestKitErrorNotReadable,
                          file.string() + " does not have read permissions set");
        return;
    }
    // Root reads everything, so check as an unprivileged user in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Group first, because once the user is changed the process can no longer change its
        // group. Exit code 77 tells the parent the drop failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(77);
        }
        // Assertions in the child would not reach the parent's report, so the result returns as
        // the exit status, and _exit skips the child's copies of exit handlers and buffered
        // output.
        Error error;
        const bool ok = NUCRestKit::canUploadFileAtURL(Url::fileUrl(file), nullptr, &error);
        const bool expected =
            !ok && error.code() == kNUCRestKitErrorNotReadable &&
            error.failureReason() == file.string() + " does not have read permissions set";
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A child that could not drop privileges leaves nothing to check, so the test is skipped
    // rather than failed.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "running as root and cannot drop privileges to check read permission";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unprivileged user got no -1004 for a mode-000 file";
}

TEST_F(NUCRestKitFiles, StringEncodingOfAFile) {
    auto detect = [&](const std::string& name, const std::string& content) {
        StringEncoding encoding = 0;
        const std::string url = Url::fileUrl(write(name, content)).absoluteString();
        // A failed detection maps to 0, so each case compares one number.
        return NUCRestKit::getStringEncoding(&encoding, url) ? encoding : 0;
    };
    EXPECT_EQ(detect("utf8", "caf\xC3\xA9\n"), kUTF8StringEncoding);
    // The content starts with the FF FE byte order mark, so it reads as UTF-16 little endian.
    EXPECT_EQ(detect("utf16", std::string("\xFF\xFEh\0i\0", 6)), kUTF16LittleEndianStringEncoding);
    // Multi-byte characters straddle the reader's chunks.
    std::string big;
    // Four bytes per unit, a three-byte sequence and a dash, repeated past 200 KiB, so chunks of
    // many sizes split a sequence.
    while (big.size() < 200 * 1024) {
        big += "\xE2\x82\xAC-";
    }
    EXPECT_EQ(detect("big", big), kUTF8StringEncoding);
    // One trailing lead byte with no continuation makes the content invalid, so detection fails.
    EXPECT_EQ(detect("truncated", big + "\xC3"), 0u);
    EXPECT_EQ(detect("empty", ""), 0u);
    // A null out-pointer fails even for a valid file.
    EXPECT_FALSE(
        NUCRestKit::getStringEncoding(nullptr, Url::fileUrl(write("x", "x")).absoluteString()));
}

TEST_F(NUCRestKitFiles, StringEncodingReadsOnlyRegularFiles) {
    // A device that never ends and a pipe without a writer are not text files;
    // reading either would never return.
    StringEncoding encoding = 0;
    // /dev/zero is refused without being read to an end.
    EXPECT_FALSE(NUCRestKit::getStringEncoding(&encoding, "file:///dev/zero"));
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(NUCRestKit::getStringEncoding(&encoding, Url::fileUrl(fifo).absoluteString()));
    EXPECT_FALSE(NUCRestKit::getStringEncoding(&encoding, Url::fileUrl(dir_).absoluteString()));
    // Failures leave the encoding unwritten, so it is still 0.
    EXPECT_EQ(encoding, 0u);
    // A symbolic link to a text file reads the file.
    const fs::path link = dir_ / "link";
    fs::create_symlink(write("text", "abc"), link);
    // Unlike the upload check, which refuses links, encoding detection follows the link to its
    // target.
    EXPECT_TRUE(NUCRestKit::getStringEncoding(&encoding, Url::fileUrl(link).absoluteString()));
    EXPECT_EQ(encoding, kUTF8StringEncoding);
}

}  // namespace
}  // namespace tamsor
