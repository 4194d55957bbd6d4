#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/Error.hpp"
#include "foundation/Value.hpp"

namespace torvos::preferences {

// Domain of the errors reported by this layer.
inline constexpr const char* kErrorDomain = "TorvosPreferencesErrorDomain";
enum ErrorCode : std::int64_t {
    kInvalidDomainName = 1,  // empty, starts with '.', or holds '/' or NUL
    kNotWritableAsJson = 2,  // the value (or the domain with it) cannot be written as JSON
    kReadFailed = 3,         // the domain file exists but could not be read
    kWriteFailed = 4,        // creating the folder, writing or renaming the file failed
};

// Folder of the domain files: $TORVOS_PREFERENCES_DIR, default
// /var/lib/torvos/preferences (under $TORVOS_ROOT). Each domain is
// <dir>/<domain>.json, one JSON object. Read on every call, so tests may point
// it elsewhere; the cache is keyed by file path.
std::filesystem::path directory();

// Re-reads the domain's file; a file whose inode, size and times show it
// unchanged since an earlier read (made at least a second after its last
// change) is not read again. A missing file is an empty domain; a corrupt or
// unreadable one reads as empty with one warning on the system log (once per
// distinct failure, not on every read). Returns false, with an error, for a
// refused domain name or a file that could not be read or parsed.
bool synchronize(std::string_view domain, Error* error = nullptr);

// The value for `key` in `domain` (read on first use, then as of the last
// synchronize or write); absent when there is none or the domain name is
// refused. Collections come back unmodifiable.
Value copyValue(std::string_view key, std::string_view domain);

// Set (or, for an absent value, remove) a key: re-read the file, change it and
// write it back atomically (temporary file in the same folder, fsync, rename),
// creating the folder when missing. Values must be writable as JSON. A corrupt
// file is replaced; a file that exists but cannot be read is left alone and the
// write fails, so that keys nobody could read are not thrown away.
bool setValue(std::string_view key, const Value& value, std::string_view domain,
              Error* error = nullptr);
bool removeValue(std::string_view key, std::string_view domain, Error* error = nullptr);

// Forget every cached domain (tests that change the directory use this).
void resetCache();

// Where warnings about unreadable domain files go; by default syslog(3) at
// LOG_WARNING. Passing an empty function restores the default. Tests use this.
using WarningHandler = std::function<void(std::string_view message)>;
void setWarningHandler(WarningHandler handler);

}  // namespace torvos::preferences
