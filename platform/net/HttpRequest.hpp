#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Export.hpp"
#include "net/HeaderFields.hpp"
#include "net/Streams.hpp"
#include "net/Url.hpp"

namespace torvos::net {

// Cache-policy numbers of a request. The client keeps no response cache, so
// every policy loads from the network; ReloadIgnoringLocalAndRemoteCacheData
// also asks intermediaries not to answer from their caches ("Cache-Control:
// no-cache" and "Pragma: no-cache", unless the request sets those itself).
namespace CachePolicy {
inline constexpr std::uint64_t UseProtocolCachePolicy = 0;
inline constexpr std::uint64_t ReloadIgnoringLocalCacheData = 1;
inline constexpr std::uint64_t ReturnCacheDataElseLoad = 2;
inline constexpr std::uint64_t ReturnCacheDataDontLoad = 3;
inline constexpr std::uint64_t ReloadIgnoringLocalAndRemoteCacheData = 4;
inline constexpr std::uint64_t ReloadRevalidatingCacheData = 5;
}  // namespace CachePolicy

// Network-service-type numbers. Stored and copied; on Linux every type is
// sent the same way.
namespace NetworkServiceType {
inline constexpr std::uint64_t Default = 0;
inline constexpr std::uint64_t Background = 3;
}  // namespace NetworkServiceType

// A mutable HTTP request: a value type. Copying a request copies its fields;
// a body stream is shared between copies (a stream can be sent once).
class TAMSOR_EXPORT HttpRequest {
  public:
    HttpRequest() = default;
    explicit HttpRequest(Url url) : url_(std::move(url)) {}

    const Url& url() const noexcept { return url_; }
    void setUrl(Url url) { url_ = std::move(url); }

    // "GET" by default. Sent as given (callers upper-case it when they want).
    const std::string& method() const noexcept { return method_; }
    void setMethod(std::string method) { method_ = std::move(method); }

    // Header fields; names compare case-insensitively.
    const HeaderFields& headers() const noexcept { return headers_; }
    HeaderFields& headers() noexcept { return headers_; }
    std::optional<std::string> value(std::string_view headerName) const {
        return headers_.value(headerName);
    }
    // Replaces the field's value.
    void setValue(std::string_view headerName, std::string value) {
        headers_.set(headerName, std::move(value));
    }
    // Appends to the field's value after a comma.
    void addValue(std::string_view headerName, std::string_view value) {
        headers_.add(headerName, value);
    }
    void removeValue(std::string_view headerName) { headers_.remove(headerName); }

    // The body as bytes; nothing when the request has no byte body. Setting a
    // byte body removes a body stream and the other way round.
    const std::optional<std::vector<std::uint8_t>>& body() const noexcept { return body_; }
    void setBody(std::vector<std::uint8_t> bytes);
    void setBody(std::string_view text);
    // The body as a stream, read while the request is sent and never loaded
    // whole. Without a "Content-Length" header the body goes out chunked.
    const std::shared_ptr<InputStream>& bodyStream() const noexcept { return bodyStream_; }
    void setBodyStream(std::shared_ptr<InputStream> stream);
    // Removes either kind of body.
    void clearBody();
    bool hasBody() const noexcept { return body_.has_value() || bodyStream_ != nullptr; }

    std::uint64_t cachePolicy() const noexcept { return cachePolicy_; }
    void setCachePolicy(std::uint64_t policy) { cachePolicy_ = policy; }

    // Seconds the exchange may go without progress (connecting, sending or
    // receiving) before it fails with URLError::TimedOut. 60 by default; zero
    // or below means the default.
    double timeoutInterval() const noexcept { return timeoutInterval_; }
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

    // Whether cookies from the client's shared cookie store are sent and the
    // response's cookies are stored. True by default.
    bool shouldHandleCookies() const noexcept { return shouldHandleCookies_; }
    void setShouldHandleCookies(bool on) { shouldHandleCookies_ = on; }

    // Stored and copied. HTTP/1.1 pipelining is not used by the client: each
    // exchange runs on its own connection (connections are reused in turn).
    bool shouldUsePipelining() const noexcept { return shouldUsePipelining_; }
    void setShouldUsePipelining(bool on) { shouldUsePipelining_ = on; }

    // Stored and copied; Linux has no cellular-only routing to restrict.
    bool allowsCellularAccess() const noexcept { return allowsCellularAccess_; }
    void setAllowsCellularAccess(bool on) { allowsCellularAccess_ = on; }

    std::uint64_t networkServiceType() const noexcept { return networkServiceType_; }
    void setNetworkServiceType(std::uint64_t type) { networkServiceType_ = type; }

    // Largest response body accepted for this request (kept in memory, or
    // written by a download), overriding the client's bound; nothing means
    // the client's bound.
    const std::optional<std::uint64_t>& maxResponseBytes() const noexcept {
        return maxResponseBytes_;
    }
    void setMaxResponseBytes(std::optional<std::uint64_t> bytes) { maxResponseBytes_ = bytes; }

  private:
    Url url_;
    std::string method_ = "GET";
    HeaderFields headers_;
    std::optional<std::vector<std::uint8_t>> body_;
    std::shared_ptr<InputStream> bodyStream_;
    std::uint64_t cachePolicy_ = CachePolicy::UseProtocolCachePolicy;
    double timeoutInterval_ = 60.0;
    bool shouldHandleCookies_ = true;
    bool shouldUsePipelining_ = false;
    bool allowsCellularAccess_ = true;
    std::uint64_t networkServiceType_ = NetworkServiceType::Default;
    std::optional<std::uint64_t> maxResponseBytes_;
};

}  // namespace torvos::net
