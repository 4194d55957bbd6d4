#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "model/CDictionaryModel.hpp"

namespace tamsor {

// Device states: the values clientStatus takes.
inline constexpr const char* kDMIdleState = "Idle";
inline constexpr const char* kDMInfoState = "Info";
inline constexpr const char* kDMTestStartingState = "TestStarting";
inline constexpr const char* kDMTestInProgressState = "TestInProgress";
inline constexpr const char* kDMTestCompletingState = "TestCompleting";
inline constexpr const char* kDMTestCompletedPassState = "TestCompletedPass";
inline constexpr const char* kDMTestCompletedFailState = "TestCompletedFail";
inline constexpr const char* kDMTestAbortedState = "TestAborted";
inline constexpr const char* kDMExitingState = "Exiting";
inline constexpr const char* kDMUIUpdateInProgressState = "UIUpdateInProgress";
inline constexpr const char* kDMUIUpdateCompletedState = "UIUpdateCompleted";
inline constexpr const char* kDMSendResultsInProgressState = "SendResultsInProgress";
inline constexpr const char* kDMSendResultsCompletedState = "SendResultsCompleted";
inline constexpr const char* kDMPausedState = "Paused";
inline constexpr const char* kDMRuntimeMinorErrorState = "RuntimeMinorError";
inline constexpr const char* kDMRuntimeCriticalErrorState = "RuntimeCriticalError";
inline constexpr const char* kDMRuntimeFatalErrorState = "RuntimeFatalError";

// The profile and run state of one device under diagnosis. The profile
// fields live in the record's dictionary (what goes on the wire); the run
// state is held by the object itself and is never part of dictionary(), of
// a copy or of an archive. clientStatus, currentTest, progress, testResults
// and testFileName may be read on one thread while another sets them.
class TAMSOR_EXPORT DADeviceModel : public CDictionaryModel {
  public:
    static CModelClass& modelClass();
    CModelClass& objectClass() const override { return modelClass(); }

    // A record filled from `dictionary` (invalid values dropped), with the
    // run state at its defaults. No argument: an empty record.
    static std::shared_ptr<DADeviceModel> modelWithDictionary(
        const torvos::Value& dictionary = torvos::Value());

    // The profile fields from the dictionary; then the run state is reset
    // (never taken from the dictionary).
    bool initWithDictionary(const torvos::Value& dictionary) override;
    // Ends the current test: clientStatus "Idle", no test, progress 0, no
    // results, no file. primaryDevice, hashedSNString and the profile stay.
    void dropData();

    // ---- profile (strings may hold the null marker for an unknown fact)
    torvos::Value deviceId() const { return cpm_priv_getValueForProperty("deviceId"); }
    void setDeviceId(const torvos::Value& v) { cpm_priv_setValue(v, "deviceId"); }
    torvos::Value deviceName() const { return cpm_priv_getValueForProperty("deviceName"); }
    void setDeviceName(const torvos::Value& v) { cpm_priv_setValue(v, "deviceName"); }
    torvos::Value nandCapacity() const { return cpm_priv_getValueForProperty("nandCapacity"); }
    void setNandCapacity(const torvos::Value& v) { cpm_priv_setValue(v, "nandCapacity"); }
    torvos::Value meid() const { return cpm_priv_getValueForProperty("meid"); }
    void setMeid(const torvos::Value& v) { cpm_priv_setValue(v, "meid"); }
    torvos::Value imei() const { return cpm_priv_getValueForProperty("imei"); }
    void setImei(const torvos::Value& v) { cpm_priv_setValue(v, "imei"); }
    torvos::Value wifiAddress() const { return cpm_priv_getValueForProperty("wifiAddress"); }
    void setWifiAddress(const torvos::Value& v) { cpm_priv_setValue(v, "wifiAddress"); }
    torvos::Value bluetoothAddress() const {
        return cpm_priv_getValueForProperty("bluetoothAddress");
    }
    void setBluetoothAddress(const torvos::Value& v) { cpm_priv_setValue(v, "bluetoothAddress"); }
    torvos::Value iccid() const { return cpm_priv_getValueForProperty("iccid"); }
    void setIccid(const torvos::Value& v) { cpm_priv_setValue(v, "iccid"); }
    torvos::Value basebandVersion() const {
        return cpm_priv_getValueForProperty("basebandVersion");
    }
    void setBasebandVersion(const torvos::Value& v) { cpm_priv_setValue(v, "basebandVersion"); }
    torvos::Value modelNumber() const { return cpm_priv_getValueForProperty("modelNumber"); }
    void setModelNumber(const torvos::Value& v) { cpm_priv_setValue(v, "modelNumber"); }
    torvos::Value deviceColor() const { return cpm_priv_getValueForProperty("deviceColor"); }
    void setDeviceColor(const torvos::Value& v) { cpm_priv_setValue(v, "deviceColor"); }
    torvos::Value deviceType() const { return cpm_priv_getValueForProperty("deviceType"); }
    void setDeviceType(const torvos::Value& v) { cpm_priv_setValue(v, "deviceType"); }
    torvos::Value cpuArchitecture() const {
        return cpm_priv_getValueForProperty("cpuArchitecture");
    }
    void setCpuArchitecture(const torvos::Value& v) { cpm_priv_setValue(v, "cpuArchitecture"); }
    bool hasBaseband() const { return typedValue<bool>("hasBaseband"); }
    void setHasBaseband(bool v) { setTypedValue("hasBaseband", v); }
    torvos::Value mlbSerialNumber() const {
        return cpm_priv_getValueForProperty("mlbSerialNumber");
    }
    void setMlbSerialNumber(const torvos::Value& v) { cpm_priv_setValue(v, "mlbSerialNumber"); }
    torvos::Value currentBatteryLevel() const {
        return cpm_priv_getValueForProperty("currentBatteryLevel");
    }
    void setCurrentBatteryLevel(const torvos::Value& v) {
        cpm_priv_setValue(v, "currentBatteryLevel");
    }
    bool isBatteryCharging() const { return typedValue<bool>("isBatteryCharging"); }
    void setIsBatteryCharging(bool v) { setTypedValue("isBatteryCharging", v); }
    torvos::Value systemVersion() const { return cpm_priv_getValueForProperty("systemVersion"); }
    void setSystemVersion(const torvos::Value& v) { cpm_priv_setValue(v, "systemVersion"); }
    torvos::Value systemBuild() const { return cpm_priv_getValueForProperty("systemBuild"); }
    void setSystemBuild(const torvos::Value& v) { cpm_priv_setValue(v, "systemBuild"); }
    torvos::Value diagnosticsVersion() const {
        return cpm_priv_getValueForProperty("diagnosticsVersion");
    }
    void setDiagnosticsVersion(const torvos::Value& v) {
        cpm_priv_setValue(v, "diagnosticsVersion");
    }
    torvos::Value diagnosticsBuild() const {
        return cpm_priv_getValueForProperty("diagnosticsBuild");
    }
    void setDiagnosticsBuild(const torvos::Value& v) { cpm_priv_setValue(v, "diagnosticsBuild"); }
    torvos::Value carrierBundleVersion() const {
        return cpm_priv_getValueForProperty("carrierBundleVersion");
    }
    void setCarrierBundleVersion(const torvos::Value& v) {
        cpm_priv_setValue(v, "carrierBundleVersion");
    }
    torvos::Value systemUptime() const { return cpm_priv_getValueForProperty("systemUptime"); }
    void setSystemUptime(const torvos::Value& v) { cpm_priv_setValue(v, "systemUptime"); }
    torvos::Value currentStandbyTime() const {
        return cpm_priv_getValueForProperty("currentStandbyTime");
    }
    void setCurrentStandbyTime(const torvos::Value& v) {
        cpm_priv_setValue(v, "currentStandbyTime");
    }
    torvos::Value currentUsageTime() const {
        return cpm_priv_getValueForProperty("currentUsageTime");
    }
    void setCurrentUsageTime(const torvos::Value& v) { cpm_priv_setValue(v, "currentUsageTime"); }

    // ---- run state
    // Non-atomic: set by the owner before the record is shared.
    bool isPrimaryDevice() const noexcept { return primaryDevice_; }
    void setPrimaryDevice(bool v) noexcept { primaryDevice_ = v; }
    const std::optional<std::string>& hashedSNString() const noexcept { return hashedSNString_; }
    void setHashedSNString(std::optional<std::string> v) { hashedSNString_ = std::move(v); }
    // Atomic: a reader never sees a half-written value.
    std::string clientStatus() const;
    void setClientStatus(std::string status);
    // A string, or the null marker when no test runs.
    torvos::Value currentTest() const;
    void setCurrentTest(torvos::Value test);
    // A number (percent).
    torvos::Value progress() const;
    void setProgress(torvos::Value progress);
    torvos::Value testResults() const;
    void setTestResults(torvos::Value results);
    std::optional<std::string> testFileName() const;
    void setTestFileName(std::optional<std::string> name);

  private:
    void resetRunState();

    bool primaryDevice_ = false;
    std::optional<std::string> hashedSNString_;

    mutable std::mutex runStateMutex_;
    std::string clientStatus_ = kDMIdleState;
    torvos::Value currentTest_ = torvos::Value::null();
    torvos::Value progress_ = torvos::Value(0);
    torvos::Value testResults_;
    std::optional<std::string> testFileName_;
};

}  // namespace tamsor
