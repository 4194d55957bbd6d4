#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.hpp"

// A diagnostics server for development and tests: every endpoint of the
// diagnostics protocol with sessions and devices kept in memory, plus fault
// injection per endpoint and a small control interface under /_control/.
namespace tamsor::devserver {

// Endpoint names, as used for faults and in the request log: the paths
// "session", "enroll", "profile", "clientstatus", "command", "results",
// "results/<test>/data/<data>" ("upload") and "assets/strings" ("strings").
const std::vector<std::string>& endpointNames();

// What goes wrong with an endpoint's answers. The request itself is still
// handled (sessions are opened, devices enrolled); only the answer changes.
struct Fault {
    std::optional<int> httpStatus;            // answer with this HTTP status
    std::optional<std::string> envelopeCode;  // this "status" code, no success word
    std::chrono::milliseconds delay{0};       // wait before answering
    std::optional<std::string> body;          // send these bytes instead of the answer
    std::string contentType = "text/html";    // content type of `body`
    bool drop = false;                        // close the connection without answering
    std::optional<std::size_t> cut;           // close the connection after this many body bytes
    bool chunked = false;                     // send the body in chunks (no length up front)
    std::optional<int> times;                 // applies to this many requests; unlimited if empty

    bool operator==(const Fault&) const = default;
};

// "status=500,code=RetryRequested,delay=250,cut=10,chunked,body=<html>,drop,times=2".
// A body runs to the end of the text, so it may hold commas: put it last.
std::optional<Fault> parseFault(std::string_view faultText, std::string* reason = nullptr);
// {"status": 500, "code": "...", "delayMs": 250, "body": "...",
//  "contentType": "...", "drop": true, "cut": 10, "chunked": true, "times": 2}
std::optional<Fault> faultFromValue(const torvos::Value& value, std::string* reason = nullptr);

struct Options {
    std::string host = "127.0.0.1";  // loopback addresses only
    int port = 0;                    // 0: an ephemeral port
    std::string basePath = "/torvos/v1.01/";
    // Every session request opens a new session; by default a device that
    // already has a session gets the same identifier again.
    bool freshSessions = false;
    std::size_t maxJsonBody = 1024 * 1024;
    std::size_t maxUploadBody = 64 * 1024 * 1024;
    std::size_t threads = 64;
    std::string strings = "\"Diagnostics\" = \"Diagnostics\";\n\"Done\" = \"Done\";\n";
    std::size_t requestLogLimit = 1000;
};

// Whether `host` is a loopback address (127.0.0.0/8, ::1, localhost).
bool isLoopbackHost(std::string_view host);

class DevServer {
  public:
    explicit DevServer(Options options = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Binds and starts serving on a thread of its own.
    bool start(std::string* error = nullptr);
    void stop();

    int port() const;
    // "http://127.0.0.1:PORT/torvos/v1.01/"
    std::string baseURL() const;

    // `endpoint` is one of endpointNames() or "all".
    bool setFault(const std::string& endpoint, const Fault& fault);
    void clearFaults();

    // Queues a command for a device; clientstatus and command hand them out
    // in order, then "Wait".
    void enqueueCommand(const std::string& deviceId, const torvos::Value& command);

    // The requests received so far (control requests excluded), oldest first:
    // [{"endpoint", "method", "path", "headers": {...}, "bodySize", "bodyMD5",
    //   "body" (when UTF-8 and at most 64 KiB)}].
    torvos::Value requests() const;
    void clearRequests();
    // Sessions with their devices and counts of what was posted.
    torvos::Value state() const;

    struct Impl;  // implementation detail

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamsor::devserver
