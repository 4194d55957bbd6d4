#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "net/HeaderFields.hpp"
#include "net/HttpResponse.hpp"

namespace tamsor {

// Error domain of the HTTP statuses that the diagnostics server uses to say
// why it refused a request.
extern TAMSOR_EXPORT const char* const NUCRestResponseErrorDomain;

// Codes of NUCRestResponseErrorDomain. 400 and 409 share a code and differ
// in their description text.
enum NUCRestResponseErrorCode : std::int64_t {
    kNUCRestResponseErrorAuthentication = -1019,      // 401
    kNUCRestResponseErrorNotAllowed = -1021,          // 403
    kNUCRestResponseErrorNotAvailable = -1022,        // 404
    kNUCRestResponseErrorBadRequest = -1023,          // 400 and 409
    kNUCRestResponseErrorServiceUnavailable = -1024,  // 503
};

// The outcome of one HTTP exchange as far as its status goes: the header
// fields, the status code, and the error that status stands for (none for
// 200 to 399). Every accessor is atomic.
class TAMSOR_EXPORT NUCRestResponse {
  public:
    // A wrapper for an HTTP response; nullptr when there is none.
    static std::shared_ptr<NUCRestResponse> initWithResponse(
        const std::optional<torvos::net::HttpResponse>& response);

    // The error an HTTP status code stands for; an empty Error for 200 to 399.
    static torvos::Error errorForStatusCode(std::int64_t statusCode);

    // True when there is no error.
    bool isStatusOK() const;

    torvos::net::HeaderFields responseHeaders() const;
    void setResponseHeaders(torvos::net::HeaderFields headers);
    std::int64_t statusCode() const;
    void setStatusCode(std::int64_t statusCode);
    torvos::Error error() const;
    void setError(torvos::Error error);

    // "response headers: <headers>,\nHTTP status code: <code>,\n"
    std::string description() const;

  private:
    NUCRestResponse() = default;

    mutable std::mutex mutex_;
    torvos::net::HeaderFields responseHeaders_;
    std::int64_t statusCode_ = 0;
    torvos::Error error_;
};

}  // namespace tamsor
