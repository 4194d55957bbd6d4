#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.hpp"
#include "foundation/Value.hpp"
#include "ipc/Message.hpp"
#include "ipc/Service.hpp"

namespace torvos::ipc {

// A blocking varlink client on one connection. Not for use by several
// threads at once.
class Client {
  public:
    // A reply: its parameters (a dictionary), and the error name when the
    // service answered with an error.
    struct Answer {
        Value parameters;
        std::string error;
        bool isError() const noexcept { return !error.empty(); }
    };

    static std::unique_ptr<Client> connect(const std::string& socketPath, Error* error = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends a call and waits for its reply. Null with an error (this layer's
    // domain) when the call could not be made or no reply arrived.
    std::optional<Answer> call(std::string_view method, const Value& parameters = {},
                               Error* error = nullptr);
    // Sends a call without waiting: oneway calls get no reply; for the
    // others, receive() collects replies in call order.
    bool send(std::string_view method, const Value& parameters = {}, bool oneway = false,
              Error* error = nullptr);
    std::optional<Answer> receive(Error* error = nullptr);
    // Writes bytes as they are (tests use this to misbehave).
    bool sendRaw(std::string_view bytes, Error* error = nullptr);

    // Bound on waiting for one reply; default 60 s.
    void setTimeout(Duration timeout) { timeout_ = timeout; }
    // Replies larger than this are refused; default 16 MiB.
    void setMaxMessageSize(std::size_t bytes) { framer_.setMaxMessageSize(bytes); }

    int nativeHandle() const noexcept { return fd_; }
    void close();

  private:
    explicit Client(int fd) : fd_(fd) {}

    int fd_ = -1;
    MessageFramer framer_{16 * 1024 * 1024};
    Duration timeout_ = std::chrono::seconds(60);
    // The socket's receive timeout as last set; none before the first wait.
    std::optional<std::chrono::microseconds> armedWait_;

    bool armReceiveTimeout(std::chrono::microseconds wait, Error* error);
};

}  // namespace torvos::ipc
