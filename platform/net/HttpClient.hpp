#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "net/Credential.hpp"
#include "net/HttpRequest.hpp"
#include "net/HttpResponse.hpp"

namespace torvos::net {

// Outcome of one exchange. With a transport error, `error` is set and there
// is usually no response; otherwise `response` holds the status and headers
// (whatever the status) and `data` the whole body (empty when there was none).
struct TAMSOR_EXPORT HttpResult {
    std::optional<HttpResponse> response;
    std::vector<std::uint8_t> data;
    Error error;
};

// Outcome of a download. `location` names a temporary file holding the body;
// it exists while the completion runs and is removed when it returns, so the
// completion moves or copies it if it wants to keep it.
struct TAMSOR_EXPORT DownloadResult {
    std::optional<std::filesystem::path> location;
    std::optional<HttpResponse> response;
    Error error;
};

// A running asynchronous exchange.
class TAMSOR_EXPORT HttpTask {
  public:
    // Asks the exchange to stop; its completion then reports
    // URLError::Cancelled (unless it had already finished).
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> cancelled_{false};
};

struct TAMSOR_EXPORT HttpClientConfig {
    // Largest response body accepted, in bytes; a larger body fails the
    // exchange with URLError::DataLengthExceedsMaximum before it is stored.
    std::uint64_t maxResponseBytes = 64ull * 1024 * 1024;
    // Largest body a download writes to its temporary file.
    std::uint64_t maxDownloadBytes = 4ull * 1024 * 1024 * 1024;
    // Credential offered when a server asks for authentication.
    std::optional<Credential> credential;
    // Redirects are followed up to this many times (0: not at all).
    long maxRedirects = 16;
    // Folder for download files; empty means the system's temporary folder.
    std::filesystem::path temporaryDirectory;
};

// An HTTP client on libcurl. Thread-safe: any number of threads may send at
// once. Idle connections are kept and reused by later exchanges to the same
// server; cookies live in one in-memory store per client.
class TAMSOR_EXPORT HttpClient {
  public:
    explicit HttpClient(HttpClientConfig config = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The process-wide client with the default configuration.
    static HttpClient& shared();

    const HttpClientConfig& config() const noexcept;

    // Sends the request and blocks until the answer is complete, the
    // request's timeout has passed (it bounds the whole exchange, from
    // connecting to the last byte), or it fails. A body stream is opened,
    // read while sending, and closed.
    HttpResult send(const HttpRequest& request);

    using Completion = std::function<void(HttpResult)>;
    // Sends the request on a background worker and delivers the result on the
    // main queue (torvos::dispatch::mainQueue()), which must be running for
    // the completion to run.
    std::shared_ptr<HttpTask> sendAsync(HttpRequest request, Completion completion);

    using DownloadCompletion = std::function<void(const DownloadResult&)>;
    // Downloads the request's URL into a temporary file on a background
    // worker and calls the completion on that worker. The body is written to
    // disk as it arrives (bounded by the request's maxResponseBytes, else by
    // maxDownloadBytes), never held in memory.
    // The HTTP status is not judged: a 404 page is downloaded like any body.
    std::shared_ptr<HttpTask> download(HttpRequest request, DownloadCompletion completion);

    // The same download, synchronously: the completion runs on the calling
    // thread before the call returns.
    void downloadSync(const HttpRequest& request, const DownloadCompletion& completion);

    // Closes the connections kept for reuse (exchanges under way keep
    // theirs). A server that waits for its idle clients can then stop at once.
    void closeIdleConnections();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace torvos::net
