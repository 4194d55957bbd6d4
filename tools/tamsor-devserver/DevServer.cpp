/*
 * Runs a loopback-only HTTP server on cpp-httplib. JSON endpoints under a configurable base path
 * open sessions from a serial hash, enroll devices, take profiles, statuses and results, hand out
 * queued commands, and accept size- and MD5-checked uploads. Every request is logged; then a fault
 * set for its endpoint, or for "all", may delay, drop, reshape or replace the answer in send.
 * Routes under /_control/ and DevServer's own methods let a test set faults, queue commands, read
 * the log and state, change configuration and reset. All service state sits in Impl behind one
 * mutex, while stopping uses a separate mutex and condition variable; start must succeed before
 * anything is served, and stop, also run by the destructor, wakes delayed answers and joins the
 * listening thread.
 */
#include "DevServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "foundation/Hex.hpp"
#include "foundation/Json.hpp"

namespace tamsor::devserver {

using torvos::Value;
namespace json = torvos::json;

namespace {

// The most bytes of an upload or multipart part kept as text for the log or report. Longer bodies
// are still digested and counted, but their content is left out.
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;
// A multipart body with more parts than this is refused instead of reported.
constexpr std::size_t kMaxReportedParts = 1000;
// The number of requests one kept-alive connection may carry before the library closes it.
constexpr std::size_t kKeepAliveMaxCount = 1000;
// With its charset, cpp-httplib leaves the answer uncompressed: the answers
// are a few hundred bytes, and compressing them cost more than it saved.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// Incremental MD5, so uploads are digested as they arrive.
class Md5 {
  public:
    // The context is set up for MD5 at construction, so update may be called at once.
    Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    // Copying is deleted because two objects would free the same context. With no declared move
    // either, an Md5 cannot be moved, which is why multipart parts hold theirs through a pointer.
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    // Finalizes the digest and renders it as hex. Each Md5 in this file is read this way only
    // after its last update.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        return torvos::hexString(std::span<const std::uint8_t>(digest, len));
    }

  private:
    EVP_MD_CTX* ctx_;
};

// Accepts only well-formed UTF-8. Truncated sequences, stray continuation bytes, overlong forms,
// surrogates and code points above 10FFFF all fail; an empty string passes.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte sets how many continuation bytes follow and supplies the top payload bits.
        // For example, E2 matches 1110xxxx, so extra is 2 and cp starts at 2.
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            // Continuation bytes 80–BF, and F8–FF, cannot start a sequence.
            return false;
        }
        // All extra continuation bytes must lie inside the string. A two-byte lead as the last
        // byte has i + 1 equal to the size, so it counts as truncated.
        if (i + extra >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        // kMin holds the smallest code point each length may encode, indexed by extra. C0 80
        // decodes to 0, which is below 0x80, so overlong forms fail. So do D800–DFFF and values
        // above 10FFFF; for example, F4 90 80 80 decodes to 0x110000.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Backslash-escapes characters that have meaning in a regular expression, because route patterns
// are regexes. A base path "/v1.0/" becomes "/v1\.0/", so its dot no longer matches any character.
std::string regexEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
    std::int64_t v = 0;
    // Only a whole decimal integer with an optional minus sign is accepted. "42" gives 42, while
    // "42ms", "+4", "" and values beyond int64 give nullopt.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

// The {"status": {"code", "reason"}} object that every service answer starts from. It is mutable
// so that ok can add entries beside status and send can replace status.
Value envelope(const std::string& code, const std::string& reason) {
    return Value::mutableDictionary(
        {{"status", Value::dictionary({{"code", Value(code)}, {"reason", Value(reason)}})}});
}

// An answer before faults are applied.
struct Answer {
    int status = 200;
    Value body;  // a modifiable dictionary
    // raw and rawType are used only when isRaw is set: by the strings endpoint, and when a fault
    // supplies its own body.
    std::string raw;
    std::string rawType;
    bool isRaw = false;

    // Builds a success answer: a NoError envelope, then the optional response word, then the
    // entries in order. An entry named status or response would replace the one already set.
    static Answer ok(std::vector<std::pair<std::string, Value>> entries,
                     const char* responseWord = nullptr) {
        Answer a;
        a.body = envelope("NoError", "OK");
        if (responseWord != nullptr) {
            a.body.asMutableDictionary()->set("response", Value(responseWord));
        }
        for (auto& [k, v] : entries) {
            a.body.asMutableDictionary()->set(k, std::move(v));
        }
        return a;
    }
    // The caller picks the HTTP status, so some failures travel as 200 with the error only in the
    // envelope code.
    static Answer failure(int status, const std::string& code, const std::string& reason) {
        Answer a;
        a.status = status;
        a.body = envelope(code, reason);
        return a;
    }
};

// A device as shown in the state report. The serial comes from enroll, and profile and lastStatus
// hold the last bodies received; absent Values are left out of the report.
struct Device {
    std::string deviceId;
    std::string serial;
    Value profile;
    Value lastStatus;
};

// One Session exists per session id. deviceOrder lists device ids in the order enroll or profile
// first saw them in this session, and deviceBySerial maps enrolled serials to ids. The counters
// count accepted profile entries, statuses, results and uploads.
struct Session {
    std::string sessionId;
    std::string serial;
    std::vector<std::string> deviceOrder;  // device ids
    std::map<std::string, std::string> deviceBySerial;
    std::size_t profiles = 0;
    std::size_t statuses = 0;
    std::size_t results = 0;
    std::size_t uploads = 0;
    // Upload records for the state report. The list is capped at 1000 while uploads keeps
    // counting.
    std::vector<Value> uploadedFiles;
};

}  // namespace

// The names a fault may target besides "all". They match the endpoint strings the handlers pass to
// logRequest and takeFault.
const std::vector<std::string>& endpointNames() {
    static const std::vector<std::string> names{"session", "enroll",  "profile", "clientstatus",
                                                "command", "results", "upload",  "strings"};
    return names;
}

// Accepts "localhost", "::1" in either bracket form, or a dotted IPv4 address whose first octet is
// 127.
bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") {
        return true;
    }
    in_addr addr{};
    std::string h(host);
    return ::inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Parses the comma-separated text form of a fault. For example, "status=503,times=2,body=a,b"
// gives status 503, two uses and the raw body "a,b". On the first bad item a reason is stored and
// nullopt returned; text with no items at all, such as "" or ",,", is refused as an empty fault.
std::optional<Fault> parseFault(std::string_view faultText, std::string* reason) {
    auto fail = [&](std::string why) -> std::optional<Fault> {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return std::nullopt;
    };
    Fault fault;
    bool any = false;
    while (!faultText.empty()) {
        std::string_view item;
        // "body=" swallows the rest of the text so a body may contain commas. Any setting written
        // after it becomes part of the body, so body must come last.
        if (faultText.substr(0, 5) == "body=") {
            item = faultText;  // the rest of the text, commas included
            faultText = {};
        } else {
            auto comma = faultText.find(',');
            item = faultText.substr(0, comma);
            faultText =
                comma == std::string_view::npos ? std::string_view{} : faultText.substr(comma + 1);
        }
        // Empty items from doubled or trailing commas are skipped without counting as a setting.
        if (item.empty()) {
            continue;
        }
        auto eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        // drop and chunked are flags only in bare form. "drop=1" skips these branches and is
        // refused as an unknown setting.
        if (key == "drop" && eq == std::string_view::npos) {
            fault.drop = true;
        } else if (key == "chunked" && eq == std::string_view::npos) {
            fault.chunked = true;
        } else if (eq == std::string_view::npos) {
            return fail(fmt::format("\"{}\" needs a value", key));
        } else if (key == "status") {
            auto v = parseInt(value);
            if (!v || *v < 100 || *v > 599) {
                return fail(fmt::format("bad HTTP status \"{}\"", value));
            }
            fault.httpStatus = static_cast<int>(*v);
        } else if (key == "code") {
            if (value.empty()) {
                return fail("empty envelope code");
            }
            fault.envelopeCode = std::string(value);
        } else if (key == "delay") {
            auto v = parseInt(value);
            // The delay is in milliseconds and bounded at 600000, which is ten minutes.
            if (!v || *v < 0 || *v > 600000) {
                return fail(fmt::format("bad delay \"{}\" (milliseconds, at most 600000)", value));
            }
            fault.delay = std::chrono::milliseconds(*v);
        } else if (key == "body") {
            fault.body = std::string(value);
        } else if (key == "type") {
            fault.contentType = std::string(value);
        } else if (key == "cut") {
            // The cut has no upper bound here; sendShaped clamps it to the body length.
            auto v = parseInt(value);
            if (!v || *v < 0) {
                return fail(fmt::format("bad byte count \"{}\"", value));
            }
            fault.cut = static_cast<std::size_t>(*v);
        } else if (key == "times") {
            auto v = parseInt(value);
            if (!v || *v < 1) {
                return fail(fmt::format("bad count \"{}\"", value));
            }
            fault.times = static_cast<int>(*v);
        } else {
            return fail(fmt::format("unknown fault setting \"{}\"", key));
        }
        // Reaching here marks the text as non-empty. A setting given twice keeps its later value.
        any = true;
    }
    if (!any) {
        return fail("empty fault");
    }
    return fault;
}

// Parses the JSON form of a fault, as posted to /_control/fault. It reads status, delayMs, times,
// cut, code, body, contentType, drop and chunked; absent or null keys keep the default, and other
// keys are ignored, so the same object may carry "endpoint". Unlike parseFault, an object with
// none of these keys yields an empty Fault.
std::optional<Fault> faultFromValue(const Value& value, std::string* reason) {
    auto fail = [&](std::string why) -> std::optional<Fault> {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return std::nullopt;
    };
    const torvos::Dictionary* d = value.asDictionary();
    if (d == nullptr) {
        return fail("a fault is a JSON object");
    }
    // An absent or null key leaves out unset and succeeds. Floating-point numbers, booleans
    // (stored as Numbers too) and values outside lo..hi fail; for example, times 0 fails its lower
    // bound of 1.
    auto integer = [&](const char* key, std::int64_t lo, std::int64_t hi,
                       std::optional<std::int64_t>& out) -> bool {
        Value v = d->get(key);
        if (v.isAbsentOrNull()) {
            return true;
        }
        const torvos::Number* n = v.asNumber();
        if (n == nullptr || n->isFloatingPoint() || n->isBool() || n->int64Value() < lo ||
            n->int64Value() > hi) {
            return false;
        }
        out = n->int64Value();
        return true;
    };
    Fault fault;
    std::optional<std::int64_t> status, delay, times, cut;
    if (!integer("status", 100, 599, status)) {
        return fail("\"status\" is an HTTP status from 100 to 599");
    }
    if (!integer("delayMs", 0, 600000, delay)) {
        return fail("\"delayMs\" is a number of milliseconds up to 600000");
    }
    if (!integer("times", 1, INT32_MAX, times)) {
        return fail("\"times\" is a positive count");
    }
    if (!integer("cut", 0, INT64_MAX, cut)) {
        return fail("\"cut\" is a number of bytes");
    }
    if (cut) {
        fault.cut = static_cast<std::size_t>(*cut);
    }
    if (status) {
        fault.httpStatus = static_cast<int>(*status);
    }
    if (delay) {
        fault.delay = std::chrono::milliseconds(*delay);
    }
    if (times) {
        fault.times = static_cast<int>(*times);
    }
    // All three string keys are type-checked before any of them is copied.
    for (const char* key : {"code", "body", "contentType"}) {
        Value v = d->get(key);
        if (!v.isAbsentOrNull() && !v.isString()) {
            return fail(fmt::format("\"{}\" is a string", key));
        }
    }
    if (Value v = d->get("code"); v.isString()) {
        fault.envelopeCode = *v.asString();
    }
    if (Value v = d->get("body"); v.isString()) {
        fault.body = *v.asString();
    }
    if (Value v = d->get("contentType"); v.isString()) {
        fault.contentType = *v.asString();
    }
    // drop and chunked must be JSON booleans; 1 or "true" are refused.
    for (auto [key, flag] : {std::pair<const char*, bool*>{"drop", &fault.drop},
                             std::pair<const char*, bool*>{"chunked", &fault.chunked}}) {
        Value v = d->get(key);
        if (v.isAbsentOrNull()) {
            continue;
        }
        if (!v.isNumber() || !v.asNumber()->isBool()) {
            return fail(fmt::format("\"{}\" is a boolean", key));
        }
        *flag = v.asNumber()->boolValue();
    }
    return fault;
}

// Holds the server, its listening thread and all service state. The route lambdas capture this, so
// Impl must outlive the listening thread, which stop joins.
struct DevServer::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    // Set by the listening thread when listen_after_bind returns, so start can tell a failed
    // listen from a slow start.
    std::atomic<bool> listenEnded{false};
    // Stays -1 until start has bound a port; port() and baseURL() read it.
    std::atomic<int> boundPort{-1};
    // Filled in by the socket-options callback at bind time, so start can listen again with a
    // longer backlog.
    int listeningSocket = -1;
    // stopping, stopMutex and stopCv let stop wake answers that are waiting out a fault delay.
    // They are kept apart from mutex so that a delay holds no service state.
    std::atomic<bool> stopping{false};
    std::mutex stopMutex;
    std::condition_variable stopCv;

    mutable std::mutex mutex;  // guards everything below
    // At most one pending fault per endpoint name or "all". A fault without times stays until it
    // is cleared or replaced.
    std::map<std::string, Fault> faults;
    std::deque<Value> requestLog;
    std::map<std::string, Session> sessions;             // by session id
    std::map<std::string, std::string> sessionBySerial;  // serial -> session id
    std::map<std::string, Device> devices;               // by device id
    // Whole command objects per device id, handed out first in, first out.
    std::map<std::string, std::deque<Value>> commands;   // device id -> queued commands
    // The counter behind the DEV-nnnn ids, shared by all sessions.
    std::uint64_t nextDevice = 1;
    // Seeded once and drawn from only with mutex held.
    std::mt19937_64 random{std::random_device{}()};

    explicit Impl(Options o) : options(std::move(o)) {}

    // ---- helpers -------------------------------------------------------

    std::string newSessionIdLocked() {
        // The caller holds mutex, which also serializes use of random. Two 64-bit draws are cut
        // into 32-16-16-16-48 bits and written as uppercase hex groups of 8-4-4-4-12 digits, a
        // 36-character id.
        auto a = random(), b = random();
        return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xffff,
                           a & 0xffff, b >> 48, b & 0xffffffffffffULL);
    }

    // Waits, but returns early when the server stops.
    void sleepFor(std::chrono::milliseconds delay) {
        // wait_for with a predicate returns at the timeout or as soon as stopping is true. stop
        // sets the flag while holding stopMutex, so a notification cannot fall between the
        // predicate check and the wait.
        std::unique_lock lock(stopMutex);
        stopCv.wait_for(lock, delay, [&] { return stopping.load(); });
    }

    // A fault for the endpoint itself wins over "all". The copy is taken before the count drops:
    // with times 2, the first two requests get the fault and the second erases it.
    std::optional<Fault> takeFault(const std::string& endpoint) {
        std::lock_guard lock(mutex);
        auto it = faults.find(endpoint);
        if (it == faults.end()) {
            it = faults.find("all");
            if (it == faults.end()) {
                return std::nullopt;
            }
        }
        Fault fault = it->second;
        if (it->second.times && --*it->second.times <= 0) {
            faults.erase(it);
        }
        return fault;
    }

    // Records one request for /_control/requests and requests(). The body is stored only when the
    // caller says it is complete and it is valid UTF-8, so binary or partial bodies appear as size
    // and MD5 alone.
    void logRequest(const std::string& endpoint, const httplib::Request& req, std::size_t bodySize,
                    const std::string& md5, std::string_view loggedBody, bool bodyComplete) {
        auto headers = Value::mutableDictionary();
        for (const auto& [name, value] : req.headers) {
            // These names are the connection's addresses and ports, which cpp-httplib files among
            // the request headers; they are not logged.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            // Repeated headers are joined with ", ", so two Accept headers a and b log as "a, b".
            Value existing = headers.asDictionary()->get(name);
            headers.asMutableDictionary()->set(
                name,
                existing.isString() ? Value(*existing.asString() + ", " + value) : Value(value));
        }
        auto entry = Value::mutableDictionary({{"endpoint", Value(endpoint)},
                                               {"method", Value(req.method)},
                                               {"path", Value(req.path)},
                                               {"target", Value(req.target)},
                                               {"headers", headers},
                                               {"bodySize", Value(std::uint64_t{bodySize})},
                                               {"bodyMD5", Value(md5)}});
        if (bodyComplete && isValidUtf8(loggedBody)) {
            entry.asMutableDictionary()->set("body", Value(loggedBody));
        }
        // The entry is built before mutex is taken; only the append and the trim hold it. The log
        // keeps the newest requestLogLimit entries, dropping the oldest first.
        std::lock_guard lock(mutex);
        requestLog.push_back(entry);
        while (requestLog.size() > options.requestLogLimit) {
            requestLog.pop_front();
        }
    }

    // The connection a request came in on, found by its two ports; -1 when
    // it cannot be found.
    int connectionSocket(const httplib::Request& req) const {
        // Walks this process's descriptors under /proc/self/fd and returns the first one whose
        // local and peer ports equal the request's. Descriptors that are not connected sockets
        // fail getsockname or getpeername and are skipped, so the listening socket, which has no
        // peer, never matches.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            // Entries are named by descriptor number; any other name fails parseInt.
            auto fd = parseInt(entry.path().filename().string());
            if (!fd) {
                continue;
            }
            sockaddr_storage local{}, peer{};
            socklen_t ll = sizeof(local), pl = sizeof(peer);
            if (::getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local), &ll) !=
                    0 ||
                ::getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&peer), &pl) !=
                    0) {
                continue;
            }
            // Other address families give -1, which never equals a request's port.
            auto port = [](const sockaddr_storage& s) -> int {
                if (s.ss_family == AF_INET) {
                    return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
                }
                if (s.ss_family == AF_INET6) {
                    return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
                }
                return -1;
            };
            if (port(local) == req.local_port && port(peer) == req.remote_port) {
                return static_cast<int>(*fd);
            }
        }
        return -1;
    }

    // Applies a fault in a fixed order: delay, then drop, then envelope code, HTTP status and raw
    // body, and last the cut or chunked shaping of the resulting content. A drop that finds its
    // socket shuts it both ways and sets no content. A drop that cannot find it becomes a 500
    // answer, which the remaining fault fields still modify.
    void send(const httplib::Request& req, httplib::Response& res, Answer answer,
              const std::optional<Fault>& fault) {
        if (fault) {
            if (fault->delay.count() > 0) {
                sleepFor(fault->delay);
            }
            if (fault->drop) {
                int fd = connectionSocket(req);
                if (fd >= 0) {
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                answer = Answer::failure(500, "ServiceFatalError",
                                         "the connection to drop was not found");
            }
            // An injected code replaces the status object and removes the response word, keeping
            // all other entries. Raw answers are left alone.
            if (fault->envelopeCode && !answer.isRaw && answer.body.isDictionary()) {
                auto* d = answer.body.asMutableDictionary();
                d->set("status", Value::dictionary({{"code", Value(*fault->envelopeCode)},
                                                    {"reason", Value("injected fault")}}));
                d->remove("response");
            }
            if (fault->httpStatus) {
                answer.status = *fault->httpStatus;
            }
            // A fault body replaces the answer text and type, even when an envelope code or status
            // was applied above.
            if (fault->body) {
                answer.isRaw = true;
                answer.raw = *fault->body;
                answer.rawType = fault->contentType;
            }
        }
        res.status = answer.status;
        std::string type = answer.isRaw ? answer.rawType : kJsonType;
        // json::write can fail, in which case "{}" is sent.
        std::string content =
            answer.isRaw ? std::move(answer.raw) : json::write(answer.body).value_or("{}");
        // Only a cut or chunked fault needs a content provider; every other answer is set whole.
        if (fault && (fault->cut || fault->chunked)) {
            sendShaped(res, std::move(content), type, *fault);
            return;
        }
        res.set_content(content, type);
    }

    // Sends `content` in chunks, or announced whole and cut short: the
    // connection closes after `cut` bytes, before the body's end.
    static void sendShaped(httplib::Response& res, std::string content, const std::string& type,
                           const Fault& fault) {
        // The body is shared by the provider lambdas, which the library calls after send returns.
        // limit is the byte count actually written: for a 100-byte body, cut 40 gives 40, no cut
        // gives 100, and cut 500 is clamped to 100.
        auto body = std::make_shared<std::string>(std::move(content));
        const std::size_t limit = std::min(fault.cut.value_or(body->size()), body->size());
        const bool cut = fault.cut.has_value();
        // Chunked mode writes everything up to limit on the first call. When a cut is set,
        // returning false ends the response without the terminating chunk, even when limit covers
        // the whole body.
        if (fault.chunked) {
            res.set_chunked_content_provider(
                type, [body, limit, cut](std::size_t offset, httplib::DataSink& sink) {
                    if (offset < limit) {
                        return sink.write(body->data() + offset, limit - offset);
                    }
                    if (cut) {
                        return false;  // no last chunk
                    }
                    sink.done();
                    return true;
                });
            return;
        }
        // Content-Length announces the full size while at most limit bytes are written. Returning
        // false once offset reaches limit ends the response short of the announced length.
        res.set_content_provider(
            body->size(), type,
            [body, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= limit) {
                    return false;  // fewer bytes than announced
                }
                return sink.write(body->data() + offset, std::min(length, limit - offset));
            });
    }

    // Reads a request body up to `limit` bytes; false when it is larger (or
    // httplib refused it as too large before handing it over).
    static bool readBody(const httplib::ContentReader& reader, std::size_t limit, std::string& body,
                         bool& unreadable, const httplib::Response& res) {
        // Example with a limit of 10 and two 6-byte pieces: the second piece would make 12, so
        // body keeps 6 bytes, tooLarge is set and false is returned.
        bool tooLarge = false;
        bool read = reader([&](const char* data, std::size_t n) {
            if (body.size() + n > limit) {
                tooLarge = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        // unreadable separates a read that stopped for another reason from one stopped by this
        // limit or by the library's 413 for bodies over its payload limit.
        unreadable = !read && !tooLarge && res.status != 413;
        return read;
    }

    // Answers 400 and asks the client to close, because part of the body may still be unread on
    // the connection.
    void refuseUnreadable(httplib::Response& res) {
        res.set_header("Connection", "close");
        Answer a = badRequest("the request body could not be read");
        res.status = a.status;
        res.set_content(json::write(a.body).value_or("{}"), kJsonType);
    }

    void refuseTooLarge(const httplib::Request& req, httplib::Response& res, std::size_t limit) {
        // The rest of the body is never read: no more requests on this
        // connection.
        if (int fd = connectionSocket(req); fd >= 0) {
            ::shutdown(fd, SHUT_RD);
        }
        res.set_header("Connection", "close");
        Answer a = Answer::failure(413, "ServiceFatalError",
                                   fmt::format("request body larger than {} bytes", limit));
        res.status = a.status;
        res.set_content(json::write(a.body).value_or("{}"), kJsonType);
    }

    // Finds the session named by "Diagnostic-Session-ID"; nullptr if none.
    Session* sessionLocked(const httplib::Request& req) {
        // The caller holds mutex. A missing header reads as an empty id, which no generated
        // 36-character id equals.
        auto it = sessions.find(req.get_header_value("Diagnostic-Session-ID"));
        return it == sessions.end() ? nullptr : &it->second;
    }

    // Session errors keep HTTP 200 and carry SessionInvalid in the envelope, so clients must read
    // the code rather than the status.
    static Answer sessionInvalid() {
        return Answer::failure(200, "SessionInvalid", "unknown or missing Diagnostic-Session-ID");
    }
    // Request-shape errors are HTTP 400 with ServiceFatalError.
    static Answer badRequest(const std::string& reason) {
        return Answer::failure(400, "ServiceFatalError", reason);
    }

    // The caller holds mutex. Hands out the oldest queued command for the device, or a Wait
    // command with testId 0 and progress 0 when the queue is empty. operator[] leaves an empty
    // queue behind for an unknown device.
    Value nextCommandLocked(const std::string& deviceId) {
        auto& queue = commands[deviceId];
        Value command;
        if (!queue.empty()) {
            command = queue.front();
            queue.pop_front();
        } else {
            command = Value::dictionary({{"command", Value("Wait")},
                                         {"testId", Value(0)},
                                         {"data", Value::dictionary()},
                                         {"progress", Value(0)}});
        }
        // The copy is stamped with the requested deviceId, replacing any deviceId the queued
        // object carried.
        Value out = command.mutableCopy();
        out.asMutableDictionary()->set("deviceId", Value(deviceId));
        return out;
    }

    // ---- endpoints -----------------------------------------------------

    Answer handleSession(const Value& body) {
        // The body is checked and the serial derived without the lock; mutex is taken only to look
        // up or create the session.
        const torvos::Dictionary* d = body.asDictionary();
        if (d == nullptr) {
            return badRequest("the session request is a JSON object");
        }
        Value identifier = d->get("identifier"), platform = d->get("platform"),
              version = d->get("appVersion");
        if (!identifier.isString() || !platform.isString() || !version.isString()) {
            return badRequest("the session request needs identifier, platform and appVersion");
        }
        // A serial hash: nine fields 8-3-4-3-4-3-4-3-12 carrying the serial in
        // fields 4, 8, 2 and 6.
        const std::string& id = *identifier.asString();
        // Splits on every dash. An identifier without dashes yields one field and fails the shape
        // test.
        std::vector<std::string_view> fields;
        std::string_view rest = id;
        for (;;) {
            auto dash = rest.find('-');
            fields.push_back(rest.substr(0, dash));
            if (dash == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(dash + 1);
        }
        static constexpr std::size_t kLengths[] = {8, 3, 4, 3, 4, 3, 4, 3, 12};
        // 52 is the nine field lengths, 44 characters, plus eight dashes. The characters
        // themselves are not checked.
        bool shaped = id.size() == 52 && fields.size() == 9;
        for (std::size_t i = 0; shaped && i < 9; ++i) {
            shaped = fields[i].size() == kLengths[i];
        }
        if (!shaped) {
            return badRequest("identifier is not a serial hash");
        }
        // Worked example: "AAAAAAAA-abc-BBBB-def-CCCC-ghi-DDDD-jkl-EEEEEEEEEEEE" gives fields[3]
        // "def", fields[7] "jkl", fields[1] "abc" and fields[5] "ghi", so the serial is
        // "defjklabcghi", twelve characters.
        std::string serial = fmt::format("{}{}{}{}", fields[3], fields[7], fields[1], fields[5]);

        std::lock_guard lock(mutex);
        std::string sessionId;
        auto existing = sessionBySerial.find(serial);
        // With freshSessions off, a serial seen before gets its earlier session back. With it on,
        // every request makes a new session and sessionBySerial points at the newest; older
        // sessions stay in sessions and in the state report.
        if (!options.freshSessions && existing != sessionBySerial.end()) {
            sessionId = existing->second;
        } else {
            sessionId = newSessionIdLocked();
            Session s;
            s.sessionId = sessionId;
            s.serial = serial;
            sessions.emplace(sessionId, std::move(s));
            sessionBySerial[serial] = sessionId;
        }
        return Answer::ok({{"sessionId", Value(sessionId)}}, "SessionSuccess");
    }

    // Every serial is checked before any device is created, so a bad entry leaves the session
    // unchanged.
    Answer handleEnroll(const httplib::Request& req, const Value& body) {
        std::lock_guard lock(mutex);
        Session* session = sessionLocked(req);
        if (session == nullptr) {
            return sessionInvalid();
        }
        const torvos::Array* serials = body.asArray();
        if (serials == nullptr || serials->empty()) {
            return badRequest("enroll takes a non-empty array of serial numbers");
        }
        for (const Value& s : *serials) {
            if (!s.isString() || s.asString()->empty()) {
                return badRequest("every enrolled serial number is a non-empty string");
            }
        }
        auto enrolled = Value::mutableDictionary();
        // A serial already enrolled in this session keeps its id, even when it appears twice in
        // one array. A new serial gets the next id, zero-padded to at least four digits, such as
        // DEV-0001.
        for (const Value& s : *serials) {
            const std::string& serial = *s.asString();
            auto it = session->deviceBySerial.find(serial);
            std::string deviceId;
            if (it != session->deviceBySerial.end()) {
                deviceId = it->second;
            } else {
                deviceId = fmt::format("DEV-{:04}", nextDevice++);
                session->deviceBySerial[serial] = deviceId;
                session->deviceOrder.push_back(deviceId);
                // devices is shared across sessions; ids stay distinct because they all come from
                // nextDevice.
                devices[deviceId] = Device{deviceId, serial, {}, {}};
            }
            enrolled.asMutableDictionary()->set(serial, Value(deviceId));
        }
        return Answer::ok({{"devices", enrolled}}, "EnrollSuccess");
    }

    // Non-object entries, and entries without a non-empty string deviceId, are skipped rather than
    // refused. The answer lists only accepted ids, so an array with none of them gives an empty
    // devices object.
    Answer handleProfile(const httplib::Request& req, const Value& body) {
        std::lock_guard lock(mutex);
        Session* session = sessionLocked(req);
        if (session == nullptr) {
            return sessionInvalid();
        }
        const torvos::Array* profiles = body.asArray();
        if (profiles == nullptr) {
            return badRequest("profile takes an array of device objects");
        }
        auto accepted = Value::mutableDictionary();
        for (const Value& p : *profiles) {
            const torvos::Dictionary* d = p.asDictionary();
            Value deviceId = d != nullptr ? d->get("deviceId") : Value();
            if (!deviceId.isString() || deviceId.asString()->empty()) {
                continue;  // nothing names the device: not accepted
            }
            const std::string& id = *deviceId.asString();
            // A profile may name a device that was never enrolled. operator[] creates it, its
            // empty deviceId marks it as new so it joins this session's deviceOrder once, and its
            // serial stays empty.
            auto& device = devices[id];
            if (device.deviceId.empty()) {
                device.deviceId = id;
                session->deviceOrder.push_back(id);
            }
            // The whole entry becomes the device's profile, replacing any earlier one. profiles
            // counts entries, so two entries for one device count twice.
            device.profile = p;
            ++session->profiles;
            accepted.asMutableDictionary()->set(id, Value("accepted"));
        }
        return Answer::ok({{"devices", accepted}}, "ProfileSuccess");
    }

    // Stores the whole status body on the device and answers with its next command inside
    // statusResponse, using up a queued command just as the command endpoint does. A status for an
    // id that no enroll or profile created makes a device entry that no session's deviceOrder
    // lists.
    Answer handleClientStatus(const httplib::Request& req, const Value& body) {
        std::lock_guard lock(mutex);
        Session* session = sessionLocked(req);
        if (session == nullptr) {
            return sessionInvalid();
        }
        const torvos::Dictionary* d = body.asDictionary();
        Value deviceId = d != nullptr ? d->get("deviceId") : Value();
        if (!deviceId.isString() || deviceId.asString()->empty()) {
            return badRequest("the client status is a device object with a deviceId");
        }
        devices[*deviceId.asString()].lastStatus = body;
        ++session->statuses;
        return Answer::ok({{"statusResponse", nextCommandLocked(*deviceId.asString())}});
    }

    // The device comes from Diagnostic-Device-ID, not from the session, so any valid session may
    // take commands for any device id.
    Answer handleCommand(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        if (sessionLocked(req) == nullptr) {
            return sessionInvalid();
        }
        std::string deviceId = req.get_header_value("Diagnostic-Device-ID");
        if (deviceId.empty()) {
            return badRequest("a command request names its device in Diagnostic-Device-ID");
        }
        Value command = nextCommandLocked(deviceId);
        Answer a = Answer::ok({});
        // The command's entries are copied beside status at the top level. A queued key named
        // status or response replaces the envelope entry of that name.
        for (const auto& [k, v] : *command.asDictionary()) {
            a.body.asMutableDictionary()->set(k, v);
        }
        return a;
    }

    // Results are only counted; their content is visible only in the request log.
    Answer handleResults(const httplib::Request& req, const Value& body) {
        std::lock_guard lock(mutex);
        Session* session = sessionLocked(req);
        if (session == nullptr) {
            return sessionInvalid();
        }
        if (!body.isDictionary()) {
            return badRequest("results are a JSON object");
        }
        ++session->results;
        return Answer::ok({{"code", Value("ResultsReceived")}});
    }

    // ---- wiring --------------------------------------------------------

    void jsonPost(const std::string& pattern, const std::string& endpoint,
                  Answer (Impl::*handler)(const httplib::Request&, const Value&)) {
        // Registers a streaming POST route whose steps run in a fixed order. The body is read up
        // to maxJsonBody, then digested and logged, so refused requests are logged too. Unreadable
        // and then oversized bodies are refused before any fault is taken, so they never use up a
        // fault's times. Only then is the fault taken, the JSON parsed, the handler called and the
        // answer sent.
        server.Post(
            pattern, [this, endpoint, handler](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
                std::string body;
                bool unreadable = false;
                bool fits = readBody(reader, options.maxJsonBody, body, unreadable, res);
                Md5 md5;
                md5.update(body.data(), body.size());
                // When the request was larger than the limit, body holds only what arrived before
                // it overflowed. The log then shows that part's size and MD5, without its text.
                logRequest(endpoint, req, body.size(), md5.hex(), body, fits);
                if (unreadable) {
                    refuseUnreadable(res);
                    return;
                }
                if (!fits) {
                    refuseTooLarge(req, res, options.maxJsonBody);
                    return;
                }
                auto fault = takeFault(endpoint);
                torvos::Error error;
                // A parse failure still goes through send, so a fault set for the endpoint applies
                // to the 400 as well.
                Value parsed = json::read(body, &error);
                Answer answer =
                    error ? badRequest("the body is not JSON: " + error.localizedDescription())
                          : (this->*handler)(req, parsed);
                send(req, res, std::move(answer), fault);
            });
    }

    void setUpRoutes() {
        // start has already normalized basePath to begin and end with '/'. It is escaped because
        // each route is a regular expression that must match the whole path.
        std::string base = regexEscape(options.basePath);
        // sessionAdapter gives handleSession the signature jsonPost expects.
        jsonPost(base + "session", "session", &Impl::sessionAdapter);
        jsonPost(base + "enroll", "enroll", &Impl::handleEnroll);
        jsonPost(base + "profile", "profile", &Impl::handleProfile);
        jsonPost(base + "clientstatus", "clientstatus", &Impl::handleClientStatus);
        jsonPost(base + "results", "results", &Impl::handleResults);

        // GET requests carry no body, so they are logged with size 0 and the MD5 of no data.
        server.Get(base + "command", [this](const httplib::Request& req, httplib::Response& res) {
            Md5 md5;
            logRequest("command", req, 0, md5.hex(), {}, true);
            auto fault = takeFault("command");
            send(req, res, handleCommand(req), fault);
        });

        server.Get(base + "assets/strings",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       Md5 md5;
                       logRequest("strings", req, 0, md5.hex(), {}, true);
                       auto fault = takeFault("strings");
                       Answer a;
                       a.isRaw = true;
                       {
                           std::lock_guard lock(mutex);
                           // strings is copied under mutex because /_control/config may replace it
                           // concurrently.
                           a.raw = options.strings;
                       }
                       a.rawType = "text/plain; charset=utf-8";
                       send(req, res, std::move(a), fault);
                   });

        server.Post(
            // Matched on the decoded path; the identifiers are then read from
            // the request target, where "%2F" still separates nothing.
            base + "results/(.*)/data/(.+)",
            [this](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { handleUpload(req, res, reader); });

        setUpControl();

        // Bodies that a handler already set are kept. Only empty error answers, such as the
        // library's own 404 or 413, get a ServiceFatalError envelope whose reason is the HTTP
        // status.
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) {
                Answer a = Answer::failure(res.status, "ServiceFatalError",
                                           fmt::format("HTTP {}", res.status));
                res.set_content(json::write(a.body).value_or("{}"), kJsonType);
            }
        });
    }

    Answer sessionAdapter(const httplib::Request&, const Value& body) {
        return handleSession(body);
    }

    void handleUpload(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
        // Digested as it arrives: uploads are never held whole.
        Md5 md5;
        std::size_t size = 0;
        std::string head;
        bool tooLarge = false;
        // The read stops at maxUploadBody, as in readBody. head keeps the first 64 KiB, and the
        // body is logged as text only when the whole upload fit in head: a 100 KiB upload logs
        // size 102400 and its MD5 but no body.
        bool read = reader([&](const char* data, std::size_t n) {
            if (size + n > options.maxUploadBody) {
                tooLarge = true;
                return false;
            }
            md5.update(data, n);
            size += n;
            if (head.size() < kLoggedBodyLimit) {
                head.append(data, std::min(n, kLoggedBodyLimit - head.size()));
            }
            return true;
        });
        std::string digest = md5.hex();
        logRequest("upload", req, size, digest, head, read && size <= kLoggedBodyLimit);
        // Same order as jsonPost: unreadable, then too large, both before the fault is taken.
        if (!read && !tooLarge && res.status != 413) {
            refuseUnreadable(res);
            return;
        }
        if (!read) {
            refuseTooLarge(req, res, options.maxUploadBody);
            return;
        }
        auto fault = takeFault("upload");
        send(req, res, uploadAnswer(req, size, digest), fault);
    }

    // The test and data identifiers of an upload's target
    // "<base>results/<test>/data/<data>[?query]", each one decoded segment.
    std::optional<std::pair<std::string, std::string>> uploadIdentifiers(
        const std::string& target) const {
        // Works on the raw target, where a %2F inside an identifier is still encoded. With base
        // "/api/", "/api/results/t%2F1/data/d7?x=1" splits after the base into "results", "t%2F1",
        // "data" and "d7", and yields ("t/1", "d7").
        std::string_view path(target);
        path = path.substr(0, path.find('?'));
        if (!path.starts_with(options.basePath)) {
            return std::nullopt;
        }
        path.remove_prefix(options.basePath.size());
        std::vector<std::string_view> segments;
        for (;;) {
            const auto slash = path.find('/');
            segments.push_back(path.substr(0, slash));
            if (slash == std::string_view::npos) {
                break;
            }
            path.remove_prefix(slash + 1);
        }
        // Exactly four segments are required. An extra segment, or an empty data identifier, gives
        // nullopt; only the test identifier may be empty.
        if (segments.size() != 4 || segments[0] != "results" || segments[2] != "data" ||
            segments[3].empty()) {
            return std::nullopt;
        }
        return std::pair(httplib::detail::decode_url(std::string(segments[1]), false),
                         httplib::detail::decode_url(std::string(segments[3]), false));
    }

    // Checks run in order: session, the five headers present, declared size equal to the bytes
    // received, declared MD5 equal to the digest, then the target's shape. Only a request that
    // passes all of them counts as an upload. Size and MD5 mismatches are ServiceMinorError, and a
    // bad target is a 404.
    Answer uploadAnswer(const httplib::Request& req, std::size_t size, const std::string& digest) {
        std::lock_guard lock(mutex);
        Session* session = sessionLocked(req);
        if (session == nullptr) {
            return sessionInvalid();
        }
        for (const char* header : {"Diagnostic-Device-ID", "QVR-file-sequence", "QVR-total-files",
                                   "QVR-file-MD5", "QVR-file-size"}) {
            if (req.get_header_value(header).empty()) {
                return badRequest(fmt::format("the upload has no {} header", header));
            }
        }
        auto declaredSize = parseInt(req.get_header_value("QVR-file-size"));
        // A QVR-file-size of "100" with 99 bytes received fails here, as does any text that is not
        // a whole number.
        if (!declaredSize || *declaredSize < 0 || static_cast<std::size_t>(*declaredSize) != size) {
            return Answer::failure(400, "ServiceMinorError",
                                   fmt::format("QVR-file-size says {}, received {} bytes",
                                               req.get_header_value("QVR-file-size"), size));
        }
        // The header is compared as text with torvos::hexString's output, so it must match that
        // output's letter case exactly.
        if (req.get_header_value("QVR-file-MD5") != digest) {
            return Answer::failure(400, "ServiceMinorError",
                                   fmt::format("QVR-file-MD5 says {}, received bytes digest to {}",
                                               req.get_header_value("QVR-file-MD5"), digest));
        }
        const auto identifiers = uploadIdentifiers(req.target);
        if (!identifiers) {
            return Answer::failure(404, "ServiceFatalError",
                                   "an upload goes to results/<test>/data/<data>, each "
                                   "identifier one path segment");
        }
        const auto& [testId, dataId] = *identifiers;
        ++session->uploads;
        // Records stop at 1000 per session, while the uploads counter keeps counting.
        if (session->uploadedFiles.size() < 1000) {
            session->uploadedFiles.push_back(Value::dictionary(
                {{"testId", Value(testId)},
                 {"dataId", Value(dataId)},
                 {"deviceId", Value(req.get_header_value("Diagnostic-Device-ID"))},
                 {"sequence", Value(req.get_header_value("QVR-file-sequence"))},
                 {"total", Value(req.get_header_value("QVR-total-files"))},
                 {"size", Value(std::uint64_t{size})},
                 {"md5", Value(digest)}}));
        }
        return Answer::ok({{"testId", Value(testId)},
                           {"dataId", Value(dataId)},
                           {"size", Value(std::uint64_t{size})},
                           {"md5", Value(digest)}});
    }

    // ---- multipart forms -----------------------------------------------

    // Parses a multipart/form-data body with the HTTP library's own parser
    // and reports each part: {"contentType", "partBytes", "parts": [{"name",
    // "filename", "contentType", "size", "md5", "content" (when UTF-8 and at
    // most 64 KiB)}]}. Parts are digested as they arrive, never held whole.
    void handleMultipart(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
        if (!req.is_multipart_form_data()) {
            controlError(res, "the body is not multipart/form-data");
            return;
        }
        // Holding the non-movable Md5 through unique_ptr lets PartReport move when parts grows.
        struct PartReport {
            httplib::MultipartFormData header;
            std::uint64_t size = 0;
            std::unique_ptr<Md5> md5 = std::make_unique<Md5>();
            std::string head;
        };
        std::vector<PartReport> parts;
        std::uint64_t total = 0;
        bool tooLarge = false;
        bool tooMany = false;
        // The reader calls the first callback at each part's start and the second for that part's
        // data, so data always belongs to parts.back(). Returning false from either stops the
        // parse.
        bool read = reader(
            [&](const httplib::MultipartFormData& header) {
                // At the 1001st part header the read stops, and the whole body is refused.
                tooMany = parts.size() >= kMaxReportedParts;
                if (!tooMany) {
                    parts.push_back(PartReport{header});
                }
                return !tooMany;
            },
            [&](const char* data, std::size_t n) {
                total += n;
                // total counts the bytes of all parts together, without boundaries or part
                // headers, against maxUploadBody.
                tooLarge = total > options.maxUploadBody;
                if (tooLarge || parts.empty()) {
                    return false;
                }
                PartReport& part = parts.back();
                part.md5->update(data, n);
                part.size += n;
                // head grows to one byte past kLoggedBodyLimit so a longer part can be told apart.
                // A 65536-byte part keeps all 65536 bytes and is reported with content; a
                // 65537-byte part keeps 65537 and is not.
                if (part.head.size() <= kLoggedBodyLimit) {
                    part.head.append(data, std::min(n, kLoggedBodyLimit + 1 - part.head.size()));
                }
                return true;
            });
        // The library's own 413 for a body over its payload limit is treated like tooLarge. Any
        // other failure closes the connection, since the body may be partly unread.
        if (!read) {
            if (tooLarge || res.status == 413) {
                refuseTooLarge(req, res, options.maxUploadBody);
            } else {
                res.set_header("Connection", "close");
                controlError(res, tooMany ? fmt::format("more than {} parts", kMaxReportedParts)
                                          : std::string("the multipart body could not be parsed"));
            }
            return;
        }
        auto list = Value::mutableArray();
        for (PartReport& part : parts) {
            auto d = Value::mutableDictionary({{"name", Value(part.header.name)},
                                               {"filename", Value(part.header.filename)},
                                               {"contentType", Value(part.header.content_type)},
                                               {"size", Value(part.size)},
                                               {"md5", Value(part.md5->hex())}});
            if (part.head.size() <= kLoggedBodyLimit && isValidUtf8(part.head)) {
                d.asMutableDictionary()->set("content", Value(part.head));
            }
            list.asMutableArray()->push_back(d);
        }
        // The report is a plain control answer, not a service envelope.
        control(res, 200,
                Value::dictionary({{"contentType", Value(req.get_header_value("Content-Type"))},
                                   {"partBytes", Value(total)},
                                   {"parts", list}}));
    }

    // ---- control -------------------------------------------------------

    static void control(httplib::Response& res, int status, const Value& body) {
        // Control answers are bare JSON objects without the status envelope; errors are {"error":
        // reason} with HTTP 400.
        res.status = status;
        res.set_content(json::write(body).value_or("{}"), kJsonType);
    }
    static void controlError(httplib::Response& res, const std::string& reason) {
        control(res, 400, Value::dictionary({{"error", Value(reason)}}));
    }

    // Reads a control request's JSON object; nullopt (and a 400) otherwise.
    std::optional<Value> controlBody(const httplib::ContentReader& reader, httplib::Response& res) {
        // A too-large body and an unreadable body both give 400 here, not 413, and the connection
        // is left open.
        std::string body;
        bool unreadable = false;
        if (!readBody(reader, options.maxJsonBody, body, unreadable, res)) {
            controlError(res, unreadable ? "body could not be read" : "body too large");
            return std::nullopt;
        }
        torvos::Error error;
        Value v = json::read(body, &error);
        // Valid JSON that is not an object gets a generic reason; a parse error gets the parser's
        // own description.
        if (!v.isDictionary()) {
            controlError(res, error ? error.localizedDescription() : "expected a JSON object");
            return std::nullopt;
        }
        return v;
    }

    void setUpControl();
    Value stateLocked() const;
};

// Registers the /_control/ routes. start forbids a base path under /_control/, so these never
// share a pattern with the service routes.
void DevServer::Impl::setUpControl() {
    server.Post("/_control/fault", [this](const httplib::Request&, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        auto body = controlBody(reader, res);
        if (!body) {
            return;
        }
        // The whole body goes to faultFromValue, which ignores the endpoint key. A bad endpoint is
        // reported before a bad fault.
        Value endpoint = body->asDictionary()->get("endpoint");
        std::string reason;
        auto fault = faultFromValue(*body, &reason);
        if (!endpoint.isString()) {
            controlError(res, "\"endpoint\" names the endpoint (or \"all\")");
            return;
        }
        if (!fault) {
            controlError(res, reason);
            return;
        }
        const auto& names = endpointNames();
        const std::string& name = *endpoint.asString();
        if (name != "all" && std::find(names.begin(), names.end(), name) == names.end()) {
            controlError(res, fmt::format("unknown endpoint \"{}\"", name));
            return;
        }
        std::lock_guard lock(mutex);
        // A new fault replaces any pending one for the same name, its remaining times included.
        faults[name] = *fault;
        control(res, 200, Value::dictionary({{"ok", Value(true)}}));
    });
    server.Delete("/_control/fault", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        faults.clear();
        control(res, 200, Value::dictionary({{"ok", Value(true)}}));
    });
    server.Get("/_control/requests", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        std::vector<Value> items(requestLog.begin(), requestLog.end());
        control(res, 200, Value::dictionary({{"requests", Value::array(std::move(items))}}));
    });
    server.Delete("/_control/requests", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        requestLog.clear();
        control(res, 200, Value::dictionary({{"ok", Value(true)}}));
    });
    server.Post("/_control/command", [this](const httplib::Request&, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        auto body = controlBody(reader, res);
        if (!body) {
            return;
        }
        Value deviceId = body->asDictionary()->get("deviceId");
        Value command = body->asDictionary()->get("command");
        if (!deviceId.isString() || deviceId.asString()->empty() || !command.isString()) {
            controlError(res, "a command needs \"deviceId\" and \"command\" strings");
            return;
        }
        std::lock_guard lock(mutex);
        // The whole body is queued, including deviceId, command and any extra keys such as testId,
        // data or progress.
        commands[*deviceId.asString()].push_back(*body);
        control(res, 200, Value::dictionary({{"ok", Value(true)}}));
    });
    server.Get("/_control/state", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        control(res, 200, stateLocked());
    });
    server.Post("/_control/config", [this](const httplib::Request&, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
        auto body = controlBody(reader, res);
        if (!body) {
            return;
        }
        Value fresh = body->asDictionary()->get("freshSessions");
        Value strings = body->asDictionary()->get("strings");
        // isAbsent is used, not isAbsentOrNull, so an explicit null is neither absent nor a
        // boolean or string and is refused.
        if ((!fresh.isAbsent() && !(fresh.isNumber() && fresh.asNumber()->isBool())) ||
            (!strings.isAbsent() && !strings.isString())) {
            controlError(res, "\"freshSessions\" is a boolean and \"strings\" a string");
            return;
        }
        // Options are changed under mutex because the handlers read them under it.
        std::lock_guard lock(mutex);
        if (fresh.isNumber()) {
            options.freshSessions = fresh.asNumber()->boolValue();
        }
        if (strings.isString()) {
            options.strings = *strings.asString();
        }
        control(res, 200, Value::dictionary({{"ok", Value(true)}}));
    });
    server.Post("/_control/multipart", [this](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
        handleMultipart(req, res, reader);
    });
    // Takes a body of any size up to --max-upload-body and keeps only its
    // size (of a multipart body: the bytes of its parts, and their number).
    server.Post("/_control/discard", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        std::uint64_t size = 0;
        std::uint64_t parts = 0;
        bool tooLarge = false;
        // Counts bytes without storing them, and stops once more than maxUploadBody bytes have
        // arrived.
        auto take = [&](const char*, std::size_t n) {
            size += n;
            tooLarge = size > options.maxUploadBody;
            return !tooLarge;
        };
        // The HTTP library reads a multipart body only through its parser;
        // then the parts' bytes are counted.
        bool read = req.is_multipart_form_data() ? reader(
                                                       [&](const httplib::MultipartFormData&) {
                                                           ++parts;
                                                           return true;
                                                       },
                                                       take)
                                                 : reader(take);
        if (!read) {
            if (tooLarge || res.status == 413) {
                refuseTooLarge(req, res, options.maxUploadBody);
            } else {
                refuseUnreadable(res);
            }
            return;
        }
        control(res, 200, Value::dictionary({{"size", Value(size)}, {"parts", Value(parts)}}));
    });
    // Clears all service state, faults and the log. Options set through /_control/config and the
    // device counter keep their values, so new device ids continue from where they were.
    server.Post("/_control/reset", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        faults.clear();
        requestLog.clear();
        sessions.clear();
        sessionBySerial.clear();
        devices.clear();
        commands.clear();
        control(res, 200, Value::dictionary({{"ok", Value(true)}}));
    });
}

// The caller holds mutex. Sessions come in id order, each with its devices in deviceOrder; a
// device shows serial, profile and lastStatus only when they are set.
Value DevServer::Impl::stateLocked() const {
    std::vector<Value> list;
    for (const auto& [id, s] : sessions) {
        auto devs = Value::mutableArray();
        for (const auto& deviceId : s.deviceOrder) {
            auto it = devices.find(deviceId);
            auto d = Value::mutableDictionary({{"deviceId", Value(deviceId)}});
            if (it != devices.end()) {
                if (!it->second.serial.empty()) {
                    d.asMutableDictionary()->set("serial", Value(it->second.serial));
                }
                if (!it->second.profile.isAbsent()) {
                    d.asMutableDictionary()->set("profile", it->second.profile);
                }
                if (!it->second.lastStatus.isAbsent()) {
                    d.asMutableDictionary()->set("lastStatus", it->second.lastStatus);
                }
            }
            devs.asMutableArray()->push_back(d);
        }
        list.push_back(Value::dictionary({{"sessionId", Value(id)},
                                          {"serial", Value(s.serial)},
                                          {"devices", devs},
                                          {"profiles", Value(std::uint64_t{s.profiles})},
                                          {"statuses", Value(std::uint64_t{s.statuses})},
                                          {"results", Value(std::uint64_t{s.results})},
                                          {"uploads", Value(std::uint64_t{s.uploads})},
                                          {"files", Value::array(s.uploadedFiles)}}));
    }
    return Value::dictionary({{"sessions", Value::array(std::move(list))}});
}

// Nothing listens until start.
DevServer::DevServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// stop returns at once when start never ran or the server has already stopped.
DevServer::~DevServer() {
    stop();
}

// Validates the options, configures the library, binds, and runs the listening thread. On any
// failure, error receives a reason and false is returned.
bool DevServer::start(std::string* error) {
    Impl& d = *impl_;
    auto fail = [&](std::string why) {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return false;
    };
    // A joinable thread means a server is already running.
    if (d.thread.joinable()) {
        return fail("already started");
    }
    if (!isLoopbackHost(d.options.host)) {
        return fail(fmt::format("{} is not a loopback address", d.options.host));
    }
    // Normalization examples: "api" becomes "/api/", an empty path becomes "/", and "/v1/" stays
    // as it is.
    if (d.options.basePath.empty() || d.options.basePath.front() != '/') {
        d.options.basePath.insert(d.options.basePath.begin(), '/');
    }
    if (d.options.basePath.back() != '/') {
        d.options.basePath.push_back('/');
    }
    // "/_control" becomes "/_control/" after normalization, so it is refused here too.
    if (d.options.basePath.rfind("/_control/", 0) == 0) {
        return fail("the base path cannot lie under /_control/");
    }
    // A thread count of 0 still gives one worker.
    std::size_t threads = std::max<std::size_t>(1, d.options.threads);
    d.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The library's limit is the larger of the two; each route then enforces its own smaller
    // limit.
    d.server.set_payload_max_length(std::max(d.options.maxJsonBody, d.options.maxUploadBody));
    // Header block and body go out in separate sends: without this a client
    // holding its acknowledgement back stalls every second answer on a
    // kept-alive connection.
    d.server.set_tcp_nodelay(true);
    // Idle kept-alive connections close after one second.
    d.server.set_keep_alive_timeout(1);
    // The library closes a kept-alive connection after five requests; a
    // client would then pay a new connection every fifth exchange.
    d.server.set_keep_alive_max_count(kKeepAliveMaxCount);
    // The library's default also sets SO_REUSEPORT, which lets a second
    // server of the same user bind this port and take a share of the
    // connections unnoticed. Address reuse alone still lets a restarted
    // server take its old port back past lingering connections.
    d.server.set_socket_options([&d](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Kept for the second listen call below; the callback runs while binding creates the
        // socket.
        d.listeningSocket = sock;
    });
    // Reads or writes that stall for ten seconds end the connection.
    d.server.set_read_timeout(10, 0);
    d.server.set_write_timeout(10, 0);
    d.setUpRoutes();

    // The library takes a bare IPv6 address; baseURL adds the brackets back.
    std::string host = d.options.host == "[::1]" ? "::1" : d.options.host;
    int port = d.options.port;
    // Port 0 asks for any free port. bind_to_any_port returns the chosen port or a failure value,
    // and a failed fixed bind is mapped to -1, so both failures land in the check below.
    if (port == 0) {
        port = d.server.bind_to_any_port(host);
    } else if (!d.server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) {
        return fail(fmt::format("cannot listen on {}:{}", d.options.host, d.options.port));
    }
    // The library listens with a backlog of five: a burst of new connections
    // would see dropped handshakes and a second's retransmission. Listening
    // again only lengthens the queue.
    if (d.listeningSocket >= 0 && ::listen(d.listeningSocket, SOMAXCONN) != 0) {
        return fail(fmt::format("cannot listen on {}:{}: {}", d.options.host, d.options.port,
                                std::strerror(errno)));
    }
    d.boundPort = port;
    d.stopping = false;
    d.listenEnded = false;
    // listen_after_bind runs until stop; listenEnded tells start that the loop has returned.
    d.thread = std::thread([&d] {
        d.server.listen_after_bind();
        d.listenEnded = true;
    });
    // The server's stop() only reaches a loop that has started: a stop()
    // before that would leave the thread waiting in accept() for good.
    while (!d.server.is_running() && !d.listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A loop that ended without ever running means listening failed. The thread is joined so the
    // object keeps no running thread.
    if (!d.server.is_running()) {
        d.thread.join();
        return fail(fmt::format("cannot listen on {}:{}", d.options.host, d.options.port));
    }
    return true;
}

// The order matters: stopping is set under stopMutex and waiters are woken first so fault delays
// end, then the library stops its accept loop and the thread is joined. A second call finds the
// thread already joined and returns.
void DevServer::stop() {
    Impl& d = *impl_;
    if (!d.thread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(d.stopMutex);
        d.stopping = true;
    }
    d.stopCv.notify_all();
    d.server.stop();
    d.thread.join();
}

int DevServer::port() const {
    // -1 before start has bound a port.
    return impl_->boundPort;
}

std::string DevServer::baseURL() const {
    // A colon marks an IPv6 host, which gets brackets unless it already has them, so "::1" appears
    // as "[::1]". The port part shows -1 before start.
    bool v6 = impl_->options.host.find(':') != std::string::npos;
    std::string host = impl_->options.host;
    if (v6 && host.front() != '[') {
        host = "[" + host + "]";
    }
    return fmt::format("http://{}:{}{}", host, impl_->boundPort.load(), impl_->options.basePath);
}

// Applies the same name check as /_control/fault. An unknown name returns false and sets nothing.
bool DevServer::setFault(const std::string& endpoint, const Fault& fault) {
    const auto& names = endpointNames();
    if (endpoint != "all" && std::find(names.begin(), names.end(), endpoint) == names.end()) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->faults[endpoint] = fault;
    return true;
}

void DevServer::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

// The command is queued as given; deviceId is stamped in when it is handed out.
void DevServer::enqueueCommand(const std::string& deviceId, const Value& command) {
    std::lock_guard lock(impl_->mutex);
    impl_->commands[deviceId].push_back(command);
}

// Returns a copy of the log, oldest entry first.
Value DevServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return Value::array(std::vector<Value>(impl_->requestLog.begin(), impl_->requestLog.end()));
}

void DevServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requestLog.clear();
}

Value DevServer::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stateLocked();
}

}  // namespace tamsor::devserver
