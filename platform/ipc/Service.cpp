#include "ipc/Service.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <asio.hpp>

#include "foundation/Json.hpp"
#include "ipc/Message.hpp"
#include "log/Log.hpp"

namespace torvos::ipc {

namespace {

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::size_t kReadChunk = 16 * 1024;

constexpr const char* kServiceDescription =
    R"(# Every varlink service provides this interface: it describes the service
# and the interfaces it implements.
interface org.varlink.service

# The service's vendor, product, version and URL, and the interfaces it
# implements.
method GetInfo() -> (
  vendor: string,
  product: string,
  version: string,
  url: string,
  interfaces: []string
)

# The description text of an interface that this service implements.
method GetInterfaceDescription(interface: string) -> (description: string)

# The interface is not implemented by this service.
error InterfaceNotFound (interface: string)

# The interface has no method of that name.
error MethodNotFound (method: string)

# The interface declares the method, but this service does not implement it.
error MethodNotImplemented (method: string)

# A parameter is missing or has a value the method does not accept.
error InvalidParameter (parameter: string)
)";

Error systemError(std::int64_t code, const std::string& what) {
    return Error(kErrorDomain, code, what + ": " + std::strerror(errno));
}

bool validInterfaceName(std::string_view name) {
    // Reverse-domain names: dot-separated labels of letters, digits and '-'.
    if (name.empty() || name.front() == '.' || name.back() == '.' ||
        name.find('.') == std::string_view::npos || name.find("..") != std::string_view::npos) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

Reply Reply::error(std::string name, Value parameters) {
    Reply r(std::move(parameters));
    r.errorName_ = std::move(name);
    return r;
}

Reply Reply::invalidParameter(std::string_view parameter) {
    return error(kErrorInvalidParameter, Value::dictionary({{"parameter", Value(parameter)}}));
}

class Connection;

using Strand = asio::strand<asio::io_context::executor_type>;

// Threads kept out of handlers while others block in theirs: one waits on the
// sockets and timers, another runs what it finds.
constexpr std::size_t kSpareLoopThreads = 2;
// How long a handler may keep the loop to itself before another thread is
// woken to watch the sockets and timers, and how long the watch for that
// stays awake after the last handler.
constexpr auto kHandOffDelay = std::chrono::milliseconds(1);
constexpr int kWatchIdleChecks = 100;

struct Service::Impl {
    // Declared first: the sockets, timers and strands below need it while
    // they go away. A thread that takes a completion wakes no other one
    // (asio's one-thread hint): a call read, handled and answered on one
    // thread costs no wake-up at all. The hand-off watch (watchLoop) wakes
    // another thread when a handler keeps its own.
    asio::io_context io{1};
    // Service-level state (the connection set, accepting, the idle timer and
    // the connection hooks) is touched only on this strand, or by run() while
    // no other thread runs the loop.
    Strand strand{asio::make_strand(io)};

    ServiceInfo info;
    std::map<std::string, Interface> interfaces;
    std::vector<std::string> interfaceOrder;
    std::function<bool(std::uint64_t)> acceptedHook;
    std::function<void(std::uint64_t)> closedHook;
    std::function<void(const CallContext&)> callHook;

    ListenOptions options;
    std::optional<Acceptor> acceptor;
    std::optional<asio::steady_timer> idleTimer;         // on the strand
    std::optional<asio::steady_timer> acceptRetryTimer;  // on the strand
    std::optional<asio::signal_set> signals;

    bool listening = false;
    bool activated = false;
    std::string boundPath;
    ino_t boundInode = 0;
    dev_t boundDevice = 0;

    std::set<std::shared_ptr<Connection>> connections;  // on the strand
    bool acceptPending = false;                         // on the strand
    bool atConnectionLimit = false;                     // on the strand
    std::uint64_t nextConnectionId = 1;                 // on the strand
    std::atomic<bool> serving{false};                   // run() is in its event loop
    // Set when the loop is asked to end: no handler starts after it.
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> connectionCount{0};
    std::atomic<int> stopReason{static_cast<int>(StopReason::Stopped)};
    std::atomic<bool> stopRequested{false};

    // The threads that run the loop: run()'s caller, and helpers started while
    // handlers block, so that at least kSpareLoopThreads stay free for the
    // sockets and timers (up to options.maxThreads in all). A helper idle for
    // options.threadIdleTimeout ends when enough others are free.
    std::mutex threadMutex;
    std::size_t loopThreads = 0;     // in the loop, run()'s caller included
    std::size_t handlerThreads = 0;  // of them, inside a method handler
    bool joiningThreads = false;     // run() is collecting its helpers
    std::vector<std::thread> helpers;
    std::vector<std::thread::id> finishedHelpers;  // left the loop, not yet joined
    // The hand-off watch, also under threadMutex.
    std::uint64_t handlerStarts = 0;
    std::uint64_t handlerEnds = 0;
    std::uint64_t probedAfter = 0;  // handlerStarts when a free thread last came by
    std::size_t probesQueued = 0;   // posted, not yet run
    bool watching = false;          // run() clears it to end the watch
    bool watchAsleep = false;       // no handler for a while: waits for the next
    std::condition_variable watchCv;

    explicit Impl(ServiceInfo i) : info(std::move(i)) {}
    ~Impl();

    static void warn(const std::string& message) {
        TORVOS_LOG(kLogName, torvos::log::kWarning, "{}", message);
    }
    static void notice(const std::string& message) {
        TORVOS_LOG(kLogName, torvos::log::kNotice, "{}", message);
    }

    // Ends the loop on every thread; safe from any thread.
    void stopLoop(StopReason reason) {
        stopReason = static_cast<int>(reason);
        stopping = true;
        io.stop();
    }

    void startAccept();
    void armIdleTimer();
    void removeConnection(const std::shared_ptr<Connection>& connection);
    Reply invoke(const Value& parameters, const CallContext& call) const;
    Reply serviceMethod(std::string_view method, const Value& parameters,
                        const CallContext& call) const;

    // Called by a loop thread around a method handler.
    void handlerStarting();
    void handlerFinished();
    void helperLoop();
    void watchLoop();
    void probe();                // with threadMutex held
    void joinFinishedHelpers();  // with threadMutex held
    void joinHelpers();
};

// One accepted connection. Everything it does (reading, running its calls one
// after another, writing the replies, its deadline) happens on its strand,
// on whichever loop thread is free: the thread that reads a call runs its
// handler and sends the reply.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Service::Impl& service, std::uint64_t id, Socket socket)
        : service_(service),
          id_(id),
          strand_(asio::make_strand(service.io)),
          socket_(std::move(socket)),
          readBuffer_(new char[kReadChunk]),
          framer_(service.options.maxMessageSize) {
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (::getsockopt(socket_->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials,
                         &length) == 0 &&
            length == sizeof(credentials)) {
            peer_ = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
        }
        if (service.options.readTimeout > Duration::zero()) {
            deadline_.emplace(strand_);
        }
    }

    std::uint64_t id() const noexcept { return id_; }

    // Starts serving the peer on the connection's strand.
    void start() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            std::error_code ec;
            // Replies are first written at once from the thread that made
            // them; only what the socket does not take waits for the loop.
            self->socket_->non_blocking(true, ec);
            if (ec) {
                self->fail("cannot make the socket non-blocking: " + ec.message());
                return;
            }
            self->read();
            self->updateDeadline(true);
        });
    }

    // Closes the socket without telling the service (teardown, when no loop
    // thread runs).
    void closeQuietly() {
        closed_ = true;
        releaseSocket();
    }

  private:
    // Closes the socket (on the strand). Calls still buffered are dropped.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        releaseSocket();
        asio::post(service_.strand,
                   [self = shared_from_this()] { self->service_.removeConnection(self); });
    }

    // Outstanding operations end with operation_aborted; their handlers see
    // closed_ and leave the socket alone.
    void releaseSocket() {
        if (socket_) {
            std::error_code ec;
            socket_->shutdown(asio::socket_base::shutdown_both, ec);
            socket_->close(ec);
            socket_.reset();
        }
        deadline_.reset();
    }

    // Whether the connection waits for its peer: for a call, or for it to
    // take a reply. (A running handler holds the strand, so the deadline
    // never runs out while one runs.)
    bool waitingOnPeer() const { return writing_ || !readClosed_; }

    // The peer has a deadline while the connection waits on it. It runs from
    // the last progress (a whole call received, a reply taken) or from when
    // the waiting began: bytes that trickle in without finishing a call do not
    // extend it. Progress only records a time; the timer is moved when it
    // fires (re-armed for the deadline as it stands then), so that a call
    // costs no timer system calls. The timer never runs later than the
    // deadline: the deadline only moves later.
    void updateDeadline(bool progress) {
        if (!deadline_ || closed_) {
            return;
        }
        const bool waiting = waitingOnPeer();
        if (waiting && (progress || !waitedOnPeer_)) {
            waitingSince_ = asio::steady_timer::clock_type::now();
        }
        waitedOnPeer_ = waiting;
        if (waiting && !deadlineArmed_) {
            armDeadline();
        }
    }

    void armDeadline() {
        deadlineArmed_ = true;
        deadline_->expires_at(waitingSince_ + service_.options.readTimeout);
        deadline_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->closed_ || !self->deadline_) {
                return;
            }
            self->deadlineArmed_ = false;
            if (!self->waitingOnPeer()) {
                return;  // armed again when the waiting starts
            }
            if (asio::steady_timer::clock_type::now() <
                self->waitingSince_ + self->service_.options.readTimeout) {
                self->armDeadline();
                return;
            }
            self->fail(self->writing_ ? "peer does not take its reply"
                                      : "no call received in time");
        });
    }

    // Replies not yet taken by the peer hold the reading back.
    bool backlogged() const { return writeQueue_.size() >= service_.options.maxPendingCalls; }

    void read() {
        if (closed_ || readClosed_ || reading_ || backlogged()) {
            return;
        }
        reading_ = true;
        socket_->async_read_some(
            asio::buffer(readBuffer_.get(), kReadChunk),
            asio::bind_executor(
                strand_, [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                    self->reading_ = false;
                    self->onRead(ec, n);
                }));
    }

    void onRead(const std::error_code& ec, std::size_t n) {
        if (closed_) {
            return;
        }
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::connection_reset &&
                ec != asio::error::operation_aborted) {
                service_.warn(fmt::format("connection {}: read failed: {}", id_, ec.message()));
            }
            // An unfinished message at the end is dropped; calls already
            // received are still answered if the peer is listening.
            readClosed_ = true;
        } else {
            framer_.append(std::string_view(readBuffer_.get(), n));
        }
        serve();
    }

    // Runs the calls received, in order, each on this thread, until none is
    // left or the peer has too many replies to take; then reads on.
    void serve() {
        bool progress = false;
        while (!closed_ && !backlogged()) {
            if (service_.stopping) {
                // No handler starts once the loop is told to end; a later run()
                // takes the calls up from here.
                asio::post(strand_, [self = shared_from_this()] { self->serve(); });
                return;
            }
            std::string_view message;
            MessageFramer::Result framed = framer_.next(message);
            if (framed == MessageFramer::Result::NeedMore) {
                break;
            }
            if (framed == MessageFramer::Result::TooLarge) {
                fail("message larger than the limit");
                return;
            }
            if (!handle(message)) {
                return;
            }
            progress = true;
        }
        if (closed_) {
            return;
        }
        updateDeadline(progress);
        read();
        finishIfDone();
    }

    void fail(const std::string& why) {
        service_.notice(fmt::format("connection {}: {}; closing it", id_, why));
        close();
    }

    // Parses one message, runs its call and sends the reply. A call with a
    // refused parameter is answered InvalidParameter without reaching its
    // handler. False when the connection was closed for it.
    bool handle(std::string_view message) {
        std::string why;
        std::optional<CallMessage> parsed = readCall(message, &why);
        if (!parsed) {
            fail(why);
            return false;
        }
        CallContext call;
        call.connectionId = id_;
        call.method = std::move(parsed->method);
        call.oneway = parsed->oneway;
        call.more = parsed->more;
        call.peer = peer_;
        const char* refusedParameter = parsed->parametersInvalid ? "parameters"
                                       : parsed->upgrade         ? "upgrade"
                                                                 : nullptr;
        std::optional<std::string> bytes;
        bool ok = true;
        service_.handlerStarting();
        try {
            if (service_.callHook) {
                service_.callHook(call);
            }
            Reply reply = refusedParameter != nullptr ? Reply::invalidParameter(refusedParameter)
                                                      : service_.invoke(parsed->parameters, call);
            if (!call.oneway) {
                bytes = encode(reply, call);
                ok = bytes.has_value();
            }
        } catch (const std::exception& e) {
            service_.warn(fmt::format("connection {}: {} failed: {}", id_, call.method, e.what()));
            ok = false;
        } catch (...) {
            service_.warn(fmt::format("connection {}: {} failed", id_, call.method));
            ok = false;
        }
        service_.handlerFinished();
        if (!ok) {
            close();
            return false;
        }
        if (bytes) {
            return send(std::move(*bytes));
        }
        return true;
    }

    std::optional<std::string> encode(const Reply& reply, const CallContext& call) {
        Value parameters = reply.parameters();
        if (parameters.isAbsentOrNull()) {
            parameters = Value::dictionary();
        }
        std::vector<std::pair<std::string, Value>> entries;
        if (reply.isError()) {
            entries.emplace_back("error", Value(reply.errorName()));
        }
        entries.emplace_back("parameters", parameters);
        Error error;
        auto text =
            json::write(Value::dictionary(std::move(entries)), json::Style::Compact, &error);
        if (!text || !parameters.isDictionary()) {
            service_.warn(
                fmt::format("connection {}: reply of {} cannot be sent: {}", id_, call.method,
                            text ? "parameters are not an object" : error.localizedDescription()));
            return std::nullopt;
        }
        text->push_back('\0');
        return text;
    }

    // Writes a reply at once when nothing is queued before it; what the
    // socket does not take is queued for the loop. False when the connection
    // was closed for it.
    bool send(std::string bytes) {
        std::size_t sent = 0;
        if (writeQueue_.empty()) {
            std::error_code ec;
            sent = socket_->write_some(asio::buffer(bytes), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                sent = 0;
            } else if (ec) {
                close();  // the peer went away
                return false;
            }
            if (sent == bytes.size()) {
                return true;
            }
        }
        writeQueue_.push_back(std::move(bytes));
        if (writeQueue_.size() == 1) {
            frontWritten_ = sent;
            writeNext();
        }
        return true;
    }

    void writeNext() {
        writing_ = true;
        const std::string& front = writeQueue_.front();
        asio::async_write(
            *socket_, asio::buffer(front.data() + frontWritten_, front.size() - frontWritten_),
            asio::bind_executor(
                strand_, [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                    self->writing_ = false;
                    if (self->closed_) {
                        return;
                    }
                    if (ec) {
                        self->close();  // the peer went away
                        return;
                    }
                    self->writeQueue_.pop_front();
                    self->frontWritten_ = 0;
                    if (!self->writeQueue_.empty()) {
                        self->writeNext();
                    }
                    self->updateDeadline(true);
                    // Calls held back while the replies waited come up now.
                    self->serve();
                }));
    }

    // After the peer stopped sending: close once every call is answered.
    void finishIfDone() {
        if (readClosed_ && writeQueue_.empty() && !writing_) {
            close();
        }
    }

    Service::Impl& service_;
    const std::uint64_t id_;
    Strand strand_;
    std::optional<Socket> socket_;
    // Left uninitialised: a connection whose calls are small dirties only the
    // first page of it.
    std::unique_ptr<char[]> readBuffer_;
    MessageFramer framer_;
    std::optional<PeerCredentials> peer_;
    std::optional<asio::steady_timer> deadline_;
    asio::steady_timer::time_point waitingSince_;
    bool waitedOnPeer_ = false;  // as of the last updateDeadline
    bool deadlineArmed_ = false;
    // Replies not yet taken by the peer; the first is being written, from
    // frontWritten_ on.
    std::deque<std::string> writeQueue_;
    std::size_t frontWritten_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool readClosed_ = false;
    bool closed_ = false;
};

Service::Impl::~Impl() {
    // run() has returned: no loop thread runs, no handler is running, and the
    // completions still queued are destroyed with the io_context, never run.
    io.stop();
    // Queued completions keep their connections alive for a while; the
    // sockets are released now, while the io_context exists.
    for (const auto& c : connections) {
        c->closeQuietly();
    }
    connections.clear();
    std::error_code ec;
    if (acceptor) {
        acceptor->close(ec);
    }
    // Remove the socket file we made, unless someone has replaced it since.
    if (!boundPath.empty()) {
        struct stat st {};
        if (::lstat(boundPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == boundInode && st.st_dev == boundDevice) {
            ::unlink(boundPath.c_str());
        }
    }
}

void Service::Impl::startAccept() {
    if (acceptPending || !serving) {
        return;
    }
    if (connections.size() >= options.maxConnections) {
        // Further peers wait in the listen backlog; removeConnection()
        // takes the next one.
        if (!atConnectionLimit) {
            atConnectionLimit = true;
            notice(fmt::format("{} connections open; further peers wait until one closes",
                               connections.size()));
        }
        return;
    }
    atConnectionLimit = false;
    acceptPending = true;
    acceptor->async_accept(
        asio::bind_executor(strand, [this](const std::error_code& ec, Socket socket) {
            acceptPending = false;
            if (ec == asio::error::operation_aborted) {
                // Cancelled when run() ended; a later run() accepts again.
                startAccept();
                return;
            }
            if (ec) {
                // Out of descriptors and the like: try again shortly rather than
                // spinning or giving up.
                warn(fmt::format("accept failed: {}", ec.message()));
                acceptRetryTimer->expires_after(std::chrono::milliseconds(100));
                acceptRetryTimer->async_wait([this](const std::error_code& e) {
                    if (!e) {
                        startAccept();
                    }
                });
                return;
            }
            std::uint64_t id = nextConnectionId++;
            if (acceptedHook && !acceptedHook(id)) {
                std::error_code ignored;
                socket.close(ignored);
            } else {
                auto connection = std::make_shared<Connection>(*this, id, std::move(socket));
                connections.insert(connection);
                connectionCount = connections.size();
                idleTimer->cancel();
                connection->start();
            }
            startAccept();
        }));
}

void Service::Impl::armIdleTimer() {
    if (options.idleTimeout <= Duration::zero() || !connections.empty()) {
        return;
    }
    idleTimer->expires_after(options.idleTimeout);
    idleTimer->async_wait([this](const std::error_code& ec) {
        if (ec || !connections.empty()) {
            return;
        }
        stopLoop(StopReason::Idle);
    });
}

void Service::Impl::removeConnection(const std::shared_ptr<Connection>& connection) {
    if (connections.erase(connection) == 0) {
        return;
    }
    connectionCount = connections.size();
    if (closedHook) {
        closedHook(connection->id());
    }
    startAccept();
    armIdleTimer();
}

void Service::Impl::handlerStarting() {
    std::lock_guard lock(threadMutex);
    ++handlerThreads;
    ++handlerStarts;
    if (watchAsleep) {
        watchAsleep = false;
        watchCv.notify_one();
    }
    joinFinishedHelpers();
    if (loopThreads - handlerThreads >= kSpareLoopThreads || loopThreads >= options.maxThreads ||
        joiningThreads || stopping) {
        return;
    }
    try {
        helpers.emplace_back([this] { helperLoop(); });
        ++loopThreads;
    } catch (const std::system_error& e) {
        warn(fmt::format("cannot start a loop thread: {}", e.what()));
    }
}

void Service::Impl::handlerFinished() {
    std::lock_guard lock(threadMutex);
    --handlerThreads;
    ++handlerEnds;
}

void Service::Impl::probe() {
    // Posted from outside the loop, it wakes a thread that waits for work,
    // which then takes over the sockets and timers (and what is queued).
    ++probesQueued;
    asio::post(io, [this] {
        std::lock_guard lock(threadMutex);
        --probesQueued;
        probedAfter = handlerStarts;
    });
}

// Wakes a free thread when a handler has kept its thread since the last look
// and no free thread came by since it started: completions, accepts and
// timers then wait at most about twice kHandOffDelay behind a blocked handler.
void Service::Impl::watchLoop() {
    std::unique_lock lock(threadMutex);
    int quiet = 0;
    std::size_t lastRunning = 0;
    std::uint64_t lastStarts = handlerStarts;
    std::uint64_t lastEnds = handlerEnds;
    while (watching) {
        if (quiet >= kWatchIdleChecks) {
            watchAsleep = true;
            watchCv.wait(lock, [&] { return !watching || !watchAsleep; });
            quiet = 0;
            lastRunning = 0;
            lastStarts = handlerStarts;
            lastEnds = handlerEnds;
            continue;
        }
        watchCv.wait_for(lock, kHandOffDelay);
        // Fewer handlers ended than were running at the last look: one of
        // those still runs.
        const bool held = lastRunning > 0 && handlerEnds - lastEnds < lastRunning;
        // One probe more than there are free threads to wake would only
        // queue up behind blocked handlers.
        if (held && probedAfter != handlerStarts && probesQueued <= loopThreads - handlerThreads) {
            probe();
        }
        quiet = handlerThreads == 0 && handlerStarts == lastStarts ? quiet + 1 : 0;
        lastRunning = handlerThreads;
        lastStarts = handlerStarts;
        lastEnds = handlerEnds;
    }
}

void Service::Impl::helperLoop() {
    for (;;) {
        const std::size_t ran = io.run_one_for(options.threadIdleTimeout);
        if (io.stopped()) {
            return;  // run() joins this thread
        }
        if (ran == 0) {
            std::lock_guard lock(threadMutex);
            if (loopThreads - handlerThreads > kSpareLoopThreads) {
                --loopThreads;
                finishedHelpers.push_back(std::this_thread::get_id());
                return;
            }
        }
    }
}

void Service::Impl::joinFinishedHelpers() {
    for (auto id : finishedHelpers) {
        auto it = std::find_if(helpers.begin(), helpers.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
        if (it != helpers.end()) {
            it->join();
            helpers.erase(it);
        }
    }
    finishedHelpers.clear();
}

void Service::Impl::joinHelpers() {
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(threadMutex);
        joiningThreads = true;
        joining.swap(helpers);
        finishedHelpers.clear();
    }
    // Each finishes the handler it is in, then finds the loop stopped.
    for (auto& t : joining) {
        t.join();
    }
    std::lock_guard lock(threadMutex);
    joiningThreads = false;
    loopThreads = 0;
}

Reply Service::Impl::invoke(const Value& parameters, const CallContext& call) const {
    std::string_view full = call.method;
    auto dot = full.rfind('.');
    std::string_view interfaceName = dot == std::string_view::npos ? full : full.substr(0, dot);
    std::string_view methodName =
        dot == std::string_view::npos ? std::string_view{} : full.substr(dot + 1);

    if (interfaceName == kServiceInterface) {
        return serviceMethod(methodName, parameters, call);
    }
    auto it = interfaces.find(std::string(interfaceName));
    if (it == interfaces.end()) {
        return Reply::error(kErrorInterfaceNotFound,
                            Value::dictionary({{"interface", Value(interfaceName)}}));
    }
    auto m = it->second.methods.find(std::string(methodName));
    if (m == it->second.methods.end()) {
        return Reply::error(kErrorMethodNotFound, Value::dictionary({{"method", Value(full)}}));
    }
    if (!m->second) {
        return Reply::error(kErrorMethodNotImplemented,
                            Value::dictionary({{"method", Value(full)}}));
    }
    return m->second(parameters, call);
}

Reply Service::Impl::serviceMethod(std::string_view method, const Value& parameters,
                                   const CallContext& call) const {
    if (method == "GetInfo") {
        std::vector<Value> names{Value(kServiceInterface)};
        for (const auto& name : interfaceOrder) {
            names.emplace_back(name);
        }
        return Value::dictionary({{"vendor", Value(info.vendor)},
                                  {"product", Value(info.product)},
                                  {"version", Value(info.version)},
                                  {"url", Value(info.url)},
                                  {"interfaces", Value::array(std::move(names))}});
    }
    if (method == "GetInterfaceDescription") {
        Value name = parameters.asDictionary()->get("interface");
        if (!name.isString()) {
            return Reply::invalidParameter("interface");
        }
        if (*name.asString() == kServiceInterface) {
            return Value::dictionary({{"description", Value(kServiceDescription)}});
        }
        auto it = interfaces.find(*name.asString());
        if (it == interfaces.end()) {
            return Reply::error(kErrorInterfaceNotFound, Value::dictionary({{"interface", name}}));
        }
        return Value::dictionary({{"description", Value(it->second.description)}});
    }
    return Reply::error(kErrorMethodNotFound, Value::dictionary({{"method", Value(call.method)}}));
}

Service::Service(ServiceInfo info) : impl_(std::make_unique<Impl>(std::move(info))) {}

Service::~Service() = default;

bool Service::addInterface(Interface interface, Error* error) {
    if (!validInterfaceName(interface.name) || interface.name == kServiceInterface) {
        setError(error, Error(kErrorDomain, kProtocolError,
                              fmt::format("invalid interface name \"{}\"", interface.name)));
        return false;
    }
    if (impl_->interfaces.count(interface.name) != 0) {
        setError(error, Error(kErrorDomain, kProtocolError,
                              fmt::format("interface {} is already registered", interface.name)));
        return false;
    }
    if (interface.description.empty()) {
        interface.description = "interface " + interface.name + "\n";
    }
    impl_->interfaceOrder.push_back(interface.name);
    std::string name = interface.name;
    impl_->interfaces.emplace(std::move(name), std::move(interface));
    setError(error, Error());
    return true;
}

void Service::setConnectionHooks(std::function<bool(std::uint64_t)> accepted,
                                 std::function<void(std::uint64_t)> closed) {
    impl_->acceptedHook = std::move(accepted);
    impl_->closedHook = std::move(closed);
}

void Service::setCallHook(std::function<void(const CallContext&)> hook) {
    impl_->callHook = std::move(hook);
}

namespace {

// A socket activated by systemd: the first listening Unix stream socket
// passed to us.
int activatedSocket() {
    int n = sd_listen_fds(1);
    for (int fd = SD_LISTEN_FDS_START; n > 0 && fd < SD_LISTEN_FDS_START + n; ++fd) {
        if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
            return fd;
        }
    }
    return -1;
}

// The id of the group `name` (a group name or a number).
std::optional<gid_t> groupId(const std::string& name, Error* error) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        name.size() < 10) {
        return static_cast<gid_t>(std::stoul(name));
    }
    // Groups with many members need a larger buffer; 1 MiB is plenty.
    std::vector<char> buffer(16 * 1024);
    struct group entry {};
    struct group* found = nullptr;
    int rc;
    while ((rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 4);
    }
    if (rc != 0 || found == nullptr) {
        setError(error, Error(kErrorDomain, kInvalidGroup,
                              rc != 0 ? fmt::format("cannot look up group \"{}\": {}", name,
                                                    std::strerror(rc))
                                      : fmt::format("no group \"{}\"", name)));
        return std::nullopt;
    }
    return found->gr_gid;
}

int bindPath(const ListenOptions& options, Error* error) {
    const std::string& path = options.socketPath;
    if ((options.socketMode & ~mode_t{0777}) != 0) {
        setError(error, Error(kErrorDomain, kInvalidAddress,
                              fmt::format("socket mode {:o} is not a permission mode",
                                          options.socketMode)));
        return -1;
    }
    std::optional<gid_t> gid;
    if (!options.socketGroup.empty()) {
        gid = groupId(options.socketGroup, error);
        if (!gid) {
            return -1;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        setError(error, Error(kErrorDomain, kInvalidAddress,
                              fmt::format("socket path \"{}\" is empty or too long", path)));
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            setError(error,
                     Error(kErrorDomain, kNotASocket,
                           fmt::format("{} exists and is not a socket; not replacing it", path)));
            return -1;
        }
        // A socket file: stale unless someone still listens on it.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            setError(error, systemError(kSocketError, "socket"));
            return -1;
        }
        int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        int connectErrno = errno;
        ::close(probe);
        if (rc == 0) {
            setError(error, Error(kErrorDomain, kAddressInUse,
                                  fmt::format("another service is listening on {}", path)));
            return -1;
        }
        if (connectErrno == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            setError(error, systemError(kSocketError, "removing stale socket " + path));
            return -1;
        }
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, systemError(kSocketError, "socket"));
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        auto code = errno == EADDRINUSE ? kAddressInUse : kSocketError;
        setError(error, systemError(code, "bind " + path));
        ::close(fd);
        return -1;
    }
    // Nobody can connect before listen(): the file gets its mode and group
    // first.
    const char* failed = nullptr;
    if (::chmod(path.c_str(), options.socketMode) != 0) {
        failed = "setting the mode of ";
    } else if (gid && ::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
        failed = "setting the group of ";
    }
    if (failed != nullptr) {
        setError(error, systemError(kSocketError, failed + path));
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        setError(error, systemError(kSocketError, "listen " + path));
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

bool Service::listen(const ListenOptions& options, Error* error) {
    Impl& d = *impl_;
    if (d.listening) {
        setError(error, Error(kErrorDomain, kSocketError, "the service is already listening"));
        return false;
    }
    d.options = options;
    if (d.options.maxPendingCalls == 0) {
        d.options.maxPendingCalls = 1;
    }
    if (d.options.maxConnections == 0) {
        d.options.maxConnections = 1;
    }
    d.options.maxThreads = std::max<std::size_t>(d.options.maxThreads, 1);
    // Idle helpers that must stay wake up this often to look again.
    d.options.threadIdleTimeout =
        std::max<Duration>(d.options.threadIdleTimeout, std::chrono::milliseconds(10));
    int fd = options.allowSocketActivation ? activatedSocket() : -1;
    if (fd >= 0) {
        d.activated = true;
    } else {
        fd = bindPath(options, error);
        if (fd < 0) {
            return false;
        }
        d.boundPath = options.socketPath;
        struct stat st {};
        if (::lstat(d.boundPath.c_str(), &st) == 0) {
            d.boundInode = st.st_ino;
            d.boundDevice = st.st_dev;
        }
    }
    std::error_code ec;
    d.acceptor.emplace(d.io);
    d.acceptor->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        setError(error, Error(kErrorDomain, kSocketError,
                              "cannot use the listening socket: " + ec.message()));
        ::close(fd);
        d.acceptor.reset();
        return false;
    }
    d.idleTimer.emplace(d.strand);
    d.acceptRetryTimer.emplace(d.strand);
    d.listening = true;
    setError(error, Error());
    return true;
}

bool Service::isSocketActivated() const {
    return impl_->activated;
}

const std::string& Service::socketPath() const {
    return impl_->boundPath;
}

Service::StopReason Service::run() {
    Impl& d = *impl_;
    if (!d.listening) {
        return StopReason::Stopped;
    }
    d.stopReason = static_cast<int>(StopReason::Stopped);
    d.stopping = false;
    if (d.options.stopOnSignals && !d.signals) {
        d.signals.emplace(d.io, SIGINT, SIGTERM);
    }
    if (d.signals) {
        d.signals->async_wait([&d](const std::error_code& ec, int) {
            if (!ec) {
                d.stopLoop(StopReason::Signal);
            }
        });
    }
    d.io.restart();
    // A stop() that came before this run() must not be lost: it either set
    // the flag seen here or stops the io_context after the restart above.
    if (d.stopRequested.exchange(false)) {
        return StopReason::Stopped;
    }
    // The loop runs until it is stopped, even when nothing is outstanding.
    auto work = asio::make_work_guard(d.io);
    d.serving = true;
    // No other thread runs the loop yet: the service's state is ours.
    d.startAccept();
    d.armIdleTimer();
    {
        std::lock_guard lock(d.threadMutex);
        d.loopThreads = 1;
        d.watching = true;
        d.watchAsleep = false;
    }
    std::thread watch([&d] { d.watchLoop(); });
    d.io.run();
    {
        std::lock_guard lock(d.threadMutex);
        d.watching = false;
        d.watchCv.notify_all();
    }
    watch.join();
    // Handlers still running on helper threads finish (their replies are
    // written if the socket takes them at once); none starts after the stop.
    d.joinHelpers();
    d.serving = false;
    // Leave the loop restartable: the cancelled accept and timers complete in
    // the next run(), or are dropped with the service.
    std::error_code ec;
    d.acceptor->cancel(ec);
    d.idleTimer->cancel();
    d.acceptRetryTimer->cancel();
    if (d.signals) {
        d.signals->cancel(ec);
    }
    d.stopRequested = false;
    return static_cast<StopReason>(d.stopReason.load());
}

void Service::stop() {
    impl_->stopRequested = true;
    impl_->stopLoop(StopReason::Stopped);
}

std::size_t Service::connectionCount() const {
    return impl_->connectionCount;
}

}  // namespace torvos::ipc
