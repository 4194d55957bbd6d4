// Reads arbitrary bytes as the near-field state file. Every query answers:
// a Q of the documented form gives its result (and its value on success),
// anything else is unavailable; never a crash. Qs that ask for a delay are
// not queried (the delay would be slept).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/FuzzCheck.hpp"
#include "foundation/Json.hpp"
#include "proxilon/PXStateFile.hpp"

namespace {

using proxilon::PXStateFile;
using torvos::Value;

// Made once per process: the environment variable is set to state.json in a directory of its own,
// and each input overwrites that file before PXStateFile::read.
const std::filesystem::path& stateFile() {
    static const std::filesystem::path file = [] {
        auto dir = std::filesystem::temp_directory_path() /
                   ("statefile-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto f = dir / "state.json";
        ::setenv(PXStateFile::kEnvironmentVariable, f.c_str(), 1);
        return f;
    }();
    return file;
}

// Walks the member names down from root and returns an empty Value as soon as a step meets
// something that is not a dictionary. An empty list returns root itself.
Value member(const Value& root, std::initializer_list<std::string_view> members) {
    Value node = root;
    for (std::string_view m : members) {
        const torvos::Dictionary* d = node.asDictionary();
        if (d == nullptr) {
            return Value();
        }
        node = d->get(m);
    }
    return node;
}

// An integer member of a Q within [min, max]; `fallback` when absent;
// nothing when it is anything else.
std::optional<std::int64_t> integer(const torvos::Dictionary& q, const char* key,
                                    std::int64_t fallback, std::int64_t min, std::int64_t max) {
    const Value v = q.get(key);
    if (v.isAbsent()) {
        return fallback;
    }
    const torvos::Number* n = v.asNumber();
    // Booleans and floating-point numbers are refused even when whole, such as true or 3.0.
    if (n == nullptr || n->isBool() || n->isFloatingPoint()) {
        return std::nullopt;
    }
    // Unsigned values are compared with max only, and any value above the int64 range is refused.
    if (n->isUnsigned()) {
        return n->uint64Value() <= static_cast<std::uint64_t>(max)
                   ? std::optional<std::int64_t>(static_cast<std::int64_t>(n->uint64Value()))
                   : std::nullopt;
    }
    const std::int64_t i = n->int64Value();
    return i >= min && i <= max ? std::optional<std::int64_t>(i) : std::nullopt;
}

void checkQuery(const PXStateFile& state, const Value& root,
                std::initializer_list<std::string_view> members) {
    const Value q = member(root, members);
    const torvos::Dictionary* d = q.asDictionary();
    std::optional<std::int64_t> result;
    if (d != nullptr) {
        // delayMs must be a non-negative integer. A positive delay skips the Q, and a malformed
        // one leaves result empty, so unavailable is expected.
        const auto delay = integer(*d, "delayMs", 0, 0, std::numeric_limits<std::int64_t>::max());
        if (delay && *delay > 0) {
            return;  // would sleep
        }
        if (delay) {
            // result defaults to 0 when absent and must fit in PXResult, so {"delayMs":0} alone
            // expects result 0.
            result = integer(*d, "result", 0, std::numeric_limits<proxilon::PXResult>::min(),
                             std::numeric_limits<proxilon::PXResult>::max());
        }
    }
    const PXStateFile::Answer answer = state.answer(members);
    // A non-dictionary Q, a bad delayMs or a bad result all expect kPXResultUnavailable with no
    // value.
    if (!result) {
        TAMSOR_FUZZ_CHECK(answer.result == proxilon::kPXResultUnavailable);
        TAMSOR_FUZZ_CHECK(answer.value.isAbsent());
        return;
    }
    TAMSOR_FUZZ_CHECK(answer.result == *result);
    // A value is expected only on success; for any other result the answer must carry no value,
    // even when the Q has one.
    TAMSOR_FUZZ_CHECK(answer.value ==
                      (*result == proxilon::kPXResultSuccess ? d->get("value") : Value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(stateFile(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The state file is read once per input and then queried for every path below.
    const PXStateFile state = PXStateFile::read();
    const Value root = torvos::json::read(text);
    for (const char* query : {"registrationInfo", "secureElementInfo", "installedAIDs"}) {
        checkQuery(state, root, {query});
    }
    // The queries cover three top-level Qs, the cards object itself, every card key present, and a
    // fixed AID key, which tests the missing-card answer when the input lacks it.
    checkQuery(state, root, {"cards"});
    if (const torvos::Dictionary* cards = member(root, {"cards"}).asDictionary()) {
        for (const auto& [aid, q] : *cards) {
            checkQuery(state, root, {"cards", aid});
        }
    }
    checkQuery(state, root, {"cards", "A000000000"});
    return 0;
}
