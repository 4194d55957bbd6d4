#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Export.hpp"
#include "net/HeaderFields.hpp"
#include "net/Url.hpp"

namespace torvos::net {

// The HTTP response of one exchange: the status code and the header fields of
// the final answer (after redirects). Repeated header fields are joined into
// one value with ", ".
class TAMSOR_EXPORT HttpResponse {
  public:
    HttpResponse() = default;
    HttpResponse(Url url, std::int64_t statusCode, HeaderFields headers)
        : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}

    // The URL that answered (the last one when redirects were followed).
    const Url& url() const noexcept { return url_; }
    std::int64_t statusCode() const noexcept { return statusCode_; }
    const HeaderFields& headers() const noexcept { return headers_; }
    std::optional<std::string> value(std::string_view headerName) const {
        return headers_.value(headerName);
    }
    // "Content-Length" as a number; nothing when absent or not a number.
    std::optional<std::uint64_t> expectedContentLength() const;
    // The MIME type of "Content-Type" in lower case, without parameters.
    std::optional<std::string> mimeType() const;

  private:
    Url url_;
    std::int64_t statusCode_ = 0;
    HeaderFields headers_;
};

}  // namespace torvos::net
