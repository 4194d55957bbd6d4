#pragma once

#include "foundation/Export.hpp"

namespace tamsor {

// The version of the installed library, "<major>.<minor>.<patch>", so a
// program can tell which libtamsor it was loaded with.
TAMSOR_EXPORT const char* libraryVersion() noexcept;

}  // namespace tamsor
