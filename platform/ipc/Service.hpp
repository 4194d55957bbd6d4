#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "foundation/Error.hpp"
#include "foundation/Value.hpp"

// Varlink services over a Unix stream socket. Every message is one JSON
// object followed by a NUL byte. A call is
//   {"method": "iface.Method", "parameters": {...}, "oneway": bool, "more": bool}
// and its reply {"parameters": {...}} or {"error": "name", "parameters": {...}}.
// A method answers once, whether "more" is asked for or not; no method takes
// the connection over, so a call with "upgrade" is answered InvalidParameter.
namespace torvos::ipc {

inline constexpr const char* kServiceInterface = "org.varlink.service";
inline constexpr const char* kErrorInterfaceNotFound = "org.varlink.service.InterfaceNotFound";
inline constexpr const char* kErrorMethodNotFound = "org.varlink.service.MethodNotFound";
inline constexpr const char* kErrorMethodNotImplemented =
    "org.varlink.service.MethodNotImplemented";
inline constexpr const char* kErrorInvalidParameter = "org.varlink.service.InvalidParameter";

// The log this layer reports to: peers that break the protocol (notice),
// failing handlers and accept errors (warning).
inline constexpr const char* kLogName = "IPC";

// Domain of the errors this layer makes itself (socket set-up, client side).
inline constexpr const char* kErrorDomain = "TorvosIPCErrorDomain";
enum ErrorCode : std::int64_t {
    kSocketError = 1,       // a system call failed; the reason names it
    kAddressInUse = 2,      // another service listens on the socket path
    kNotASocket = 3,        // the socket path exists and is something else
    kInvalidAddress = 4,    // empty or too long socket path
    kConnectFailed = 5,     // client: nothing listens there
    kConnectionClosed = 6,  // client: the service closed the connection
    kTimedOut = 7,          // client: no reply within the timeout
    kProtocolError = 8,     // a message that is not a varlink message
    kMessageTooLarge = 9,   // a message larger than the bound
    kInvalidGroup = 10,     // the socket's group does not exist
};

// What a method handler answers: reply parameters, or a varlink error.
class Reply {
  public:
    Reply() = default;
    // A successful reply; absent parameters are sent as an empty object.
    Reply(Value parameters) : parameters_(std::move(parameters)) {}
    static Reply error(std::string name, Value parameters = {});
    // org.varlink.service.InvalidParameter naming the offending parameter.
    static Reply invalidParameter(std::string_view parameter);

    bool isError() const noexcept { return !errorName_.empty(); }
    const std::string& errorName() const noexcept { return errorName_; }
    const Value& parameters() const noexcept { return parameters_; }

  private:
    std::string errorName_;
    Value parameters_;
};

// The process at the other end of a connection, as the kernel saw it when
// the peer connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Identifies the call being handled.
struct CallContext {
    std::uint64_t connectionId = 0;
    std::string method;  // fully qualified: "com.example.Iface.Method"
    bool oneway = false;
    bool more = false;
    // Empty when the kernel could not tell.
    std::optional<PeerCredentials> peer;
};

// Runs on the thread that read the call, which then writes the reply; one
// connection's calls run one after another, in order. A handler may block:
// other threads of the service keep accepting, serving the other connections
// and running the timers (see ListenOptions::maxThreads). Parameters are
// always a dictionary. A handler must not throw: a call whose handler throws
// closes its connection.
using MethodHandler = std::function<Reply(const Value& parameters, const CallContext& call)>;

struct Interface {
    std::string name;         // "com.example.Iface"
    std::string description;  // the interface description text
    // Method name (without the interface) -> handler. A method listed with an
    // empty handler is declared but answers MethodNotImplemented.
    std::map<std::string, MethodHandler> methods;
};

// Answered by org.varlink.service.GetInfo.
struct ServiceInfo {
    std::string vendor;
    std::string product;
    std::string version;
    std::string url;
};

using Duration = std::chrono::steady_clock::duration;

struct ListenOptions {
    // Socket path used when the process was not socket-activated. A stale
    // socket file there is replaced; any other file is left alone.
    std::string socketPath;
    // Take the listening socket from systemd socket activation when present.
    bool allowSocketActivation = true;
    // Leave run() after this long without any connection; zero: never.
    Duration idleTimeout{};
    // Mode and group of the socket file made at socketPath (an activated
    // socket keeps what systemd gave it). The group is a name or a number;
    // empty keeps the process's group.
    mode_t socketMode = 0660;
    std::string socketGroup;
    // Connections served at once. Further peers wait in the listen backlog
    // until one of them closes.
    std::size_t maxConnections = 128;
    // A connection waiting on its peer (for a whole call, from when it
    // connects or its last reply went out; or for it to take a reply) is
    // closed after this long without that progress. Zero: never.
    Duration readTimeout = std::chrono::seconds(5);
    // A message (or an unfinished message) larger than this closes its
    // connection.
    std::size_t maxMessageSize = 1024 * 1024;
    // Replies one connection's peer has not taken yet; past this its further
    // calls are neither run nor read until replies go out.
    std::size_t maxPendingCalls = 64;
    // SIGINT and SIGTERM end run().
    bool stopOnSignals = false;
    // Threads that run the service, run()'s caller included: at most this
    // many handlers run at once. Beyond the caller, threads start as handlers
    // run, so that two stay free for the sockets and timers; a handler that
    // keeps its thread for more than a millisecond or two has a free one take
    // them over. Keep it above the number of handlers that may block at once:
    // while every thread is in a handler, everything else waits.
    std::size_t maxThreads = 64;
    // A thread started for blocked handlers ends after this long without
    // work, once enough others are free.
    Duration threadIdleTimeout = std::chrono::seconds(10);
};

class Service {
  public:
    explicit Service(ServiceInfo info);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Registers an interface; call before run(). Fails for an invalid or
    // already registered name.
    bool addInterface(Interface interface, Error* error = nullptr);

    // Called on every accepted connection (return false to refuse it) and
    // when a connection ends. They run one at a time, never alongside each
    // other, on any of the service's threads.
    void setConnectionHooks(std::function<bool(std::uint64_t connectionId)> accepted,
                            std::function<void(std::uint64_t connectionId)> closed);
    // Called for every call before it is handled, on the thread handling it.
    void setCallHook(std::function<void(const CallContext& call)> hook);

    // Obtains the listening socket: from socket activation when present
    // (and allowed), else bound at options.socketPath.
    bool listen(const ListenOptions& options, Error* error = nullptr);
    bool isSocketActivated() const;
    // The path bound by listen(); empty when socket-activated.
    const std::string& socketPath() const;

    enum class StopReason { Stopped, Idle, Signal };
    // Serves connections on the calling thread (and the threads it starts)
    // until stop(), a signal (when asked for) or the idle timeout. Once
    // stopped no handler starts; run() returns when the handlers still
    // running have finished (a reply the socket takes at once still goes
    // out), so it may take as long as the slowest handler. Calls received but
    // not yet handled are taken up by a later run(), or dropped with the
    // service.
    StopReason run();
    // Ends run(); safe from any thread.
    void stop();

    // Open connections (for tests and diagnostics).
    std::size_t connectionCount() const;

    struct Impl;  // implementation detail

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace torvos::ipc
