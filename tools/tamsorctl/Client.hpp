#pragma once

#include <iosfwd>
#include <memory>

#include "Usage.hpp"

namespace CLI {
class App;
}

namespace tamsor::ctl {

// Exit statuses of the client subcommands.
inline constexpr int kClientSucceeded = 0;
inline constexpr int kClientFailed = 1;  // the operation failed or refused its input

// The subcommands that drive a diagnostics server by hand, one per client
// operation: session, enroll, profiles, status, command, results, upload and
// strings. They talk to the server the preferences choose; those that send
// "Diagnostic-Session-ID" take --session (default: the stored
// "currentSessionID").
class ClientCommands {
  public:
    // Adds the subcommands to `app`, which must outlive this object.
    explicit ClientCommands(CLI::App& app);
    ~ClientCommands();
    ClientCommands(const ClientCommands&) = delete;
    ClientCommands& operator=(const ClientCommands&) = delete;

    // Whether the parsed command line named one of these subcommands.
    bool parsed() const;
    // Runs the parsed subcommand: results on `out`, reasons for a failure
    // (and the upload's progress bar, on a terminal) on `err`.
    int run(std::ostream& out, std::ostream& err) const;

    struct State;  // implementation detail

  private:
    std::unique_ptr<State> state_;
};

}  // namespace tamsor::ctl
