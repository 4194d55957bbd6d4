/*
 * Runs the built composer host as a child process and checks its output and exit status for each
 * command; it also loads the plug-in directly to see what it exports. The fixture creates the
 * wallet log directory under a temporary root and seeds a state file with registration, secure
 * element info and one card. Its environment variables, inherited through popen, point the host at
 * both. The tests expect status 0 on success, 1 when the provider has nothing to give, and 2 for
 * usage or plug-in loading errors. Some checks depend on files that earlier commands in the same
 * test left behind, notably the diagnostics file.
 */
#include <dlfcn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "dispatch/Dispatch.hpp"
#include "extension/PelloricEntry.hpp"
#include "extension/PelloricExtension.hpp"
#include "foundation/Json.hpp"

namespace {

using pelloric::testing::ScopedEnvironment;
using pelloric::testing::TemporaryDirectory;
using pelloric::testing::writeFile;

// status stays -1 when popen fails or the child does not exit normally.
struct HostRun {
    int status = -1;
    std::string output;
};

// Runs the composer host with `arguments` (a shell-quoted text), capturing
// its standard output (and standard error when asked).
HostRun host(const std::string& arguments, bool withErrors = false) {
    // Only the executable path is quoted here; arguments pass through the shell verbatim, so
    // callers quote them themselves. Standard error is merged into the pipe only when withErrors
    // is set and is otherwise discarded, keeping expected output free of diagnostics.
    const std::string command = std::string("'") + VORREL_COMPOSE_PATH + "' " + arguments +
                                (withErrors ? " 2>&1" : " 2>/dev/null");
    HostRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Reads until end of file and appends by byte count, so embedded NUL bytes survive into
    // output.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int raw = ::pclose(pipe);
    // pclose returns a wait status; only a normal exit yields its code, while a signal leaves -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

class HostToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path is built by string concatenation rather than operator/, because the device
        // paths start with a slash and operator/ would then discard the root.
        std::filesystem::create_directories(root_.path().string() + pelloric::kWalletLogDirectory);
        writeFile(root_.path() / "state.json", R"({
          "registrationInfo": {"value": {"registered": true}},
          "secureElementInfo": {"value": "SE ready"},
          "installedAIDs": {"value": ["A1"]}, "cards": {"A1": {"value": "Card A1"}}})");
    }

    TemporaryDirectory root_;
    // Members initialise in declaration order, so root_ already exists when these read its path.
    ScopedEnvironment rootEnv_{"TORVOS_ROOT", root_.path().string()};
    ScopedEnvironment stateEnv_{"PROXILON_STATE", (root_.path() / "state.json").string()};
};

TEST_F(HostToolTest, PrintsWhatThePluginOffers) {
    const std::string root = root_.path().string();
    const HostRun attachments = host("attachments");
    EXPECT_EQ(attachments.status, 0);
    // The wallet directory holds no logs yet, so only the two daemon logs and the diagnostics path
    // appear, one per line.
    EXPECT_EQ(attachments.output, root + pelloric::kSecureElementDaemonLog + "\n" + root +
                                      pelloric::kNearFieldDaemonLog + "\n" + root +
                                      pelloric::kDiagnosticsFile + "\n");

    // Byte for byte what the provider builds, nothing added.
    const HostRun diagnostics = host("diagnostics");
    EXPECT_EQ(diagnostics.status, 0);
    // Compared with a fresh in-process provider that reads the same state file through the same
    // environment.
    EXPECT_EQ(diagnostics.output, pelloric::PelloricExtension().proxilonDiagnostics());

    const HostRun report = host("report");
    EXPECT_EQ(report.status, 0);
    const torvos::Value parsed = torvos::json::read(report.output);
    ASSERT_TRUE(parsed.isDictionary()) << report.output;
    const auto& d = *parsed.asDictionary();
    EXPECT_EQ(d.keys(),
              (std::vector<std::string>{"componentID", "extensionIdentifiers", "attachments"}));
    // The component identifier must come back as exactly this number.
    EXPECT_EQ(d.get("componentID"), torvos::Value(598088));
    EXPECT_EQ(d.get("extensionIdentifiers").asArray()->size(), 3u);
    // The earlier commands left a diagnostics file, which the scan now finds.
    const std::string diagnosticsFile = root + pelloric::kDiagnosticsFile;
    // The diagnostics path appears twice: first from the directory scan, then as the fixed entry
    // after the daemon logs.
    EXPECT_EQ(d.get("attachments"),
              torvos::Value::array({diagnosticsFile, root + pelloric::kSecureElementDaemonLog,
                                    root + pelloric::kNearFieldDaemonLog, diagnosticsFile}));
}

TEST_F(HostToolTest, UnusablePluginIsAClearErrorWithStatusTwo) {
    // Standard error is merged so the error message can be searched for.
    const HostRun missing = host("--plugin /nonexistent/libpelloric.so attachments", true);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("cannot load the plug-in /nonexistent/libpelloric.so"),
              std::string::npos)
        << missing.output;

    const HostRun noEntry =
        host(std::string("--plugin '") + NO_ENTRY_PLUGIN_PATH + "' report", true);
    EXPECT_EQ(noEntry.status, 2);
    EXPECT_NE(noEntry.output.find("has no entry point PelloricCreateProvider"), std::string::npos)
        << noEntry.output;

    // Giving no command, or an unknown one, is a usage error with status 2.
    EXPECT_EQ(host("").status, 2);
    EXPECT_EQ(host("bogus").status, 2);
}

TEST_F(HostToolTest, ProviderOfAnotherKindIsAClearErrorWithStatusTwo) {
    const std::string plugin = std::string("--plugin '") + OTHER_KIND_PLUGIN_PATH + "' ";
    const HostRun diagnostics = host(plugin + "diagnostics", true);
    EXPECT_EQ(diagnostics.status, 2);
    EXPECT_NE(diagnostics.output.find(
                  "made a provider of another kind (VCTrelvikExtensionProvider); it offers no "
                  "diagnostics"),
              std::string::npos)
        << diagnostics.output;
    // --wait combined with a provider of the other kind is also refused with status 2.
    EXPECT_EQ(host(plugin + "--wait 1 attachments").status, 2);
    // What the base class offers works: no attachments, no report.
    const HostRun attachments = host(plugin + "attachments");
    EXPECT_EQ(attachments.status, 0);
    EXPECT_EQ(attachments.output, "");
    // The base provider has no report, so report exits with 1 rather than the 2 reserved for usage
    // and loading errors.
    EXPECT_EQ(host(plugin + "report").status, 1);
}

TEST_F(HostToolTest, NullOptionEndsEachPathWithANul) {
    const std::string wallet = root_.path().string() + pelloric::kWalletLogDirectory;
    // A file name containing a newline shows why NUL separators are needed: with newline
    // separators this entry would split into two.
    writeFile(wallet + "two\nlines.log", "x");
    const std::string expected = wallet + "two\nlines.log" + '\0' + root_.path().string() +
                                 pelloric::kSecureElementDaemonLog + '\0' + root_.path().string() +
                                 pelloric::kNearFieldDaemonLog + '\0' + root_.path().string() +
                                 pelloric::kDiagnosticsFile + '\0';
    for (const char* option : {"-z", "--null"}) {
        // Removed before each run so the scan does not find it; the expected list therefore holds
        // it only once, as the fixed last entry.
        std::filesystem::remove(root_.path().string() + pelloric::kDiagnosticsFile);
        const HostRun run = host(std::string("attachments ") + option);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, expected) << option;
    }
    // A negative value, nan, an overly large value and non-numeric text must each be rejected as a
    // usage error.
    for (const char* wait : {"-1", "nan", "1e10", "soon"}) {
        EXPECT_EQ(host(std::string("--wait ") + wait + " attachments").status, 2) << wait;
    }
}

// The list comes back at the wait; the host then gives the late task at most
// the exit wait before it ends, whatever the task still has to do.
TEST_F(HostToolTest, ExitWaitsForALateTaskOnlyUpToTheExitWait) {
    using namespace std::chrono_literals;
    const std::string root = root_.path().string();
    const std::string withoutDiagnostics = root + pelloric::kSecureElementDaemonLog + "\n" + root +
                                           pelloric::kNearFieldDaemonLog + "\n";
    const auto diagnosticsFile = root + pelloric::kDiagnosticsFile;
    const auto timed = [&](const std::string& arguments) {
        const auto start = std::chrono::steady_clock::now();
        HostRun run = host(arguments);
        return std::make_pair(run, std::chrono::steady_clock::now() - start);
    };

    // A task that needs less than the exit wait finishes its file.
    writeFile(root_.path() / "state.json",
              R"({"registrationInfo": {"value": {"late": 1}, "delayMs": 600}})");
    // The 600 ms delay exceeds the 0.1 s wait, so the listing comes back without the fresh
    // diagnostics entry.
    const HostRun finished = host("--wait 0.1 attachments");
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.output, withoutDiagnostics);
    // The file holds the late registration value, so the task finished after the list was printed
    // and before the host exited.
    EXPECT_NE(pelloric::testing::readFile(diagnosticsFile).find("\"late\": 1"), std::string::npos);

    // One that would need half a minute is cut off; the earlier file stays whole.
    writeFile(diagnosticsFile, "earlier run");
    writeFile(root_.path() / "state.json",
              R"({"registrationInfo": {"value": {"late": 2}, "delayMs": 30000}})");
    auto [cut, cutTime] = timed("--wait 0.1 attachments");
    EXPECT_EQ(cut.status, 0);
    // Only the earlier file, found by the scan, is listed, because the task was still running when
    // the wait ended.
    EXPECT_EQ(cut.output, diagnosticsFile + "\n" + withoutDiagnostics);  // the earlier file
    // The host waits the full exit wait; the upper bound below shows it does not wait for the 30 s
    // task.
    EXPECT_GE(cutTime, torvos::dispatch::kExitWait);
    EXPECT_LT(cutTime, 0.1s + torvos::dispatch::kExitWait + 1s);
    // The cut-off task never replaced the file, and no partial content was left.
    EXPECT_EQ(pelloric::testing::readFile(diagnosticsFile), "earlier run");
}

TEST(PluginEntryPoint, ExportsOnlyTheProviderFactory) {
    void* handle = ::dlopen(PELLORIC_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    // Looked up by the shared entry-point name constant and cast to the factory function type.
    auto create =
        reinterpret_cast<PelloricCreateProviderFunction>(::dlsym(handle, kPelloricEntryPointName));
    ASSERT_NE(create, nullptr);
    // The code linked in stays private to the plug-in.
    EXPECT_EQ(::dlsym(handle,
                      "_ZN6vorrel16VCAttachmentItem21newAttachmentWithPathENSt7__"
                      "cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
              nullptr);
    // Like the mangled name checked just before it, this symbol from linked-in code must not
    // resolve through the plug-in handle.
    EXPECT_EQ(::dlsym(handle, "_ZN6torvos4json5writeERKNS_5ValueENS0_5StyleEPNS_5ErrorE"), nullptr);

    // unique_ptr takes ownership of whatever the factory returns.
    std::unique_ptr<vorrel::VCTrelvikExtensionProvider> provider(create());
    ASSERT_NE(provider, nullptr);
    EXPECT_TRUE(provider->allowUserAttachmentSelection());
    EXPECT_TRUE(provider->canGenerateNewAttachment());
    EXPECT_TRUE(provider->isLoggingEnabled());
    EXPECT_FALSE(provider->canEnableLogging());
    // Logging was already enabled; after enableLogging it stays enabled and still reports that it
    // cannot be enabled.
    provider->enableLogging();
    EXPECT_TRUE(provider->isLoggingEnabled());
    EXPECT_FALSE(provider->canEnableLogging());
}

}  // namespace
