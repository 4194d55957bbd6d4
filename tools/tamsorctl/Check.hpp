#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "Usage.hpp"

namespace tamsor::ctl {

// Exit statuses of `tamsorctl check`.
inline constexpr int kCheckAnswered = 0;     // a session identifier or IN_CURRENT_SESSION
inline constexpr int kCheckUnreachable = 2;  // the service could not be asked
inline constexpr int kCheckNoSession = 3;    // the service answered null

// The longest wait `check --timeout` accepts, in seconds (one day).
inline constexpr double kMaxCheckTimeoutSeconds = 86400;

// Why `text` is no usable `check --timeout` (a number of seconds above 0 and
// at most kMaxCheckTimeoutSeconds), or "" when it is one.
std::string timeoutProblem(const std::string& text);

// Asks the service at `socketPath` whether this device may join a diagnostics
// session and prints the answer (the identifier, or the reply as JSON with
// `json`). Waits at most `timeout` for the reply.
int check(const std::string& socketPath, bool json, std::chrono::milliseconds timeout,
          std::ostream& out, std::ostream& err);

}  // namespace tamsor::ctl
