#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/Error.hpp"

namespace torvos::ipc {
class Service;
}

namespace tamsor {

class DATamsor;

// The delegate of the service listener: exports the availability interface on
// the listener and a fresh DATamsor on every accepted connection. No
// connection is refused.
class ServiceDelegate {
  public:
    ServiceDelegate() = default;
    ServiceDelegate(const ServiceDelegate&) = delete;
    ServiceDelegate& operator=(const ServiceDelegate&) = delete;

    // Registers the interface on `listener` and becomes its connection hook.
    // The delegate must outlive the listener's run.
    bool attachTo(torvos::ipc::Service& listener, torvos::Error* error = nullptr);

    // Always true: the connection gets its own exported object.
    bool shouldAcceptNewConnection(std::uint64_t connectionId);
    void connectionDidClose(std::uint64_t connectionId);

    // The object exported on a connection (nullptr once it has closed).
    std::shared_ptr<DATamsor> exportedObject(std::uint64_t connectionId) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<DATamsor>> exported_;
};

}  // namespace tamsor
