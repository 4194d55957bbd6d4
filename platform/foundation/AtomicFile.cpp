#include "foundation/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace torvos {

namespace {

// The temporary file's name ends in a fixed suffix, so that a directory scan
// for a name pattern never picks up a file that is still being written.
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr int kTemporaryNameAttempts = 100;

bool fail(Error* error, int code, std::string_view step, const std::string& path) {
    setError(error,
             Error(kAtomicFileErrorDomain, code,
                   fmt::format("Could not {} \"{}\": {}.", step, path, std::strerror(code))));
    return false;
}

// Six letters or digits for a temporary name; collisions are retried.
std::string randomTag() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    std::string tag;
    for (int i = 0; i < 6; ++i) {
        tag += kAlphabet[bits % kAlphabet.size()];
        bits /= kAlphabet.size();
    }
    return tag;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    // Closes now; the close's own result.
    int close() noexcept {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

}  // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                         DirectoryLink directoryLink, Error* error) {
    const std::string target = path.string();
    if (!path.has_filename()) {
        return fail(error, EISDIR, "write", target);
    }
    const std::filesystem::path directoryPath =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();

    // Everything below happens relative to the directory opened here, so the
    // file lands in that directory even if its path is changed meanwhile.
    int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (directoryLink == DirectoryLink::Refuse) {
        directoryFlags |= O_NOFOLLOW;
    }
    const Descriptor directory(::open(directoryPath.c_str(), directoryFlags));
    if (directory.get() < 0) {
        // A symbolic link refused by O_NOFOLLOW shows as ELOOP (or ENOTDIR).
        return fail(error, errno, "open the directory of", target);
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < kTemporaryNameAttempts; ++attempt) {
        temporary = fmt::format(".{}.{}{}", name, randomTag(), kTemporarySuffix);
        fd = ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) {
            break;
        }
    }
    if (fd < 0) {
        return fail(error, errno, "create a temporary file for", target);
    }
    Descriptor file(fd);

    auto abandon = [&](int code, std::string_view step) {
        file.close();
        ::unlinkat(directory.get(), temporary.c_str(), 0);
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
    if (file.close() != 0) {
        const int code = errno;
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return fail(error, code, "write", target);
    }
    // A symbolic link standing where the file goes is replaced, not followed.
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return fail(error, code, "replace", target);
    }
    setError(error, Error());
    return true;
}

}  // namespace torvos
