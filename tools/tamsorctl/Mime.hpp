#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "Subcommand.hpp"

namespace CLI {
class App;
}

namespace tamsor::ctl {

struct MimeOptions {
    std::optional<std::string> extension;
    std::optional<std::string> forType;
    std::optional<std::string> sniff;  // a file whose first bytes are sniffed
};

// Exit statuses of `tamsorctl mime`.
inline constexpr int kMimeNoAnswer = 1;

// Answers exactly one of the three questions on `out`.
int mime(const MimeOptions& options, std::ostream& out, std::ostream& err);

// Adds `mime` to `app`.
SubcommandRunner addMimeCommand(CLI::App& app);

}  // namespace tamsor::ctl
