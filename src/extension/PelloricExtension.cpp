#include "extension/PelloricExtension.hpp"

#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dispatch/Dispatch.hpp"
#include "foundation/AtomicFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Paths.hpp"
#include "log/Log.hpp"
#include "proxilon/PXCardManagerInternal.hpp"
#include "proxilon/PXDaemonProxy.hpp"
#include "vorrelcompose/VCRegularExpression.hpp"

namespace pelloric {

namespace {

constexpr const char* kAdminStateHeading = "////// quarnel admin state //////\n\n";
constexpr const char* kSecureElementInfoHeading = "\n\n////// quarnel se info //////\n\n";
constexpr const char* kSecureElementListHeading = "\n\n////// quarnel se list //////\n\n";

std::string errorLine(proxilon::PXResult code) {
    return fmt::format("Error generating diagnostics - PXResult Code: {}", code);
}

std::string buildDiagnostics() {
    std::string text = kAdminStateHeading;

    // One card manager per run; it goes away with the run.
    proxilon::PXCardManagerInternal cardManager;
    torvos::Value registration;
    proxilon::PXResult code = cardManager.serverRegistrationInfo(registration);
    if (code != proxilon::kPXResultSuccess) {
        text += errorLine(code);
    } else if (registration.isDictionary() || registration.isArray()) {
        // Only a JSON document (object or array) is rendered; a bare scalar, a
        // null or a missing value, or a tree JSON cannot hold, leaves the
        // section empty.
        if (auto json = torvos::json::write(registration, torvos::json::Style::Pretty)) {
            text += *json;
        }
    }

    text += kSecureElementInfoHeading;
    std::shared_ptr<proxilon::PXSecureElementInfo> secureElementInfo;
    code = proxilon::PXDaemonProxy::sharedDaemonProxy().getSecureElementInfo(secureElementInfo);
    // What the system log shows for the information; "(null)" when the query
    // handed none back, whatever its code.
    const std::string infoDescription =
        secureElementInfo ? secureElementInfo->description() : std::string("(null)");
    if (code != proxilon::kPXResultSuccess) {
        text += errorLine(code);
    } else {
        // A success without information is logged all the same and adds nothing.
        TORVOS_SYSLOG(torvos::log::kNotice, "Info: {}", infoDescription);
        if (secureElementInfo) {
            text += infoDescription;
        }
    }

    text += kSecureElementListHeading;
    std::vector<std::string> aids;
    code = cardManager.installedAIDs(aids);
    if (code != proxilon::kPXResultSuccess) {
        text += errorLine(code);
        return text;
    }
    TORVOS_SYSLOG(torvos::log::kNotice, "Info: {}", infoDescription);
    // `aids` is this run's own copy, so nothing can change it while it is walked.
    for (const std::string& aid : aids) {
        std::shared_ptr<proxilon::PXCard> card;
        if (cardManager.cardWithAID(aid, card) == proxilon::kPXResultSuccess && card) {
            text += card->description();
            text += '\n';
        }
    }
    return text;
}

// What the caller and the diagnostics task share. The task leaves its item
// here and signals; the caller takes the item only when the signal came within
// the wait (the semaphore orders the two), so the list handed back is never
// touched by the task.
struct DiagnosticsRun {
    std::shared_ptr<vorrel::VCAttachmentItem> item;
    torvos::dispatch::Semaphore finished;
};

void runDiagnostics(DiagnosticsRun& run) {
    const std::string path = torvos::rootPath(kDiagnosticsFile).string();
    try {
        const std::string text = buildDiagnostics();
        torvos::Error error;
        // Only into the real log folder: a symbolic link in its place could
        // send the file anywhere, outside the device root too.
        if (!torvos::writeFileAtomically(path, text, 0644, torvos::DirectoryLink::Refuse, &error)) {
            // The item is offered all the same, as for the daemon logs: the
            // composer copes with a file that is missing.
            TORVOS_SYSLOG(torvos::log::kError, "Pelloric: diagnostics file not written: {}",
                          error.localizedDescription());
        }
        run.item = vorrel::VCAttachmentItem::newAttachmentWithPath(path);
    } catch (const std::exception& ex) {
        TORVOS_SYSLOG(torvos::log::kError, "Pelloric: diagnostics failed: {}", ex.what());
    }
    run.finished.signal();
}

}  // namespace

PelloricExtension::PelloricExtension(std::chrono::nanoseconds diagnosticsWait)
    : diagnosticsWait_(diagnosticsWait) {
    setAllowUserAttachmentSelection(true);
    setCanGenerateNewAttachment(true);
}

vorrel::AttachmentList PelloricExtension::attachmentList() {
    return attachmentsWithParams(torvos::Value());
}

vorrel::AttachmentList PelloricExtension::attachmentsWithParams(const torvos::Value& /*params*/) {
    vorrel::AttachmentList attachments;

    // The scan runs before the diagnostics file is rewritten, so a file left
    // by an earlier run is among its results.
    static const std::shared_ptr<vorrel::VCRegularExpression> pattern =
        vorrel::VCRegularExpression::create(kWalletLogPattern,
                                            vorrel::VCRegularExpression::kCaseInsensitive);
    if (pattern) {
        vorrel::AttachmentList scanned =
            filesInDir(torvos::rootPath(kWalletLogDirectory), *pattern, nullptr);
        attachments.insert(attachments.end(), scanned.begin(), scanned.end());
    }
    attachments.push_back(
        vorrel::VCAttachmentItem::newAttachmentWithPath(torvos::rootPath(kSecureElementDaemonLog)));
    attachments.push_back(
        vorrel::VCAttachmentItem::newAttachmentWithPath(torvos::rootPath(kNearFieldDaemonLog)));

    // The task holds only the shared run state, never this provider or the
    // list, so it may outlive both.
    auto run = std::make_shared<DiagnosticsRun>();
    const auto deadline = std::chrono::steady_clock::now() + diagnosticsWait_;
    torvos::dispatch::globalQueue(torvos::dispatch::Priority::Default).async([run] {
        runDiagnostics(*run);
    });

    const auto remaining = deadline - std::chrono::steady_clock::now();
    const bool inTime =
        remaining > std::chrono::steady_clock::duration::zero() && run->finished.waitFor(remaining);
    if (inTime) {
        if (run->item) {
            attachments.push_back(run->item);
        }
    } else {
        TORVOS_SYSLOG(
            torvos::log::kWarning,
            "Pelloric: near-field diagnostics not ready after {} ms; offered without them",
            std::chrono::duration_cast<std::chrono::milliseconds>(diagnosticsWait_).count());
    }
    return attachments;
}

std::shared_ptr<vorrel::VCVorrelProblem> PelloricExtension::newVorrel() {
    auto problem = std::make_shared<vorrel::VCVorrelProblem>();
    problem->setComponentID(torvos::Value(kComponentID));
    problem->setExtensionIdentifiers(std::vector<std::string>(std::begin(kExtensionIdentifiers),
                                                              std::end(kExtensionIdentifiers)));
    problem->setAttachments(attachmentsWithParams(torvos::Value()));
    return problem;
}

std::string PelloricExtension::proxilonDiagnostics() const {
    return buildDiagnostics();
}

}  // namespace pelloric
