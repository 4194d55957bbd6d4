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
