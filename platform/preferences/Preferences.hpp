#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/Error.hpp"
#include "foundation/Value.hpp"

namespace torvos::preferences {

// Folder of the domain files: $TORVOS_PREFERENCES_DIR, default
// /var/lib/torvos/preferences. Each domain is <dir>/<domain>.json, one JSON object.
std::filesystem::path directory();

// Re-reads the domain's file. A missing file is an empty domain; a corrupt or
// unreadable one reads as empty with one warning on the system log.
bool synchronize(std::string_view domain);

// The value for `key` in `domain` (read on first use, then as of the last
// synchronize or write); absent when there is none.
Value copyValue(std::string_view key, std::string_view domain);

// Set (or, for an absent value, remove) a key and write the domain file
// atomically (temporary file + rename). Values must be writable as JSON.
bool setValue(std::string_view key, const Value& value, std::string_view domain,
              Error* error = nullptr);
bool removeValue(std::string_view key, std::string_view domain, Error* error = nullptr);

// Forget every cached domain (tests that change the directory use this).
void resetCache();

}  // namespace torvos::preferences
