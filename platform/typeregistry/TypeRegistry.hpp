#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/Export.hpp"

// Answers about file-name extensions and MIME types from the system's
// mime.types file (lines "type ext1 ext2 ...", "#" starts a comment).
namespace torvos::typeregistry {

class TAMSOR_EXPORT TypeRegistry {
  public:
    // Files larger than this are read up to the bound only; longer lines are skipped.
    static constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxLineBytes = 4096;

    // A registry that never answers.
    TypeRegistry() = default;

    // Reads `path`. A missing or unreadable file gives a registry that never
    // answers; a malformed line is skipped.
    static TypeRegistry load(const std::filesystem::path& path);
    // Reads mime.types text.
    static TypeRegistry parse(std::string_view text);

    // The first type whose line lists `extension` (without the dot); compared
    // without regard to case.
    std::optional<std::string> mimeTypeForExtension(std::string_view extension) const;
    // The first extension listed for `mimeType`; compared without regard to case.
    std::optional<std::string> extensionForMimeType(std::string_view mimeType) const;

    bool empty() const noexcept { return typeByExtension_.empty(); }

  private:
    void addLine(std::string_view line);

    std::unordered_map<std::string, std::string> typeByExtension_;
    std::unordered_map<std::string, std::string> extensionByType_;
};

// The process's registry: $TORVOS_MIME_TYPES, else /etc/mime.types, read once
// on first use.
TAMSOR_EXPORT const TypeRegistry& systemRegistry();

// Path of the file systemRegistry() reads.
TAMSOR_EXPORT std::filesystem::path systemMimeTypesPath();

}  // namespace torvos::typeregistry
