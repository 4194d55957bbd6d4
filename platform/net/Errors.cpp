/*
 * Builds Error values in two domains. For URL-loading errors, a fixed description is looked up
 * from the code and an optional failure reason is attached. For operating-system errors, strerror
 * text is used, optionally prefixed with a context.
 */
#include "net/Errors.hpp"

#include <cstring>
#include <string>

namespace torvos::net {

namespace {

std::string_view urlErrorText(std::int64_t code) {
    switch (code) {
        case URLError::Cancelled:
            return "cancelled";
        case URLError::BadURL:
            return "The URL is not valid.";
        case URLError::TimedOut:
            return "The request timed out.";
        case URLError::UnsupportedURL:
            return "unsupported URL";
        case URLError::CannotFindHost:
            return "A server with the specified hostname could not be found.";
        case URLError::CannotConnectToHost:
            return "Could not connect to the server.";
        case URLError::NetworkConnectionLost:
            return "The network connection was lost.";
        case URLError::HTTPTooManyRedirects:
            return "Too many HTTP redirects.";
        case URLError::BadServerResponse:
            return "The server returned a bad response.";
        case URLError::UserAuthenticationRequired:
            return "Authentication is required.";
        case URLError::CannotDecodeContentData:
            return "The response could not be decoded.";
        case URLError::RequestBodyStreamExhausted:
            return "The request body stream was already read.";
        case URLError::RequestBodyStreamFailed:
            return "The request body could not be read.";
        case URLError::InvalidHeaderField:
            return "A header field of the request holds a control character.";
        case URLError::FileDoesNotExist:
            return "The requested file does not exist.";
        case URLError::DataLengthExceedsMaximum:
            return "The response is larger than the largest accepted size.";
        case URLError::SecureConnectionFailed:
            return "A secure connection to the server could not be made.";
        case URLError::ServerCertificateUntrusted:
            return "The certificate of the server is not trusted.";
        case URLError::CannotCreateFile:
            return "The download file could not be created.";
        case URLError::CannotWriteToFile:
            return "The download file could not be written.";
        // Any code not listed above, URLError::Unknown included, gets this generic text.
        default:
            return "An unknown error occurred.";
    }
}

}  // namespace

Error makeURLError(std::int64_t code, std::string_view failureReason) {
    std::optional<std::string> reason;
    // An empty reason becomes no reason at all, not an empty string.
    if (!failureReason.empty()) {
        reason = std::string(failureReason);
    }
    return Error(kURLErrorDomain, code, std::string(urlErrorText(code)), std::move(reason));
}

Error makePOSIXError(int errnum, std::string_view context) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    // The text is copied into `description` here, so the pointer into the local `buffer` is not
    // used after the function returns.
    std::string description;
    // An empty context gives the bare strerror text with no ": " separator.
    if (!context.empty()) {
        description.append(context);
        description.append(": ");
    }
    description.append(text);
    // The error code is errnum itself.
    return Error(kPOSIXErrorDomain, errnum, std::move(description));
}

}  // namespace torvos::net
