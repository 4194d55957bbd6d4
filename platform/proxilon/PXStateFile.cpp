#include "proxilon/PXStateFile.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "foundation/Json.hpp"

namespace proxilon {

namespace {

std::optional<std::string> readState() {
    const char* path = std::getenv(PXStateFile::kEnvironmentVariable);
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > PXStateFile::kMaxFileSize) {
            return std::nullopt;
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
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

PXStateFile::Answer PXStateFile::answer(std::initializer_list<std::string_view> members) {
    const Answer unavailable;
    const std::optional<std::string> text = readState();
    if (!text) {
        return unavailable;
    }
    torvos::Value node = torvos::json::read(*text);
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
