#pragma once

namespace tamsor::ctl {

// Exit status of any command line tamsorctl cannot use (--help exits 0).
inline constexpr int kUsageError = 2;

}  // namespace tamsor::ctl
