/*
 * Wraps an HTTP response's headers and status code and derives the error that status stands for.
 * initWithResponse copies the headers and status and computes the error once, through
 * errorForStatusCode. After that, each setter changes only its own field, so a later setStatusCode
 * does not recompute the error. Every accessor locks the one mutex.
 */
#include "http/NUCRestResponse.hpp"

#include <fmt/format.h>

#include "foundation/Value.hpp"
#include "net/Errors.hpp"
#include "net/ReasonPhrases.hpp"

namespace tamsor {

const char* const NUCRestResponseErrorDomain = "NUCRestResponseErrorDomain";

std::shared_ptr<NUCRestResponse> NUCRestResponse::initWithResponse(
    const std::optional<torvos::net::HttpResponse>& response) {
    // An absent response gives nullptr rather than an empty wrapper.
    if (!response) {
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<NUCRestResponse> wrapper(new NUCRestResponse());
    wrapper->responseHeaders_ = response->headers();
    wrapper->statusCode_ = response->statusCode();
    wrapper->error_ = errorForStatusCode(response->statusCode());
    return wrapper;
}

torvos::Error NUCRestResponse::errorForStatusCode(std::int64_t statusCode) {
    // Redirects count as success too: 302 and 304 both give an empty Error, and isStatusOK is then
    // true.
    if (statusCode >= 200 && statusCode <= 399) {
        return {};
    }
    std::string reason(torvos::net::reasonPhrase(statusCode));
    // A code with no standard phrase, such as 999, gets "Connection failed" as its reason.
    if (reason.empty()) {
        reason = "Connection failed";
    }
    const char* domain = NUCRestResponseErrorDomain;
    std::int64_t code = 0;
    std::string message;
    switch (statusCode) {
        case 400:
            code = kNUCRestResponseErrorBadRequest;
            message = "Bad Request";
            break;
        case 401:
            code = kNUCRestResponseErrorAuthentication;
            message = "Authentication Error";
            break;
        case 403:
            code = kNUCRestResponseErrorNotAllowed;
            message = "Operation Not Allowed";
            break;
        case 404:
            code = kNUCRestResponseErrorNotAvailable;
            message = "Resource Not Available";
            break;
        case 409:
            code = kNUCRestResponseErrorBadRequest;
            message = "Invalid Request";
            break;
        case 503:
            code = kNUCRestResponseErrorServiceUnavailable;
            message = "Diagnostics Service Not Available";
            break;
        // Any code without its own case, such as 500, goes to the URL error domain as
        // BadServerResponse. The message is "Status code: 500" and the reason keeps the standard
        // phrase.
        default:
            domain = torvos::net::kURLErrorDomain;
            code = torvos::net::URLError::BadServerResponse;
            message = fmt::format("Status code: {}", statusCode);
            break;
    }
    return torvos::Error(domain, code, std::move(message), std::move(reason));
}

bool NUCRestResponse::isStatusOK() const {
    std::lock_guard lock(mutex_);
    // Follows error_ alone, so setStatusCode by itself does not change the answer.
    return !error_;
}

torvos::net::HeaderFields NUCRestResponse::responseHeaders() const {
    std::lock_guard lock(mutex_);
    return responseHeaders_;
}

void NUCRestResponse::setResponseHeaders(torvos::net::HeaderFields headers) {
    std::lock_guard lock(mutex_);
    responseHeaders_ = std::move(headers);
}

std::int64_t NUCRestResponse::statusCode() const {
    std::lock_guard lock(mutex_);
    return statusCode_;
}

void NUCRestResponse::setStatusCode(std::int64_t statusCode) {
    std::lock_guard lock(mutex_);
    statusCode_ = statusCode;
}

torvos::Error NUCRestResponse::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void NUCRestResponse::setError(torvos::Error error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::string NUCRestResponse::description() const {
    torvos::net::HeaderFields headers;
    std::int64_t statusCode = 0;
    {
        std::lock_guard lock(mutex_);
        headers = responseHeaders_;
        statusCode = statusCode_;
    }
    std::vector<std::pair<std::string, torvos::Value>> entries;
    entries.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        entries.emplace_back(name, torvos::Value(value));
    }
    return fmt::format("response headers: {},\nHTTP status code: {},\n",
                       torvos::Value::dictionary(std::move(entries)).description(), statusCode);
}

}  // namespace tamsor
