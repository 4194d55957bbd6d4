#pragma once

#include <filesystem>
#include <string_view>

namespace torvos {

// Resolves a fixed absolute device path under $TORVOS_ROOT (default "/"), so
// that development machines and tests can run against a folder.
std::filesystem::path rootPath(std::string_view absolutePath);

}  // namespace torvos
