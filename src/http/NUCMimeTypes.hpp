#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Export.hpp"

namespace tamsor {

// Content types for file extensions and the other way round, and a guess of
// the type of some content from its first bytes. Class operations only; the
// extension table is built once, on first use, and is read-only afterwards,
// so every operation may be called from any thread.
class TAMSOR_EXPORT NUCMimeTypes {
  public:
    NUCMimeTypes() = delete;

    // The value of the built-in table for the extension (lower-cased first):
    // one MIME type or a comma-separated list, returned whole. Otherwise the
    // system type registry's type for the extension, else
    // "application/octet-stream" (also for an empty extension).
    static std::string mimeTypeForFileExtension(std::string_view extension);

    // The first extension of the table whose whole value equals the lowered
    // MIME text; otherwise the type registry's extension for the text as
    // given. Nothing for an empty text or when neither knows the type.
    static std::optional<std::string> fileExtensionForMimeType(std::string_view mimeType);

    // A MIME type from the magic number in the first 11 bytes of `data`
    // (missing bytes count as 0); nothing for empty data or no known signature.
    static std::optional<std::string> guessMimeTypeFromData(std::span<const std::uint8_t> data);

    // The extension table: (extension, value) in the order
    // fileExtensionForMimeType() walks it.
    static const std::vector<std::pair<std::string, std::string>>& extensionTable();
};

}  // namespace tamsor
