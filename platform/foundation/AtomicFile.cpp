#include "foundation/AtomicFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace torvos {

namespace {

// The temporary file's name ends in a fixed suffix, so that a directory scan
// for a name pattern never picks up a file that is still being written.
constexpr std::string_view kTemporarySuffix = ".tmp";

bool fail(Error* error, int code, std::string_view step, const std::string& path) {
    setError(error,
             Error(kAtomicFileErrorDomain, code,
                   fmt::format("Could not {} \"{}\": {}.", step, path, std::strerror(code))));
    return false;
}

}  // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                         Error* error) {
    const std::string target = path.string();
    if (!path.has_filename()) {
        return fail(error, EISDIR, "write", target);
    }
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary =
        (directory / fmt::format(".{}.XXXXXX{}", path.filename().string(), kTemporarySuffix))
            .string();

    const int fd =
        ::mkostemps(temporary.data(), static_cast<int>(kTemporarySuffix.size()), O_CLOEXEC);
    if (fd < 0) {
        return fail(error, errno, "create a temporary file for", target);
    }

    auto abandon = [&](int code, std::string_view step) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error, code, step, target);
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return abandon(errno, "write");
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fchmod(fd, mode) != 0) {
        return abandon(errno, "set the permissions of");
    }
    if (::fsync(fd) != 0) {
        return abandon(errno, "flush");
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(error, code, "write", target);
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(error, code, "replace", target);
    }
    setError(error, Error());
    return true;
}

}  // namespace torvos
