/*
 * Answers device questions by key. It looks first in a cached JSON answers file named by an
 * environment variable, then in a backend that reads DMI, hostname files, sysfs network and
 * power-supply entries, statvfs, uname and os-release. copyAnswer holds the cache lock only while
 * it refreshes and fetches the answers dictionary, records at most one warning under the lock, and
 * logs it after unlocking. The cache is keyed by the file's path, existence and stamp, so the file
 * is parsed again only when one of these changes. Backend helpers return an absent Value when a
 * fact is unreadable or a placeholder.
 */
#include "quiddex/Quiddex.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/Json.hpp"
#include "foundation/Paths.hpp"
#include "foundation/RegularFile.hpp"
#include "log/Log.hpp"

namespace torvos::quiddex {

namespace fs = std::filesystem;

namespace {

// Sysfs attributes and configuration files are small; anything bigger is not
// what we are looking for.
constexpr std::size_t kMaxAttributeSize = 4096;
// Bounds os-release and machine-info reads.
constexpr std::size_t kMaxConfigFileSize = 64 * 1024;
// Compared with the size from stat before the answers file is read.
constexpr std::uintmax_t kMaxAnswersFileSize = 4 * 1024 * 1024;

// Reads at most `limit` bytes of a file; nullopt when it cannot be opened or
// is larger than the limit.
std::string_view trim(std::string_view s) {
    // std::isspace on a negative char is undefined, hence the cast to unsigned char.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A sysfs attribute as trimmed text; nullopt when unreadable or empty.
std::optional<std::string> readAttribute(const fs::path& path) {
    auto text = torvos::readRegularFile(path, kMaxAttributeSize);
    if (!text) {
        return std::nullopt;
    }
    std::string_view value = trim(*text);
    // A file holding only whitespace, such as "\n", counts the same as a missing one.
    if (value.empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first, so std::equal never reads past the end of b. Example: "default
    // string" matches "Default string".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Texts firmware writers leave in DMI fields they never filled in.
bool isDmiPlaceholder(std::string_view value) {
    static constexpr std::string_view kPlaceholders[] = {
        "To Be Filled By O.E.M.",
        "To Be Filled By OEM",
        "Default string",
        "Default",
        "Not Specified",
        "Not Applicable",
        "Not Available",
        "System Serial Number",
        "System Product Name",
        "Chassis Serial Number",
        "Base Board Serial Number",
        "Type1ProductConfigId",
        "SKU",
        "None",
        "N/A",
        "Invalid",
        "OEM",
        "0",
        "0123456789",
        "123456789",
        "Unknown",
    };
    // The whole value must match a placeholder apart from case; a placeholder followed by extra
    // text is kept as real data.
    return std::any_of(std::begin(kPlaceholders), std::end(kPlaceholders),
                       [&](std::string_view p) { return equalsIgnoringCase(value, p); });
}

// Tries each DMI attribute in order and returns the first readable one that is not a placeholder.
// For example, a product_serial holding a placeholder falls through to chassis_serial.
Value dmiEntry(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto value = readAttribute(rootPath("/sys/class/dmi/id") / name);
        if (value && !isDmiPlaceholder(*value)) {
            return Value(std::move(*value));
        }
    }
    return {};
}

// KEY=value files in the os-release(5) format: comments, optional single or
// double quotes, backslash escapes inside double quotes.
std::optional<std::string> shellVariable(const fs::path& path, std::string_view key) {
    auto text = torvos::readRegularFile(path, kMaxConfigFileSize);
    if (!text) {
        return std::nullopt;
    }
    std::string_view rest = *text;
    // Returns on the first uncommented line whose trimmed key matches, even when its value turns
    // out empty; later lines with the same key are not consulted.
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        std::string_view line = trim(rest.substr(0, eol));
        // The last line may lack a newline; npos empties rest, so the loop ends after that line.
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) {
            continue;
        }
        std::string_view raw = trim(line.substr(eq + 1));
        std::string value;
        // Quotes are stripped only when both ends carry the same quote character; a value opening
        // with one kind of quote and closing with the other stays as written.
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
            raw.back() == raw.front()) {
            char quote = raw.front();
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Inside double quotes a backslash makes the next character literal, so "a\"b"
                // gives a"b. A backslash in the last position is kept, and single quotes keep
                // every backslash.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                    ++i;
                }
                value.push_back(raw[i]);
            }
        } else {
            value = std::string(raw);
        }
        // An empty value, as in KEY="", counts as unset.
        if (value.empty()) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> osReleaseVariable(std::string_view key) {
    // os-release(5): /etc/os-release wins; /usr/lib/os-release is the fallback
    // only when the former does not exist.
    fs::path etc = rootPath("/etc/os-release");
    std::error_code ec;
    // With the error_code overload nothing is thrown. An error reads as not existing, so
    // /usr/lib/os-release is tried instead.
    if (fs::exists(etc, ec)) {
        return shellVariable(etc, key);
    }
    return shellVariable(rootPath("/usr/lib/os-release"), key);
}

// Returns the first key with a non-empty value, e.g. BUILD_ID before IMAGE_VERSION.
Value osReleaseAnswer(std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (auto value = osReleaseVariable(key)) {
            return Value(std::move(*value));
        }
    }
    return {};
}

Value deviceName() {
    // A PRETTY_HOSTNAME that is missing or empty falls back to /etc/hostname.
    if (auto pretty = shellVariable(rootPath("/etc/machine-info"), "PRETTY_HOSTNAME")) {
        return Value(std::move(*pretty));
    }
    auto text = torvos::readRegularFile(rootPath("/etc/hostname"), kMaxAttributeSize);
    if (!text) {
        return {};
    }
    std::string_view first = *text;
    // Only the first line of /etc/hostname counts, trimmed; if it is empty there is no answer.
    first = trim(first.substr(0, first.find('\n')));
    if (first.empty()) {
        return {};
    }
    return Value(first);
}

std::vector<fs::path> sortedEntries(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list; an error partway through keeps the
    // entries read so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    // Sorting fixes which interface or battery is "first", since directory order is unspecified.
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool isZeroAddress(std::string_view address) {
    // A reading made only of zeros and colons, like 00:00:00:00:00:00, counts as no address.
    return std::all_of(address.begin(), address.end(), [](char c) { return c == '0' || c == ':'; });
}

Value wifiAddress() {
    for (const auto& dir : sortedEntries(rootPath("/sys/class/net"))) {
        std::error_code ec;
        // An interface is treated as wireless when its sysfs directory has a wireless or phy80211
        // entry.
        bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
        if (!wireless) {
            continue;
        }
        auto address = readAttribute(dir / "address");
        if (address && !isZeroAddress(*address)) {
            return Value(std::move(*address));
        }
    }
    return {};
}

std::optional<std::int64_t> readInteger(const fs::path& path) {
    auto text = readAttribute(path);
    if (!text) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // The whole trimmed text must parse as a decimal integer, so "85%" fails because parsing stops
    // at the '%'.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

// The first battery of the system itself; peripherals (a mouse, a headset)
// report their batteries with scope "Device" and are left out.
std::optional<fs::path> systemBattery() {
    for (const auto& dir : sortedEntries(rootPath("/sys/class/power_supply"))) {
        auto type = readAttribute(dir / "type");
        if (!type || *type != "Battery") {
            continue;
        }
        auto scope = readAttribute(dir / "scope");
        // A battery without a scope attribute still counts as a system battery.
        if (scope && *scope == "Device") {
            continue;
        }
        return dir;
    }
    return std::nullopt;
}

Value batteryLevel() {
    auto battery = systemBattery();
    if (!battery) {
        return {};
    }
    // A negative capacity falls through to the counters; anything above 100 is cut to 100.
    if (auto capacity = readInteger(*battery / "capacity"); capacity && *capacity >= 0) {
        return Value(std::min<std::int64_t>(*capacity, 100));
    }
    // Some drivers publish only the charge or energy counters.
    for (auto [now, full] :
         {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        auto n = readInteger(*battery / now);
        auto f = readInteger(*battery / full);
        if (n && f && *n >= 0 && *f > 0) {
            // Example: energy_now 30000000 over energy_full 40000000 gives round(75.0) = 75. A
            // counter above full clamps to 100.
            double percent = std::round(100.0 * static_cast<double>(*n) / static_cast<double>(*f));
            return Value(static_cast<std::int64_t>(std::clamp(percent, 0.0, 100.0)));
        }
    }
    return {};
}

Value batteryCharging() {
    auto battery = systemBattery();
    if (!battery) {
        return {};
    }
    auto status = readAttribute(*battery / "status");
    if (!status) {
        return {};
    }
    if (*status == "Charging") {
        return Value(true);
    }
    // Every status other than "Charging" and these three gives no answer rather than a guess.
    if (*status == "Discharging" || *status == "Not charging" || *status == "Full") {
        return Value(false);
    }
    return {};  // "Unknown" and anything newer
}

Value diskUsage() {
    struct statvfs st {};
    // A filesystem that reports zero blocks gives no answer.
    if (::statvfs(rootPath("/").c_str(), &st) != 0 || st.f_blocks == 0) {
        return {};
    }
    // Both counts are in f_frsize units, e.g. 1000 blocks of 4096 bytes make 4096000. f_bavail
    // counts the blocks free to unprivileged users.
    auto total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    auto available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return Value::dictionary(
        {{kTotalDataCapacity, Value(total)}, {kAmountDataAvailable, Value(available)}});
}

Value cpuArchitecture() {
    struct utsname name {};
    // An empty machine field gives no answer.
    if (::uname(&name) != 0 || name.machine[0] == '\0') {
        return {};
    }
    return Value(std::string(name.machine));
}

// Dispatches by exact key. Keys not handled here, such as kBluetoothAddress, return absent and can
// be answered only by the answers file.
Value backendAnswer(std::string_view key) {
    if (key == kSerialNumber) {
        return dmiEntry({"product_serial", "chassis_serial"});
    }
    if (key == kMLBSerialNumber) {
        return dmiEntry({"board_serial"});
    }
    if (key == kProductType) {
        return dmiEntry({"product_name"});
    }
    if (key == kModelNumber) {
        return dmiEntry({"product_sku", "product_name"});
    }
    if (key == kUserAssignedDeviceName) {
        return deviceName();
    }
    if (key == kWifiAddress) {
        return wifiAddress();
    }
    if (key == kBatteryCurrentCapacity) {
        return batteryLevel();
    }
    if (key == kBatteryIsCharging) {
        return batteryCharging();
    }
    if (key == kDiskUsage) {
        return diskUsage();
    }
    if (key == kCPUArchitecture) {
        return cpuArchitecture();
    }
    if (key == kProductVersion) {
        return osReleaseAnswer({"VERSION_ID"});
    }
    if (key == kBuildVersion) {
        return osReleaseAnswer({"BUILD_ID", "IMAGE_VERSION"});
    }
    return {};
}

// The answers file, parsed once per version of the file.
struct FileIdentity {
    std::string path;
    bool exists = false;
    // For a missing file the stamp stays default-constructed, so two readings of the same missing
    // path compare equal and the warning is not repeated.
    FileStamp stamp;  // when it exists

    bool operator==(const FileIdentity& o) const {
        return path == o.path && exists == o.exists && stamp == o.stamp;
    }
};

struct AnswersCache {
    std::mutex mutex;
    // nullopt means nothing has been evaluated since the variable was last unset, so the next call
    // rechecks the file.
    std::optional<FileIdentity> identity;
    Value answers;  // a dictionary, or absent when the file is unusable
};

AnswersCache& cache() {
    // A single cache per process, created on first use.
    static AnswersCache instance;
    return instance;
}

// Warnings are collected under the lock and written after it is released.
void deliver(const std::optional<std::string>& warning) {
    if (warning) {
        TORVOS_LOG(kLogName, torvos::log::kWarning, "{}", *warning);
    }
}

// The answers dictionary, or absent when there is no usable file. Called with
// the cache locked.
Value answersLocked(AnswersCache& c, std::optional<std::string>& warning) {
    // The message is only stored here; deliver logs it after the mutex is released, so the log is
    // never called with the lock held.
    auto warnLocked = [&](AnswersCache&, std::string message) { warning = std::move(message); };
    const char* env = std::getenv(kAnswersFileVariable);
    // An unset variable clears the cache without a warning, so setting it later triggers a fresh
    // read.
    if (env == nullptr || *env == '\0') {
        c.identity.reset();
        c.answers = {};
        return {};
    }
    FileIdentity id;
    id.path = env;
    struct stat st {};
    if (::stat(env, &st) == 0) {
        id.exists = true;
        id.stamp = FileStamp::of(st);
    }
    // With an unchanged identity the cached answers are returned, and they may be absent for an
    // unusable file. The result is that a warning is given once per version of the file.
    if (c.identity && *c.identity == id) {
        return c.answers;
    }
    // The identity is recorded before validation, so a failed file is cached as well and is not
    // parsed again until it changes.
    c.identity = id;
    c.answers = {};

    if (!id.exists) {
        warnLocked(c, fmt::format("answers file {} cannot be read; using the device's own facts",
                                  id.path));
        return {};
    }
    // The size from stat is checked first, so an oversized file is never opened.
    if (static_cast<std::uintmax_t>(id.stamp.size) > kMaxAnswersFileSize) {
        warnLocked(c, fmt::format("answers file {} is larger than {} bytes; ignored", id.path,
                                  kMaxAnswersFileSize));
        return {};
    }
    // The limit is passed again because the file may change between stat and read.
    auto text = torvos::readRegularFile(id.path, kMaxAnswersFileSize);
    if (!text) {
        warnLocked(c, fmt::format("answers file {} cannot be read; using the device's own facts",
                                  id.path));
        return {};
    }
    Error error;
    Value parsed = json::read(*text, &error);
    if (!parsed.isDictionary()) {
        // When parsing succeeds but the top level is not an object, error is empty and the fixed
        // reason is used.
        std::string reason =
            error ? error.localizedDescription() : std::string("the top level is not an object");
        warnLocked(
            c, fmt::format("answers file {} is not a JSON object ({}); ignored", id.path, reason));
        return {};
    }
    c.answers = parsed;
    return parsed;
}

}  // namespace

Value copyAnswer(std::string_view questionKey) {
    Value answers;
    std::optional<std::string> warning;
    {
        auto& c = cache();
        // Only the cache is guarded; the dictionary lookup and the backend reads below run
        // unlocked.
        std::lock_guard lock(c.mutex);
        answers = answersLocked(c, warning);
    }
    deliver(warning);
    if (const Dictionary* dict = answers.asDictionary()) {
        // contains separates a key mapped to null, which yields absent without asking the backend,
        // from a missing key, which goes to the backend.
        if (dict->contains(questionKey)) {
            Value answer = dict->get(questionKey);
            if (answer.isNull()) {
                return {};  // known to have no answer
            }
            return answer.copy();
        }
    }
    // Also reached when no answers file is set or the file is unusable.
    return backendAnswer(questionKey);
}

}  // namespace torvos::quiddex
