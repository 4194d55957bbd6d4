/*
 * Connects to a Unix stream socket and sends each call as a compact JSON object holding the
 * method, the optional parameters and an optional oneway flag, ending in a NUL byte. Replies are
 * read through a MessageFramer that splits the incoming bytes into messages. Sends are
 * nonblocking, and poll bounds their total wait by timeout_. Receives block in recv under the
 * socket's SO_RCVTIMEO, which armReceiveTimeout sets and caches in armedWait_. An oversized,
 * unparsable or cut-off reply closes the connection, but a timeout leaves it open; call is send
 * followed by receive, so replies pair with calls in order.
 */
#include "ipc/Client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/Json.hpp"
#include "ipc/Message.hpp"

namespace torvos::ipc {

namespace {

// Every failure from this layer carries kErrorDomain, so callers can tell it from JSON or
// foundation errors.
Error ipcError(ErrorCode code, std::string text) {
    return Error(kErrorDomain, code, std::move(text));
}

// Longest wait the socket's receive timeout is given: a year.
constexpr long long kMaxWait = 365LL * 24 * 3600 * 1'000'000;

// Gives poll the milliseconds left, with 0 once the deadline has passed so poll returns at once,
// and a cap of 2^30 so the result fits an int; a deadline 1.5 s ahead gives 1500.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

std::unique_ptr<Client> Client::connect(const std::string& socketPath, Error* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL that the zeroed addr supplies, so a path exactly
    // filling sun_path is refused.
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
        setError(error, ipcError(kInvalidAddress, fmt::format("socket path \"{}\" is empty or "
                                                              "too long",
                                                              socketPath)));
        return nullptr;
    }
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, ipcError(kSocketError, fmt::format("socket: {}", std::strerror(errno))));
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        setError(error, ipcError(kConnectFailed, fmt::format("cannot connect to {}: {}", socketPath,
                                                             std::strerror(errno))));
        ::close(fd);
        return nullptr;
    }
    // On success, clears any error already held in the caller's object.
    setError(error, Error());
    return std::unique_ptr<Client>(new Client(fd));
}

Client::~Client() {
    close();
}

void Client::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    framer_.clear();
}

bool Client::sendRaw(std::string_view bytes, Error* error) {
    if (fd_ < 0) {
        setError(error, ipcError(kConnectionClosed, "the connection is closed"));
        return false;
    }
    // One deadline covers the whole write: a partial send followed by EAGAIN polls only for the
    // time that remains.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE; MSG_DONTWAIT keeps send
        // from blocking past the deadline.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int rc = ::poll(&p, 1, remainingMs(deadline));
            if (rc == 0) {
                setError(error, ipcError(kTimedOut, "timed out sending to the service"));
                return false;
            }
            if (rc < 0 && errno != EINTR) {
                setError(error, ipcError(kSocketError, std::strerror(errno)));
                return false;
            }
            // A ready socket or an interrupted poll both loop back to retry send.
            continue;
        }
        // Reached for a zero return or any other errno; unlike receive, this path does not close
        // the socket.
        setError(error, ipcError(kConnectionClosed, fmt::format("the service closed the "
                                                                "connection: {}",
                                                                std::strerror(errno))));
        return false;
    }
    setError(error, Error());
    return true;
}

bool Client::send(std::string_view method, const Value& parameters, bool oneway, Error* error) {
    std::vector<std::pair<std::string, Value>> entries{{"method", Value(method)}};
    // Absent or null parameters leave out the key entirely; any other non-dictionary is refused
    // before anything is written.
    if (!parameters.isAbsentOrNull()) {
        if (!parameters.isDictionary()) {
            setError(error, ipcError(kProtocolError, "call parameters must be an object"));
            return false;
        }
        entries.emplace_back("parameters", parameters);
    }
    if (oneway) {
        entries.emplace_back("oneway", Value(true));
    }
    Error writeError;
    auto text =
        json::write(Value::dictionary(std::move(entries)), json::Style::Compact, &writeError);
    if (!text) {
        setError(error, ipcError(kProtocolError, "call parameters cannot be written as JSON: " +
                                                     writeError.localizedDescription()));
        return false;
    }
    // The trailing NUL marks the end of this message within the stream.
    text->push_back('\0');
    return sendRaw(*text, error);
}

// The wait for a reply happens in recv itself, bounded by the socket's
// receive timeout: one system call per reply rather than a poll and a read.
bool Client::armReceiveTimeout(std::chrono::microseconds wait, Error* error) {
    // An unchanged wait skips setsockopt, so repeated calls under the default 60 s set the option
    // only once.
    if (armedWait_ == wait) {
        return true;
    }
    // A zero timeout would mean no bound at all.
    const auto bounded =
        std::clamp(wait, std::chrono::microseconds(1), std::chrono::microseconds(kMaxWait));
    timeval tv{};
    // 2,500,000 µs gives tv_sec 2 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(bounded.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(bounded.count() % 1'000'000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        setError(error, ipcError(kSocketError, std::strerror(errno)));
        // The socket's actual timeout is now unknown, so the cache is dropped and the next call
        // sets it again.
        armedWait_.reset();
        return false;
    }
    armedWait_ = wait;
    return true;
}

std::optional<Client::Answer> Client::receive(Error* error) {
    if (fd_ < 0) {
        setError(error, ipcError(kConnectionClosed, "the connection is closed"));
        return std::nullopt;
    }
    using std::chrono::microseconds;
    const auto whole = std::chrono::duration_cast<microseconds>(timeout_);
    const auto deadline = std::chrono::steady_clock::now() + whole;
    bool firstRead = true;
    std::string_view message;
    for (;;) {
        // Checks the framer before reading, since an earlier chunk may already hold a whole
        // further reply.
        MessageFramer::Result framed = framer_.next(message);
        if (framed == MessageFramer::Result::Message) {
            break;
        }
        if (framed == MessageFramer::Result::TooLarge) {
            setError(error, ipcError(kMessageTooLarge, "the reply is larger than the limit"));
            close();
            return std::nullopt;
        }
        // The first read waits the whole timeout, as armed for the last call;
        // a reply in several pieces leaves the later reads what remains.
        const auto left =
            std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
        // A zero or negative timeout fails without reading; after the first read, a used-up
        // deadline fails too.
        if (whole <= microseconds::zero() || (!firstRead && left <= microseconds::zero())) {
            setError(error, ipcError(kTimedOut, "no reply from the service in time"));
            return std::nullopt;
        }
        if (!armReceiveTimeout(firstRead ? whole : left, error)) {
            return std::nullopt;
        }
        firstRead = false;
        char chunk[16 * 1024];
        // Blocks for at most the armed timeout; its expiry shows up as EAGAIN or EWOULDBLOCK
        // below.
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n > 0) {
            framer_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // On a timeout the connection is kept and the framer keeps any partial bytes.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            setError(error, ipcError(kTimedOut, "no reply from the service in time"));
            return std::nullopt;
        }
        // A zero return (the peer closed) or any other error; the stream cannot continue, so the
        // socket is closed.
        setError(error, ipcError(kConnectionClosed, "the service closed the connection"));
        close();
        return std::nullopt;
    }

    std::string why;
    // readReply explains any rejection in why, which becomes the error text.
    std::optional<ReplyMessage> reply = readReply(message, &why);
    if (!reply) {
        setError(error, ipcError(kProtocolError, why));
        close();
        return std::nullopt;
    }
    setError(error, Error());
    return Answer{std::move(reply->parameters), std::move(reply->error)};
}

std::optional<Client::Answer> Client::call(std::string_view method, const Value& parameters,
                                           Error* error) {
    // oneway is false, so the service owes a reply for receive to collect.
    if (!send(method, parameters, false, error)) {
        return std::nullopt;
    }
    return receive(error);
}

}  // namespace torvos::ipc
