#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "foundation/Value.hpp"
#include "proxilon/PXResult.hpp"

namespace proxilon {

// The daemons' answers, taken from the JSON file named by $PROXILON_STATE:
//
//   {"registrationInfo": Q, "secureElementInfo": Q, "installedAIDs": Q,
//    "cards": {"<AID>": Q, ...}}
//
// where each Q is {"result": <int>, "value": <any>, "delayMs": <int>}, every
// member optional ("result" and "delayMs" default to 0). A reading of the file
// is a snapshot: the secure-element daemon reads the file afresh for every
// query, a card manager once, at its first query (so a test or a person can
// change the answers while a program runs, and one diagnostics pass costs one
// parse however many cards it asks for).
class PXStateFile {
  public:
    static constexpr const char* kEnvironmentVariable = "PROXILON_STATE";
    // A larger file is treated as unreadable.
    static constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;
    // A longer delay is cut to this.
    static constexpr std::chrono::milliseconds kMaxDelay{10 * 60 * 1000};

    struct Answer {
        PXResult result = kPXResultUnavailable;
        // The answer's value on success (absent when Q has none); absent on failure.
        torvos::Value value;
    };

    // A state in which every query is unavailable.
    PXStateFile() = default;

    // The file as it is now. Only a regular file is read: a missing file, a
    // pipe or a device, one larger than kMaxFileSize, one that cannot be read
    // or that is not JSON gives a state in which every query is unavailable.
    static PXStateFile read();

    // Finds the Q reached through `members` from the top of the file, waits
    // its delay and returns its result and value. A missing member or a Q that
    // is not of the form above fails with kPXResultUnavailable at once.
    Answer answer(std::initializer_list<std::string_view> members) const;

  private:
    explicit PXStateFile(torvos::Value root) : root_(std::move(root)) {}

    torvos::Value root_;
};

}  // namespace proxilon
