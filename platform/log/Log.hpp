#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/Format.hpp"

namespace torvos::log {

// Levels on the syslog scale.
enum Level : int {
    kEmergency = 0,
    kAlert = 1,
    kCritical = 2,
    kError = 3,
    kWarning = 4,
    kNotice = 5,
    kInfo = 6,
    kDebug = 7,
};

// A custom log configuration: where the log-file level is read from, and the
// log it describes. Applied to every name of a list of log names.
struct LogConfiguration {
    std::string fileLevelDomain;  // preferences domain holding the file level
    std::string fileLevelKey;     // key of the file level in that domain
    std::string logName;
    std::optional<int> consoleLevel;  // default: kWarning, or $TORVOS_LOG_CONSOLE_LEVEL
};

void addCustomLogConfiguration(const LogConfiguration& configuration,
                               const std::vector<std::string>& logNames);

// Global maximum accepted level: nothing above it is produced by any log.
int globalMaxAcceptedLevel();
void setGlobalMaxAcceptedLevel(int level);

// Per-log levels; a log without a configuration has console level kWarning and
// file level -1 (no file).
int maxConsoleLevel(std::string_view logName);
int maxLogFileLevel(std::string_view logName);
void setMaxConsoleLevel(std::string_view logName, int level);

// Whether a message of `level` on `logName` would reach any sink.
bool wouldLog(std::string_view logName, int level);
// Sends a finished message to the log's sinks (stderr, log file) and to any
// observers. Callers normally use TORVOS_LOG.
void emit(std::string_view logName, int level, std::string_view message);

// The plain system log, through syslog(3).
void systemLog(int level, std::string_view message);

// Observers see every produced message (tests use this to check log lines).
struct Record {
    std::string logName;
    int level;
    std::string message;
};
using ObserverId = int;
ObserverId addObserver(std::function<void(const Record&)> observer);
void removeObserver(ObserverId id);

}  // namespace torvos::log

// Logs a message built with fmt; its arguments are not evaluated unless some
// sink of the log accepts the level.
#define TORVOS_LOG(logName, level, ...)                                          \
    do {                                                                         \
        if (::torvos::log::wouldLog((logName), (level))) {                       \
            ::torvos::log::emit((logName), (level), ::fmt::format(__VA_ARGS__)); \
        }                                                                        \
    } while (false)

#define TORVOS_SYSLOG(level, ...) ::torvos::log::systemLog((level), ::fmt::format(__VA_ARGS__))
