#pragma once

#include <string_view>

#include "foundation/Export.hpp"

namespace tamsor {

// The log every message of the diagnostics client goes to:
// TORVOS_LOG(tamsor::kDiagnosticsLogName, level, ...).
inline constexpr std::string_view kDiagnosticsLogName = "Diagnostics";
// Preferences domain of the diagnostics client, and the key in it that holds
// the "Diagnostics" log's file level.
inline constexpr std::string_view kDiagnosticsPreferencesDomain = "com.velmora.Diagnostics";
inline constexpr std::string_view kDALogLevelKey = "DALogLevel";

// Registers the "Diagnostics" log configuration (file level from "DALogLevel"
// in "com.velmora.Diagnostics"). Safe to call any number of times from any
// thread; only the first call has an effect.
TAMSOR_EXPORT void DALoggingInit();

}  // namespace tamsor
