// tamsor-devserver: a diagnostics server for development and tests.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "DevServer.hpp"

// Exits with 2 for a bad --fault, 1 when the server cannot start, and 0 after a stop signal;
// CLI11_PARSE returns earlier for bad arguments or help.
int main(int argc, char** argv) {
    using tamsor::devserver::DevServer;
    tamsor::devserver::Options options;
    // Fault texts are only collected while parsing and applied once the server exists, since
    // setFault is a server method.
    std::vector<std::string> faults;
    std::string stringsFile;

    CLI::App app{"Diagnostics server for development and tests (loopback only)"};
    app.add_option("--host", options.host, "Loopback address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--base-path", options.basePath, "Path of the endpoints below the host")
        ->capture_default_str();
    app.add_flag("--fresh-sessions", options.freshSessions,
                 "Open a new session for every session request");
    app.add_option("--fault", faults,
                   "ENDPOINT:SETTINGS, e.g. session:status=500 or command:delay=2000,drop "
                   "(settings: status=N code=TEXT delay=MS type=MIME times=N drop body=TEXT; "
                   "body takes the rest); ENDPOINT may be \"all\"");
    app.add_option("--strings-file", stringsFile, "File served at assets/strings")
        ->check(CLI::ExistingFile);
    app.add_option("--threads", options.threads, "Request threads")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    app.add_option("--max-json-body", options.maxJsonBody, "Largest JSON request body in bytes")
        ->capture_default_str();
    app.add_option("--max-upload-body", options.maxUploadBody, "Largest uploaded file in bytes")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    if (!stringsFile.empty()) {
        std::ifstream in(stringsFile, std::ios::binary);
        // The whole file replaces the default strings byte for byte.
        options.strings.assign(std::istreambuf_iterator<char>(in), {});
    }

    // Signals are taken with sigwait below; block them before any thread
    // starts so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A dropped connection must not kill the server.
    ::signal(SIGPIPE, SIG_IGN);

    DevServer server(options);
    for (const auto& faultText : faults) {
        // Only the first colon splits, so the settings (a body, say) may hold colons:
        // "session:status=500" gives endpoint "session" and settings "status=500".
        auto colon = faultText.find(':');
        std::string reason;
        auto fault = colon == std::string::npos
                         ? std::nullopt
                         : tamsor::devserver::parseFault(faultText.substr(colon + 1), &reason);
        // Without a colon parseFault is never called, so the reason is filled in here.
        if (colon == std::string::npos) {
            reason = "expected ENDPOINT:SETTINGS";
        }
        // A parsed fault that setFault rejects means the endpoint name is unknown, which is what
        // the message reports in that case.
        if (!fault || !server.setFault(faultText.substr(0, colon), *fault)) {
            std::fprintf(stderr, "tamsor-devserver: bad --fault \"%s\": %s\n", faultText.c_str(),
                         fault ? "unknown endpoint" : reason.c_str());
            return 2;
        }
    }

    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "tamsor-devserver: %s\n", error.c_str());
        return 1;
    }
    std::string host = options.host.find(':') != std::string::npos && options.host.front() != '['
                           ? "[" + options.host + "]"
                           : options.host;
    std::printf("listening on %s:%d\nbase URL %s\n", host.c_str(), server.port(),
                server.baseURL().c_str());
    // Flushed so a reader of piped output sees the port at once rather than when the buffer fills.
    std::fflush(stdout);

    int sig = 0;
    // Blocks until SIGINT, SIGTERM or SIGHUP arrives, then stops the server before returning.
    sigwait(&signals, &sig);
    server.stop();
    return 0;
}
