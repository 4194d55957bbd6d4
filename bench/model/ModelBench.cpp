// Building a device record from a 25-entry dictionary and reading every field
// back, beside a plain copy of the same dictionary. The record round trip is
// meant to cost less than five times the copy.
#include <benchmark/benchmark.h>

#include "foundation/Value.hpp"
#include "records/DADeviceModel.hpp"

namespace {

using tamsor::DADeviceModel;
using torvos::Value;

// The shape of a profile as the device-information helpers fill it.
Value deviceProfile() {
    // 25 entries, all strings except hasBaseband and isBatteryCharging, which are booleans; each
    // key has one matching accessor read in BM_DeviceModelRoundTrip.
    return Value::dictionary({
        {"deviceId", "00008030-001A2B3C4D5E6F70"},
        {"deviceName", "Bench Probe"},
        {"nandCapacity", "128 GB"},
        {"meid", "35209900176148"},
        {"imei", "352099001761481"},
        {"wifiAddress", "a4:83:e7:12:34:56"},
        {"bluetoothAddress", "a4:83:e7:12:34:57"},
        {"iccid", "8901410321111851072"},
        {"basebandVersion", "3.02.01"},
        {"modelNumber", "MX-4410"},
        {"deviceColor", "1"},
        {"deviceType", "Phone12,1"},
        {"cpuArchitecture", "arm64e"},
        {"hasBaseband", true},
        {"mlbSerialNumber", "C0790120AQ0L7R8A"},
        {"currentBatteryLevel", "87"},
        {"isBatteryCharging", false},
        {"systemVersion", "12.4"},
        {"systemBuild", "21F79"},
        {"diagnosticsVersion", "1.0.0"},
        {"diagnosticsBuild", "1"},
        {"carrierBundleVersion", "47.0"},
        {"systemUptime", "123456"},
        {"currentStandbyTime", "3600"},
        {"currentUsageTime", "1800"},
    });
}

// The baseline: the cost of one mutable copy of the same profile that the record is built from.
void BM_DictionaryCopy(benchmark::State& state) {
    // The profile is built once, outside the loop, so only the copy is timed.
    const Value profile = deviceProfile();
    for (auto _ : state) {
        Value copy = profile.mutableCopy();
        // DoNotOptimize stops the compiler from dropping the copy, whose result is otherwise
        // unused.
        benchmark::DoNotOptimize(copy);
    }
    // One item per iteration, so items per second reads as dictionaries per second here and
    // records per second in the round trip.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("dictionaries/s");
}
BENCHMARK(BM_DictionaryCopy);

void BM_DeviceModelRoundTrip(benchmark::State& state) {
    const Value profile = deviceProfile();
    DADeviceModel::modelClass().initialize();  // registration is a one-off, not measured
    for (auto _ : state) {
        // Each iteration builds a new record from the same profile, so construction is part of
        // every measured iteration.
        auto device = DADeviceModel::modelWithDictionary(profile);
        // All 25 accessors are read, one for each dictionary entry, and each result passes through
        // DoNotOptimize so no read can be removed.
        benchmark::DoNotOptimize(device->deviceId());
        benchmark::DoNotOptimize(device->deviceName());
        benchmark::DoNotOptimize(device->nandCapacity());
        benchmark::DoNotOptimize(device->meid());
        benchmark::DoNotOptimize(device->imei());
        benchmark::DoNotOptimize(device->wifiAddress());
        benchmark::DoNotOptimize(device->bluetoothAddress());
        benchmark::DoNotOptimize(device->iccid());
        benchmark::DoNotOptimize(device->basebandVersion());
        benchmark::DoNotOptimize(device->modelNumber());
        benchmark::DoNotOptimize(device->deviceColor());
        benchmark::DoNotOptimize(device->deviceType());
        benchmark::DoNotOptimize(device->cpuArchitecture());
        benchmark::DoNotOptimize(device->hasBaseband());
        benchmark::DoNotOptimize(device->mlbSerialNumber());
        benchmark::DoNotOptimize(device->currentBatteryLevel());
        benchmark::DoNotOptimize(device->isBatteryCharging());
        benchmark::DoNotOptimize(device->systemVersion());
        benchmark::DoNotOptimize(device->systemBuild());
        benchmark::DoNotOptimize(device->diagnosticsVersion());
        benchmark::DoNotOptimize(device->diagnosticsBuild());
        benchmark::DoNotOptimize(device->carrierBundleVersion());
        benchmark::DoNotOptimize(device->systemUptime());
        benchmark::DoNotOptimize(device->currentStandbyTime());
        benchmark::DoNotOptimize(device->currentUsageTime());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("records/s");
}
// Both benchmarks run in one process, so comparing their items per second compares them under the
// same machine state.
BENCHMARK(BM_DeviceModelRoundTrip);

}  // namespace

BENCHMARK_MAIN();
