/*
 * Implements the client subcommands. The constructor registers each subcommand on the CLI11 app
 * and binds its options to fields of one State object. parsed() reports whether any of them was
 * chosen, and run() initialises logging and dispatches to the first parsed subcommand's runX
 * method. Six of the runX methods reach the shared DAConnectionManager through State::manager(),
 * which first sets the session identifier from --session or the stored preference. Enroll,
 * profiles, status and command print the server's answer as one line of JSON. Every failure prints
 * one line through fail() and returns kClientFailed. Upload runs the transfer on a worker thread
 * while the calling thread drives the main dispatch queue.
 */
#include "Client.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "client/Managers/DAConnectionManager.hpp"
#include "device/DAUtilities.hpp"
#include "dispatch/Dispatch.hpp"
#include "foundation/Json.hpp"
#include "foundation/RegularFile.hpp"
#include "logging/DALoggingInit.hpp"
#include "model/CDictionaryModel.hpp"
#include "net/Url.hpp"
#include "preferences/Preferences.hpp"
#include "records/DACommandResponse.hpp"
#include "records/DADeviceModel.hpp"

namespace tamsor::ctl {

namespace {

// Largest results file read.
constexpr std::size_t kMaxResultsBytes = 16 * 1024 * 1024;
// Preference key, in kDiagnosticsPreferencesDomain, whose string value is the session used when
// --session is not given.
constexpr const char* kCurrentSessionKey = "currentSessionID";

using torvos::Value;

// One line of compact JSON.
void printJson(std::ostream& out, const Value& value) {
    // If the value cannot be written as JSON, the literal null is printed instead, so the line is
    // still valid JSON.
    out << torvos::json::write(value).value_or("null") << "\n";
}

// Turns absent fields into explicit JSON null, so every object built by commandJson carries all
// five keys.
Value orNull(const Value& v) {
    return v.isAbsent() ? Value::null() : v;
}

Value commandJson(const DACommandResponse& command) {
    return Value::dictionary({{"deviceId", orNull(command.deviceId())},
                              {"command", orNull(command.command())},
                              {"testId", orNull(command.testId())},
                              {"data", orNull(command.data())},
                              {"progress", orNull(command.progress())}});
}

// Why an operation that reports no error failed.
std::string reason(const torvos::Error& error) {
    // The manager can report failure and leave the error empty (false); in that case the fixed
    // text is used instead.
    return error ? error.localizedDescription()
                 : "the server's answer did not report success (see the Diagnostics log)";
}

// Reads the whole of `path` ("-": stdin), at most `limit` bytes.
std::optional<std::string> readInput(const std::string& path, std::size_t limit, std::string& why) {
    // Chunks accumulate in text. The limit is checked before each append, so no more than limit
    // bytes are ever kept. On failure, why is set and nullopt is returned.
    std::string text;
    auto take = [&](std::istream& in) {
        char buffer[65536];
        // read() fails on a short final chunk, but gcount() still holds the bytes it did read, so
        // the `|| gcount() > 0` keeps that tail. For example, a 70000-byte input reads 65536
        // bytes, then a failed read that still appends 4464, and the loop ends when gcount is 0.
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            // The limit is inclusive: exactly 16 MiB passes, and one more byte is refused.
            if (text.size() + static_cast<std::size_t>(in.gcount()) > limit) {
                why = fmt::format("{} is larger than {} bytes", path, limit);
                return false;
            }
            text.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
        // bad() marks a real read error. The fail and eof flags that a normal end of input sets
        // are not treated as errors.
        if (in.bad()) {
            why = "cannot read " + path;
            return false;
        }
        return true;
    };
    if (path == "-") {
        return take(std::cin) ? std::optional<std::string>(text) : std::nullopt;
    }
    // A pipe or a device never handed over as a file: it might never end.
    if (!torvos::openRegularFile(path)) {
        why = fmt::format("cannot read {}: {}", path, std::strerror(errno));
        return std::nullopt;
    }
    // The file is opened a second time as a stream once the regular-file check has passed; failing
    // at this step still yields a reason.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open " + path;
        return std::nullopt;
    }
    return take(in) ? std::optional<std::string>(text) : std::nullopt;
}

// "12.5 MiB"
std::string bytesText(double bytes) {
    // Divides by 1024 until the value is below 1024 or the unit reaches TiB. For example, 13107200
    // bytes goes to 12800, then to 12.5, giving "12.5 MiB". Bytes below 1024 are shown without
    // decimals: "500 B".
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

// A one-line progress bar (bytes, percent, rate), redrawn at most ten times
// a second.
class ProgressBar {
  public:
    // last_ starts one interval before start_, so the very first update() draws immediately rather
    // than being throttled.
    ProgressBar(std::ostream& err, std::uint64_t total)
        : err_(err), total_(total), start_(Clock::now()), last_(start_ - kInterval) {}

    // Both update() and finish() lock mutex_, so a draw from the upload's progress callback cannot
    // interleave with another draw or with the closing newline.
    void update(std::uint64_t sent, bool final = false) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // A final update skips the throttle, so the completed state is always drawn even if the
        // last draw was only milliseconds ago.
        if (!final && now - last_ < kInterval) {
            return;
        }
        last_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // A total of 0 (an empty file) shows 100%, which also avoids dividing by zero.
        const double percent = total_ > 0 ? 100.0 * static_cast<double>(sent) / total_ : 100.0;
        constexpr int kWidth = 30;
        // The bar is filled in proportion to the percentage: 50% gives 15 of the 30 cells.
        const int filled = static_cast<int>(percent * kWidth / 100.0);
        // The leading \r returns the cursor to the start of the line, so each draw overwrites the
        // previous bar in place.
        err_ << fmt::format("\r[{:<{}}] {} / {} {:3.0f}% {}/s ", std::string(filled, '#'), kWidth,
                            bytesText(static_cast<double>(sent)),
                            bytesText(static_cast<double>(total_)), percent,
                            bytesText(elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0))
             << std::flush;
    }
    // The newline leaves the last drawn bar on screen and moves later output onto a fresh line.
    void finish() {
        std::lock_guard lock(mutex_);
        err_ << "\n" << std::flush;
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};
    std::ostream& err_;
    std::uint64_t total_;
    Clock::time_point start_;
    Clock::time_point last_;
    std::mutex mutex_;
};

}  // namespace

// The subcommand pointers are owned by the CLI::App. The remaining fields are the targets CLI11
// writes option values into while parsing, and the runX methods read them afterwards.
struct ClientCommands::State {
    CLI::App* session = nullptr;
    CLI::App* enroll = nullptr;
    CLI::App* profiles = nullptr;
    CLI::App* status = nullptr;
    CLI::App* command = nullptr;
    CLI::App* results = nullptr;
    CLI::App* upload = nullptr;
    CLI::App* strings = nullptr;

    // When unset, manager() falls back to the session stored under kCurrentSessionKey.
    std::optional<std::string> sessionId;
    std::vector<std::string> serials;
    std::optional<std::string> profileDeviceId;
    std::string deviceId;
    std::optional<std::string> test;
    // Starts as kDMIdleState; capture_default_str shows this default in the help text.
    std::string state = kDMIdleState;
    double progress = 0;
    std::string file;
    std::string testId;
    std::string dataId;
    // Sequence and total are kept as text and passed to the server as string Values without being
    // parsed as numbers.
    std::string sequence;
    std::string total;
    std::string bundle;

    int runSession(std::ostream& out, std::ostream& err) const;
    int runEnroll(std::ostream& out, std::ostream& err) const;
    int runProfiles(std::ostream& out, std::ostream& err) const;
    int runStatus(std::ostream& out, std::ostream& err) const;
    int runCommand(std::ostream& out, std::ostream& err) const;
    int runResults(std::ostream& err) const;
    int runUpload(std::ostream& err) const;
    int runStrings(std::ostream& err) const;

    // The shared manager, in the session --session names (else the stored one).
    DAConnectionManager& manager() const {
        // This mutates the shared instance's session identifier on every call. A stored value that
        // is not a string clears it (nullopt).
        DAConnectionManager& m = DAConnectionManager::sharedInstance();
        if (sessionId) {
            m.setSessionIdStr(*sessionId);
        } else {
            const std::string domain(kDiagnosticsPreferencesDomain);
            // The domain is synchronized first, so the value read below is the one currently
            // stored rather than an earlier cached copy.
            torvos::preferences::synchronize(domain);
            const Value stored = torvos::preferences::copyValue(kCurrentSessionKey, domain);
            m.setSessionIdStr(stored.isString() ? std::optional<std::string>(*stored.asString())
                                                : std::nullopt);
        }
        return m;
    }
};

namespace {

int fail(std::ostream& err, const std::string& subcommand, const std::string& why) {
    err << "tamsorctl " << subcommand << ": " << why << "\n";
    return kClientFailed;
}

// The result is a Value that may not be a string, so every caller checks isString() before using
// it.
Value thisDeviceSerial() {
    return DAUtilities::sharedInstance().getSerialNumberForPrimaryDevice();
}

}  // namespace

ClientCommands::ClientCommands(CLI::App& app) : state_(std::make_unique<State>()) {
    State& s = *state_;
    // Adds --session to a subcommand. The session and strings subcommands do not get it.
    auto sessionOption = [&s](CLI::App* sub) {
        sub->add_option("--session", s.sessionId,
                        "Session identifier to send (default: the stored currentSessionID)");
    };

    s.session = app.add_subcommand("session",
                                   "Open a diagnostics session for this device and "
                                   "print its identifier");

    s.enroll = app.add_subcommand("enroll",
                                  "Enroll devices by serial number; prints the "
                                  "server's \"devices\" as JSON");
    s.enroll->add_option("serials", s.serials, "Serial numbers (default: this device's)");
    sessionOption(s.enroll);

    s.profiles = app.add_subcommand("profiles",
                                    "Send this device's profile; prints the "
                                    "server's \"devices\" as JSON");
    s.profiles->add_option("--device-id", s.profileDeviceId,
                           "Device identifier of the profile (default: this device's serial "
                           "number)");
    sessionOption(s.profiles);

    s.status = app.add_subcommand("status",
                                  "Report this device's state; prints the command "
                                  "the server returns as JSON");
    // required() only makes the flag mandatory. `--device-id ""` still parses, which is why the
    // run methods test for empty values themselves.
    s.status->add_option("--device-id", s.deviceId, "Device identifier")->required();
    s.status->add_option("--test", s.test, "Test being run");
    s.status->add_option("--state", s.state, "Device state")->capture_default_str();
    s.status->add_option("--progress", s.progress, "Progress of the test in percent")
        ->capture_default_str();
    sessionOption(s.status);

    s.command = app.add_subcommand("command",
                                   "Ask for a device's next command; prints it as "
                                   "JSON");
    s.command->add_option("--device-id", s.deviceId, "Device identifier")->required();
    sessionOption(s.command);

    s.results = app.add_subcommand("results",
                                   "Post a test's results: FILE (or - for stdin) "
                                   "holds one JSON object");
    s.results->add_option("file", s.file, "Results file, or -")->required();
    sessionOption(s.results);

    s.upload = app.add_subcommand("upload",
                                  "Upload a test's data file; the file is deleted "
                                  "once the server accepted it");
    s.upload->add_option("file", s.file, "Data file")->required();
    s.upload->add_option("--device-id", s.deviceId, "Device identifier")->required();
    s.upload->add_option("--test-id", s.testId, "Test identifier")->required();
    s.upload->add_option("--data-id", s.dataId, "Data identifier")->required();
    s.upload->add_option("--sequence", s.sequence, "Position of the file in the test's set")
        ->required();
    s.upload->add_option("--total", s.total, "Number of files of the test")->required();
    sessionOption(s.upload);

    s.strings = app.add_subcommand("strings",
                                   "Install the server's string table as "
                                   "BUNDLE_DIR/Base.l10n/Localized.strings");
    s.strings->add_option("bundle", s.bundle, "Bundle directory")->required();
}

ClientCommands::~ClientCommands() = default;

// Checks all eight subcommand pointers, which the constructor sets; it must therefore run after
// construction and parsing.
bool ClientCommands::parsed() const {
    const State& s = *state_;
    for (const CLI::App* sub :
         {s.session, s.enroll, s.profiles, s.status, s.command, s.results, s.upload, s.strings}) {
        if (sub->parsed()) {
            return true;
        }
    }
    return false;
}

// The chain falls back to runStrings when nothing else was parsed, so callers call run() only
// after parsed() has returned true.
int ClientCommands::run(std::ostream& out, std::ostream& err) const {
    DALoggingInit();
    const State& s = *state_;
    if (s.session->parsed()) {
        return s.runSession(out, err);
    }
    if (s.enroll->parsed()) {
        return s.runEnroll(out, err);
    }
    if (s.profiles->parsed()) {
        return s.runProfiles(out, err);
    }
    if (s.status->parsed()) {
        return s.runStatus(out, err);
    }
    if (s.command->parsed()) {
        return s.runCommand(out, err);
    }
    if (s.results->parsed()) {
        return s.runResults(err);
    }
    if (s.upload->parsed()) {
        return s.runUpload(err);
    }
    return s.runStrings(err);
}

// Opens the session for this device's serial through the shared instance directly, without
// manager(), so --session plays no part here.
int ClientCommands::State::runSession(std::ostream& out, std::ostream& err) const {
    const Value serial = thisDeviceSerial();
    if (!serial.isString()) {
        return fail(err, "session", "this device has no serial number");
    }
    torvos::Error error;
    const auto id =
        DAConnectionManager::sharedInstance().openSessionForSerialNumber(serial, &error);
    if (!id) {
        return fail(err, "session",
                    error ? error.localizedDescription()
                          : "the server opened no session (see the "
                            "Diagnostics log)");
    }
    out << *id << "\n";
    return kClientSucceeded;
}

int ClientCommands::State::runEnroll(std::ostream& out, std::ostream& err) const {
    std::vector<Value> list;
    // Any empty serial aborts before the request is made, so a partly valid list is never
    // enrolled.
    for (const std::string& serial : serials) {
        if (serial.empty()) {
            return fail(err, "enroll", "an empty serial number; nothing was sent");
        }
        list.emplace_back(serial);
    }
    // With no serials on the command line, the device's own serial is enrolled alone.
    if (list.empty()) {
        const Value serial = thisDeviceSerial();
        if (!serial.isString()) {
            return fail(err, "enroll", "this device has no serial number; name the serials");
        }
        list.push_back(serial);
    }
    torvos::Error error;
    const Value devices = manager().enrollArrayOfDeviceSNs(Value::array(std::move(list)), &error);
    // An absent result means failure. The error may be empty, and then a fixed message is used.
    if (devices.isAbsent()) {
        return fail(err, "enroll", error ? reason(error) : "the server accepted no devices");
    }
    printJson(out, devices);
    return kClientSucceeded;
}

int ClientCommands::State::runProfiles(std::ostream& out, std::ostream& err) const {
    // --device-id takes precedence over the serial number. An empty or non-string identifier is
    // refused before anything is sent.
    const Value id = profileDeviceId ? Value(*profileDeviceId) : thisDeviceSerial();
    if (!id.isString() || id.asString()->empty()) {
        return fail(err, "profiles", "no device identifier; nothing was sent");
    }
    const auto device = DAUtilities::sharedInstance().deviceModelForDeviceId(id);
    if (!device) {
        return fail(err, "profiles", "no device record could be made");
    }
    torvos::Error error;
    const Value devices = manager().sendProfilesForDevices(
        Value::array({Value(std::static_pointer_cast<torvos::Object>(device))}), &error);
    if (devices.isAbsent()) {
        return fail(err, "profiles", error ? reason(error) : "the server accepted no devices");
    }
    printJson(out, devices);
    return kClientSucceeded;
}

int ClientCommands::State::runStatus(std::ostream& out, std::ostream& err) const {
    if (deviceId.empty()) {
        return fail(err, "status", "--device-id is empty; nothing was sent");
    }
    const auto device = DAUtilities::sharedInstance().deviceModelForDeviceId(Value(deviceId));
    if (!device) {
        return fail(err, "status", "no device record could be made");
    }
    // The state and test are set on the record before sending; without --test the current test is
    // sent as null.
    device->setClientStatus(state);
    device->setCurrentTest(test ? Value(*test) : Value::null());
    // A whole progress value is sent as an integer and any other as a double. For example, 50.0
    // becomes 50, and 12.5 stays 12.5.
    const auto whole = static_cast<std::int64_t>(progress);
    device->setProgress(static_cast<double>(whole) == progress ? Value(whole) : Value(progress));
    torvos::Error error;
    const auto command = manager().sendClientStatus(device, &error);
    if (!command) {
        return fail(err, "status", reason(error));
    }
    printJson(out, commandJson(*command));
    return kClientSucceeded;
}

int ClientCommands::State::runCommand(std::ostream& out, std::ostream& err) const {
    if (deviceId.empty()) {
        return fail(err, "command", "--device-id is empty; nothing was sent");
    }
    torvos::Error error;
    const auto command = manager().getCommandForDeviceId(Value(deviceId), &error);
    if (!command) {
        return fail(err, "command", reason(error));
    }
    printJson(out, commandJson(*command));
    return kClientSucceeded;
}

int ClientCommands::State::runResults(std::ostream& err) const {
    std::string why;
    // Reads at most kMaxResultsBytes (16 MiB) from the file, or from stdin when the file is given
    // as "-".
    const auto text = readInput(file, kMaxResultsBytes, why);
    if (!text) {
        return fail(err, "results", why);
    }
    torvos::Error parseError;
    // Anything other than a JSON object is refused: a parse failure, an array or a number. The
    // parse error is used only to enrich the message.
    const Value object = torvos::json::read(*text, &parseError);
    if (!object.isDictionary()) {
        return fail(err, "results",
                    fmt::format("{} does not hold one JSON object{}", file,
                                parseError ? ": " + parseError.localizedDescription() : ""));
    }
    auto record = CDictionaryModel::modelWithDictionary();
    if (!record) {
        return fail(err, "results", "no results record could be made");
    }
    // The parsed object becomes the record's contents as a whole before the record is sent.
    record->setInternalDictionary(object);
    torvos::Error error;
    if (!manager().sendResultsObject(record, &error)) {
        return fail(err, "results", reason(error));
    }
    return kClientSucceeded;
}

int ClientCommands::State::runUpload(std::ostream& err) const {
    // Every flag in this list must be non-empty before the file is touched, so the failure message
    // names the first empty one.
    for (const auto& [flag, value] :
         {std::pair<const char*, const std::string*>{"--device-id", &deviceId},
          {"--data-id", &dataId},
          {"--sequence", &sequence},
          {"--total", &total}}) {
        if (value->empty()) {
            return fail(err, "upload", fmt::format("{} is empty; nothing was sent", flag));
        }
    }
    struct stat info {};
    // Also fills info, whose st_size becomes the progress bar's total. A path that is not a
    // readable regular file fails here, before anything is sent.
    if (!torvos::openRegularFile(file, &info)) {
        return fail(
            err, "upload",
            fmt::format("cannot read {}: {}; nothing was sent", file, std::strerror(errno)));
    }
    DAConnectionManager& m = manager();
    std::optional<ProgressBar> bar;
    // The bar is drawn only when stderr is a terminal, so redirected output never collects
    // \r-separated redraws.
    if (::isatty(STDERR_FILENO) == 1) {
        bar.emplace(err, static_cast<std::uint64_t>(info.st_size));
    }
    // The answer is delivered on the main queue, which this thread runs while
    // another one waits for it.
    std::atomic<bool> done{false};
    bool uploaded = false;
    // The worker captures locals by reference; it is joined before they go out of scope, and the
    // join also makes uploaded safe to read afterwards.
    std::thread worker([&] {
        uploaded = m.sendFilenamed(Value(file), Value(sequence), Value(total), Value(testId),
                                   Value(dataId), Value(deviceId), nullptr,
                                   DAConnectionManager::kUploadWait,
                                   bar ? DAConnectionManager::UploadProgress(
                                             [&bar](std::uint64_t sent) { bar->update(sent); })
                                       : nullptr);
        // Set only after uploaded has been written, so the predicate below sees the finished
        // result.
        done = true;
    });
    // Runs the main queue until the worker finishes, for at most kUploadWait plus ten seconds. The
    // join below still waits for sendFilenamed to return.
    torvos::dispatch::mainQueue().runUntil(
        [&done] { return done.load(); },
        DAConnectionManager::kUploadWait + std::chrono::seconds(10));
    worker.join();
    if (bar) {
        if (uploaded) {
            // The bar is forced to 100% only on success; after a failure it keeps the last amount
            // reported.
            bar->update(static_cast<std::uint64_t>(info.st_size), true);
        }
        bar->finish();
    }
    if (!uploaded) {
        return fail(err, "upload",
                    "the server did not accept the file; it was kept (see the Diagnostics log)");
    }
    return kClientSucceeded;
}

int ClientCommands::State::runStrings(std::ostream& err) const {
    // An empty bundle argument is refused before the shared instance is asked for anything.
    if (bundle.empty()) {
        return fail(err, "strings", "the bundle directory is empty");
    }
    if (!DAConnectionManager::sharedInstance().saveLocalizationToBundleURL(
            torvos::net::Url::fileUrl(bundle, true))) {
        return fail(err, "strings", "no new string table was installed (see the Diagnostics log)");
    }
    return kClientSucceeded;
}

}  // namespace tamsor::ctl
