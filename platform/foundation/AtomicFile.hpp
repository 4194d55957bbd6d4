#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"

namespace torvos {

// Domain of the errors of writeFileAtomically; codes are errno values.
inline constexpr const char* kAtomicFileErrorDomain = "TorvosAtomicFileErrorDomain";

// Whether the directory that holds the file may be reached through a symbolic
// link in its last component.
enum class DirectoryLink { Follow, Refuse };

// Replaces the file at `path` with `contents` as a whole: the bytes go to a
// temporary file in the same directory, which is flushed to disk and then
// renamed over `path`. A reader sees the old file or the new one, never a
// mixture, and never a missing file when one existed before; two writers at
// once each replace the file whole. A symbolic link at `path` is replaced,
// not followed. The temporary file's name is hidden and ends in ".tmp", so
// scans for a name pattern never pick it up. With DirectoryLink::Refuse a
// directory that is itself a symbolic link is not written into (ELOOP or
// ENOTDIR). On failure the old file is left as it was, no temporary file
// remains, and `error` says what failed.
TAMSOR_EXPORT bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                       mode_t mode, DirectoryLink directoryLink,
                                       Error* error = nullptr);
inline bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                mode_t mode, Error* error = nullptr) {
    return writeFileAtomically(path, contents, mode, DirectoryLink::Follow, error);
}
// The same, for a file readable by everyone (mode 0644).
inline bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                                Error* error = nullptr) {
    return writeFileAtomically(path, contents, 0644, DirectoryLink::Follow, error);
}

}  // namespace torvos
