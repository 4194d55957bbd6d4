// vorrel-compose: a composer host. Loads the bug-report plug-in the way the
// composer does and prints what it offers.
//
//   vorrel-compose [--plugin PATH] attachments   one attachment path per line
//   vorrel-compose [--plugin PATH] report        the pre-filled report as JSON
//   vorrel-compose [--plugin PATH] diagnostics   the near-field diagnostics text
//
// Exit status: 0 on success; 1 when the plug-in's answer cannot be printed;
// 2 for a usage error, or a plug-in that cannot be loaded, lacks its entry
// point or makes no provider.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <CLI/CLI.hpp>

#include "extension/PelloricEntry.hpp"
#include "extension/PelloricExtension.hpp"
#include "foundation/Json.hpp"
#include "foundation/Value.hpp"
#include "vorrelcompose/VCTrelvikExtensionProvider.hpp"

namespace {

constexpr int kFailed = 1;
constexpr int kCannotStart = 2;
constexpr const char* kPluginFileName = "libpelloric.so";

std::string defaultPluginPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return kPluginFileName;
    }
    return (self.parent_path() / kPluginFileName).string();
}

// Texts JSON can carry: byte sequences that are not UTF-8 (possible in file
// names) become U+FFFD.
std::string jsonSafe(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUTF8String(out);
    return out;
}

bool print(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int printAttachments(vorrel::VCTrelvikExtensionProvider& provider) {
    bool ok = true;
    for (const auto& item : provider.attachmentList()) {
        ok = ok && print(item->path()) && print("\n");
    }
    return ok ? 0 : kFailed;
}

int printReport(vorrel::VCTrelvikExtensionProvider& provider) {
    const std::shared_ptr<vorrel::VCVorrelProblem> problem = provider.newVorrel();
    if (!problem) {
        fmt::print(stderr, "vorrel-compose: the plug-in offers no report\n");
        return kFailed;
    }
    torvos::Value identifiers = torvos::Value::mutableArray();
    for (const std::string& identifier : problem->extensionIdentifiers()) {
        identifiers.asMutableArray()->push_back(jsonSafe(identifier));
    }
    torvos::Value attachments = torvos::Value::mutableArray();
    for (const auto& item : problem->attachments()) {
        attachments.asMutableArray()->push_back(jsonSafe(item->path()));
    }
    const torvos::Value report = torvos::Value::dictionary({
        {"componentID", problem->componentID()},
        {"extensionIdentifiers", identifiers},
        {"attachments", attachments},
    });
    torvos::Error error;
    const auto json = torvos::json::write(report, torvos::json::Style::Pretty, &error);
    if (!json) {
        fmt::print(stderr, "vorrel-compose: the report cannot be written as JSON: {}\n",
                   error.localizedDescription());
        return kFailed;
    }
    return print(*json) && print("\n") ? 0 : kFailed;
}

int printDiagnostics(vorrel::VCTrelvikExtensionProvider& provider) {
    // The entry point makes a PelloricExtension; the call goes through the
    // plug-in's own table of virtual operations.
    auto& extension = static_cast<pelloric::PelloricExtension&>(provider);
    return print(extension.proxilonDiagnostics()) ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Loads the bug-report plug-in as the composer does and prints what it offers."};
    app.name("vorrel-compose");
    std::string pluginPath;
    app.add_option("--plugin", pluginPath,
                   "The plug-in to load (default: libpelloric.so next to this program)");
    CLI::App* attachments = app.add_subcommand(
        "attachments", "Print each attachment's path on its own line, in list order");
    CLI::App* report =
        app.add_subcommand("report", "Print the pre-filled report as one JSON object");
    CLI::App* diagnostics =
        app.add_subcommand("diagnostics", "Print the near-field diagnostics text exactly as built");
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kCannotStart;
    }

    if (pluginPath.empty()) {
        pluginPath = defaultPluginPath();
    } else if (pluginPath.find('/') == std::string::npos) {
        // A bare name means a file here, not a search of the library path.
        pluginPath = "./" + pluginPath;
    }

    // The plug-in is never closed: a late diagnostics task may still be
    // running its code when the answer has been printed.
    void* handle = ::dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        fmt::print(stderr, "vorrel-compose: cannot load the plug-in {}: {}\n", pluginPath,
                   ::dlerror());
        return kCannotStart;
    }
    ::dlerror();
    auto create =
        reinterpret_cast<PelloricCreateProviderFunction>(::dlsym(handle, kPelloricEntryPointName));
    if (create == nullptr) {
        fmt::print(stderr, "vorrel-compose: the plug-in {} has no entry point {}\n", pluginPath,
                   kPelloricEntryPointName);
        return kCannotStart;
    }
    std::unique_ptr<vorrel::VCTrelvikExtensionProvider> provider(create());
    if (!provider) {
        fmt::print(stderr, "vorrel-compose: the plug-in {} could not create its provider\n",
                   pluginPath);
        return kCannotStart;
    }

    int status = kFailed;
    if (attachments->parsed()) {
        status = printAttachments(*provider);
    } else if (report->parsed()) {
        status = printReport(*provider);
    } else if (diagnostics->parsed()) {
        status = printDiagnostics(*provider);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fmt::print(stderr, "vorrel-compose: cannot write the output\n");
        status = kFailed;
    }
    return status;
}
