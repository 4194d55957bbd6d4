#pragma once

// The varlink interface that tamsord serves and tamsorctl calls.
namespace tamsor {

inline constexpr const char* kTamsorInterfaceName = "com.velmora.Diagnostics.Tamsor";
inline constexpr const char* kCheckAvailabilityMethod =
    "com.velmora.Diagnostics.Tamsor.CheckAvailability";
inline constexpr const char* kTamsorInterfaceDescription =
    R"(# Tells whether this device may take part in a diagnostics session.
interface com.velmora.Diagnostics.Tamsor

# Opens a diagnostics session for this device. sessionId is the server's session
# identifier, "IN_CURRENT_SESSION" when that session is the one the device is
# already in, or null when no session could be opened.
method CheckAvailability() -> (sessionId: ?string)

# As many checks as the service runs at once are under way; ask again later.
error TooManyChecks (limit: int)
)";

// The error that answers a check beyond the service's capacity.
inline constexpr const char* kTooManyChecksError = "com.velmora.Diagnostics.Tamsor.TooManyChecks";

// Where tamsord listens when systemd does not hand it a socket.
inline constexpr const char* kDefaultSocketPath = "/run/tamsor/tamsor.socket";

// The reply that says the device is already in the server's session.
inline constexpr const char* kInCurrentSession = "IN_CURRENT_SESSION";

}  // namespace tamsor
