#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Date.hpp"
#include "foundation/Export.hpp"
#include "foundation/Value.hpp"

namespace tamsor {

class DADeviceModel;

// Pattern of the date formatter that DAUtilities makes (UTS #35 letters).
inline constexpr const char* DADefaultDateFormat = "MM/DD/YYYY HH:MM:SS \u00b1HHMM";

// A date formatter: a UTS #35 pattern, a locale and a time zone. Safe to share
// between threads (each use takes the formatter's own lock).
class TAMSOR_EXPORT DADateFormatter {
  public:
    // nullptr when the formatter cannot be made. A locale that cannot be made
    // is left out; the formatter is still made.
    static std::shared_ptr<DADateFormatter> create(const std::string& pattern,
                                                   const std::string& locale, int gmtOffsetSeconds);
    ~DADateFormatter();
    std::string stringFromDate(torvos::Date date) const;

    struct Impl;

  private:
    explicit DADateFormatter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Knows who the device is: its serial number and reversible serial hash, the
// device facts, and the program's version texts. One shared instance per
// process; other instances behave the same. Properties are read and written
// atomically.
class TAMSOR_EXPORT DAUtilities {
  public:
    static DAUtilities& sharedInstance();
    DAUtilities();
    DAUtilities(const DAUtilities&) = delete;
    DAUtilities& operator=(const DAUtilities&) = delete;

    // ---- properties
    std::optional<std::string> applicationVersion() const;
    void setApplicationVersion(std::optional<std::string> v);
    std::optional<std::string> applicationBuild() const;
    void setApplicationBuild(std::optional<std::string> v);
    std::optional<std::string> appPlatform() const;
    void setAppPlatform(std::optional<std::string> v);
    std::optional<std::string> osVersion() const;
    void setOsVersion(std::optional<std::string> v);
    std::shared_ptr<DADateFormatter> dateFormatter() const;
    void setDateFormatter(std::shared_ptr<DADateFormatter> formatter);

    // ---- identity
    // The 52-character serial hash of the serial's first twelve characters
    // (UTF-16 units) with a fresh random UUID; nullopt for an absent, non-text
    // or short serial, and for one whose three-unit slices would split a
    // surrogate pair.
    std::optional<std::string> uuidHashFromString(const torvos::Value& serial) const;
    // The twelve serial characters carried by a serial hash (fields 4, 8, 2
    // and 6 of a 52-unit text), or "" when the text is no serial hash.
    std::string serialNumberFromHash(const torvos::Value& hash) const;
    // The device's own serial number, or absent (with a system-log line).
    torvos::Value getSerialNumberForPrimaryDevice() const;
    // Serial numbers of attached auxiliary devices: none on this system.
    std::vector<std::string> getAuxSerialNumbers() const { return {}; }
    std::optional<std::vector<std::string>> getAuxHashedDeviceSerialNumberArray() const;
    // A device record for this device, filled from the device facts.
    std::shared_ptr<DADeviceModel> deviceModelForDeviceId(const torvos::Value& deviceId) const;

    // ---- device facts (absent when unknown)
    torvos::Value getDeviceName() const;
    torvos::Value getBluetoothAddress() const;
    torvos::Value getMEID() const;
    torvos::Value getWiFiAddress() const;
    torvos::Value getDeviceColor() const;
    torvos::Value getModelNumber() const;
    torvos::Value getIMEI() const;
    torvos::Value getDeviceType() const;
    torvos::Value getBatteryLevel() const;
    torvos::Value getDeviceVersion() const;
    torvos::Value getBuildVersion() const;
    torvos::Value getCpuArchitecture() const;
    torvos::Value getMLBSerialNumber() const;
    torvos::Value getICCID() const;
    torvos::Value getBasebandFirmwareVersion() const;
    bool isBatteryCharging() const;
    // The total data capacity in bytes from the "DiskUsage" answer.
    torvos::Value getDiskCapacity() const;
    // Battery usage and standby times in seconds (32-bit floats): this
    // platform has no home-screen service, so both are -1 (unset).
    torvos::Value getCurrentUsageTime() const;
    torvos::Value getCurrentStandbyTime() const;
    // Seconds since boot (64-bit float).
    torvos::Value getSystemUptime() const;
    std::int64_t getWifiDeviceCount() const { return 0; }
    // "BundleVersion" of the carrier settings bundle under the home folder
    // (Library/CarrierSettings/Info.json), or absent.
    torvos::Value getCarrierBundleVersion() const;
    static torvos::Value getDiagnosticsVersion();
    static torvos::Value getDiagnosticsBuild();
    // The current date through dateFormatter, or its plain description.
    std::string getCreatedDateString() const;

    // ---- null-marker conversions used to fill records
    static torvos::Value stringOrNullFromString(const torvos::Value& v);
    static torvos::Value stringOrNullFromNumber(const torvos::Value& v);
    static torvos::Value numberOrNullFromNumber(const torvos::Value& v);
    static torvos::Value dictionaryOrNullFromDictionary(const torvos::Value& v);

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> applicationVersion_;
    std::optional<std::string> applicationBuild_;
    std::optional<std::string> appPlatform_;
    std::optional<std::string> osVersion_;
    std::shared_ptr<DADateFormatter> dateFormatter_;
};

}  // namespace tamsor
