#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/Export.hpp"

namespace torvos {

// An open descriptor, closed when the object goes.
class TAMSOR_EXPORT FileDescriptor {
  public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// What tells one version of a file from another: a change of its contents
// moves its status-change time (which no caller can set), a replacement its
// inode.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileStamp of(const struct stat& st) noexcept {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
        auto same = [](const timespec& x, const timespec& y) {
            return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
        };
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               same(a.modified, b.modified) && same(a.changed, b.changed);
    }
};

// Opens the file at `path` for reading when it is a regular file (symbolic
// links followed). A device such as /dev/zero never ends and a pipe may never
// deliver, so neither is opened for reading: the open itself does not wait for
// a pipe's writer, and the type is checked on the descriptor that is read.
// An empty descriptor, with errno set, otherwise; `info` receives the file's
// attributes when given.
TAMSOR_EXPORT FileDescriptor openRegularFile(const std::filesystem::path& path,
                                             struct stat* info = nullptr);

// The whole text of the regular file at `path` (opened as openRegularFile
// does), read up to `limit` bytes; nullopt when it cannot be opened or read,
// or holds more than `limit` bytes (also when it grows past it while read).
TAMSOR_EXPORT std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                                         std::size_t limit);

}  // namespace torvos
