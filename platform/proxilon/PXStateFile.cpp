#include "proxilon/PXStateFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Json.hpp"

namespace proxilon {

namespace {

// The file's text; nullopt unless it is a regular file of at most
// kMaxFileSize bytes that could be read whole.
std::optional<std::string> readState() {
    const char* path = std::getenv(PXStateFile::kEnvironmentVariable);
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from waiting for the writer of a pipe; the
    // type is checked on the descriptor that is read.
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::nullopt;
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > PXStateFile::kMaxFileSize) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > PXStateFile::kMaxFileSize) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// An integer member of Q: `fallback` when absent, nullopt when present but
// not an integer within [min, max].
std::optional<std::int64_t> integerMember(const torvos::Dictionary& q, std::string_view key,
                                          std::int64_t fallback, std::int64_t min,
                                          std::int64_t max) {
    const torvos::Value v = q.get(key);
    if (v.isAbsent()) {
        return fallback;
    }
    const torvos::Number* n = v.asNumber();
    if (n == nullptr || n->isBool() || n->isFloatingPoint()) {
        return std::nullopt;
    }
    if (n->isUnsigned() && n->uint64Value() > static_cast<std::uint64_t>(max)) {
        return std::nullopt;
    }
    const std::int64_t i =
        n->isUnsigned() ? static_cast<std::int64_t>(n->uint64Value()) : n->int64Value();
    if (i < min || i > max) {
        return std::nullopt;
    }
    return i;
}

}  // namespace

PXStateFile PXStateFile::read() {
    const std::optional<std::string> text = readState();
    return text ? PXStateFile(torvos::json::read(*text)) : PXStateFile();
}

PXStateFile::Answer PXStateFile::answer(std::initializer_list<std::string_view> members) const {
    const Answer unavailable;
    torvos::Value node = root_;
    for (std::string_view member : members) {
        const torvos::Dictionary* dictionary = node.asDictionary();
        if (dictionary == nullptr) {
            return unavailable;
        }
        node = dictionary->get(member);
    }
    const torvos::Dictionary* q = node.asDictionary();
    if (q == nullptr) {
        return unavailable;
    }
    const auto result = integerMember(*q, "result", 0, std::numeric_limits<PXResult>::min(),
                                      std::numeric_limits<PXResult>::max());
    const auto delayMs =
        integerMember(*q, "delayMs", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (!result || !delayMs) {
        return unavailable;
    }
    const std::chrono::milliseconds delay{std::min<std::int64_t>(*delayMs, kMaxDelay.count())};
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
    }
    Answer answer;
    answer.result = static_cast<PXResult>(*result);
    if (answer.result == kPXResultSuccess) {
        answer.value = q->get("value");
    }
    return answer;
}

}  // namespace proxilon
