#pragma once

#include <string>
#include <string_view>

#include "foundation/Value.hpp"

// The device-answer query: answers questions about this device by question
// key. Answers come first from an answers file ($TORVOS_DEVICE_ANSWERS, a
// JSON object of question key -> answer), then from what Linux tells about the
// machine (DMI, /sys/class/power_supply, /sys/class/net, statvfs, uname,
// /etc/os-release). Every fixed path is resolved through torvos::rootPath.
namespace torvos::quiddex {

// Question keys answered by the Linux backend (the answers file may answer
// any key).
inline constexpr const char* kSerialNumber = "SerialNumber";
inline constexpr const char* kUserAssignedDeviceName = "UserAssignedDeviceName";
inline constexpr const char* kBluetoothAddress = "BluetoothAddress";
inline constexpr const char* kMobileEquipmentIdentifier = "MobileEquipmentIdentifier";
inline constexpr const char* kWifiAddress = "WifiAddress";
inline constexpr const char* kDeviceColor = "DeviceColor";
inline constexpr const char* kModelNumber = "ModelNumber";
inline constexpr const char* kInternationalMobileEquipmentIdentity =
    "InternationalMobileEquipmentIdentity";
inline constexpr const char* kProductType = "ProductType";
inline constexpr const char* kProductVersion = "ProductVersion";
inline constexpr const char* kBuildVersion = "BuildVersion";
inline constexpr const char* kCPUArchitecture = "CPUArchitecture";
inline constexpr const char* kMLBSerialNumber = "MLBSerialNumber";
inline constexpr const char* kIntegratedCircuitCardIdentifier = "IntegratedCircuitCardIdentifier";
inline constexpr const char* kBasebandFirmwareVersion = "BasebandFirmwareVersion";
inline constexpr const char* kBatteryCurrentCapacity = "BatteryCurrentCapacity";
inline constexpr const char* kBatteryIsCharging = "BatteryIsCharging";
inline constexpr const char* kDiskUsage = "DiskUsage";

// Keys inside the "DiskUsage" answer (numbers of bytes, unsigned 64-bit).
inline constexpr const char* kTotalDataCapacity = "TotalDataCapacity";
inline constexpr const char* kAmountDataAvailable = "AmountDataAvailable";

// The log that warnings go to.
inline constexpr const char* kLogName = "Quiddex";

// Environment variable naming the answers file.
inline constexpr const char* kAnswersFileVariable = "TORVOS_DEVICE_ANSWERS";

// The answer for a question key: a string, number, boolean or dictionary
// owned by the caller, or an absent Value when nothing knows the answer.
//
// An answer in the answers file wins. A key that the file maps to JSON null is
// known to have no answer (the backend is not asked), so a file can hide a
// fact the machine would otherwise report. An answers file that cannot be read
// or is not a JSON object is ignored with one warning on the log kLogName
// (repeated only when the file changes) and the backend answers alone.
//
// Backend answers:
//   SerialNumber            DMI product_serial, else chassis_serial
//   MLBSerialNumber         DMI board_serial
//   ProductType             DMI product_name
//   ModelNumber             DMI product_sku, else product_name
//   UserAssignedDeviceName  PRETTY_HOSTNAME of /etc/machine-info, else /etc/hostname
//   WifiAddress             MAC address of the first wireless interface in /sys/class/net
//   BatteryCurrentCapacity  charge level in percent (integer) of the first system battery
//   BatteryIsCharging       whether that battery's status is "Charging"
//   DiskUsage               statvfs of the root: TotalDataCapacity, AmountDataAvailable
//   CPUArchitecture         uname machine ("x86_64", "aarch64", ...)
//   ProductVersion          VERSION_ID of /etc/os-release (or /usr/lib/os-release)
//   BuildVersion            BUILD_ID, else IMAGE_VERSION of the same file
// Unreadable entries and DMI placeholder texts ("To Be Filled By O.E.M.",
// "Not Specified", ...) count as unknown. The other keys are answered only by
// the answers file.
//
// Safe to call from any thread.
Value copyAnswer(std::string_view questionKey);

}  // namespace torvos::quiddex
