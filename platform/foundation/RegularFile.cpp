/*
 * Wraps descriptors so they close when their owner goes, and opens only regular files for reading.
 * openRegularFile opens without blocking, checks the type on the opened descriptor, then clears
 * the non-blocking flag. readRegularFile builds on it and reads in fixed chunks, refusing any file
 * larger than its limit.
 */
#include "foundation/RegularFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace torvos {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // release leaves other at -1, so its destructor will not close the descriptor taken here.
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor openRegularFile(const std::filesystem::path& path, struct stat* info) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return FileDescriptor();
    }
    // Owned from here on, so every failure return below closes the descriptor.
    FileDescriptor file(fd);
    struct stat attributes {};
    if (::fstat(fd, &attributes) != 0) {
        return FileDescriptor();
    }
    if (!S_ISREG(attributes.st_mode)) {
        errno = S_ISDIR(attributes.st_mode) ? EISDIR : EINVAL;
        return FileDescriptor();
    }
    // Reads of a regular file never wait; the flag only mattered for the open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (info != nullptr) {
        *info = attributes;
    }
    return file;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit) {
    struct stat info {};
    const FileDescriptor file = openRegularFile(path, &info);
    // A file already over the limit is refused before any read; st_size also sizes the
    // reservation.
    if (!file || static_cast<std::uintmax_t>(info.st_size) > limit) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        // text.size() never exceeds limit, so the subtraction cannot wrap; this catches a file
        // that grows while it is read.
        if (static_cast<std::size_t>(n) > limit - text.size()) {
            return std::nullopt;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace torvos
