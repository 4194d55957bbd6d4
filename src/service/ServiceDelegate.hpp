#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/Error.hpp"

namespace torvos::ipc {
class Service;
struct CallContext;
}  // namespace torvos::ipc

namespace tamsor {

class DATamsor;

// Checks that run at once unless the service is told otherwise. Each holds a
// service thread for its whole exchange with the diagnostics server.
inline constexpr std::size_t kDefaultMaxConcurrentChecks = 64;

// The delegate of the service listener: exports the availability interface on
// the listener and a fresh DATamsor on every accepted connection. No
// connection is refused. At most `maxConcurrentChecks` checks run at once; a
// check beyond them is answered at once with kTooManyChecksError, so blocked
// checks never hold every service thread and the protocol's own calls and the
// other connections keep being answered.
class ServiceDelegate {
  public:
    explicit ServiceDelegate(std::size_t maxConcurrentChecks = kDefaultMaxConcurrentChecks);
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

    std::size_t maxConcurrentChecks() const noexcept { return maxChecks_; }

    // Logs who made a call (the peer's uid and pid) on the "Diagnostics" log:
    // checks at the informational level, everything else at debug.
    static void logCall(const torvos::ipc::CallContext& call);

  private:
    // Takes one of the check slots; false when all are in use.
    bool beginCheck();
    void endCheck();

    const std::size_t maxChecks_;
    std::atomic<std::size_t> runningChecks_{0};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<DATamsor>> exported_;
};

}  // namespace tamsor
