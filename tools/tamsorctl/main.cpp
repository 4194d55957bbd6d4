// tamsorctl: the command-line client of the availability service.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Check.hpp"
#include "Client.hpp"
#include "Defaults.hpp"
#include "Form.hpp"
#include "Mime.hpp"
#include "service/TamsorInterface.hpp"

int main(int argc, char** argv) {
    CLI::App app{"tamsorctl: query the diagnostics availability service and edit its settings"};
    // Exactly one top-level subcommand is required; none or two make parsing fail with status 2.
    app.require_subcommand(1);

    auto* check = app.add_subcommand(
        "check",
        "Ask whether this device may join a diagnostics session (exit 0: yes, 3: no "
        "session, 2: service unreachable)");
    // These defaults appear in --help through capture_default_str.
    std::string socketPath = tamsor::kDefaultSocketPath;
    bool json = false;
    double timeoutSeconds = 60;
    check->add_option("--socket", socketPath, "Socket of the availability service")
        ->capture_default_str();
    check->add_flag("--json", json, "Print the reply as JSON");
    // Values that timeoutProblem rejects fail parsing, so the command exits 2 before any request
    // is made.
    check->add_option("--timeout", timeoutSeconds, "Seconds to wait for the reply (at most 86400)")
        ->check(CLI::Validator(tamsor::ctl::timeoutProblem, "SECONDS"))
        ->capture_default_str();

    auto* defaults = app.add_subcommand("defaults", "Read, write or delete a preference");
    defaults->require_subcommand(1);
    // Shared by read, write and delete; only one of them can be parsed, so they never clash.
    std::string domain;
    std::string key;
    std::string value;
    bool forceString = false;

    auto* read = defaults->add_subcommand("read", "Print the value of KEY in DOMAIN");
    read->add_option("domain", domain, "Preferences domain")->required();
    read->add_option("key", key, "Key")->required();

    auto* write = defaults->add_subcommand("write", "Set KEY in DOMAIN to VALUE");
    write->add_option("domain", domain, "Preferences domain")->required();
    write->add_option("key", key, "Key")->required();
    write->add_option("value", value, "Value: JSON (5, true, \"text\") or plain text")->required();
    write->add_flag("--string", forceString, "Store VALUE as text even if it reads as JSON");

    auto* remove = defaults->add_subcommand("delete", "Remove KEY from DOMAIN");
    remove->add_option("domain", domain, "Preferences domain")->required();
    remove->add_option("key", key, "Key")->required();

    // Registers its own subcommands; it is asked first once parsing succeeds.
    tamsor::ctl::ClientCommands client(app);
    // Each runner returns nullopt unless its own subcommand was parsed.
    const tamsor::ctl::SubcommandRunner toolkit[] = {tamsor::ctl::addFormCommand(app),
                                                     tamsor::ctl::addMimeCommand(app)};

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);  // prints the help or the reason
        // --help gives 0; every other parse error is mapped to kUsageError, whatever code CLI11
        // chose.
        return status == 0 ? 0 : tamsor::ctl::kUsageError;
    }
    if (client.parsed()) {
        return client.run(std::cout, std::cerr);
    }

    // At most one subcommand is parsed, so at most one runner yields a status, and that status
    // ends the program.
    for (const auto& run : toolkit) {
        if (auto status = run()) {
            return *status;
        }
    }

    if (check->parsed()) {
        // Seconds become whole milliseconds by truncation: 1.5 gives 1500 ms, and 0.0004 gives 0.
        return tamsor::ctl::check(
            socketPath, json,
            std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000)), std::cout,
            std::cerr);
    }
    if (read->parsed()) {
        return tamsor::ctl::defaultsRead(domain, key, std::cout, std::cerr);
    }
    if (write->parsed()) {
        return tamsor::ctl::defaultsWrite(domain, key, value, forceString, std::cerr);
    }
    // Reached only for delete: client, toolkit and check have already returned, so the one
    // subcommand is defaults, which requires exactly one of read, write and delete.
    return tamsor::ctl::defaultsDelete(domain, key, std::cerr);
}
