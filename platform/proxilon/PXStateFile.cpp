/*
 * Reads the state file named by the environment variable into a JSON root. Queries walk a path of
 * dictionary members down to a Q. The result and delayMs members of Q are checked as integers in
 * range, the delay is capped and slept, and the value is taken only on success. Any failure along
 * the way returns the default Answer, whose result is unavailable.
 */
#include "proxilon/PXStateFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "foundation/Json.hpp"
#include "foundation/RegularFile.hpp"

namespace proxilon {

namespace {

// The file's text; nullopt unless it is a regular file of at most
// kMaxFileSize bytes that could be read whole.
std::optional<std::string> readState() {
    const char* path = std::getenv(PXStateFile::kEnvironmentVariable);
    // An unset or empty variable means there is no state, so every query is unavailable.
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    return torvos::readRegularFile(path, PXStateFile::kMaxFileSize);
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
    // This is checked before the cast, so an unsigned value above the int64 maximum cannot wrap to
    // a negative number that would then pass the range test.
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
    // A default Answer carries kPXResultUnavailable and an absent value.
    const Answer unavailable;
    torvos::Value node = root_;
    for (std::string_view member : members) {
        const torvos::Dictionary* dictionary = node.asDictionary();
        if (dictionary == nullptr) {
            return unavailable;
        }
        node = dictionary->get(member);
    }
    // The node reached must itself be a dictionary; a string or number there is unavailable.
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
    // Example: a delayMs of 900000 is cut to kMaxDelay, 600000 ms. A delayMs of 0, the default,
    // skips the sleep entirely.
    const std::chrono::milliseconds delay{std::min<std::int64_t>(*delayMs, kMaxDelay.count())};
    if (delay.count() > 0) {
        // The sleep happens on the caller's thread, so the query blocks for the whole delay.
        std::this_thread::sleep_for(delay);
    }
    Answer answer;
    answer.result = static_cast<PXResult>(*result);
    // With a nonzero result the value stays absent, even if Q has one.
    if (answer.result == kPXResultSuccess) {
        answer.value = q->get("value");
    }
    return answer;
}

}  // namespace proxilon
