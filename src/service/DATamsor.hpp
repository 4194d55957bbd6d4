#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tamsor {

// The interface exported on every accepted connection.
class DATamsorProtocol {
  public:
    using Reply = std::function<void(const std::optional<std::string>& sessionId)>;
    virtual ~DATamsorProtocol() = default;
    // Calls `reply` exactly once, before returning, with the availability
    // answer: the session identifier, "IN_CURRENT_SESSION", or nothing.
    virtual void checkAvailabilityWithReply(const Reply& reply) = 0;
};

class DAConnectionManager;

// The object exported on one connection. Holds no state of its own.
class DATamsor : public DATamsorProtocol {
  public:
    // Checks go through `manager`, the shared connection manager by default.
    explicit DATamsor(DAConnectionManager* manager = nullptr);

    void checkAvailabilityWithReply(const Reply& reply) override;
    // Reads the serial number and the stored "currentSessionID", asks the
    // diagnostics server for a session and compares the two identifiers.
    std::optional<std::string> getSessionID();

  private:
    DAConnectionManager* manager_;
};

}  // namespace tamsor
