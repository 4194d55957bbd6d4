#include "preferences/Preferences.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/AtomicFile.hpp"
#include "foundation/Json.hpp"
#include "foundation/Paths.hpp"
#include "foundation/RecentEntries.hpp"
#include "foundation/RegularFile.hpp"

namespace torvos::preferences {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDirectory = "/var/lib/torvos/preferences";
// A preferences file is a small JSON object; anything larger is treated as
// unreadable instead of being loaded into memory.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

// A file descriptor closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes now and reports close(2)'s result.
    int close() noexcept {
        int rc = 0;
        if (fd_ >= 0) {
            rc = ::close(fd_);
            fd_ = -1;
        }
        return rc;
    }
    void reset() noexcept { static_cast<void>(close()); }

  private:
    int fd_;
};

std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

Error makeError(ErrorCode code, std::string description) {
    return Error(kErrorDomain, code, std::move(description));
}

bool isValidDomainName(std::string_view domain) {
    return !domain.empty() && domain.front() != '.' &&
           domain.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Error invalidDomainError(std::string_view domain) {
    return makeError(kInvalidDomainName,
                     fmt::format("Invalid preferences domain name \"{}\": a domain name must not "
                                 "be empty, start with '.', or contain '/' or NUL characters",
                                 domain));
}

// ---- warnings

std::mutex gWarningMutex;
WarningHandler gWarningHandler;

void warn(const std::string& message) {
    WarningHandler handler;
    {
        std::lock_guard lock(gWarningMutex);
        handler = gWarningHandler;
    }
    if (handler) {
        handler(message);
    } else {
        ::syslog(LOG_WARNING, "%s", message.c_str());
    }
}

// ---- reading

// File times come from a coarse clock: a write in the same tick as an earlier
// one can leave them unchanged. A file read while its last change is younger
// than this is read again on the next synchronize, whatever its stamp.
constexpr std::chrono::seconds kSettledAfter{1};

bool settledBefore(const FileStamp& stamp, std::chrono::system_clock::time_point readAt) {
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.changed.tv_sec) +
            std::chrono::nanoseconds(stamp.changed.tv_nsec)));
    return changed + kSettledAfter <= readAt;
}

enum class ReadStatus { Ok, Missing, Corrupt, Unreadable };

struct ReadResult {
    ReadStatus status = ReadStatus::Missing;
    Value contents;       // unmodifiable dictionary when Ok
    std::string failure;  // why the file is corrupt or unreadable
    mode_t mode = 0644;   // permissions of the existing file
    // Set when Ok and the file had settled before it was read: the same stamp
    // later means the same contents.
    std::optional<FileStamp> stamp;
};

ReadResult readDomainFile(const fs::path& file) {
    ReadResult result;
    const auto readAt = std::chrono::system_clock::now();
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            result.status = ReadStatus::Missing;
        } else {
            result.status = ReadStatus::Unreadable;
            result.failure = fmt::format("cannot open: {}", errnoText(errno));
        }
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.status = ReadStatus::Unreadable;
        result.failure = fmt::format("cannot stat: {}", errnoText(errno));
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.status = ReadStatus::Unreadable;
        result.failure = "not a regular file";
        return result;
    }
    if (st.st_size > kMaxFileSize) {
        result.status = ReadStatus::Unreadable;
        result.failure = fmt::format("file too large ({} bytes)", st.st_size);
        return result;
    }
    result.mode = st.st_mode & 07777;

    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.status = ReadStatus::Unreadable;
            result.failure = fmt::format("read failed: {}", errnoText(errno));
            return result;
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxFileSize)) {
            result.status = ReadStatus::Unreadable;
            result.failure = "file too large";
            return result;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }

    Error parseError;
    Value contents = json::read(text, &parseError);
    if (contents.isAbsent()) {
        result.status = ReadStatus::Corrupt;
        result.failure = fmt::format("not valid JSON: {}", parseError.localizedDescription());
        return result;
    }
    if (!contents.isDictionary()) {
        result.status = ReadStatus::Corrupt;
        result.failure = "the top level is not a JSON object";
        return result;
    }
    result.status = ReadStatus::Ok;
    result.contents = std::move(contents);
    if (const FileStamp stamp = FileStamp::of(st); settledBefore(stamp, readAt)) {
        result.stamp = stamp;
    }
    return result;
}

// ---- writing

// Takes an exclusive flock(2) on the preferences folder for the length of a
// read-modify-write, so that writers in other processes that use this layer
// do not lose each other's keys.
bool lockDirectory(const Fd& dir, const fs::path& path, Error* error) {
    while (::flock(dir.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            setError(error, makeError(kWriteFailed, fmt::format("Cannot lock {}: {}", path.string(),
                                                                errnoText(errno))));
            return false;
        }
    }
    return true;
}

// Replaces `file` atomically, then flushes the folder so that the rename
// survives a crash. Readers see either the old file or the new one.
bool writeAtomically(const Fd& dir, const fs::path& file, std::string_view text, mode_t mode,
                     Error* error) {
    Error written;
    if (!writeFileAtomically(file, text, mode, &written)) {
        setError(error, makeError(kWriteFailed, written.localizedDescription()));
        return false;
    }
    if (::fsync(dir.get()) != 0) {
        setError(error, makeError(kWriteFailed,
                                  fmt::format("Cannot flush {}: {}", file.parent_path().string(),
                                              errnoText(errno))));
        return false;
    }
    return true;
}

// ---- cache

struct Domain {
    // Serialises this process's reads and writes of the file; every change of
    // the cached contents happens under it, so the cache follows the file's
    // order of events. Taken before stateMutex.
    std::mutex ioMutex;
    std::string lastFailure;  // last failure warned about (guarded by ioMutex)

    std::mutex stateMutex;  // guards the three below; held only briefly
    bool loaded = false;
    Value contents;                  // unmodifiable dictionary
    std::optional<FileStamp> stamp;  // of the settled file `contents` came from
};

std::mutex gDomainsMutex;
std::unordered_map<std::string, std::shared_ptr<Domain>> gDomains;  // by file path
std::atomic<std::uint64_t> gCacheGeneration{0};                     // bumped by resetCache

std::shared_ptr<Domain> domainFor(const fs::path& file) {
    std::lock_guard lock(gDomainsMutex);
    auto& slot = gDomains[file.string()];
    if (!slot) {
        slot = std::make_shared<Domain>();
    }
    return slot;
}

struct DomainFile {
    fs::path file;
    std::shared_ptr<Domain> domain;
};

// A domain's file and cache entry. Each thread remembers the last few domains
// it looked up, with the variables that place the folder, so that reading a
// value does not build the same path and search the shared table every time.
DomainFile resolve(std::string_view domainName) {
    struct Resolved {
        std::uint64_t generation;
        std::string name;
        std::string directoryVariable;
        std::string rootVariable;
        DomainFile domainFile;
    };
    thread_local RecentEntries<Resolved, 4> recent;

    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string_view(value != nullptr ? value : "");
    };
    const std::string_view directoryVariable = variable("TORVOS_PREFERENCES_DIR");
    const std::string_view rootVariable = variable("TORVOS_ROOT");
    const std::uint64_t generation = gCacheGeneration.load(std::memory_order_acquire);
    if (const Resolved* known = recent.find([&](const Resolved& r) {
            return r.generation == generation && r.name == domainName &&
                   r.directoryVariable == directoryVariable && r.rootVariable == rootVariable;
        })) {
        return known->domainFile;
    }
    DomainFile resolved;
    resolved.file = directory() / (std::string(domainName) + ".json");
    resolved.domain = domainFor(resolved.file);
    recent.remember({generation, std::string(domainName), std::string(directoryVariable),
                     std::string(rootVariable), resolved});
    return resolved;
}

Value emptyDomain() {
    return Value::dictionary();
}

// Applies a read's result to the cache (caller holds ioMutex) and warns once
// per distinct failure.
void store(Domain& domain, const fs::path& file, const ReadResult& result) {
    Value contents = result.status == ReadStatus::Ok ? result.contents : emptyDomain();
    if (result.status == ReadStatus::Corrupt || result.status == ReadStatus::Unreadable) {
        if (result.failure != domain.lastFailure) {
            domain.lastFailure = result.failure;
            warn(fmt::format(
                "Preferences file {} is {}: {}; reading it as an empty domain", file.string(),
                result.status == ReadStatus::Corrupt ? "corrupt" : "unreadable", result.failure));
        }
    } else {
        domain.lastFailure.clear();
    }
    std::lock_guard lock(domain.stateMutex);
    domain.contents = std::move(contents);
    domain.loaded = true;
    domain.stamp = result.stamp;
}

void storeContents(Domain& domain, Value contents) {
    domain.lastFailure.clear();
    std::lock_guard lock(domain.stateMutex);
    domain.contents = std::move(contents);
    domain.loaded = true;
    domain.stamp.reset();  // the file just written has not settled
}

// Whether the cache holds what the file holds now: it was loaded from a
// settled file that still carries the same stamp.
bool cacheIsCurrent(Domain& domain, const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::lock_guard lock(domain.stateMutex);
    return domain.loaded && domain.stamp && *domain.stamp == FileStamp::of(st);
}

bool change(std::string_view key, const Value& value, std::string_view domainName, Error* error) {
    if (!isValidDomainName(domainName)) {
        setError(error, invalidDomainError(domainName));
        return false;
    }
    const fs::path dirPath = directory();
    const fs::path file = dirPath / (std::string(domainName) + ".json");

    std::error_code ec;
    fs::create_directories(dirPath, ec);
    if (ec) {
        setError(error, makeError(kWriteFailed, fmt::format("Cannot create {}: {}",
                                                            dirPath.string(), ec.message())));
        return false;
    }
    Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        setError(error, makeError(kWriteFailed, fmt::format("Cannot open {}: {}", dirPath.string(),
                                                            errnoText(errno))));
        return false;
    }

    auto domain = domainFor(file);
    std::lock_guard ioLock(domain->ioMutex);
    if (!lockDirectory(dir, dirPath, error)) {
        return false;
    }  // the flock goes with the descriptor when `dir` closes

    ReadResult current = readDomainFile(file);
    store(*domain, file, current);
    if (current.status == ReadStatus::Unreadable) {
        setError(error, makeError(kReadFailed, fmt::format("Cannot read {} ({}); not replacing it",
                                                           file.string(), current.failure)));
        return false;
    }

    Value updated =
        (current.status == ReadStatus::Ok ? current.contents : emptyDomain()).mutableCopy();
    Dictionary* entries = updated.asMutableDictionary();
    if (value.isAbsent()) {
        if (!entries->contains(key)) {
            setError(error, Error());
            return true;  // nothing to remove; the file stays as it is
        }
        entries->remove(key);
    } else {
        entries->set(std::string(key), value);
    }

    Error writeError;
    std::optional<std::string> text = json::write(updated, json::Style::Pretty, &writeError);
    if (!text) {
        setError(error, makeError(kNotWritableAsJson,
                                  fmt::format("Cannot store \"{}\" in preferences domain {}: {}",
                                              key, domainName, writeError.localizedDescription())));
        return false;
    }
    text->push_back('\n');
    if (!writeAtomically(dir, file, *text, current.mode, error)) {
        return false;
    }
    // Cache what a reader of the file gets: a deep, unmodifiable copy that no
    // caller holds a handle into.
    Value written = json::read(*text);
    storeContents(*domain, written.isDictionary() ? written : emptyDomain());
    setError(error, Error());
    return true;
}

}  // namespace

fs::path directory() {
    const char* env = std::getenv("TORVOS_PREFERENCES_DIR");
    if (env != nullptr && *env != '\0') {
        return fs::path(env);
    }
    return rootPath(kDefaultDirectory);
}

bool synchronize(std::string_view domainName, Error* error) {
    if (!isValidDomainName(domainName)) {
        setError(error, invalidDomainError(domainName));
        return false;
    }
    const auto [file, domain] = resolve(domainName);
    // Unchanged since it was read: one stat, no read, no lock held across it.
    if (cacheIsCurrent(*domain, file)) {
        setError(error, Error());
        return true;
    }
    std::lock_guard ioLock(domain->ioMutex);
    ReadResult result = readDomainFile(file);
    store(*domain, file, result);
    switch (result.status) {
        case ReadStatus::Ok:
        case ReadStatus::Missing:
            setError(error, Error());
            return true;
        case ReadStatus::Corrupt:
        case ReadStatus::Unreadable:
            break;
    }
    setError(error, makeError(kReadFailed,
                              fmt::format("Cannot read {}: {}", file.string(), result.failure)));
    return false;
}

Value copyValue(std::string_view key, std::string_view domainName) {
    if (!isValidDomainName(domainName)) {
        return Value();
    }
    const auto [file, domain] = resolve(domainName);
    {
        std::lock_guard lock(domain->stateMutex);
        if (domain->loaded) {
            return domain->contents.asDictionary()->get(key);
        }
    }
    std::lock_guard ioLock(domain->ioMutex);
    {
        std::lock_guard lock(domain->stateMutex);
        if (domain->loaded) {  // loaded by another thread meanwhile
            return domain->contents.asDictionary()->get(key);
        }
    }
    store(*domain, file, readDomainFile(file));
    std::lock_guard lock(domain->stateMutex);
    return domain->contents.asDictionary()->get(key);
}

bool setValue(std::string_view key, const Value& value, std::string_view domain, Error* error) {
    return change(key, value, domain, error);
}

bool removeValue(std::string_view key, std::string_view domain, Error* error) {
    return change(key, Value(), domain, error);
}

void resetCache() {
    std::lock_guard lock(gDomainsMutex);
    gDomains.clear();
    gCacheGeneration.fetch_add(1, std::memory_order_release);
}

void setWarningHandler(WarningHandler handler) {
    std::lock_guard lock(gWarningMutex);
    gWarningHandler = std::move(handler);
}

}  // namespace torvos::preferences
