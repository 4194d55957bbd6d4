// tamsord: the on-demand availability service. Started by systemd socket
// activation (it then leaves after an idle period), or by hand with --socket.
#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <CLI/CLI.hpp>

#include "client/Managers/DAConnectionManager.hpp"
#include "ipc/Service.hpp"
#include "logging/DALoggingInit.hpp"
#include "service/ServiceDelegate.hpp"
#include "service/TamsorInterface.hpp"

namespace {

// Service threads allowed beyond the checks' capacity: they answer the
// protocol's own calls, the checks refused for want of capacity and the other
// connections while every check slot is blocked on a slow server.
constexpr std::size_t kSpareThreads = 16;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tamsord: tells clients whether this device may join a diagnostics session"};
    std::string socketPath = tamsor::kDefaultSocketPath;
    double idleSeconds = 60;
    std::size_t maxChecks = tamsor::kDefaultMaxConcurrentChecks;
    double requestTimeout = tamsor::kDefaultRequestTimeout;
    const torvos::ipc::ListenOptions defaults;
    std::size_t maxConnections = defaults.maxConnections;
    double readTimeout = std::chrono::duration<double>(defaults.readTimeout).count();
    std::string socketMode = fmt::format("{:04o}", defaults.socketMode);
    std::string socketGroup;
    app.add_option("--socket", socketPath,
                   "Unix socket to listen on when systemd does not hand one over")
        ->capture_default_str();
    app.add_option("--idle-timeout", idleSeconds,
                   "Seconds without a connection after which a socket-activated service exits "
                   "(0: never)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--max-checks", maxChecks,
                   "Checks that may run at once; one more is answered at once with the error "
                   "TooManyChecks")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1024}))
        ->capture_default_str();
    app.add_option("--request-timeout", requestTimeout,
                   "Seconds one exchange with the diagnostics server may take, from connecting "
                   "to the last byte")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str();
    app.add_option("--max-connections", maxConnections,
                   "Connections served at once; further clients wait until one closes")
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
        ->capture_default_str();
    app.add_option("--read-timeout", readTimeout,
                   "Seconds a connection may wait for a whole call from its client, or for the "
                   "client to take its reply, before it is closed (0: no limit)")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    app.add_option("--socket-mode", socketMode,
                   "Permissions (octal) of the socket made with --socket; a socket from systemd "
                   "keeps its own")
        ->check([](const std::string& text) {
            return text.empty() || text.size() > 4 ||
                           text.find_first_not_of("01234567") != std::string::npos
                       ? std::string("must be an octal permission mode such as 0660")
                       : std::string();
        })
        ->capture_default_str();
    app.add_option("--socket-group", socketGroup,
                   "Group (name or number) of the socket made with --socket (default: the "
                   "service's own group)");
    CLI11_PARSE(app, argc, argv);

    // Checks run on many service threads; a few shared malloc arenas keep the
    // resident size small without slowing them down.
    mallopt(M_ARENA_MAX, 4);

    tamsor::DALoggingInit();
    tamsor::DAConnectionManager::sharedInstance().setRequestTimeout(requestTimeout);

    // The delegate outlives the listener: handlers still running while the
    // listener shuts down may look up their connection's object.
    tamsor::ServiceDelegate delegate(maxChecks);
    torvos::ipc::Service listener({"Velmora", "Tamsor", TAMSOR_VERSION, ""});
    torvos::Error error;
    if (!delegate.attachTo(listener, &error)) {
        std::cerr << "tamsord: " << error.localizedDescription() << "\n";
        return 1;
    }

    torvos::ipc::ListenOptions options;
    options.socketPath = socketPath;
    options.stopOnSignals = true;
    options.socketMode = static_cast<mode_t>(std::stoul(socketMode, nullptr, 8));
    options.socketGroup = socketGroup;
    options.maxConnections = maxConnections;
    // Each running check holds a service thread for its whole exchange.
    options.maxThreads = maxChecks + kSpareThreads;
    options.readTimeout = std::chrono::duration_cast<torvos::ipc::Duration>(
        std::chrono::duration<double>(readTimeout));
    // Only a socket-activated service leaves on its own: systemd starts it
    // again on the next connection.
    if (sd_listen_fds(0) > 0) {
        options.idleTimeout = std::chrono::duration_cast<torvos::ipc::Duration>(
            std::chrono::duration<double>(idleSeconds));
    }
    if (!listener.listen(options, &error)) {
        std::cerr << "tamsord: " << error.localizedDescription() << "\n";
        return 1;
    }
    listener.run();
    return 0;
}
