// tamsorctl: the command-line client of the availability service.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Defaults.hpp"

int main(int argc, char** argv) {
    CLI::App app{"tamsorctl: query the diagnostics availability service and edit its settings"};
    app.require_subcommand(1);

    auto* defaults = app.add_subcommand("defaults", "Read, write or delete a preference");
    defaults->require_subcommand(1);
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

    CLI11_PARSE(app, argc, argv);

    if (read->parsed()) {
        return tamsor::ctl::defaultsRead(domain, key, std::cout, std::cerr);
    }
    if (write->parsed()) {
        return tamsor::ctl::defaultsWrite(domain, key, value, forceString, std::cerr);
    }
    return tamsor::ctl::defaultsDelete(domain, key, std::cerr);
}
