#pragma once

#include <functional>
#include <optional>

namespace tamsor::ctl {

// Runs a subcommand after the command line has been parsed: its exit status,
// or nothing when the command line did not name it.
using SubcommandRunner = std::function<std::optional<int>()>;

// Exit status of a command line that cannot be carried out as given.
inline constexpr int kUsageError = 2;

}  // namespace tamsor::ctl
