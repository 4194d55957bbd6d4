#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Value.hpp"
#include "vorrelcompose/VCTrelvikExtensionProvider.hpp"

namespace pelloric {

// Device paths; each is resolved under $TORVOS_ROOT when used.
inline constexpr const char* kWalletLogDirectory =
    "/var/torvos/Library/Logs/CrashReporter/DiagnosticLogs/Tollbrin/";
inline constexpr const char* kSecureElementDaemonLog =
    "/var/torvos/Library/Logs/com.velmora.vessald.log";
inline constexpr const char* kNearFieldDaemonLog =
    "/var/torvos/Library/Logs/com.velmora.corvexd.log";
inline constexpr const char* kDiagnosticsFile =
    "/var/torvos/Library/Logs/CrashReporter/DiagnosticLogs/Tollbrin/ProxilonDiagnostics.log";

// Names in the wallet log directory that are offered (case-insensitive): those
// that end in "log". Anchored with \z, the very end of the name: "$" would
// also match before a final line terminator ("x.log\n", "x.log\u2028").
inline constexpr const char* kWalletLogPattern = ".*log\\z";

// How long a request for attachments waits for the diagnostics file.
inline constexpr std::chrono::nanoseconds kDiagnosticsWait{20'000'000'000};

// What a new report is filed against.
inline constexpr std::int32_t kComponentID = 598088;
inline constexpr const char* kExtensionIdentifiers[] = {
    "com.velmora.Trelvik.extension.CrashLogs",
    "com.velmora.Trelvik.extension.Syslog",
    "com.velmora.Trelvik.extension.StackShots",
};

// The composer's provider for wallet and near-field reports. It offers the
// wallet logs, the logs of the secure-element and near-field controller
// daemons, and a diagnostics file written afresh from the near-field daemons
// on every request.
class PelloricExtension : public vorrel::VCTrelvikExtensionProvider {
  public:
    static constexpr const char* kClassName = "PelloricExtension";

    // `diagnosticsWait` bounds how long a request for attachments waits for
    // the diagnostics file, counted from the moment its task is queued.
    explicit PelloricExtension(std::chrono::nanoseconds diagnosticsWait = kDiagnosticsWait);

    std::string className() const override { return kClassName; }

    bool isLoggingEnabled() const override { return true; }
    bool canEnableLogging() const override { return false; }
    void enableLogging() override {}
    void disableLogging() override {}

    vorrel::AttachmentList attachmentList() override;
    // The wallet logs (sorted by name), the secure-element daemon's log, the
    // near-field controller daemon's log, then the freshly written diagnostics
    // file if that was done within the wait. `params` is not looked at. The
    // returned list is the caller's: a diagnostics task that finishes late
    // still rewrites the file, but never touches the list.
    vorrel::AttachmentList attachmentsWithParams(const torvos::Value& params) override;
    // A new report against kComponentID with kExtensionIdentifiers and the
    // attachments of attachmentList().
    std::shared_ptr<vorrel::VCVorrelProblem> newVorrel() override;

    // The diagnostics text, built from live near-field queries; nothing is written.
    virtual std::string proxilonDiagnostics() const;

    std::chrono::nanoseconds diagnosticsWait() const noexcept { return diagnosticsWait_; }
    // For a host that lets its user choose the wait.
    void setDiagnosticsWait(std::chrono::nanoseconds wait) noexcept { diagnosticsWait_ = wait; }

  private:
    std::chrono::nanoseconds diagnosticsWait_;
};

}  // namespace pelloric
