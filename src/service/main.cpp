// tamsord: the on-demand availability service. Started by systemd socket
// activation (it then leaves after an idle period), or by hand with --socket.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include <systemd/sd-daemon.h>
#include <CLI/CLI.hpp>

#include "client/Managers/DAConnectionManager.hpp"
#include "dispatch/Dispatch.hpp"
#include "ipc/Service.hpp"
#include "service/DALoggingInit.hpp"
#include "service/ServiceDelegate.hpp"
#include "service/TamsorInterface.hpp"

namespace {

// Pool workers kept beyond the checks' capacity: they answer the protocol's
// own calls, the checks refused for want of capacity and the other
// connections while every check slot is blocked on a slow server.
constexpr std::size_t kSpareWorkers = 16;
// The pool's own maximum, kept when the checks need fewer.
constexpr std::size_t kDefaultPoolThreads = 64;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tamsord: tells clients whether this device may join a diagnostics session"};
    std::string socketPath = tamsor::kDefaultSocketPath;
    double idleSeconds = 60;
    std::size_t maxChecks = tamsor::kDefaultMaxConcurrentChecks;
    double requestTimeout = tamsor::kDefaultRequestTimeout;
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
    CLI11_PARSE(app, argc, argv);

    // Checks run on many short-lived pool threads; a few shared malloc arenas
    // keep the resident size small without slowing them down.
    mallopt(M_ARENA_MAX, 4);

    tamsor::DALoggingInit();
    torvos::dispatch::setMaxPoolThreads(
        std::max<std::size_t>(kDefaultPoolThreads, maxChecks + kSpareWorkers));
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
