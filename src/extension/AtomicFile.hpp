#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/Error.hpp"

namespace pelloric {

// Domain of the errors of writeFileAtomically; codes are errno values.
inline constexpr const char* kAtomicFileErrorDomain = "PelloricAtomicFileErrorDomain";

// Replaces the file at `path` with `contents` as a whole: the bytes go to a
// temporary file in the same directory, which is flushed to disk and then
// renamed over `path`. A reader sees the old file or the new one, never a
// mixture, and never a missing file when one existed before. The new file is
// readable by everyone (mode 0644). On failure the old file is left as it
// was, no temporary file remains, and `error` says what failed.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         torvos::Error* error = nullptr);

}  // namespace pelloric
