/*
 * Serves the availability interface. attachTo registers a CheckAvailability handler plus
 * connection and call hooks on the listener. Each accepted connection gets a DATamsor in a
 * mutex-guarded map keyed by connection id, and the entry is erased when the connection closes.
 * Each check first takes a slot from an atomic counter, looks up its connection's object, captures
 * the synchronous reply and frees the slot before answering. A check that finds no free slot is
 * answered with kTooManyChecksError carrying the limit.
 */
#include "service/ServiceDelegate.hpp"

#include <algorithm>

#include "ipc/Service.hpp"
#include "log/Log.hpp"
#include "logging/DALoggingInit.hpp"
#include "service/DATamsor.hpp"
#include "service/TamsorInterface.hpp"

namespace tamsor {

// A limit of zero is raised to one, so checks can never all be refused.
ServiceDelegate::ServiceDelegate(std::size_t maxConcurrentChecks)
    : maxChecks_(std::max<std::size_t>(maxConcurrentChecks, 1)) {}

bool ServiceDelegate::beginCheck() {
    std::size_t running = runningChecks_.load();
    // On failure compare_exchange_weak reloads running, so the limit test repeats against the
    // current count; with limit 2 and two checks running, it returns false without incrementing.
    do {
        if (running >= maxChecks_) {
            return false;
        }
    } while (!runningChecks_.compare_exchange_weak(running, running + 1));
    return true;
}

void ServiceDelegate::endCheck() {
    runningChecks_.fetch_sub(1);
}

bool ServiceDelegate::attachTo(torvos::ipc::Service& listener, torvos::Error* error) {
    torvos::ipc::Interface interface;
    interface.name = kTamsorInterfaceName;
    interface.description = kTamsorInterfaceDescription;
    interface.methods["CheckAvailability"] = [this](const torvos::Value&,
                                                    const torvos::ipc::CallContext& call) {
        if (!beginCheck()) {
            return torvos::ipc::Reply::error(
                kTooManyChecksError,
                torvos::Value::dictionary(
                    {{"limit", torvos::Value(static_cast<std::uint64_t>(maxChecks_))}}));
        }
        // A connection closed in the meantime yields nullptr, and the reply then carries a null
        // sessionId.
        const std::shared_ptr<DATamsor> tamsor = exportedObject(call.connectionId);
        std::optional<std::string> answer;
        if (tamsor) {
            tamsor->checkAvailabilityWithReply(
                [&answer](const std::optional<std::string>& sessionId) { answer = sessionId; });
        }
        // Freed only after the synchronous reply has been captured into answer, so the slot covers
        // the whole server exchange.
        endCheck();
        return torvos::ipc::Reply(torvos::Value::dictionary(
            {{"sessionId", answer ? torvos::Value(*answer) : torvos::Value::null()}}));
    };
    if (!listener.addInterface(std::move(interface), error)) {
        return false;
    }
    listener.setConnectionHooks([this](std::uint64_t id) { return shouldAcceptNewConnection(id); },
                                [this](std::uint64_t id) { connectionDidClose(id); });
    listener.setCallHook(&ServiceDelegate::logCall);
    return true;
}

void ServiceDelegate::logCall(const torvos::ipc::CallContext& call) {
    // A check logs its exchange with the server at the informational level
    // too; the protocol's own calls only show when debugging.
    const int level =
        call.method == kCheckAvailabilityMethod ? torvos::log::kInfo : torvos::log::kDebug;
    if (call.peer) {
        TORVOS_LOG(kDiagnosticsLogName, level, "{} from uid {} pid {}", call.method, call.peer->uid,
                   call.peer->pid);
    } else {
        TORVOS_LOG(kDiagnosticsLogName, level, "{} from an unknown peer", call.method);
    }
}

bool ServiceDelegate::shouldAcceptNewConnection(std::uint64_t connectionId) {
    std::lock_guard lock(mutex_);
    // A reused id replaces the previous object.
    exported_[connectionId] = std::make_shared<DATamsor>();
    return true;
}

void ServiceDelegate::connectionDidClose(std::uint64_t connectionId) {
    std::lock_guard lock(mutex_);
    exported_.erase(connectionId);
}

std::shared_ptr<DATamsor> ServiceDelegate::exportedObject(std::uint64_t connectionId) const {
    std::lock_guard lock(mutex_);
    auto it = exported_.find(connectionId);
    return it == exported_.end() ? nullptr : it->second;
}

}  // namespace tamsor
