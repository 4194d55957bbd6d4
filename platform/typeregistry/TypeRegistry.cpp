/*
 * Builds a two-way map between file extensions and MIME types from text in mime.types form: a type
 * per line followed by its extensions, with '#' starting a comment. Keys are lowercased on insert
 * and on lookup, and the first line that names an extension or type wins. load reads at most
 * kMaxFileBytes of a regular file and keeps only whole lines. systemRegistry loads once per
 * process, from TORVOS_MIME_TYPES or /etc/mime.types.
 */
#include "typeregistry/TypeRegistry.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace torvos::typeregistry {
namespace {

// Lowercases ASCII letters only, independent of locale; bytes above 0x7F pass through unchanged.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isBlank(char c) {
    // Newline is not needed here because parse has already split the text into lines; a trailing
    // '\r' is dropped as blank.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// "type/subtype" with a non-empty type and subtype of printable ASCII.
bool isMimeType(std::string_view text) {
    // "text/plain" passes, while "text/", "/plain" and "a/b/c" fail.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size() ||
        text.find('/', slash + 1) != std::string_view::npos) {
        return false;
    }
    for (char c : text) {
        // Rejects spaces, control bytes, DEL and any byte above 0x7F.
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return false;
        }
    }
    return true;
}

bool isExtension(std::string_view text) {
    for (char c : text) {
        // Unlike types, extensions may contain bytes above 0x7F.
        if (static_cast<unsigned char>(c) <= 0x20 || c == '/' ||
            static_cast<unsigned char>(c) == 0x7F) {
            return false;
        }
    }
    return !text.empty();
}

}  // namespace

void TypeRegistry::addLine(std::string_view line) {
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    const std::vector<std::string_view> fields = words(line);
    // A line whose first word is not a MIME type is skipped whole, and so is a comment-only or
    // blank line.
    if (fields.empty() || !isMimeType(fields.front())) {
        return;
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
        // A single bad extension discards the whole line, so nothing from it is registered.
        if (!isExtension(fields[i])) {
            return;
        }
    }
    const std::string type(fields.front());
    for (std::size_t i = 1; i < fields.size(); ++i) {
        // try_emplace keeps the first mapping: after "a/x png" and later "b/y png", png maps to
        // a/x.
        typeByExtension_.try_emplace(lowered(fields[i]), type);
    }
    if (fields.size() > 1) {
        // The reverse map stores the first extension as written, case kept. A line with a type and
        // no extensions adds nothing to either map.
        extensionByType_.try_emplace(lowered(type), std::string(fields[1]));
    }
}

TypeRegistry TypeRegistry::parse(std::string_view text) {
    TypeRegistry registry;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        // Longer lines are skipped, not truncated.
        if (line.size() <= kMaxLineBytes) {
            registry.addLine(line);
        }
        // A final newline ends the loop, so no empty trailing line is parsed.
        start = end + 1;
    }
    return registry;
}

TypeRegistry TypeRegistry::load(const std::filesystem::path& path) {
    // Only a regular file is read: a pipe or a device could block or never end.
    std::error_code ec;
    // The error_code overload returns false for a missing path instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return {};
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        return {};
    }
    // The buffer is sized to min(size, limit), and gcount below shrinks it if the file turned out
    // shorter than stat reported.
    std::string text(static_cast<std::size_t>(std::min(size, kMaxFileBytes)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        return {};
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (size > kMaxFileBytes) {
        // Only whole lines of a file cut at the bound count.
        const std::size_t lastNewline = text.rfind('\n');
        // Example: a cut that falls mid-line drops that partial line; a cut text with no newline
        // at all gives an empty registry.
        text.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
    }
    return parse(text);
}

std::optional<std::string> TypeRegistry::mimeTypeForExtension(std::string_view extension) const {
    const auto it = typeByExtension_.find(lowered(extension));
    if (it == typeByExtension_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> TypeRegistry::extensionForMimeType(std::string_view mimeType) const {
    const auto it = extensionByType_.find(lowered(mimeType));
    if (it == extensionByType_.end()) {
        return std::nullopt;
    }
    // The extension comes back in the case it had in the file.
    return it->second;
}

std::filesystem::path systemMimeTypesPath() {
    const char* path = std::getenv("TORVOS_MIME_TYPES");
    // An empty variable is treated like an unset one.
    return path != nullptr && *path != '\0' ? std::filesystem::path(path)
                                            : std::filesystem::path("/etc/mime.types");
}

const TypeRegistry& systemRegistry() {
    // Loaded once with thread-safe static initialization; later changes to the file or the
    // variable are not seen.
    static const TypeRegistry registry = TypeRegistry::load(systemMimeTypesPath());
    return registry;
}

}  // namespace torvos::typeregistry
