#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"

namespace torvos::net {

// Domain of transport errors: everything that goes wrong while loading a URL,
// as opposed to an HTTP status the server chose to send.
inline constexpr const char* kURLErrorDomain = "TorvosURLErrorDomain";

// Codes of kURLErrorDomain. Each failure a caller may want to tell apart has a
// code of its own.
namespace URLError {
inline constexpr std::int64_t Unknown = -1;
inline constexpr std::int64_t Cancelled = -999;
inline constexpr std::int64_t BadURL = -1000;
inline constexpr std::int64_t TimedOut = -1001;
inline constexpr std::int64_t UnsupportedURL = -1002;
inline constexpr std::int64_t CannotFindHost = -1003;
inline constexpr std::int64_t CannotConnectToHost = -1004;
inline constexpr std::int64_t NetworkConnectionLost = -1005;
inline constexpr std::int64_t HTTPTooManyRedirects = -1007;
inline constexpr std::int64_t BadServerResponse = -1011;
inline constexpr std::int64_t UserAuthenticationRequired = -1013;
inline constexpr std::int64_t CannotDecodeContentData = -1016;
// The request's body stream was already opened or read by an earlier send.
inline constexpr std::int64_t RequestBodyStreamExhausted = -1021;
// The request's body stream failed while it was being sent; the failure
// reason names the stream's own error.
inline constexpr std::int64_t RequestBodyStreamFailed = -1022;
// A header field name or value holds a line break or other control
// character, which would let it write further header lines.
inline constexpr std::int64_t InvalidHeaderField = -1023;
inline constexpr std::int64_t FileDoesNotExist = -1100;
// The response body is larger than the client's or request's bound.
inline constexpr std::int64_t DataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t SecureConnectionFailed = -1200;
inline constexpr std::int64_t ServerCertificateUntrusted = -1202;
inline constexpr std::int64_t CannotCreateFile = -3000;
inline constexpr std::int64_t CannotWriteToFile = -3003;
}  // namespace URLError

// A URL-loading error with the standard description text for `code` and an
// optional failure reason (for example libcurl's own message).
TAMSOR_EXPORT Error makeURLError(std::int64_t code, std::string_view failureReason = {});

// Domain of operating-system errors from files and streams; the code is errno.
inline constexpr const char* kPOSIXErrorDomain = "TorvosPOSIXErrorDomain";

// An error of kPOSIXErrorDomain for `errnum`; the description is strerror's
// text, prefixed with `context` ("open /tmp/x: No such file or directory").
TAMSOR_EXPORT Error makePOSIXError(int errnum, std::string_view context = {});

}  // namespace torvos::net
