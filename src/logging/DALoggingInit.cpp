#include "logging/DALoggingInit.hpp"

#include <string>

#include "dispatch/Dispatch.hpp"
#include "log/Log.hpp"

namespace tamsor {

// The once flag makes the registration happen a single time even when several threads call this
// together.
void DALoggingInit() {
    static torvos::dispatch::OnceFlag once;
    torvos::dispatch::once(once, [] {
        torvos::log::LogConfiguration configuration;
        configuration.fileLevelDomain = std::string(kDiagnosticsPreferencesDomain);
        configuration.fileLevelKey = std::string(kDALogLevelKey);
        configuration.logName = std::string(kDiagnosticsLogName);
        // The configuration ties the log's file level to the "DALogLevel" key and is registered
        // for the "Diagnostics" log alone.
        torvos::log::addCustomLogConfiguration(configuration, {std::string(kDiagnosticsLogName)});
    });
}

}  // namespace tamsor
