#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.hpp"

// The varlink wire format shared by the service and the client: a stream of
// JSON objects, each followed by a NUL byte.
namespace torvos::ipc {

// Cuts a byte stream into messages. Bytes go in as they arrive; complete
// messages come out in order, without their NUL. A message longer than the
// bound, finished or not, is an error: nothing beyond it is buffered.
class MessageFramer {
  public:
    explicit MessageFramer(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

    void append(std::string_view bytes);

    enum class Result {
        Message,   // `message` holds the next complete message
        NeedMore,  // no complete message is buffered
        TooLarge,  // a message is over the bound; the stream cannot go on
    };
    // The next complete message; `message` stays valid until the next call
    // of any member.
    Result next(std::string_view& message);

    void setMaxMessageSize(std::size_t bytes) noexcept { maxMessageSize_ = bytes; }

    // Bytes of the unfinished message held.
    std::size_t buffered() const noexcept { return buffer_.size() - begin_; }
    void clear();

  private:
    std::size_t maxMessageSize_;
    std::string buffer_;
    std::size_t begin_ = 0;     // start of the first message not yet taken
    std::size_t scanFrom_ = 0;  // no NUL before this offset after begin_
};

// A call as the service reads it.
struct CallMessage {
    std::string method;  // never empty
    // Always a dictionary; when the message's parameters were not an object
    // it is empty and `parametersInvalid` is set.
    Value parameters;
    bool parametersInvalid = false;
    bool oneway = false;
    bool more = false;
    bool upgrade = false;
};

// Reads one message as a call. Empty, with the reason in `why`, when it is
// not JSON, not an object or has no method.
std::optional<CallMessage> readCall(std::string_view message, std::string* why = nullptr);

// A reply as the client reads it.
struct ReplyMessage {
    Value parameters;   // always a dictionary
    std::string error;  // the error name, empty for a successful reply
    bool continues = false;
};

// Reads one message as a reply. Empty, with the reason in `why`, when it is
// not JSON, not an object, has an invalid error name or parameters that are
// not an object.
std::optional<ReplyMessage> readReply(std::string_view message, std::string* why = nullptr);

}  // namespace torvos::ipc
