// Sniffs arbitrary bytes and checks the sniffer's promises: only the first 11
// bytes count, missing bytes count as zeros, and the answer is one of the
// known types. The input is also used as an extension and a MIME text: every
// lower-case value of the table leads back to an extension of that value.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/FuzzCheck.hpp"
#include "http/NUCMimeTypes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tamsor::NUCMimeTypes;
    static const std::set<std::string> kTypes = {
        "application/msword", "application/java-vm",
        "application/pdf",    "application/postscript",
        "image/photoshop",    "audio/mp3",
        "image/bmp",          "application/x-java-serialized-object",
        "image/tiff",         "image/png",
        "image/gif",          "image/x-bitmap",
        "image/x-pixmap",     "application/acad",
        "audio/basic",        "text/html",
        "application/xml",    "application/zip",
        "audio/x-wav",        "image/jpeg",
        "image/jpg"};

    const std::span<const std::uint8_t> bytes(data, size);
    const auto guess = NUCMimeTypes::guessMimeTypeFromData(bytes);
    TAMSOR_FUZZ_CHECK(size > 0 || !guess);
    TAMSOR_FUZZ_CHECK(!guess || kTypes.count(*guess) == 1);
    if (size > 11) {
        TAMSOR_FUZZ_CHECK(NUCMimeTypes::guessMimeTypeFromData(bytes.first(11)) == guess);
    } else if (size > 0) {
        std::vector<std::uint8_t> padded(bytes.begin(), bytes.end());
        padded.resize(11, 0);
        TAMSOR_FUZZ_CHECK(NUCMimeTypes::guessMimeTypeFromData(padded) == guess);
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    TAMSOR_FUZZ_CHECK(!NUCMimeTypes::mimeTypeForFileExtension(text).empty());
    if (auto extension = NUCMimeTypes::fileExtensionForMimeType(text)) {
        TAMSOR_FUZZ_CHECK(!extension->empty());
    }
    // A query is lowered before it meets the table, so only values without
    // upper case can be found there.
    const bool lowerCase = text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
    for (const auto& [extension, value] : NUCMimeTypes::extensionTable()) {
        if (lowerCase && value == text) {
            // The first extension of this value answers, and it maps back to it.
            const auto first = NUCMimeTypes::fileExtensionForMimeType(text);
            TAMSOR_FUZZ_CHECK(first.has_value());
            TAMSOR_FUZZ_CHECK(NUCMimeTypes::mimeTypeForFileExtension(*first) == value);
            break;
        }
    }
    return 0;
}
