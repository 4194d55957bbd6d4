/*
 * Runs the diagnostics development server and tamsord as child processes for tests, isolated in a
 * temporary folder named after the test and this process id. ChildProcess spawns a program with
 * its stdout on a pipe and with an environment that overrides the parent's, and stops it with
 * SIGTERM, then SIGKILL if needed. TamsorHarness starts the devserver first and takes its port
 * from the first stdout line, then writes preferences that point at that port. startService later
 * launches tamsord with environment(), so both processes share the same preferences, answers and
 * log folders; control calls reach the devserver over HTTP on that port.
 */
#include "TamsorHarness.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "foundation/Json.hpp"
#include "ipc/Client.hpp"
#include "preferences/Preferences.hpp"
#include "service/TamsorInterface.hpp"

extern char** environ;

namespace tamsor::testing {

namespace {

// Preference domain that setPreference writes into, under the prefs folder that environment() also
// hands to tamsord.
constexpr const char* kDomain = "com.velmora.Diagnostics";

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the spawned program; the dup2 action below gives it a
    // copy on stdout, and that copy does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> envStrings;
    // Parent variables are kept unless env names them, so env replaces rather than duplicates: a
    // parent TORVOS_ROOT=/a with env TORVOS_ROOT=/b passes only /b.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (env.find(name) == env.end()) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        envStrings.push_back(name + "=" + value);
    }
    // envp and argv point into the strings' own buffers, so envStrings and argStrings must stay
    // alive until posix_spawn has returned.
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The write end was closed just above, so reads on this end see end-of-file once the child,
    // the only writer left, exits.
    stdoutFd_ = fds[0];
    // A constructor that throws never runs the destructor, so the read end has to be closed here
    // by hand.
    if (rc != 0) {
        ::close(stdoutFd_);
        throw std::runtime_error("cannot start " + path);
    }
}

ChildProcess::~ChildProcess() {
    // terminate() returns -1 at once for a child already reaped, so an earlier explicit call
    // leaves nothing to do here.
    terminate();
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
    }
}

std::string ChildProcess::firstLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads one byte per poll so that nothing after the newline is consumed. Each poll waits at
    // most 50 ms, so the deadline is overshot by about that much at most.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{stdoutFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        char c = 0;
        // End-of-file (the child closed stdout or exited) or a read error ends the wait early and
        // returns what was read so far, as a timeout does.
        if (::read(stdoutFd_, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return line;
}

int ChildProcess::terminate() {
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls without blocking every 5 ms for up to 5 s; a child still alive after that is sent
    // SIGKILL and reaped with a blocking wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    // A child ended by a signal, such as the SIGKILL above, yields -1 rather than an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TamsorHarness::TamsorHarness(const std::string& name,
                             const std::vector<std::string>& devserverArgs) {
    // The test name and the process id keep concurrent harnesses apart; remove_all clears a folder
    // left by an earlier run that had the same pid.
    dir_ = std::filesystem::temp_directory_path() /
           ("tamsor-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "log");
    socket_ = dir_ / "tamsor.socket";

    devserverArgs_ = devserverArgs;
    // startDevserver stores the port the devserver reports, and baseURL() below needs that port.
    startDevserver(0);

    ::setenv("TORVOS_PREFERENCES_DIR", (dir_ / "prefs").c_str(), 1);
    // The environment variable set just above points this process's preference store at the prefs
    // folder that tamsord also gets. resetCache is called after the change so the store uses the
    // new folder.
    torvos::preferences::resetCache();
    setServerURL(baseURL());
    setPreference("DALogLevel", torvos::Value(7));
    setDeviceAnswers(R"({"SerialNumber":"C02XK1ZQJGH5"})");
}

TamsorHarness::~TamsorHarness() {
    // Both processes are stopped before the folder they write into is removed.
    service_.reset();
    devserver_.reset();
    std::filesystem::remove_all(dir_);
}

void TamsorHarness::startDevserver(int port) {
    // With port 0 the devserver picks a port; restartDevserver passes the saved port instead.
    // Extra constructor arguments follow the port option.
    std::vector<std::string> args = {"--port", std::to_string(port)};
    args.insert(args.end(), devserverArgs_.begin(), devserverArgs_.end());
    devserver_ = std::make_unique<ChildProcess>(TAMSOR_DEVSERVER_PATH, args,
                                                std::map<std::string, std::string>{});
    // The first line must end in ':' followed by the port: a line ending in ':49152' sets port_ to
    // 49152. A line without a colon, including an empty one after the 10 s timeout, throws.
    const std::string line = devserver_->firstLine(std::chrono::seconds(10));
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) {
        throw std::runtime_error("the devserver did not start: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1));
}

void TamsorHarness::stopDevserver() {
    devserver_.reset();
}

void TamsorHarness::restartDevserver() {
    // The old process is reaped before the new one starts, so the port it held is released first.
    devserver_.reset();
    startDevserver(port_);
}

namespace {

// Whether every thread of a process is stopped by a signal ("T" in /proc).
bool allThreadsStopped(pid_t pid) {
    // A listing error, such as a pid whose /proc entry is gone, leaves ec set and the result is
    // false.
    std::error_code ec;
    std::size_t threads = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // The state letter comes right after ') ' that ends the command name; rfind skips any ')'
        // inside the name. For '1234 (dev) T 1', ')' is at index 9 and index 11 holds 'T'.
        const auto paren = text.rfind(')');
        if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'T') {
            return false;
        }
        ++threads;
    }
    // An empty task listing also counts as not stopped.
    return !ec && threads > 0;
}

}  // namespace

void TamsorHarness::suspendDevserver() {
    const pid_t pid = devserverPid();
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) {
        throw std::runtime_error("the devserver cannot be stopped");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls /proc every 1 ms for up to 10 s.
    while (!allThreadsStopped(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the devserver did not stop");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TamsorHarness::resumeDevserver() {
    // devserverPid() is -1 after stopDevserver, so resuming then throws.
    if (devserverPid() <= 0 || ::kill(devserverPid(), SIGCONT) != 0) {
        throw std::runtime_error("the devserver cannot be continued");
    }
}

std::map<std::string, std::string> TamsorHarness::environment() const {
    // The variables tamsord starts with: the prefs folder that setPreference writes, the answers
    // file from setDeviceAnswers, and the log folder that logLines reads.
    return {
        {"TORVOS_PREFERENCES_DIR", (dir_ / "prefs").string()},
        {"TORVOS_DEVICE_ANSWERS", (dir_ / "answers.json").string()},
        {"TORVOS_LOG_DIR", (dir_ / "log").string()},
        {"TORVOS_ROOT", dir_.string()},
        {"TORVOS_LOG_CONSOLE_LEVEL", "0"},
    };
}

void TamsorHarness::setPreference(const std::string& key, const torvos::Value& value) {
    torvos::Error error;
    if (!torvos::preferences::setValue(key, value, kDomain, &error)) {
        throw std::runtime_error(error.localizedDescription());
    }
}

void TamsorHarness::setDeviceAnswers(const std::string& json) {
    // Each call truncates the file and rewrites it, so earlier answers are gone.
    std::ofstream(dir_ / "answers.json") << json;
}

void TamsorHarness::setServerURL(const std::string& baseURL) {
    setPreference("Server", torvos::Value(5));
    setPreference("CustomServerURL", torvos::Value(baseURL));
}

void TamsorHarness::startService(const std::vector<std::string>& args) {
    // Any running tamsord is stopped and reaped before the old socket file is removed and a new
    // process is started.
    service_.reset();
    std::filesystem::remove(socket_);
    std::vector<std::string> all = {"--socket", socket_};
    all.insert(all.end(), args.begin(), args.end());
    service_ = std::make_unique<ChildProcess>(TAMSORD_PATH, all, environment());
    // The socket file appears when it is bound, a moment before it listens:
    // wait until a connection is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Retries every 5 ms for up to 10 s until connect yields a client; that client is discarded.
    while (!torvos::ipc::Client::connect(socket_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("tamsord did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

torvos::Value TamsorHarness::check() {
    torvos::Error error;
    // Each check opens its own connection.
    auto client = torvos::ipc::Client::connect(socket_, &error);
    if (!client) {
        throw std::runtime_error(error.localizedDescription());
    }
    const auto answer = client->call(kCheckAvailabilityMethod, torvos::Value(), &error);
    if (!answer || answer->isError()) {
        throw std::runtime_error("the check failed: " + error.localizedDescription());
    }
    return answer->parameters.asDictionary()->get("sessionId");
}

std::string TamsorHarness::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/torvos/v1.01/";
}

void TamsorHarness::fault(const std::string& endpoint, const torvos::Value& settings) {
    // settings is copied so the caller's value stays as it was. For endpoint "upload" with
    // {status:500}, the body holds status 500 plus endpoint "upload".
    torvos::Value body = settings.mutableCopy();
    body.asMutableDictionary()->set("endpoint", torvos::Value(endpoint));
    httplib::Client client("127.0.0.1", port_);
    const auto res = client.Post("/_control/fault", *torvos::json::write(body), "application/json");
    // Only a 200 answer counts as accepted; a refused connection gives no response and also
    // throws.
    if (!res || res->status != 200) {
        throw std::runtime_error("the fault was not accepted");
    }
}

torvos::Value TamsorHarness::devserverRequests() {
    httplib::Client client("127.0.0.1", port_);
    const auto res = client.Get("/_control/requests");
    // An unreachable devserver yields a null Value rather than an exception.
    return res ? torvos::json::read(res->body).asDictionary()->get("requests") : torvos::Value();
}

torvos::Value TamsorHarness::devserverState() {
    httplib::Client client("127.0.0.1", port_);
    const auto res = client.Get("/_control/state");
    return res ? torvos::json::read(res->body) : torvos::Value();
}

std::vector<std::string> TamsorHarness::logLines() const {
    std::vector<std::string> lines;
    // A missing log file reads as no lines.
    std::ifstream in(dir_ / "log" / "Diagnostics.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tamsor::testing
