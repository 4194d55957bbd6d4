/*
 * Derives typed values from a response's header fields: the body length from "Content-Length" and
 * the bare, lower-cased MIME type from "Content-Type". Both return nothing when the field is
 * missing or malformed.
 */
#include "net/HttpResponse.hpp"

#include <charconv>

namespace torvos::net {

namespace {
// Strips only spaces and tabs from both ends; other whitespace stays.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}
}  // namespace

std::optional<std::uint64_t> HttpResponse::expectedContentLength() const {
    const auto text = headers_.value("Content-Length");
    if (!text) {
        return std::nullopt;
    }
    const std::string_view digits = trim(*text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole trimmed text must be digits, so "12abc", "-5", an empty value, or a number too
    // large for 64 bits all give nothing.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> HttpResponse::mimeType() const {
    const auto text = headers_.value("Content-Type");
    if (!text) {
        return std::nullopt;
    }
    std::string_view type = *text;
    // Parameters begin at the first semicolon, so "Text/HTML; charset=utf-8" becomes "text/html".
    if (const auto semicolon = type.find(';'); semicolon != std::string_view::npos) {
        type = type.substr(0, semicolon);
    }
    type = trim(type);
    if (type.empty()) {
        return std::nullopt;
    }
    std::string lower(type);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            // Only ASCII capitals change; other bytes stay as they are.
            c = static_cast<char>(c + 32);
        }
    }
    return lower;
}

}  // namespace torvos::net
