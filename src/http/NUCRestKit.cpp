#include "http/NUCRestKit.hpp"

#include <fmt/format.h>

#include "http/StringEncoding.hpp"

namespace tamsor {

const char* const NUCRestKitErrorDomain = "NUCRestKitErrorDomain";

namespace {

// Characters kept by urlEncodeParameterString when they are not URL-legal.
constexpr std::string_view kURLLeaveSet = ":&=+/?";
// Characters that urlEncodeParameterString always escapes.
constexpr std::string_view kURLEscapeSet = "% '\"+<>^`@*[]{}#()!$;,\\";
// Characters that urlEncodePostString always escapes.
constexpr std::string_view kFormEscapeSet = "!*'();:@&=+$,/?%#[] <>{}|^~`\"\\";

// ASCII letters and digits plus the marks of RFC 2396's unreserved and
// reserved classes.
bool isURLLegal(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.!~*'();/?:@&=+$,").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendEscapedBytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t byte : bytes) {
        out.push_back('%');
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0F]);
    }
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Length of the UTF-8 sequence that starts with `lead` (the text is known to
// be well-formed).
std::size_t sequenceLength(unsigned char lead) noexcept {
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    return 4;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> NUCRestKit::addPercentEscapes(std::string_view text,
                                                         std::string_view leaveSet,
                                                         std::string_view escapeSet,
                                                         CharsetId encoding) {
    if (!isValidUTF8(text)) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool legal = isURLLegal(c);
            const char ch = static_cast<char>(c);
            const bool keep = legal ? escapeSet.find(ch) == std::string_view::npos
                                    : leaveSet.find(ch) != std::string_view::npos;
            if (keep) {
                out.push_back(ch);
                ++i;
                continue;
            }
        }
        // Escape the whole character as its bytes in the target encoding.
        const std::size_t length = sequenceLength(c);
        auto bytes = encodeTextInCharset(text.substr(i, length), encoding);
        if (!bytes) {
            return std::nullopt;
        }
        appendEscapedBytes(out, *bytes);
        i += length;
    }
    return out;
}

std::optional<std::string> NUCRestKit::removePercentEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((high << 4) | low));
        i += 2;
    }
    if (!isValidUTF8(out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> NUCRestKit::urlEncodeParameterString(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    auto plain = removePercentEscapes(text);
    if (!plain) {
        return std::nullopt;
    }
    return nonEmpty(addPercentEscapes(*plain, kURLLeaveSet, kURLEscapeSet, kCharsetUTF8));
}

std::optional<std::string> NUCRestKit::urlDecodeString(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return nonEmpty(removePercentEscapes(text));
}

std::optional<std::string> NUCRestKit::urlEncodePostString(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    auto plain = removePercentEscapes(text);
    if (!plain) {
        return std::nullopt;
    }
    return nonEmpty(addPercentEscapes(*plain, {}, kFormEscapeSet, kCharsetUTF8));
}

}  // namespace tamsor

namespace tamsor {
namespace {

std::string textForm(const torvos::Value& value) {
    return value.isAbsentOrNull() ? std::string() : value.description();
}

using Encoder = std::optional<std::string> (*)(std::string_view);

std::optional<std::string> encodeDictionary(const torvos::Value& map, Encoder encoder) {
    const torvos::Dictionary* dictionary = map.asDictionary();
    if (dictionary == nullptr) {
        return std::nullopt;
    }
    std::string buffer;
    buffer.reserve(256);
    bool first = true;
    for (const auto& [key, value] : *dictionary) {
        if (!first) {
            buffer.push_back('&');
        }
        first = false;
        buffer += encoder(key).value_or(std::string());
        buffer.push_back('=');
        buffer += encoder(textForm(value)).value_or(std::string());
    }
    if (buffer.empty()) {
        return std::nullopt;
    }
    return buffer;
}

}  // namespace

std::optional<std::string> NUCRestKit::encodeParamStringFromDictionary(const torvos::Value& map) {
    return encodeDictionary(map, &NUCRestKit::urlEncodeParameterString);
}

std::optional<std::vector<std::uint8_t>> NUCRestKit::encodedFormFromDictionary(
    const torvos::Value& map) {
    auto text = encodeDictionary(map, &NUCRestKit::urlEncodePostString);
    if (!text) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::optional<std::string> NUCRestKit::createQueryStringForPath(
    std::string_view path, const std::vector<torvos::Value>& keysAndValues) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::string pairs;
    for (std::size_t i = 0; i + 1 < keysAndValues.size(); i += 2) {
        const torvos::Value& key = keysAndValues[i];
        const torvos::Value& value = keysAndValues[i + 1];
        if (key.isAbsentOrNull() || value.isAbsentOrNull()) {
            break;
        }
        if (!pairs.empty()) {
            pairs.push_back('&');
        }
        pairs += key.description();
        pairs.push_back('=');
        pairs += value.description();
    }
    if (pairs.empty()) {
        return std::nullopt;
    }
    return fmt::format("{}{}", path, pairs);
}

}  // namespace tamsor
