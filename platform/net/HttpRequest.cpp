/*
 * Setting a byte body drops any body stream and setting a stream drops any byte body, so a request
 * carries at most one body.
 */
#include "net/HttpRequest.hpp"

namespace torvos::net {

void HttpRequest::setBody(std::vector<std::uint8_t> bytes) {
    bodyStream_.reset();
    body_ = std::move(bytes);
}

void HttpRequest::setBody(std::string_view text) {
    // The text's bytes are copied unchanged, with no terminator or character conversion.
    setBody(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void HttpRequest::setBodyStream(std::shared_ptr<InputStream> stream) {
    body_.reset();
    bodyStream_ = std::move(stream);
}

void HttpRequest::clearBody() {
    body_.reset();
    bodyStream_.reset();
}

}  // namespace torvos::net
