/*
 * Drops the leading slashes, because joining an absolute path would discard the base, then joins
 * the rest onto $TORVOS_ROOT, or "/" when it is unset or empty.
 */
#include "foundation/Paths.hpp"

#include <cstdlib>

namespace torvos {

std::filesystem::path rootPath(std::string_view absolutePath) {
    const char* root = std::getenv("TORVOS_ROOT");
    std::string_view relative = absolutePath;
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    std::filesystem::path base = (root != nullptr && *root != '\0') ? root : "/";
    return base / relative;
}

}  // namespace torvos
