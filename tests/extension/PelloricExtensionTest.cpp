/*
 * Tests the in-process PelloricExtension: the attachment list it builds, the diagnostics text it
 * composes from state queries, and the diagnostics file it writes. The fixture points TORVOS_ROOT
 * at a temporary root and PROXILON_STATE at a JSON file that setState rewrites. Each top-level key
 * of that file feeds one query, through a value, a result code and an optional delay in
 * milliseconds. The diagnostics are three sections headed by kAdmin, kInfo and kList; each holds
 * either the query's text or an error line with its code. Tests that register log observers remove
 * them before their expectations.
 */
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "dispatch/Dispatch.hpp"
#include "extension/PelloricExtension.hpp"
#include "log/Log.hpp"

namespace {

using namespace std::chrono_literals;
using pelloric::PelloricExtension;
using pelloric::testing::readFile;
using pelloric::testing::ScopedEnvironment;
using pelloric::testing::TemporaryDirectory;
using pelloric::testing::writeFile;

// Section headers in output order; the later two begin with the blank lines that separate them
// from the section before.
constexpr const char* kAdmin = "////// quarnel admin state //////\n\n";
constexpr const char* kInfo = "\n\n////// quarnel se info //////\n\n";
constexpr const char* kList = "\n\n////// quarnel se list //////\n\n";

// Reduces items to their paths so that lists can be compared by value.
std::vector<std::string> paths(const vorrel::AttachmentList& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item->path());
    }
    return out;
}

class PelloricExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(wallet_); }

    void setState(std::string_view json) { writeFile(statePath_, json); }
    // Concatenated rather than joined with operator/, because device paths begin with a slash and
    // operator/ would drop the root.
    std::string under(const char* devicePath) const { return root_.path().string() + devicePath; }
    std::filesystem::path diagnosticsFile() const { return under(pelloric::kDiagnosticsFile); }

    TemporaryDirectory root_;
    // Initialised after root_ because of declaration order, which under() depends on.
    std::filesystem::path wallet_ = under(pelloric::kWalletLogDirectory);
    std::filesystem::path statePath_ = root_.path() / "proxilon.json";
    ScopedEnvironment rootEnv_{"TORVOS_ROOT", root_.path().string()};
    ScopedEnvironment stateEnv_{"PROXILON_STATE", statePath_.string()};
};

TEST_F(PelloricExtensionTest, ListsScanThenDaemonLogsThenFreshDiagnostics) {
    // Of these names, only A.LOG and backlog end in log when case is ignored, and only they are
    // expected in the list.
    for (const char* name : {"backlog", "A.LOG", "a.log.1", "log.txt"}) {
        writeFile(wallet_ / name, "wallet");
    }
    // Left by an earlier run: the scan finds it before it is rewritten.
    writeFile(diagnosticsFile(), "earlier run");
    setState(R"({"installedAIDs": {"value": []}})");

    PelloricExtension extension;
    const std::string w = wallet_.string();
    // Scan results come first in byte order, so uppercase sorts before lowercase, and they include
    // the earlier diagnostics file. The two daemon logs follow, then the diagnostics file again as
    // the freshly written entry.
    const std::vector<std::string> expected{
        w + "A.LOG",
        w + "ProxilonDiagnostics.log",
        w + "backlog",
        under("/var/torvos/Library/Logs/com.velmora.vessald.log"),
        under("/var/torvos/Library/Logs/com.velmora.corvexd.log"),
        w + "ProxilonDiagnostics.log",
    };
    EXPECT_EQ(paths(extension.attachmentList()), expected);
    // The file on disk equals the text the provider composes, showing that the list call rewrote
    // it.
    EXPECT_EQ(readFile(diagnosticsFile()), extension.proxilonDiagnostics());
    // The parameter is ignored, so the same list comes back.
    EXPECT_EQ(paths(extension.attachmentsWithParams(torvos::Value("ignored"))), expected);
}

TEST_F(PelloricExtensionTest, MissingWalletDirectoryStillOffersEveryFixedPath) {
    std::filesystem::remove_all(wallet_);
    PelloricExtension extension;
    // The fixed paths are offered even though none of them exists.
    EXPECT_EQ(paths(extension.attachmentList()),
              (std::vector<std::string>{under(pelloric::kSecureElementDaemonLog),
                                        under(pelloric::kNearFieldDaemonLog),
                                        diagnosticsFile().string()}));
    // The write failed (no directory) and nothing created it.
    EXPECT_FALSE(std::filesystem::exists(wallet_));
}

TEST_F(PelloricExtensionTest, DiagnosticsSectionsOnSuccessWithFailingCardInTheMiddle) {
    // B2 fails with result 5 and D4 has no entry, so only A1 and C3 contribute lines to the list
    // section.
    setState(R"J({
      "registrationInfo": {"value": {"state": "registered", "regions": ["EU", "US"]}},
      "secureElementInfo": {"value": "SE os 3.1 (personalized)"},
      "installedAIDs": {"value": ["A1", "B2", "C3", "D4"]},
      "cards": {"A1": {"value": "Card A1"}, "B2": {"result": 5, "value": "never shown"},
                "C3": {"value": {"kind": "transit"}}}
    })J");
    // The registration dictionary is printed with two-space indentation. A string card value is
    // printed as is, a dictionary card value compactly, and each card ends with a newline.
    EXPECT_EQ(PelloricExtension().proxilonDiagnostics(),
              std::string(kAdmin) +
                  "{\n  \"state\": \"registered\",\n  \"regions\": [\n    \"EU\",\n    \"US\"\n"
                  "  ]\n}" +
                  kInfo + "SE os 3.1 (personalized)" + kList + "Card A1\n{\"kind\":\"transit\"}\n");
}

TEST_F(PelloricExtensionTest, EachFailedSectionGetsItsErrorLine) {
    // No state file: every query fails with 2.
    const std::string line2 = "Error generating diagnostics - PXResult Code: 2";
    // With no state file, every section shows its error line with code 2.
    EXPECT_EQ(PelloricExtension().proxilonDiagnostics(),
              kAdmin + line2 + kInfo + line2 + kList + line2);

    setState(R"({"registrationInfo": {"result": -3}, "secureElementInfo": {"result": 7},
                 "installedAIDs": {"result": 2147483647}})");
    // A negative code and the largest 32-bit code are printed unchanged.
    EXPECT_EQ(PelloricExtension().proxilonDiagnostics(),
              std::string(kAdmin) + "Error generating diagnostics - PXResult Code: -3" + kInfo +
                  "Error generating diagnostics - PXResult Code: 7" + kList +
                  "Error generating diagnostics - PXResult Code: 2147483647");

    // A failure in one section leaves the later ones as they are.
    setState(R"({"registrationInfo": {"result": 9}, "secureElementInfo": {"value": "SE"},
                 "installedAIDs": {"value": ["A1"]}, "cards": {"A1": {"value": "Card"}}})");
    EXPECT_EQ(PelloricExtension().proxilonDiagnostics(),
              std::string(kAdmin) + "Error generating diagnostics - PXResult Code: 9" + kInfo +
                  "SE" + kList + "Card\n");
}

TEST_F(PelloricExtensionTest, RegistrationThatIsNotADocumentLeavesSectionEmpty) {
    // A registration value that is a string, a number or null gives an empty admin section with no
    // error line.
    for (const char* value : {R"("registered")", "42", "null"}) {
        setState(std::string(R"({"registrationInfo": {"value": )") + value +
                 R"(}, "secureElementInfo": {"value": "SE"}, "installedAIDs": {"value": []}})");
        EXPECT_EQ(PelloricExtension().proxilonDiagnostics(),
                  std::string(kAdmin) + kInfo + "SE" + kList)
            << value;
    }
    // A succeeding query without any value is treated the same way.
    setState(R"({"registrationInfo": {}, "secureElementInfo": {}, "installedAIDs": {}})");
    // With nothing listed, the text ends with the kList header.
    EXPECT_EQ(PelloricExtension().proxilonDiagnostics(), std::string(kAdmin) + kInfo + kList);
}

TEST_F(PelloricExtensionTest, SecureElementInfoIsWrittenToTheSystemLogOncePerSucceedingQuery) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // Keeps only messages with an empty log name that start with Info:; the mutex guards lines in
    // case the observer runs on another thread.
    const torvos::log::ObserverId observer = torvos::log::addObserver(
        [&](const torvos::log::Record& record) {
            std::lock_guard lock(mutex);
            if (record.logName.empty() && record.message.rfind("Info: ", 0) == 0) {
                lines.push_back(record.message);
            }
        },
        torvos::log::kDebug);
    // Clears the collected lines before each call, so each result holds only lines from that one
    // diagnostics run.
    auto infoLines = [&](std::string_view state) {
        setState(state);
        {
            std::lock_guard lock(mutex);
            lines.clear();
        }
        PelloricExtension().proxilonDiagnostics();
        std::lock_guard lock(mutex);
        return lines;
    };
    using Lines = std::vector<std::string>;
    // Per the cases below, each succeeding query among the two logs one line with the secure
    // element info, or (null) when there is none. A failing query logs nothing, so the counts are
    // two, two, one and one.
    EXPECT_EQ(
        infoLines(R"({"secureElementInfo": {"value": "SE"}, "installedAIDs": {"value": []}})"),
        (Lines{"Info: SE", "Info: SE"}));
    // A query that succeeds without handing anything back still gets its line.
    EXPECT_EQ(infoLines(R"({"secureElementInfo": {}, "installedAIDs": {"value": []}})"),
              (Lines{"Info: (null)", "Info: (null)"}));
    EXPECT_EQ(infoLines(R"({"secureElementInfo": {"result": 4}, "installedAIDs": {"value": []}})"),
              (Lines{"Info: (null)"}));
    EXPECT_EQ(
        infoLines(R"({"secureElementInfo": {"value": "SE"}, "installedAIDs": {"result": 4}})"),
        (Lines{"Info: SE"}));
    torvos::log::removeObserver(observer);
}

TEST_F(PelloricExtensionTest, SlowNearFieldQueryIsCutOffButStillRewritesTheFile) {
    writeFile(wallet_ / "wallet.log", "wallet");
    writeFile(diagnosticsFile(), "earlier run");
    setState(R"({"registrationInfo": {"value": {"late": true}, "delayMs": 1500},
                 "installedAIDs": {"value": []}})");

    // The list waits at most 200 ms for the diagnostics task.
    PelloricExtension extension(200ms);
    const auto start = std::chrono::steady_clock::now();
    const vorrel::AttachmentList received = extension.attachmentList();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_GE(elapsed, 200ms);
    // If the list waited for the query, its 1500 ms delay would push the elapsed time past this
    // bound.
    EXPECT_LT(elapsed, 1200ms) << "the wait must end at the bound, not when the query answers";
    // What the caller holds, looked at once the late task has ended.
    ASSERT_TRUE(torvos::dispatch::waitUntilPoolIdle(20s));
    // The late task still replaced the file. The secure element section shows code 2 because the
    // state has no secureElementInfo, and the list section is empty.
    EXPECT_EQ(readFile(diagnosticsFile()), std::string(kAdmin) + "{\n  \"late\": true\n}" + kInfo +
                                               "Error generating diagnostics - PXResult Code: 2" +
                                               kList);
    const std::string w = wallet_.string();
    // The list returned before the task finished, so it holds the scanned earlier file but no
    // fresh entry at the end.
    EXPECT_EQ(paths(received),
              (std::vector<std::string>{w + "ProxilonDiagnostics.log", w + "wallet.log",
                                        under(pelloric::kSecureElementDaemonLog),
                                        under(pelloric::kNearFieldDaemonLog)}));
    // Exactly wallet.log and the diagnostics file remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(wallet_),
                            std::filesystem::directory_iterator()),
              2)
        << "no temporary file may be left behind";
}

TEST_F(PelloricExtensionTest, NamesEndingInALineTerminatorAreNotLogs) {
    // Names ending in a line terminator, in ASCII or UTF-8 form, are excluded even though log
    // comes just before it; a newline inside the name is allowed.
    for (const char* name : {"x.log\n", "y.log\r", "w.log\r\n", "v.log\xc2\x85",
                             "u.log\xe2\x80\xa8", "t.LOG\n", "a\nb.log"}) {
        writeFile(wallet_ / name, "wallet");
    }
    setState(R"({"installedAIDs": {"value": []}})");
    const auto list = paths(PelloricExtension().attachmentList());
    // Four entries: the one name with an inner newline plus the three fixed paths.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], wallet_.string() + "a\nb.log");
}

TEST_F(PelloricExtensionTest, LinkedLogFolderIsNeitherScannedNorWrittenInto) {
    TemporaryDirectory outside;
    writeFile(outside.path() / "elsewhere.log", "not ours");
    // wallet_ ends with a slash, so its parent_path is the log folder itself.
    const std::filesystem::path folder = wallet_.parent_path();  // no trailing slash
    std::filesystem::remove(folder);
    // Replaces the log folder with a link to a directory outside the root.
    std::filesystem::create_directory_symlink(outside.path(), folder);

    std::vector<std::string> failures;
    std::mutex mutex;
    const torvos::log::ObserverId observer = torvos::log::addObserver(
        [&](const torvos::log::Record& record) {
            std::lock_guard lock(mutex);
            if (record.message.find("diagnostics file not written") != std::string::npos) {
                failures.push_back(record.message);
            }
        },
        torvos::log::kDebug);
    // The observer is removed right after the only call whose log lines matter.
    const auto list = paths(PelloricExtension().attachmentList());
    torvos::log::removeObserver(observer);

    // As for any failed write: the item is offered, the failure logged.
    EXPECT_EQ(list, (std::vector<std::string>{under(pelloric::kSecureElementDaemonLog),
                                              under(pelloric::kNearFieldDaemonLog),
                                              diagnosticsFile().string()}));
    // Exactly one failure message is logged, for the refused write.
    EXPECT_EQ(failures.size(), 1u);
    // outside still holds only its own file, so nothing was written through the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(PelloricExtensionTest, NewReportIsPrefilled) {
    PelloricExtension extension;
    const auto problem = extension.newVorrel();
    ASSERT_NE(problem, nullptr);
    ASSERT_TRUE(problem->componentID().isNumber());
    // The component ID must be stored as a 32-bit integer, not merely equal in value.
    EXPECT_EQ(problem->componentID().asNumber()->type(), torvos::Number::Type::Int32);
    EXPECT_EQ(problem->componentID().asNumber()->int64Value(), 598088);
    EXPECT_EQ(problem->extensionIdentifiers(),
              (std::vector<std::string>{"com.velmora.Trelvik.extension.CrashLogs",
                                        "com.velmora.Trelvik.extension.Syslog",
                                        "com.velmora.Trelvik.extension.StackShots"}));
    EXPECT_EQ(paths(problem->attachments()),
              (std::vector<std::string>{under(pelloric::kSecureElementDaemonLog),
                                        under(pelloric::kNearFieldDaemonLog),
                                        diagnosticsFile().string()}));
    // Building the report also writes the diagnostics file.
    EXPECT_TRUE(std::filesystem::exists(diagnosticsFile()));
}

}  // namespace
