// URL parsing, resolution and appending, and the percent coding of URL and
// form text. The input is up to four lines: a URL, a reference resolved
// against it, a path segment appended to it, and a text to percent-code.
// Properties:
//  - a parsed URL and a resolved one read back as themselves from their text;
//  - a segment appended to a URL with a host comes back whole from the path;
//  - escaping then unescaping gives the text back, and escaping URL parameter
//    text a second time changes nothing;
//  - form encoding leaves only letters, digits, "-", ".", "_" and escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/FuzzCheck.hpp"
#include "http/NUCRestKit.hpp"
#include "net/Url.hpp"

namespace {

using torvos::net::Url;

std::vector<std::string_view> lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) {
            break;
        }
        out.push_back(text.substr(0, newline));
        text.remove_prefix(newline + 1);
    }
    out.push_back(text);
    out.resize(count);
    return out;
}

void checkReadsBack(const Url& url) {
    const auto again = Url::parse(url.absoluteString());
    TAMSOR_FUZZ_CHECK(again.has_value());
    TAMSOR_FUZZ_CHECK(*again == url);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isFormEncoded(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_') {
            continue;
        }
        if (c != '%' || i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
            return false;
        }
        i += 2;
    }
    return true;
}

void checkUrls(std::string_view urlText, std::string_view reference, std::string_view segment) {
    const auto url = Url::parse(urlText);
    if (!url) {
        return;
    }
    checkReadsBack(*url);
    if (const auto resolved = Url::parse(reference, *url)) {
        checkReadsBack(*resolved);
    }
    (void)url->appendingPathComponent(segment);
    (void)url->path();
    (void)url->filePath();
    (void)url->pathExtension();
    if (url->host().empty()) {
        return;
    }
    // Each segment is one whole segment of the new path.
    const Url appended = url->appendingPathSegments({segment, segment});
    TAMSOR_FUZZ_CHECK(appended.isValid());
    checkReadsBack(appended);
    const std::string& path = appended.encodedPath();
    const auto last = path.rfind('/');
    TAMSOR_FUZZ_CHECK(last != std::string::npos && last > 0);
    const auto before = path.rfind('/', last - 1);
    TAMSOR_FUZZ_CHECK(before != std::string::npos);
    TAMSOR_FUZZ_CHECK(torvos::net::percentDecode(path.substr(last + 1)) == std::string(segment));
    TAMSOR_FUZZ_CHECK(torvos::net::percentDecode(path.substr(before + 1, last - before - 1)) ==
                      std::string(segment));
}

void checkPercentCoding(std::string_view text) {
    using tamsor::NUCRestKit;
    const auto decoded = torvos::net::percentDecode(text);
    const auto unescaped = NUCRestKit::removePercentEscapes(text);
    // The two decoders agree where both decode (the kit's also wants UTF-8).
    TAMSOR_FUZZ_CHECK(!unescaped || unescaped == decoded);

    if (const auto escaped = NUCRestKit::addPercentEscapes(text, {}, {})) {
        TAMSOR_FUZZ_CHECK(NUCRestKit::removePercentEscapes(*escaped) == std::string(text));
    }
    if (const auto parameter = NUCRestKit::urlEncodeParameterString(text)) {
        TAMSOR_FUZZ_CHECK(NUCRestKit::urlEncodeParameterString(*parameter) == parameter);
        TAMSOR_FUZZ_CHECK(NUCRestKit::urlDecodeString(*parameter) == unescaped);
    }
    if (const auto form = NUCRestKit::urlEncodePostString(text)) {
        TAMSOR_FUZZ_CHECK(isFormEncoded(*form));
        TAMSOR_FUZZ_CHECK(NUCRestKit::urlDecodeString(*form) == unescaped);
    }
    (void)NUCRestKit::createURLForPathStr(text, Url());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = lines(input, 4);
    checkUrls(parts[0], parts[1], parts[2]);
    checkPercentCoding(parts[3]);
    checkPercentCoding(input);
    return 0;
}
