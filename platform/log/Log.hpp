#pragma once

#include <cstddef>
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

// "Emergency" ... "Debug"; "Level <n>" outside the scale.
std::string levelName(int level);

// A custom log configuration: where the log-file level is read from, and the
// log file it describes. Applied to every name of a list of log names.
//
// Rule for a message of level L on a configured log: it is produced only when
// L <= globalMaxAcceptedLevel() and either L <= the console level (then it goes
// to stderr) or L <= the file level (then it goes to the log file). The file
// level is the integer under `fileLevelKey` in the preferences domain
// `fileLevelDomain`, as of that domain's last synchronize; when the key is
// absent or not an integer there is no log file.
struct LogConfiguration {
    std::string fileLevelDomain;      // preferences domain holding the file level
    std::string fileLevelKey;         // key of the file level in that domain
    std::string logName;              // names the file: $TORVOS_LOG_DIR/<logName>.log
    std::optional<int> consoleLevel;  // default: kWarning, or $TORVOS_LOG_CONSOLE_LEVEL
};

// Registers `configuration` for each of `logNames`, replacing any earlier one.
// An empty configuration.logName means each log writes to its own file.
void addCustomLogConfiguration(const LogConfiguration& configuration,
                               const std::vector<std::string>& logNames);
// The configuration in force for a log, if one was added.
std::optional<LogConfiguration> configuration(std::string_view logName);
// How many times addCustomLogConfiguration has been called in this process
// (lets tests check once-only set-ups).
std::size_t configurationCount();

// Global maximum accepted level: nothing above it is produced by any log,
// observers and the plain system log included. Default kDebug.
int globalMaxAcceptedLevel();
void setGlobalMaxAcceptedLevel(int level);

// Per-log levels; a log without a configuration has console level kWarning
// (or $TORVOS_LOG_CONSOLE_LEVEL: a number 0-7 or a level name such as
// "debug", read when the log is first used) and file level -1 (no file).
int maxConsoleLevel(std::string_view logName);
int maxLogFileLevel(std::string_view logName);
void setMaxConsoleLevel(std::string_view logName, int level);

// Whether a message of `level` on `logName` would reach any sink (stderr, the
// log file, or an observer that asked for that level).
bool wouldLog(std::string_view logName, int level);
// Sends a finished message to those of the log's sinks that take its level and
// to the observers. Callers normally use TORVOS_LOG. Lines written by several
// threads never interleave. A log file that cannot be opened is reported once
// on stderr; logging carries on without it.
void emit(std::string_view logName, int level, std::string_view message);

// The plain system log, through syslog(3) (subject to the global maximum).
void systemLog(int level, std::string_view message);

// Observers see every produced message; the plain system log's messages come
// with an empty log name. An observer given a level also acts as a sink of its
// own: it makes messages up to that level (and the global maximum) produced on
// every log, so tests can watch lines that no console or file would take.
struct Record {
    std::string logName;
    int level;
    std::string message;
};
using ObserverId = int;
ObserverId addObserver(std::function<void(const Record&)> observer,
                       std::optional<int> maxLevel = std::nullopt);
void removeObserver(ObserverId id);

}  // namespace torvos::log

// Logs a message built with fmt. The log name and level are evaluated once;
// the message arguments are not evaluated at all unless some sink of the log
// takes the level.
#define TORVOS_LOG(logName, level, ...)                                                       \
    do {                                                                                      \
        const auto& torvosLogName_ = (logName);                                               \
        const int torvosLogLevel_ = (level);                                                  \
        if (::torvos::log::wouldLog(torvosLogName_, torvosLogLevel_)) {                       \
            ::torvos::log::emit(torvosLogName_, torvosLogLevel_, ::fmt::format(__VA_ARGS__)); \
        }                                                                                     \
    } while (false)

// The plain system log; arguments are not evaluated above the global maximum.
#define TORVOS_SYSLOG(level, ...)                                                     \
    do {                                                                              \
        const int torvosSyslogLevel_ = (level);                                       \
        if (torvosSyslogLevel_ <= ::torvos::log::globalMaxAcceptedLevel()) {          \
            ::torvos::log::systemLog(torvosSyslogLevel_, ::fmt::format(__VA_ARGS__)); \
        }                                                                             \
    } while (false)
