// vorrel-compose: a composer host. Loads the bug-report plug-in the way the
// composer does and prints what it offers.
//
//   vorrel-compose [--plugin PATH] [--wait SECONDS] attachments [-z]
//                                                one attachment path per line
//   vorrel-compose [--plugin PATH] [--wait SECONDS] report
//                                                the pre-filled report as JSON
//   vorrel-compose [--plugin PATH] diagnostics   the near-field diagnostics text
//
// Exit status: 0 on success; 1 when the plug-in's answer cannot be printed;
// 2 for a usage error, or a plug-in that cannot be loaded, lacks its entry
// point, makes no provider or makes one that cannot do what was asked.

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
// The longest --wait, a day: anything longer is surely a mistake.
constexpr double kMaxWaitSeconds = 24 * 60 * 60;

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

// Each path followed by a line feed, or by a NUL when `nulTerminated` (a
// file name may hold a line feed; it cannot hold a NUL).
int printAttachments(vorrel::VCTrelvikExtensionProvider& provider, bool nulTerminated) {
    const std::string_view terminator = nulTerminated ? std::string_view("\0", 1) : "\n";
    bool ok = true;
    for (const auto& item : provider.attachmentList()) {
        ok = ok && print(item->path()) && print(terminator);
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

// The provider as a PelloricExtension, or nullptr (with a message) when the
// plug-in made another kind, whose operations beyond the base class are not
// those of a PelloricExtension.
pelloric::PelloricExtension* pelloricProvider(vorrel::VCTrelvikExtensionProvider& provider,
                                              const std::string& pluginPath,
                                              std::string_view needed) {
    const std::string kind = provider.className();
    if (kind != pelloric::PelloricExtension::kClassName) {
        fmt::print(stderr,
                   "vorrel-compose: the plug-in {} made a provider of another kind ({}); {}\n",
                   pluginPath, jsonSafe(kind), needed);
        return nullptr;
    }
    // The call goes through the plug-in's own table of virtual operations.
    return static_cast<pelloric::PelloricExtension*>(&provider);
}

int printDiagnostics(pelloric::PelloricExtension& extension) {
    return print(extension.proxilonDiagnostics()) ? 0 : kFailed;
}

int run(int argc, char** argv) {
    CLI::App app{"Loads the bug-report plug-in as the composer does and prints what it offers."};
    app.name("vorrel-compose");
    std::string pluginPath;
    app.add_option("--plugin", pluginPath,
                   "The plug-in to load (default: libpelloric.so next to this program)");
    std::optional<double> waitSeconds;
    app.add_option("--wait", waitSeconds,
                   "How long a request waits for the diagnostics file, in seconds (default 20)")
        ->check(CLI::Range(0.0, kMaxWaitSeconds));
    CLI::App* attachments = app.add_subcommand(
        "attachments", "Print each attachment's path on its own line, in list order");
    bool nulTerminated = false;
    attachments->add_flag("-z,--null", nulTerminated,
                          "End each path with a NUL instead of a line feed, for scripts");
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

    if (waitSeconds && !std::isfinite(*waitSeconds)) {
        fmt::print(stderr, "vorrel-compose: --wait needs a number of seconds\n");
        return kCannotStart;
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

    if (waitSeconds) {
        pelloric::PelloricExtension* extension =
            pelloricProvider(*provider, pluginPath, "--wait cannot be applied");
        if (extension == nullptr) {
            return kCannotStart;
        }
        extension->setDiagnosticsWait(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*waitSeconds)));
    }

    int status = kFailed;
    if (attachments->parsed()) {
        status = printAttachments(*provider, nulTerminated);
    } else if (report->parsed()) {
        status = printReport(*provider);
    } else if (diagnostics->parsed()) {
        pelloric::PelloricExtension* extension =
            pelloricProvider(*provider, pluginPath, "it offers no diagnostics");
        if (extension == nullptr) {
            return kCannotStart;
        }
        status = printDiagnostics(*extension);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fmt::print(stderr, "vorrel-compose: cannot write the output\n");
        status = kFailed;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // The answer is out; nothing the plug-in still runs can change it. A
    // diagnostics task that outlived its wait would make a normal exit join
    // its worker, so the host would stay until the slowest near-field query
    // answered (minutes; hours with many slow cards), and so would anything
    // reading its output to the end. quick_exit gives such a task the worker
    // pool's short exit wait to finish (registered by the plug-in's own
    // dispatch runtime) and then ends the process with it. No static object
    // is destroyed under the task on that path, and its file is written
    // atomically, so cutting it off leaves the previous file whole.
    std::fflush(nullptr);
    std::quick_exit(status);
}
