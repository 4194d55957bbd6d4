#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/Value.hpp"

namespace tamsor::testing {

// A child process started with extra environment variables; killed and reaped
// when the object goes.
class ChildProcess {
  public:
    ChildProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // The first line the child writes on stdout (waits up to `timeout`).
    std::string firstLine(std::chrono::milliseconds timeout);
    // Sends SIGTERM and waits; returns the exit status (-1 when killed).
    int terminate();

  private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
};

// A diagnostics server (tamsor-devserver) and a tamsord talking to it, each in
// its own process, with their own preferences, device answers and logs in a
// temporary folder.
class TamsorHarness {
  public:
    explicit TamsorHarness(const std::string& name,
                           const std::vector<std::string>& devserverArgs = {});
    ~TamsorHarness();

    // Preferences of the "com.velmora.Diagnostics" domain (written before
    // tamsord starts or while it runs: every check reads them afresh).
    void setPreference(const std::string& key, const torvos::Value& value);
    void setDeviceAnswers(const std::string& json);
    // Points the service at a base URL other than the devserver's.
    void setServerURL(const std::string& baseURL);
    // Starts tamsord (again, when it runs already), with `args` after the
    // socket option.
    void startService(const std::vector<std::string>& args = {});

    // One availability check over the service's socket: the "sessionId"
    // parameter (a string, or the null marker).
    torvos::Value check();

    // Stops the devserver (the server is then down: connections are refused),
    // and starts it again on the same port, forgetting its sessions.
    void stopDevserver();
    void restartDevserver();
    // Stops the devserver's process (SIGSTOP) and returns once the kernel has
    // stopped it: connections are then taken, never answered. A signal only
    // stops a process when its threads next run, so sending it is not enough.
    void suspendDevserver();
    void resumeDevserver();

    // The devserver's control endpoints.
    void fault(const std::string& endpoint, const torvos::Value& settings);
    torvos::Value devserverRequests();
    torvos::Value devserverState();
    std::string baseURL() const;
    int port() const noexcept { return port_; }

    const std::filesystem::path& socketPath() const noexcept { return socket_; }
    // Process id of the devserver (-1 while it is stopped).
    pid_t devserverPid() const noexcept { return devserver_ ? devserver_->pid() : -1; }
    // Process id of tamsord (-1 before startService).
    pid_t servicePid() const noexcept { return service_ ? service_->pid() : -1; }
    // Lines of the "Diagnostics" log file written by tamsord.
    std::vector<std::string> logLines() const;
    const std::filesystem::path& directory() const noexcept { return dir_; }
    std::map<std::string, std::string> environment() const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::unique_ptr<ChildProcess> devserver_;
    std::unique_ptr<ChildProcess> service_;
    std::vector<std::string> devserverArgs_;
    int port_ = 0;

    void startDevserver(int port);
};

}  // namespace tamsor::testing
