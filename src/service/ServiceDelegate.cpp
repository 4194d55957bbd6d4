#include "service/ServiceDelegate.hpp"

#include "ipc/Service.hpp"
#include "service/DATamsor.hpp"
#include "service/TamsorInterface.hpp"

namespace tamsor {

bool ServiceDelegate::attachTo(torvos::ipc::Service& listener, torvos::Error* error) {
    torvos::ipc::Interface interface;
    interface.name = kTamsorInterfaceName;
    interface.description = kTamsorInterfaceDescription;
    interface.methods["CheckAvailability"] = [this](const torvos::Value&,
                                                    const torvos::ipc::CallContext& call) {
        const std::shared_ptr<DATamsor> tamsor = exportedObject(call.connectionId);
        std::optional<std::string> answer;
        if (tamsor) {
            tamsor->checkAvailabilityWithReply(
                [&answer](const std::optional<std::string>& sessionId) { answer = sessionId; });
        }
        return torvos::ipc::Reply(torvos::Value::dictionary(
            {{"sessionId", answer ? torvos::Value(*answer) : torvos::Value::null()}}));
    };
    if (!listener.addInterface(std::move(interface), error)) {
        return false;
    }
    listener.setConnectionHooks([this](std::uint64_t id) { return shouldAcceptNewConnection(id); },
                                [this](std::uint64_t id) { connectionDidClose(id); });
    return true;
}

bool ServiceDelegate::shouldAcceptNewConnection(std::uint64_t connectionId) {
    std::lock_guard lock(mutex_);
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
