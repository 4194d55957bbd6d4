#include "foundation/RegularFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace torvos
