#pragma once

#include <functional>
#include <optional>

#include "Usage.hpp"

namespace tamsor::ctl {

// Runs a subcommand after the command line has been parsed: its exit status,
// or nothing when the command line did not name it.
using SubcommandRunner = std::function<std::optional<int>()>;

}  // namespace tamsor::ctl
