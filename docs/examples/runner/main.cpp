// A diagnostics runner: opens a session for this device, reports its status
// and acts on the server's commands until it says "Wait" or "Done". A
// "RunTest" command is answered with a results record and a data file.
//
//   tamsor-runner SERIAL WORKDIR
//
// The server is the one the preferences choose ("Server", "CustomServerURL"
// in the domain "com.velmora.Diagnostics"; see `tamsorctl defaults`).
#include <tamsor/client/Managers/DAConnectionManager.hpp>
#include <tamsor/dispatch/Dispatch.hpp>
#include <tamsor/foundation/Value.hpp>
#include <tamsor/library/TamsorVersion.hpp>
#include <tamsor/model/CDictionaryModel.hpp>
#include <tamsor/records/DACommandResponse.hpp>
#include <tamsor/records/DADeviceModel.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using torvos::Value;

// Stops a server that keeps sending work.
constexpr int kMaxCommands = 100;

std::string text(const Value& value) {
    return value.isString() ? *value.asString() : value.description();
}

bool fail(const std::string& what, const torvos::Error& error) {
    std::fprintf(stderr, "tamsor-runner: %s%s%s\n", what.c_str(), error ? ": " : "",
                 error ? error.localizedDescription().c_str() : "");
    return false;
}

// The upload's answer is delivered on the main queue, so this thread runs it
// while another one waits for the answer.
bool upload(tamsor::DAConnectionManager& manager, const fs::path& file, const Value& testId,
            const std::string& deviceId) {
    std::atomic<bool> done{false};
    bool sent = false;
    std::thread sender([&] {
        sent = manager.sendFilenamed(Value(file.string()), Value("1"), Value("1"), testId,
                                     Value("log"), Value(deviceId));
        done = true;
    });
    torvos::dispatch::mainQueue().runUntil(
        [&] { return done.load(); },
        tamsor::DAConnectionManager::kUploadWait + std::chrono::seconds(10));
    sender.join();
    return sent;
}

// Runs the test the command names: here, a results record that says it passed
// and a data file with what the test saw.
bool runTest(tamsor::DAConnectionManager& manager, const tamsor::DACommandResponse& command,
             const std::string& deviceId, const fs::path& workDir) {
    const Value testId = command.testId();
    std::printf("RunTest %s\n", text(testId).c_str());

    auto results = tamsor::CDictionaryModel::modelWithDictionary();
    results->setInternalDictionary(Value::dictionary(
        {{"deviceId", Value(deviceId)}, {"testId", testId}, {"passed", Value(true)}}));
    torvos::Error error;
    if (!manager.sendResultsObject(results, &error)) {
        return fail("the server did not take the results of test " + text(testId), error);
    }

    const fs::path file = workDir / ("test-" + text(testId) + ".log");
    {
        std::ofstream out(file, std::ios::binary);
        out << "test " << text(testId) << " data " << command.data().description() << "\n";
        if (!out) {
            return fail("cannot write " + file.string(), {});
        }
    }
    if (!upload(manager, file, testId, deviceId)) {
        return fail("the data file of test " + text(testId) + " was not uploaded", {});
    }
    return true;
}

bool run(const std::string& serial, const fs::path& workDir) {
    std::printf("libtamsor %s\n", tamsor::libraryVersion());
    tamsor::DAConnectionManager manager;
    torvos::Error error;
    if (!manager.sessionForSerialNumber(Value(serial), &error)) {
        return fail("no session for " + serial, error);
    }
    std::printf("session %s\n", manager.sessionIdStr()->c_str());

    const Value enrolled = manager.enrollArrayOfDeviceSNs(Value::array({Value(serial)}), &error);
    const torvos::Dictionary* devices = enrolled.asDictionary();
    const Value deviceIdValue = devices != nullptr ? devices->get(serial) : Value();
    if (!deviceIdValue.isString()) {
        return fail("the device was not enrolled", error);
    }
    const std::string deviceId = *deviceIdValue.asString();
    std::printf("device %s\n", deviceId.c_str());

    auto device = tamsor::DADeviceModel::modelWithDictionary();
    device->setDeviceId(Value(deviceId));
    device->setClientStatus(tamsor::kDMIdleState);
    std::shared_ptr<tamsor::DACommandResponse> command = manager.sendClientStatus(device, &error);
    for (int handled = 0; handled < kMaxCommands; ++handled) {
        if (!command) {
            return fail("no command from the server", error);
        }
        const std::string name = text(command->command());
        if (name == "Wait" || name == "Done") {
            std::printf("%s\n", name.c_str());
            return true;
        }
        if (name != "RunTest") {
            std::printf("ignoring %s\n", name.c_str());
            command = manager.getCommandForDeviceId(Value(deviceId), &error);
            continue;
        }
        device->setClientStatus(tamsor::kDMTestInProgressState);
        const bool passed = runTest(manager, *command, deviceId, workDir);
        device->setClientStatus(passed ? tamsor::kDMTestCompletedPassState
                                       : tamsor::kDMTestCompletedFailState);
        command = manager.sendClientStatus(device, &error);
        if (!passed) {
            return false;
        }
    }
    return fail("the server kept sending commands", {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tamsor-runner SERIAL WORKDIR\n");
        return 2;
    }
    return run(argv[1], argv[2]) ? 0 : 1;
}
