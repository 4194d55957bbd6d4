/*
 * Answers an availability check by reading the device serial and the stored current session
 * identifier, then asking the connection manager to open a server session for that serial. It
 * returns the new identifier, kInCurrentSession when the new identifier equals the stored one, or
 * nothing on failure. checkAvailabilityWithReply calls its reply synchronously with getSessionID's
 * result.
 */
#include "service/DATamsor.hpp"

#include "client/Managers/DAConnectionManager.hpp"
#include "foundation/Format.hpp"
#include "log/Log.hpp"
#include "logging/DALoggingInit.hpp"
#include "preferences/Preferences.hpp"
#include "quiddex/Quiddex.hpp"
#include "service/TamsorInterface.hpp"

namespace tamsor {

DATamsor::DATamsor(DAConnectionManager* manager) : manager_(manager) {}

void DATamsor::checkAvailabilityWithReply(const Reply& reply) {
    reply(getSessionID());
}

std::optional<std::string> DATamsor::getSessionID() {
    // Both reads happen before the server is asked.
    const torvos::Value serial = torvos::quiddex::copyAnswer(torvos::quiddex::kSerialNumber);
    const std::string domain(kDiagnosticsPreferencesDomain);
    torvos::preferences::synchronize(domain);
    const torvos::Value current = torvos::preferences::copyValue("currentSessionID", domain);

    // The identifier comes back from this very request, so that checks
    // running at once on other connections cannot swap identifiers.
    torvos::Error error;
    // A null manager_, the constructor's default, falls back to the shared instance on each call.
    DAConnectionManager& manager =
        manager_ != nullptr ? *manager_ : DAConnectionManager::sharedInstance();
    const std::optional<std::string> sessionId = manager.openSessionForSerialNumber(serial, &error);
    // An error wins even if an identifier also came back; that identifier is then dropped.
    if (error) {
        TORVOS_LOG(kDiagnosticsLogName, torvos::log::kError, "Could not start session: {}", error);
        return std::nullopt;
    }
    if (!sessionId) {
        TORVOS_LOG(kDiagnosticsLogName, torvos::log::kError,
                   "Could not start session for unknown reason");
        return std::nullopt;
    }
    // Example: stored "abc" and returned "abc" give kInCurrentSession; a missing or non-string
    // stored value lets the new identifier through.
    if (const std::string* stored = current.asString();
        stored != nullptr && *stored == *sessionId) {
        return std::string(kInCurrentSession);
    }
    return sessionId;
}

}  // namespace tamsor
