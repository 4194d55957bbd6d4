/*
 * Gathers facts about the device and the program and formats dates for diagnostics records. Most
 * device facts are single answers from the Quiddex store. Version texts, platform, OS version and
 * the date formatter are kept under one mutex in a process-wide DAUtilities. `uuidHashFromString`
 * hides a serial's first twelve UTF-16 units among the groups of a fresh random UUID, and
 * `serialNumberFromHash` takes them back out of the same field positions. `deviceModelForDeviceId`
 * copies every fact into a DADeviceModel, turning absent values into null markers on the way.
 */
#include "device/DAUtilities.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "device/BuildInfo.hpp"
#include "foundation/Json.hpp"
#include "log/Log.hpp"
#include "quiddex/Quiddex.hpp"
#include "records/DADeviceModel.hpp"

namespace tamsor {

// ---- DADateFormatter

struct DADateFormatter::Impl {
    std::mutex mutex;  // ICU formatters are not safe for concurrent use
    std::unique_ptr<icu::SimpleDateFormat> format;
};

std::shared_ptr<DADateFormatter> DADateFormatter::create(const std::string& pattern,
                                                         const std::string& locale,
                                                         int gmtOffsetSeconds) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.c_str());
    // A locale ICU cannot resolve is marked bogus, and the root locale is used in its place, so a
    // bad locale name still yields a formatter; only a pattern ICU rejects returns nullptr.
    auto format = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(pattern),
        icuLocale.isBogus() ? icu::Locale::getRoot() : icuLocale, status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    // The zone is a fixed offset in milliseconds with no daylight rules; for example, 3600 seconds
    // becomes 3600000 ms, giving +0100 all year. The formatter takes ownership of the new zone.
    format->adoptTimeZone(new icu::SimpleTimeZone(gmtOffsetSeconds * 1000, "GMT"));
    auto impl = std::make_unique<Impl>();
    impl->format = std::move(format);
    return std::shared_ptr<DADateFormatter>(new DADateFormatter(std::move(impl)));
}

DADateFormatter::DADateFormatter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DADateFormatter::~DADateFormatter() = default;

std::string DADateFormatter::stringFromDate(torvos::Date date) const {
    icu::UnicodeString text;
    {
        std::lock_guard lock(impl_->mutex);
        // UDate counts milliseconds since 1970, so 1.5 seconds becomes 1500.0. Only the ICU call
        // is locked; the UTF-8 conversion works on this call's own text.
        impl_->format->format(static_cast<UDate>(date.timeIntervalSince1970() * 1000.0), text);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ---- DAUtilities

namespace {

torvos::Value answer(const char* key) {
    return torvos::quiddex::copyAnswer(key);
}

bool isNonEmptyString(const torvos::Value& v) {
    const std::string* s = v.asString();
    return s != nullptr && !s->empty();
}

// Counts the forks of this process: a child must not hand out random bytes
// its parent drew before the fork.
std::atomic<unsigned> gForks{0};

// Random bytes drawn from the kernel a block at a time, so that a UUID does
// not cost a system call of its own. False when the kernel cannot give them.
bool takeRandomBytes(unsigned char* out, std::size_t size) {
    // The static initializer registers the child-side fork handler exactly once per process,
    // however many threads call in. Each fork then bumps gForks in the child.
    static const int registered =
        ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
    (void)registered;
    struct Pool {
        std::array<unsigned char, 512> bytes;
        std::size_t used = 512;
        unsigned forks = 0;
    };
    // Each thread has its own pool, so no lock is needed. `used == 512` marks it empty until the
    // first refill.
    thread_local Pool pool;
    const unsigned forks = gForks.load(std::memory_order_relaxed);
    // After a fork the count differs, so the inherited bytes are thrown away rather than repeated
    // in the child.
    if (pool.forks != forks) {
        pool.used = pool.bytes.size();
        pool.forks = forks;
    }
    // The request must fit in the 512-byte pool; a UUID takes 16. When fewer bytes remain than
    // asked, the leftover is dropped and the whole pool is refilled. For example, with used = 500
    // and size 16, only 12 bytes are left, so the pool refills, used resets to 0 and then ends at
    // 16.
    if (pool.bytes.size() - pool.used < size) {
        std::size_t filled = 0;
        while (filled < pool.bytes.size()) {
            // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
            // stopped.
            const ssize_t n =
                ::getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A failure other than an interrupted call, or a zero return, gives up and leaves
            // `used` unchanged, so the caller falls back to libuuid.
            if (n <= 0) {
                return false;
            }
            filled += static_cast<std::size_t>(n);
        }
        pool.used = 0;
    }
    std::memcpy(out, pool.bytes.data() + pool.used, size);
    // Bytes handed out are not kept around.
    std::memset(pool.bytes.data() + pool.used, 0, size);
    pool.used += size;
    return true;
}

// The canonical upper-case text of a fresh random (version 4) UUID. libuuid
// (which also asks for the process's and thread's identities on every call)
// only stands in when the kernel cannot give random bytes.
std::string randomUuidText() {
    uuid_t uuid;
    if (takeRandomBytes(uuid, sizeof uuid)) {
        // Only the top four bits are replaced by 4: 0xA7 becomes 0x47.
        uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4
        // The top two bits become 10: 0xD3 becomes 0x93.
        uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    } else {
        uuid_generate_random(uuid);
    }
    // The buffer holds the 36 characters of the 8-4-4-4-12 form plus the terminating NUL.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

// Splits on every separator, keeping empty parts. "A--" gives "A", "", "". Text without a
// separator gives one part holding the whole text.
std::vector<icu::UnicodeString> split(const icu::UnicodeString& text, UChar separator) {
    std::vector<icu::UnicodeString> parts;
    int32_t start = 0;
    while (true) {
        const int32_t at = text.indexOf(separator, start);
        if (at < 0) {
            parts.emplace_back(text, start);  // copies: the parts outlive `text`
            return parts;
        }
        parts.emplace_back(text, start, at - start);
        start = at + 1;
    }
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Reads the information dictionary (Info.json) of a bundle folder.
torvos::Value bundleInfo(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "Info.json", std::ios::binary);
    if (!in) {
        return torvos::Value();
    }
    // At most 1 MiB is read. A larger Info.json is cut at that size before parsing, and any result
    // that is not a dictionary becomes absent.
    constexpr std::streamsize kMaxInfoSize = 1 << 20;
    std::string text(static_cast<std::size_t>(kMaxInfoSize), '\0');
    in.read(text.data(), kMaxInfoSize);
    text.resize(static_cast<std::size_t>(in.gcount()));
    torvos::Value info = torvos::json::read(text);
    return info.isDictionary() ? info : torvos::Value();
}

}  // namespace

DAUtilities& DAUtilities::sharedInstance() {
    // Made on first use, exactly once, and never destroyed: other threads may
    // still use it while the process exits.
    static DAUtilities* const shared = new DAUtilities();
    return *shared;
}

// The version and build come from the build constants when they are text, and stay nullopt
// otherwise. The formatter may be nullptr, which getCreatedDateString handles.
DAUtilities::DAUtilities()
    : applicationVersion_(getDiagnosticsVersion().isString()
                              ? std::optional<std::string>(*getDiagnosticsVersion().asString())
                              : std::nullopt),
      applicationBuild_(getDiagnosticsBuild().isString()
                            ? std::optional<std::string>(*getDiagnosticsBuild().asString())
                            : std::nullopt),
      appPlatform_("Torvos"),
      dateFormatter_(DADateFormatter::create(DADefaultDateFormat, "en_US_POSIX", 0)) {}

// Each accessor copies the value while holding `mutex_`, so a reader never sees a half-assigned
// string from a concurrent setter.
std::optional<std::string> DAUtilities::applicationVersion() const {
    std::lock_guard lock(mutex_);
    return applicationVersion_;
}
void DAUtilities::setApplicationVersion(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    applicationVersion_ = std::move(v);
}
std::optional<std::string> DAUtilities::applicationBuild() const {
    std::lock_guard lock(mutex_);
    return applicationBuild_;
}
void DAUtilities::setApplicationBuild(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    applicationBuild_ = std::move(v);
}
std::optional<std::string> DAUtilities::appPlatform() const {
    std::lock_guard lock(mutex_);
    return appPlatform_;
}
void DAUtilities::setAppPlatform(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    appPlatform_ = std::move(v);
}
std::optional<std::string> DAUtilities::osVersion() const {
    std::lock_guard lock(mutex_);
    return osVersion_;
}
void DAUtilities::setOsVersion(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    osVersion_ = std::move(v);
}
std::shared_ptr<DADateFormatter> DAUtilities::dateFormatter() const {
    std::lock_guard lock(mutex_);
    return dateFormatter_;
}
void DAUtilities::setDateFormatter(std::shared_ptr<DADateFormatter> formatter) {
    std::lock_guard lock(mutex_);
    dateFormatter_ = std::move(formatter);
}

std::optional<std::string> DAUtilities::uuidHashFromString(const torvos::Value& serial) const {
    // Non-text values and the empty string both give nullopt.
    if (!isNonEmptyString(serial)) {
        return std::nullopt;
    }
    // Characters are counted as UTF-16 code units.
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(*serial.asString());
    // Twelve units are needed for the four three-unit slices; anything after the twelfth unit is
    // ignored.
    if (text.length() < 12) {
        return std::nullopt;
    }
    // A slice that would cut a surrogate pair in two would carry half a
    // character (sent as U+FFFD): such a serial cannot be hashed.
    for (const int32_t cut : {3, 6, 9, 12}) {
        // The check covers the unit just before each cut and the unit at it. For example, a
        // character outside the BMP that starts at unit 2 sits across cut 3, so the serial is
        // refused.
        if (cut < text.length() && U16_IS_LEAD(text.charAt(cut - 1)) &&
            U16_IS_TRAIL(text.charAt(cut))) {
            return std::nullopt;
        }
    }
    const std::string uuid = randomUuidText();
    const auto groups = split(icu::UnicodeString::fromUTF8(uuid), u'-');
    // The five UUID groups are needed for the layout below.
    if (uuid.empty() || groups.size() < 5) {
        return std::nullopt;
    }
    // The slices are taken in serial order. For "ABCDEFGHIJKL", s1 is ABC, s2 is DEF, s3 is GHI
    // and s4 is JKL.
    const icu::UnicodeString s1 = icu::UnicodeString(text, 0, 3);
    const icu::UnicodeString s2 = icu::UnicodeString(text, 3, 3);
    const icu::UnicodeString s3 = icu::UnicodeString(text, 6, 3);
    const icu::UnicodeString s4 = icu::UnicodeString(text, 9, 3);

    // The slices are interleaved out of order between the UUID groups:
    // g0-GHI-g1-ABC-g2-JKL-g3-DEF-g4. That is 36 UUID characters, 12 serial units and 4 extra
    // dashes, 52 units in all, which is what serialNumberFromHash requires.
    icu::UnicodeString hash;
    hash.append(groups[0]).append(u'-').append(s3).append(u'-');
    hash.append(groups[1]).append(u'-').append(s1).append(u'-');
    hash.append(groups[2]).append(u'-').append(s4).append(u'-');
    hash.append(groups[3]).append(u'-').append(s2).append(u'-');
    hash.append(groups[4]);
    return utf8(hash);
}

std::string DAUtilities::serialNumberFromHash(const torvos::Value& hash) const {
    const std::string* s = hash.asString();
    if (s == nullptr) {
        return "";
    }
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(*s);
    // Only the exact 52-unit length built by uuidHashFromString is accepted.
    if (text.length() != 52) {
        return "";
    }
    const auto fields = split(text, u'-');
    // Fields 2, 4, 6 and 8 are taken as they come, also from a text with more
    // than nine fields; one with fewer carries no serial.
    if (fields.size() < 9) {
        return "";
    }
    icu::UnicodeString serial;
    // This reverses the interleave: field 3 holds s1, 7 holds s2, 1 holds s3 and 5 holds s4. Field
    // order matters, so swapping any index changes the serial returned.
    serial.append(fields[3]).append(fields[7]).append(fields[1]).append(fields[5]);
    return utf8(serial);
}

torvos::Value DAUtilities::getSerialNumberForPrimaryDevice() const {
    torvos::Value serial = answer(torvos::quiddex::kSerialNumber);
    // Absent, null and empty answers all count as no serial and lead to the log line below.
    if (!serial.isAbsentNullOrEmpty()) {
        return serial;
    }
    TORVOS_SYSLOG(torvos::log::kNotice, "Can't get serial from Quiddex");
    return torvos::Value();
}

std::optional<std::vector<std::string>> DAUtilities::getAuxHashedDeviceSerialNumberArray() const {
    const std::vector<std::string> serials = getAuxSerialNumbers();
    // nullopt means there were no serials at all. An empty vector means there were serials but
    // none could be hashed. With getAuxSerialNumbers returning none here, the result is nullopt.
    if (serials.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> hashes;
    hashes.reserve(1);
    for (const std::string& serial : serials) {
        if (serial.empty()) {
            continue;
        }
        if (auto hash = uuidHashFromString(torvos::Value(serial)); hash && !hash->empty()) {
            hashes.push_back(std::move(*hash));
        }
    }
    return hashes;
}

std::shared_ptr<DADeviceModel> DAUtilities::deviceModelForDeviceId(
    const torvos::Value& deviceId) const {
    auto device = DADeviceModel::modelWithDictionary();
    if (!device) {
        return nullptr;
    }
    // Converts an optional property to a Value, so nullopt becomes absent and then a null marker.
    auto text = [](const std::optional<std::string>& s) {
        return stringOrNullFromString(s ? torvos::Value(*s) : torvos::Value());
    };
    device->setDeviceId(deviceId);
    device->setDeviceName(stringOrNullFromString(getDeviceName()));
    device->setNandCapacity(stringOrNullFromNumber(getDiskCapacity()));
    device->setMeid(stringOrNullFromString(getMEID()));
    device->setImei(stringOrNullFromString(getIMEI()));
    device->setWifiAddress(stringOrNullFromString(getWiFiAddress()));
    device->setBluetoothAddress(stringOrNullFromString(getBluetoothAddress()));
    device->setIccid(stringOrNullFromString(getICCID()));
    device->setBasebandVersion(stringOrNullFromString(getBasebandFirmwareVersion()));
    device->setModelNumber(stringOrNullFromString(getModelNumber()));
    device->setDeviceColor(stringOrNullFromString(getDeviceColor()));
    device->setDeviceType(stringOrNullFromString(getDeviceType()));
    device->setCpuArchitecture(stringOrNullFromString(getCpuArchitecture()));
    // The baseband is asked for a second time. Any non-empty answer, of any type, counts as having
    // a baseband.
    device->setHasBaseband(!getBasebandFirmwareVersion().isAbsentNullOrEmpty());
    device->setMlbSerialNumber(stringOrNullFromString(getMLBSerialNumber()));
    device->setCurrentBatteryLevel(stringOrNullFromNumber(getBatteryLevel()));
    device->setIsBatteryCharging(isBatteryCharging());
    // The version, build and OS fields come from this object's locked properties, not from
    // Quiddex.
    device->setSystemVersion(text(osVersion()));
    device->setSystemBuild(stringOrNullFromString(getBuildVersion()));
    device->setDiagnosticsVersion(text(applicationVersion()));
    device->setDiagnosticsBuild(text(applicationBuild()));
    device->setCarrierBundleVersion(stringOrNullFromString(getCarrierBundleVersion()));
    device->setSystemUptime(stringOrNullFromNumber(getSystemUptime()));
    device->setCurrentStandbyTime(stringOrNullFromNumber(getCurrentStandbyTime()));
    device->setCurrentUsageTime(stringOrNullFromNumber(getCurrentUsageTime()));
    return device;
}

torvos::Value DAUtilities::getDeviceName() const {
    return answer(torvos::quiddex::kUserAssignedDeviceName);
}
torvos::Value DAUtilities::getBluetoothAddress() const {
    return answer(torvos::quiddex::kBluetoothAddress);
}
torvos::Value DAUtilities::getMEID() const {
    return answer(torvos::quiddex::kMobileEquipmentIdentifier);
}
torvos::Value DAUtilities::getWiFiAddress() const {
    return answer(torvos::quiddex::kWifiAddress);
}
torvos::Value DAUtilities::getDeviceColor() const {
    return answer(torvos::quiddex::kDeviceColor);
}
torvos::Value DAUtilities::getModelNumber() const {
    return answer(torvos::quiddex::kModelNumber);
}
torvos::Value DAUtilities::getIMEI() const {
    return answer(torvos::quiddex::kInternationalMobileEquipmentIdentity);
}
torvos::Value DAUtilities::getDeviceType() const {
    return answer(torvos::quiddex::kProductType);
}
torvos::Value DAUtilities::getBatteryLevel() const {
    return answer(torvos::quiddex::kBatteryCurrentCapacity);
}
torvos::Value DAUtilities::getDeviceVersion() const {
    return answer(torvos::quiddex::kProductVersion);
}
torvos::Value DAUtilities::getBuildVersion() const {
    return answer(torvos::quiddex::kBuildVersion);
}
torvos::Value DAUtilities::getCpuArchitecture() const {
    return answer(torvos::quiddex::kCPUArchitecture);
}
torvos::Value DAUtilities::getMLBSerialNumber() const {
    return answer(torvos::quiddex::kMLBSerialNumber);
}
torvos::Value DAUtilities::getICCID() const {
    return answer(torvos::quiddex::kIntegratedCircuitCardIdentifier);
}
torvos::Value DAUtilities::getBasebandFirmwareVersion() const {
    return answer(torvos::quiddex::kBasebandFirmwareVersion);
}

bool DAUtilities::isBatteryCharging() const {
    const torvos::Value charging = answer(torvos::quiddex::kBatteryIsCharging);
    const torvos::Number* n = charging.asNumber();
    // Only a Number answer can report charging; a missing or non-numeric answer reads as not
    // charging.
    return n != nullptr && n->boolValue();
}

torvos::Value DAUtilities::getDiskCapacity() const {
    const torvos::Value usage = answer(torvos::quiddex::kDiskUsage);
    const torvos::Dictionary* d = usage.asDictionary();
    // A missing, non-dictionary or empty DiskUsage answer gives absent. Otherwise the result is
    // whatever the dictionary holds under the capacity key.
    if (d == nullptr || d->empty()) {
        return torvos::Value();
    }
    return d->get(torvos::quiddex::kTotalDataCapacity);
}

torvos::Value DAUtilities::getCurrentUsageTime() const {
    return torvos::Value(-1.0f);
}
torvos::Value DAUtilities::getCurrentStandbyTime() const {
    return torvos::Value(-1.0f);
}

torvos::Value DAUtilities::getSystemUptime() const {
    timespec ts{};
    // CLOCK_BOOTTIME also counts time spent suspended. For example, 5 s plus 250000000 ns gives
    // 5.25.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        return torvos::Value();
    }
    return torvos::Value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

torvos::Value DAUtilities::getCarrierBundleVersion() const {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return torvos::Value();
    }
    std::error_code ec;
    // canonical resolves links and fails when the folder does not exist. Both that error and a
    // non-folder give absent.
    const auto bundle =
        std::filesystem::canonical(std::filesystem::path(home) / "Library" / "CarrierSettings", ec);
    if (ec || !std::filesystem::is_directory(bundle, ec)) {
        return torvos::Value();
    }
    const torvos::Value info = bundleInfo(bundle);
    // The value under BundleVersion is returned as stored, whatever its type.
    return info.isDictionary() ? info.asDictionary()->get("BundleVersion") : torvos::Value();
}

torvos::Value DAUtilities::getDiagnosticsVersion() {
    return torvos::Value(build::kShortVersionString);
}

torvos::Value DAUtilities::getDiagnosticsBuild() {
    return torvos::Value(build::kBundleVersion);
}

std::string DAUtilities::getCreatedDateString() const {
    const torvos::Date now = torvos::Date::now();
    // The formatter is copied out under the lock first, so a concurrent setDateFormatter cannot
    // destroy it while it formats.
    if (auto formatter = dateFormatter()) {
        return formatter->stringFromDate(now);
    }
    return now.description();
}

torvos::Value DAUtilities::stringOrNullFromString(const torvos::Value& v) {
    // Only an absent value becomes null; an explicit null or an empty string passes through
    // unchanged.
    return v.isAbsent() ? torvos::Value::null() : v;
}

torvos::Value DAUtilities::stringOrNullFromNumber(const torvos::Value& v) {
    // Unlike the string form, a null input also becomes the null marker. Any other value is turned
    // into its description text.
    if (v.isAbsentOrNull()) {
        return torvos::Value::null();
    }
    return torvos::Value(v.description());
}

torvos::Value DAUtilities::numberOrNullFromNumber(const torvos::Value& v) {
    return v.isAbsent() ? torvos::Value::null() : v;
}

torvos::Value DAUtilities::dictionaryOrNullFromDictionary(const torvos::Value& v) {
    return v.isAbsent() ? torvos::Value::null() : v;
}

}  // namespace tamsor
