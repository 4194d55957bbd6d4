/*
 * Registers the device record class. Its dynamic profile properties live in the inherited
 * dictionary storage, while run-state properties are plain fields on the object. Construction from
 * a dictionary fills the profile and then resets the run state. The five mutable run-state fields
 * share one mutex, which each getter and setter takes, while primaryDevice and hashedSNString are
 * unguarded.
 */
#include "records/DADeviceModel.hpp"

namespace tamsor {

namespace {

// Entries marked "D" are dictionary-backed and go through validation. The rest name backing fields
// through "V" and a getter through "G", and are served by this object's own methods.
constexpr PropertyDescriptor kProperties[] = {
    {"deviceId", "T@\"String\",C,D"},
    {"deviceName", "T@\"String\",C,D"},
    {"nandCapacity", "T@\"String\",C,D"},
    {"meid", "T@\"String\",C,D"},
    {"imei", "T@\"String\",C,D"},
    {"wifiAddress", "T@\"String\",C,D"},
    {"bluetoothAddress", "T@\"String\",C,D"},
    {"iccid", "T@\"String\",C,D"},
    {"basebandVersion", "T@\"String\",C,D"},
    {"modelNumber", "T@\"String\",C,D"},
    {"deviceColor", "T@\"String\",C,D"},
    {"deviceType", "T@\"String\",C,D"},
    {"cpuArchitecture", "T@\"String\",C,D"},
    {"hasBaseband", "TB,D"},
    {"mlbSerialNumber", "T@\"String\",C,D"},
    {"currentBatteryLevel", "T@\"String\",C,D"},
    {"isBatteryCharging", "TB,D"},
    {"systemVersion", "T@\"String\",C,D"},
    {"systemBuild", "T@\"String\",C,D"},
    {"diagnosticsVersion", "T@\"String\",C,D"},
    {"diagnosticsBuild", "T@\"String\",C,D"},
    {"carrierBundleVersion", "T@\"String\",C,D"},
    {"systemUptime", "T@\"String\",C,D"},
    {"currentStandbyTime", "T@\"String\",C,D"},
    {"currentUsageTime", "T@\"String\",C,D"},
    // Run state, held by the object (not dynamic, so not in the dictionary).
    {"primaryDevice", "TB,N,GisPrimaryDevice,VprimaryDevice"},
    {"hashedSNString", "T@\"String\",C,N,VhashedSNString"},
    {"clientStatus", "T@\"String\",C,VclientStatus"},
    {"currentTest", "T@\"String\",C,VcurrentTest"},
    {"progress", "T@\"Number\",&,Vprogress"},
    {"testResults", "T@,&,VtestResults"},
    {"testFileName", "T@\"String\",C,VtestFileName"},
};

}  // namespace

CModelClass& DADeviceModel::modelClass() {
    static CModelClass& cls = *new CModelClass(
        "DADeviceModel", &CDictionaryModel::modelClass(), kProperties,
        []() -> std::shared_ptr<CPropertyModel> { return std::make_shared<DADeviceModel>(); });
    return cls;
}

namespace {
[[maybe_unused]] const CModelClass& kRegistered = DADeviceModel::modelClass();
}

std::shared_ptr<DADeviceModel> DADeviceModel::modelWithDictionary(const torvos::Value& dictionary) {
    return CDictionaryModel::modelWithDictionary<DADeviceModel>(dictionary);
}

// The base fills the profile first, so a failed fill leaves the run state untouched.
// Re-initialising also clears primaryDevice and hashedSNString, which dropData keeps.
bool DADeviceModel::initWithDictionary(const torvos::Value& dictionary) {
    if (!CDictionaryModel::initWithDictionary(dictionary)) {
        return false;
    }
    hashedSNString_.reset();
    primaryDevice_ = false;
    resetRunState();
    return true;
}

void DADeviceModel::dropData() {
    resetRunState();
}

// A single lock is held across all five writes, so no getter or setter runs partway through a
// reset.
void DADeviceModel::resetRunState() {
    std::lock_guard lock(runStateMutex_);
    clientStatus_ = kDMIdleState;
    currentTest_ = torvos::Value::null();
    progress_ = torvos::Value(0);
    testResults_ = torvos::Value();
    testFileName_.reset();
}

// Each getter returns a copy taken under the lock, so the caller's value stays valid after a later
// set.
std::string DADeviceModel::clientStatus() const {
    std::lock_guard lock(runStateMutex_);
    return clientStatus_;
}

void DADeviceModel::setClientStatus(std::string status) {
    std::lock_guard lock(runStateMutex_);
    clientStatus_ = std::move(status);
}

torvos::Value DADeviceModel::currentTest() const {
    std::lock_guard lock(runStateMutex_);
    return currentTest_;
}

void DADeviceModel::setCurrentTest(torvos::Value test) {
    std::lock_guard lock(runStateMutex_);
    currentTest_ = std::move(test);
}

torvos::Value DADeviceModel::progress() const {
    std::lock_guard lock(runStateMutex_);
    return progress_;
}

void DADeviceModel::setProgress(torvos::Value progress) {
    std::lock_guard lock(runStateMutex_);
    progress_ = std::move(progress);
}

torvos::Value DADeviceModel::testResults() const {
    std::lock_guard lock(runStateMutex_);
    return testResults_;
}

void DADeviceModel::setTestResults(torvos::Value results) {
    std::lock_guard lock(runStateMutex_);
    testResults_ = std::move(results);
}

std::optional<std::string> DADeviceModel::testFileName() const {
    std::lock_guard lock(runStateMutex_);
    return testFileName_;
}

// The setters move the argument in while holding the lock, so readers see the old value or the new
// one.
void DADeviceModel::setTestFileName(std::optional<std::string> name) {
    std::lock_guard lock(runStateMutex_);
    testFileName_ = std::move(name);
}

}  // namespace tamsor
