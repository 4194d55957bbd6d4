/*
 * Sends messages from named logs to stderr, to per-log files and to registered observers. Each log
 * name gets a LogState, created on first use, holding an atomic console level and an optional
 * LogConfiguration. One configuration is shared by every log named in a single
 * addCustomLogConfiguration call. emit() compares the level with the global maximum, then with the
 * console level, then with a file level read from preferences on each message. It then writes one
 * formatted line to the stderr sink and/or to a file sink opened once per path, and passes the
 * message to observers. The registry, sinks and observer list are heap objects that are never
 * destroyed, so logging keeps working while other static objects are torn down.
 */
#include "log/Log.hpp"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "foundation/Paths.hpp"
#include "preferences/Preferences.hpp"

namespace torvos::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultLogDirectory = "/var/log/torvos";
constexpr const char* kLinePattern = "%Y-%m-%d %H:%M:%S.%e %n[%P:%t] %v";

// Indexed by level number in levelName; a level outside 0..7 gets a generic name instead.
constexpr std::array<std::string_view, 8> kLevelNames = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug",
};

// Says something about the logging set-up itself on stderr, once per text.
void noteOnce(const std::string& text) {
    // Never destroyed, like the rest of the logging state.
    static std::mutex& mutex = *new std::mutex;
    static std::set<std::string>& said = *new std::set<std::string>;
    std::lock_guard lock(mutex);
    // insert reports true only the first time, so a repeated text prints nothing.
    if (said.insert(text).second) {
        std::fputs(text.c_str(), stderr);
        std::fputc('\n', stderr);
    }
}

std::optional<int> parseInteger(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Partial parses such as "7x" fail because ptr stops before end, and out-of-range values fail
    // through ec. Leading spaces or '+' are rejected by from_chars.
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// A level given as a number or a name ("debug", "Warning", "err", ...).
std::optional<int> parseLevel(std::string_view text) {
    // Numbers are not range-checked here: "42" yields 42, which admits every level up to 42.
    if (auto number = parseInteger(text)) {
        return number;
    }
    // Names match case-insensitively: "WARN" becomes "warn", which gives kWarning.
    std::string lower;
    for (char c : text) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    static constexpr std::array<std::pair<std::string_view, int>, 11> kNames = {{
        {"emergency", kEmergency},
        {"alert", kAlert},
        {"critical", kCritical},
        {"error", kError},
        {"err", kError},
        {"warning", kWarning},
        {"warn", kWarning},
        {"notice", kNotice},
        {"info", kInfo},
        {"informational", kInfo},
        {"debug", kDebug},
    }};
    for (const auto& [name, level] : kNames) {
        if (lower == name) {
            return level;
        }
    }
    return std::nullopt;
}

int defaultConsoleLevel() {
    const char* env = std::getenv("TORVOS_LOG_CONSOLE_LEVEL");
    if (env == nullptr || *env == '\0') {
        return kWarning;
    }
    if (auto level = parseLevel(env)) {
        return *level;
    }
    // noteOnce keys on the full text, so each distinct bad value is reported once.
    noteOnce(
        fmt::format("torvos log: ignoring TORVOS_LOG_CONSOLE_LEVEL=\"{}\" (expected 0-7 or "
                    "a level name); the console level stays at {}",
                    env, kWarning));
    return kWarning;
}

fs::path logDirectory() {
    const char* env = std::getenv("TORVOS_LOG_DIR");
    if (env != nullptr && *env != '\0') {
        return fs::path(env);
    }
    return rootPath(kDefaultLogDirectory);
}

// ---- logs and their configurations

struct LogState {
    explicit LogState(int console) : consoleLevel(console) {}
    std::atomic<int> consoleLevel;
    // Replaced only under the exclusive lock; readers copy the shared_ptr under the shared lock,
    // which keeps the object alive after they unlock.
    std::shared_ptr<const LogConfiguration> configuration;  // guarded by Registry::mutex
};

struct Registry {
    // Starts at kDebug, so by default the global check rejects only levels above Debug.
    std::atomic<int> globalMax{kDebug};
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<LogState>, std::less<>> logs;
    std::size_t configurationCount = 0;  // guarded by mutex
};

Registry& registry() {
    // Never destroyed: logging stays usable while other static objects go away.
    static Registry& instance = *new Registry;
    return instance;
}

struct Snapshot {
    int consoleLevel;
    std::shared_ptr<const LogConfiguration> configuration;
};

// A lookup under the shared lock serves the common case. If two threads create the same name at
// once, try_emplace keeps whichever entry went in first, and the other thread's console level is
// dropped.
std::shared_ptr<LogState> findOrCreate(std::string_view logName) {
    Registry& r = registry();
    {
        std::shared_lock lock(r.mutex);
        if (auto it = r.logs.find(logName); it != r.logs.end()) {
            return it->second;
        }
    }
    // Computed before the exclusive lock, so getenv and any stderr note do not run while the
    // registry is held.
    int console = defaultConsoleLevel();
    std::unique_lock lock(r.mutex);
    auto [it, inserted] = r.logs.try_emplace(std::string(logName), nullptr);
    if (inserted) {
        it->second = std::make_shared<LogState>(console);
    }
    return it->second;
}

Snapshot snapshot(std::string_view logName) {
    auto state = findOrCreate(logName);
    std::shared_lock lock(registry().mutex);
    return Snapshot{state->consoleLevel.load(std::memory_order_relaxed), state->configuration};
}

// The file level a configuration reads from the preferences; -1 for none.
int fileLevel(const LogConfiguration* configuration) {
    if (configuration == nullptr || configuration->fileLevelKey.empty()) {
        return -1;
    }
    // Not cached: a changed preference takes effect with the next message or check.
    Value value =
        preferences::copyValue(configuration->fileLevelKey, configuration->fileLevelDomain);
    if (const Number* number = value.asNumber(); number != nullptr && !number->isBool()) {
        if (number->isFloatingPoint()) {
            const double d = number->doubleValue();
            // For example, 5.0 gives 5, 5.5 gives -1 (no file), 12.0 is clamped to kDebug, and
            // -3.0 gives -1. Bools were excluded above.
            if (!std::isfinite(d) || d != std::floor(d)) {
                return -1;
            }
            return static_cast<int>(std::clamp(d, -1.0, static_cast<double>(kDebug)));
        }
        return static_cast<int>(std::clamp<std::int64_t>(number->int64Value(), -1, kDebug));
    }
    if (const std::string* text = value.asString()) {
        // The string "6" gives 6. Names like "debug" are not accepted here, since only
        // parseInteger is used.
        if (auto level = parseInteger(*text)) {
            return std::clamp(*level, -1, static_cast<int>(kDebug));
        }
    }
    return -1;
}

// ---- sinks

spdlog::level::level_enum spdlogLevel(int level) {
    // Emergency, Alert and Critical all map to spdlog critical. Notice and Info share info. Any
    // level above Info maps to debug.
    if (level <= kCritical) {
        return spdlog::level::critical;
    }
    switch (level) {
        case kError:
            return spdlog::level::err;
        case kWarning:
            return spdlog::level::warn;
        case kNotice:
        case kInfo:
            return spdlog::level::info;
        default:
            return spdlog::level::debug;
    }
}

struct Sinks {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::sink> console;
    std::map<std::string, std::shared_ptr<spdlog::sinks::sink>> files;  // by path
    // Paths that failed to open are remembered, so each bad path is tried and reported only once
    // per process.
    std::set<std::string> failed;                                       // paths
};

Sinks& sinks() {
    static Sinks& instance = *new Sinks;
    return instance;
}

std::shared_ptr<spdlog::sinks::sink> consoleSink() {
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    if (!s.console) {
        s.console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s.console->set_pattern(kLinePattern);
    }
    return s.console;
}

bool isPlainFileName(std::string_view name) {
    // Rejects empty names, a leading dot (this covers "." and ".."), slashes and embedded NULs.
    // The explicit length 2 keeps the NUL in the search set.
    return !name.empty() && name.front() != '.' &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The sink of a log file, opened on first use; nullptr when it cannot be
// opened (said once on stderr).
std::shared_ptr<spdlog::sinks::sink> fileSink(std::string_view fileName) {
    if (!isPlainFileName(fileName)) {
        noteOnce(
            fmt::format("torvos log: \"{}\" cannot name a log file; not writing one", fileName));
        return nullptr;
    }
    const fs::path dir = logDirectory();
    // For example, "IPC" becomes "<log directory>/IPC.log". The directory is looked up again on
    // every call.
    const std::string path = (dir / (std::string(fileName) + ".log")).string();
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    if (auto it = s.files.find(path); it != s.files.end()) {
        return it->second;
    }
    if (s.failed.count(path) != 0) {
        return nullptr;
    }
    std::string reason;
    std::error_code ec;
    // The error_code overload does not throw, and a directory that already exists is not an error.
    fs::create_directories(dir, ec);
    if (ec) {
        reason = ec.message();
    } else {
        try {
            // false means append, so existing log content survives a restart.
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
            sink->set_pattern(kLinePattern);
            s.files.emplace(path, sink);
            return sink;
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    s.failed.insert(path);
    noteOnce(fmt::format("torvos log: cannot open log file {}: {}; carrying on without it", path,
                         reason));
    return nullptr;
}

// ---- observers

struct Observer {
    ObserverId id;
    std::function<void(const Record&)> function;
    std::optional<int> maxLevel;
};
using ObserverList = std::vector<std::shared_ptr<const Observer>>;

struct Observers {
    std::mutex mutex;
    // Published lists are never modified. addObserver and removeObserver copy the list, change the
    // copy and swap it in under the mutex. notify iterates its own reference without the lock, so
    // an observer removed meanwhile may still get a message already in flight.
    std::shared_ptr<const ObserverList> list = std::make_shared<const ObserverList>();
    ObserverId nextId = 1;
    // -1 means no observer asked for unsunk messages, so wouldLog gains nothing from observers.
    std::atomic<int> maxLevel{-1};  // highest level an observer asked for; -1 for none
};

Observers& observers() {
    static Observers& instance = *new Observers;
    return instance;
}

std::shared_ptr<const ObserverList> observerList() {
    Observers& o = observers();
    std::lock_guard lock(o.mutex);
    return o.list;
}

// Rebuilt from the whole list after every change, so removing the highest observer lowers the
// maximum.
void recomputeObserverLevel(Observers& o) {
    int level = -1;
    for (const auto& observer : *o.list) {
        if (observer->maxLevel) {
            level = std::max(level, *observer->maxLevel);
        }
    }
    o.maxLevel.store(level, std::memory_order_relaxed);
}

// Tells each observer about a message; `produced` says whether a sink took it.
void notify(std::string_view logName, int level, std::string_view message, bool produced) {
    auto list = observerList();
    if (list->empty()) {
        return;
    }
    Record record{std::string(logName), level, std::string(message)};
    for (const auto& observer : *list) {
        // Observers without maxLevel see only messages a sink wrote. For example, an observer with
        // maxLevel kDebug on a log whose console level is Warning still receives a Debug message
        // that no sink took.
        if (produced || (observer->maxLevel && level <= *observer->maxLevel)) {
            observer->function(record);
        }
    }
}

}  // namespace

std::string levelName(int level) {
    if (level >= 0 && level < static_cast<int>(kLevelNames.size())) {
        return std::string(kLevelNames[static_cast<std::size_t>(level)]);
    }
    // For example, level 9 gives "Level 9".
    return fmt::format("Level {}", level);
}

void addCustomLogConfiguration(const LogConfiguration& configuration,
                               const std::vector<std::string>& logNames) {
    auto shared = std::make_shared<const LogConfiguration>(configuration);
    // Applied to every named log, overwriting existing console levels, including ones set by
    // setMaxConsoleLevel.
    int console = configuration.consoleLevel ? *configuration.consoleLevel : defaultConsoleLevel();
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Counts calls, not logs: a call with no names still counts.
    ++r.configurationCount;
    for (const auto& name : logNames) {
        auto& state = r.logs[name];
        if (!state) {
            state = std::make_shared<LogState>(console);
        } else {
            state->consoleLevel.store(console, std::memory_order_relaxed);
        }
        state->configuration = shared;
    }
}

std::optional<LogConfiguration> configuration(std::string_view logName) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.logs.find(logName);
    if (it == r.logs.end() || !it->second->configuration) {
        return std::nullopt;
    }
    // Returns a copy, so the caller holds nothing guarded by the lock.
    return *it->second->configuration;
}

std::size_t configurationCount() {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    return r.configurationCount;
}

int globalMaxAcceptedLevel() {
    return registry().globalMax.load(std::memory_order_relaxed);
}

void setGlobalMaxAcceptedLevel(int level) {
    registry().globalMax.store(level, std::memory_order_relaxed);
}

int maxConsoleLevel(std::string_view logName) {
    return snapshot(logName).consoleLevel;
}

int maxLogFileLevel(std::string_view logName) {
    return fileLevel(snapshot(logName).configuration.get());
}

void setMaxConsoleLevel(std::string_view logName, int level) {
    findOrCreate(logName)->consoleLevel.store(level, std::memory_order_relaxed);
}

bool wouldLog(std::string_view logName, int level) {
    if (level > globalMaxAcceptedLevel()) {
        return false;
    }
    // This check has no counterpart in emit, which always reaches notify; here it makes wouldLog
    // true when an observer wants the level even though no sink would write it.
    if (level <= observers().maxLevel.load(std::memory_order_relaxed)) {
        return true;
    }
    Snapshot s = snapshot(logName);
    if (level <= s.consoleLevel) {
        return true;
    }
    return level <= fileLevel(s.configuration.get());
}

void emit(std::string_view logName, int level, std::string_view message) {
    if (level > globalMaxAcceptedLevel()) {
        return;
    }
    Snapshot s = snapshot(logName);
    const bool toConsole = level <= s.consoleLevel;
    // Preferences are read only when the log has a configuration.
    const bool toFile = s.configuration && level <= fileLevel(s.configuration.get());

    if (toConsole || toFile) {
        // For example, the payload is "<Warning> disk full"; logName is passed as the spdlog name
        // that fills %n in the line pattern.
        std::string payload = fmt::format("<{}> {}", levelName(level), message);
        spdlog::details::log_msg msg(spdlog::string_view_t(logName.data(), logName.size()),
                                     spdlogLevel(level),
                                     spdlog::string_view_t(payload.data(), payload.size()));
        if (toConsole) {
            consoleSink()->log(msg);
        }
        if (toFile) {
            // A configuration's logName lets several logs share one file; otherwise each log
            // writes to a file named after itself.
            const std::string& fileName =
                s.configuration->logName.empty() ? std::string(logName) : s.configuration->logName;
            if (auto sink = fileSink(fileName)) {
                sink->log(msg);
                // Flushed after every message, so the file is current even if the process dies.
                sink->flush();
            }
        }
    }
    // Reached even when no sink wrote; notify decides per observer.
    notify(logName, level, message, toConsole || toFile);
}

void systemLog(int level, std::string_view message) {
    if (level > globalMaxAcceptedLevel()) {
        return;
    }
    // Clamped into kEmergency..kDebug, so level 12 goes out at Debug priority. "%.*s" passes the
    // text as an argument with an explicit length, so '%' in the message is printed literally.
    const int priority = std::clamp(level, static_cast<int>(kEmergency), static_cast<int>(kDebug));
    ::syslog(LOG_USER | priority, "%.*s", static_cast<int>(message.size()), message.data());
    // Records from systemLog carry an empty log name, and produced is true, so every observer
    // receives them.
    notify(std::string_view(), level, message, true);
}

ObserverId addObserver(std::function<void(const Record&)> observer, std::optional<int> maxLevel) {
    Observers& o = observers();
    std::lock_guard lock(o.mutex);
    auto list = std::make_shared<ObserverList>(*o.list);
    ObserverId id = o.nextId++;
    list->push_back(std::make_shared<const Observer>(Observer{id, std::move(observer), maxLevel}));
    o.list = std::move(list);
    recomputeObserverLevel(o);
    return id;
}

void removeObserver(ObserverId id) {
    Observers& o = observers();
    std::lock_guard lock(o.mutex);
    auto list = std::make_shared<ObserverList>(*o.list);
    // An unknown id leaves the contents unchanged, but a new copy is still published.
    std::erase_if(*list, [id](const auto& observer) { return observer->id == id; });
    o.list = std::move(list);
    recomputeObserverLevel(o);
}

}  // namespace torvos::log
