#include "net/HttpClient.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Dispatch.hpp"
#include "net/Errors.hpp"
#include "net/detail/Curl.hpp"

namespace torvos::net {

namespace detail {

void ensureCurlInitialised() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Total size of the header lines of one exchange (all responses, redirects
// and interim answers included); more is treated as a bad server response.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// Distinct field names in one response.
constexpr std::size_t kMaxHeaderFields = 1000;
// Longest single wait inside the transfer loop, so that cancellation is
// noticed promptly.
constexpr int kMaxPollMilliseconds = 50;
constexpr double kMaxTimeoutSeconds = 365.0 * 24 * 3600;
// Buffer through which a body stream is sent: large reads for big files.
constexpr long kUploadBufferBytes = 512 * 1024;

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Where the response body goes.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // Called before the first body bytes with the announced length (a hint
    // only: it may be the encoded length, or wrong).
    virtual void expect(std::optional<std::uint64_t> contentLength) { (void)contentLength; }
    // Takes the bytes; false (with the error) stops the exchange.
    virtual bool take(const char* data, std::size_t length, Error& error) = 0;
};

class MemorySink final : public BodySink {
  public:
    explicit MemorySink(std::uint64_t limit) : limit_(limit) {}

    void expect(std::optional<std::uint64_t> contentLength) override {
        if (contentLength && *contentLength <= limit_) {
            bytes_.reserve(static_cast<std::size_t>(*contentLength));
        }
    }

    bool take(const char* data, std::size_t length, Error& error) override {
        if (length > limit_ - bytes_.size()) {
            error = tooLarge();
            return false;
        }
        bytes_.insert(bytes_.end(), data, data + length);
        return true;
    }

    Error tooLarge() const {
        return makeURLError(
            URLError::DataLengthExceedsMaximum,
            "the response body is larger than " + std::to_string(limit_) + " bytes");
    }

    std::uint64_t limit() const noexcept { return limit_; }
    std::vector<std::uint8_t> release() { return std::move(bytes_); }

  private:
    std::uint64_t limit_;
    std::vector<std::uint8_t> bytes_;
};

class FileSink final : public BodySink {
  public:
    FileSink(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}

    bool take(const char* data, std::size_t length, Error& error) override {
        if (length > limit_ - written_) {
            error =
                makeURLError(URLError::DataLengthExceedsMaximum,
                             "the download is larger than " + std::to_string(limit_) + " bytes");
            return false;
        }
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(fd_, data + done, length - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = makeURLError(URLError::CannotWriteToFile,
                                     makePOSIXError(errno).localizedDescription());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        written_ += length;
        return true;
    }

  private:
    int fd_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
};

// State of one exchange, reached from libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    BodySink* sink = nullptr;
    InputStream* bodyStream = nullptr;
    const HttpTask* task = nullptr;

    // Set by a callback that stopped the exchange; wins over libcurl's code.
    Error abortError;

    // Headers of the response being received (the last one counts).
    std::int64_t statusCode = 0;
    HeaderFields headers;
    std::size_t headerBytes = 0;
    bool bodyStarted = false;

    // Whether the request has gone out, and whether any answer to it came.
    bool requestSent = false;
    bool answered = false;
};

// Called each time the request is about to go out on a connection. libcurl
// sends it again on a fresh connection when a reused one closes without a
// byte of answer; but the server may have acted on it (opened a session,
// handed out a queued command, stored results), so a request is sent once.
// Redirects and authentication rounds follow an answer and go ahead.
constexpr const char* kNotSentAgain =
    "the connection closed after the request was sent, before any answer; the request is not "
    "sent again";

int onPrerequest(void* userData, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(userData);
    if (t.requestSent && !t.answered) {
        t.abortError = makeURLError(URLError::NetworkConnectionLost, kNotSentAgain);
        return CURL_PREREQFUNC_ABORT;
    }
    t.requestSent = true;
    t.answered = false;
    return CURL_PREREQFUNC_OK;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    const std::size_t length = size * count;
    t.answered = true;
    t.headerBytes += length;
    if (t.headerBytes > kMaxHeaderBytes) {
        t.abortError = makeURLError(
            URLError::BadServerResponse,
            "the response headers are larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
        return 0;
    }
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new response begins (an interim answer or a redirect came before).
        t.headers.clear();
        t.statusCode = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            std::int64_t code = 0;
            const auto digits = line.substr(space + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), code);
            t.statusCode = code;
        }
        return length;
    }
    if (trimmed(line).empty()) {
        return length;  // the end of one response's header block
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return length;  // a folded or malformed line: not a field
    }
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (t.headers.contains(name)) {
        // Appended in place ("a" then "b" gives "a, b"): rebuilding the value
        // for every repetition would cost time quadratic in its length.
        t.headers.add(name, std::string(" ").append(value));
    } else if (t.headers.size() >= kMaxHeaderFields) {
        // Every lookup walks the fields; a server that sends thousands of
        // distinct names is broken, not worth seconds of work.
        t.abortError = makeURLError(
            URLError::BadServerResponse,
            "the response has more than " + std::to_string(kMaxHeaderFields) + " header fields");
        return 0;
    } else {
        t.headers.set(name, std::string(value));
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    const std::size_t length = size * count;
    if (t.task != nullptr && t.task->isCancelled()) {
        t.abortError = makeURLError(URLError::Cancelled);
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t.bodyStarted) {
        t.bodyStarted = true;
        curl_off_t announced = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        t.sink->expect(announced >= 0 ? std::optional<std::uint64_t>(announced) : std::nullopt);
    }
    if (!t.sink->take(data, length, t.abortError)) {
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

std::size_t onReadBody(char* buffer, std::size_t size, std::size_t count, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    if (t.task != nullptr && t.task->isCancelled()) {
        t.abortError = makeURLError(URLError::Cancelled);
        return CURL_READFUNC_ABORT;
    }
    const std::int64_t n =
        t.bodyStream->read(reinterpret_cast<std::uint8_t*>(buffer), size * count);
    // A stream may report a failure beside the bytes it still delivered (a
    // multipart body whose part failed goes on with the next part): the body
    // would be sent incomplete, so the exchange fails.
    const Error streamError = t.bodyStream->error();
    if (n < 0 || streamError) {
        t.abortError = makeURLError(URLError::RequestBodyStreamFailed,
                                    streamError ? streamError.localizedDescription()
                                                : "the body stream failed without an error");
        return CURL_READFUNC_ABORT;
    }
    return static_cast<std::size_t>(n);
}

int onProgress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(userData);
    if (t.task != nullptr && t.task->isCancelled()) {
        t.abortError = makeURLError(URLError::Cancelled);
        return 1;
    }
    return 0;
}

std::int64_t urlErrorCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return URLError::TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLError::CannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return URLError::CannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return URLError::NetworkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        // The scheme was checked before the transfer, so libcurl reports this
        // for an answer that is not HTTP (it would be read as HTTP/0.9) or a
        // redirect to a scheme that is not loaded.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError::BadServerResponse;
        case CURLE_URL_MALFORMAT:
            return URLError::BadURL;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLError::HTTPTooManyRedirects;
        case CURLE_BAD_CONTENT_ENCODING:
            return URLError::CannotDecodeContentData;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return URLError::SecureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return URLError::ServerCertificateUntrusted;
        case CURLE_SEND_FAIL_REWIND:
            return URLError::RequestBodyStreamExhausted;
        case CURLE_READ_ERROR:
            return URLError::RequestBodyStreamFailed;
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            return URLError::UserAuthenticationRequired;
        case CURLE_FILESIZE_EXCEEDED:
            return URLError::DataLengthExceedsMaximum;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLError::Cancelled;
        default:
            return URLError::Unknown;
    }
}

// A pooled libcurl pair: one easy handle and the multi handle that drives it.
// The multi handle keeps the connection cache, so an exchange that takes a
// pooled handle reuses the connection of the exchange before it.
struct CurlHandle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;

    CurlHandle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    ~CurlHandle() {
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
    bool valid() const noexcept { return easy != nullptr && multi != nullptr; }
};

// A share handle with its locks: DNS, TLS sessions and (optionally) cookies
// are common to every exchange of a client.
class Share {
  public:
    explicit Share(bool cookies) : share_(curl_share_init()) {
        if (share_ == nullptr) {
            return;
        }
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        if (cookies) {
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
    }
    ~Share() {
        if (share_ != nullptr) {
            curl_share_cleanup(share_);
        }
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    CURLSH* get() const noexcept { return share_; }

  private:
    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userData) {
        static_cast<Share*>(userData)->mutexes_[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userData) {
        static_cast<Share*>(userData)->mutexes_[static_cast<std::size_t>(data)].unlock();
    }
};

class TemporaryFile {
  public:
    TemporaryFile() = default;
    ~TemporaryFile() { reset(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    Error create(const std::filesystem::path& directory) {
        std::error_code ec;
        std::filesystem::path folder = directory;
        if (folder.empty()) {
            folder = std::filesystem::temp_directory_path(ec);
            if (ec) {
                folder = "/tmp";
            }
        }
        std::string pattern = (folder / "torvos-download-XXXXXX").string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            return makeURLError(URLError::CannotCreateFile,
                                makePOSIXError(errno, pattern).localizedDescription());
        }
        fd_ = fd;
        path_ = pattern;
        return {};
    }

    // Closes the file; an error means bytes may not have reached it.
    Error finish() {
        if (fd_ >= 0) {
            const int rc = ::close(fd_);
            fd_ = -1;
            if (rc != 0) {
                return makeURLError(URLError::CannotWriteToFile,
                                    makePOSIXError(errno).localizedDescription());
            }
        }
        return {};
    }

    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
            path_.clear();
        }
    }

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace

struct TAMSOR_HIDDEN HttpClient::Impl {
    HttpClientConfig config;
    Share cookieShare{true};
    Share plainShare{false};

    std::mutex poolMutex;
    // Idle handles, by whether they take part in the cookie store.
    std::vector<std::unique_ptr<CurlHandle>> idleWithCookies;
    std::vector<std::unique_ptr<CurlHandle>> idleWithoutCookies;
    static constexpr std::size_t kMaxIdleHandles = 16;
    class HandleLease;

    explicit Impl(HttpClientConfig c) : config(std::move(c)) {}

    std::unique_ptr<CurlHandle> takeHandle(bool cookies) {
        {
            std::lock_guard lock(poolMutex);
            auto& pool = cookies ? idleWithCookies : idleWithoutCookies;
            if (!pool.empty()) {
                auto handle = std::move(pool.back());
                pool.pop_back();
                return handle;
            }
        }
        auto handle = std::make_unique<CurlHandle>();
        if (!handle->valid()) {
            return nullptr;
        }
        return handle;
    }

    void returnHandle(std::unique_ptr<CurlHandle> handle, bool cookies) {
        std::lock_guard lock(poolMutex);
        auto& pool = cookies ? idleWithCookies : idleWithoutCookies;
        if (pool.size() < kMaxIdleHandles) {
            pool.push_back(std::move(handle));
        }
    }

    // Runs one exchange; the body goes to `sink`. Fills response and error.
    void perform(const HttpRequest& request, BodySink& sink, const HttpTask* task,
                 std::optional<HttpResponse>& response, Error& error);

    // Runs a download into a temporary file and calls the completion while
    // the file exists.
    void download(const HttpRequest& request, const HttpTask* task,
                  const DownloadCompletion& completion);
};

// A handle taken from the pool for one exchange. On release it forgets the
// exchange's pointers and goes back to the pool, unless it was marked spent.
class HttpClient::Impl::HandleLease {
  public:
    HandleLease(HttpClient::Impl& impl, std::unique_ptr<CurlHandle> handle, bool cookies)
        : impl_(impl), handle_(std::move(handle)), cookies_(cookies) {}
    ~HandleLease() {
        if (!handle_) {
            return;
        }
        CURL* easy = handle_->easy;
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        if (cookies_) {
            // libcurl keeps its list of cookie files across curl_easy_reset
            // and loses it there (a leak per exchange); clearing it here frees
            // it. The shared store keeps its cookies.
            curl_easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
        }
        if (!spent_) {
            impl_.returnHandle(std::move(handle_), cookies_);
        }
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    CurlHandle& operator*() const noexcept { return *handle_; }
    CurlHandle* operator->() const noexcept { return handle_.get(); }
    // The handle may hold a half-used connection: drop it, do not pool it.
    void markSpent() noexcept { spent_ = true; }

  private:
    HttpClient::Impl& impl_;
    std::unique_ptr<CurlHandle> handle_;
    bool cookies_;
    bool spent_ = false;
};

void HttpClient::Impl::perform(const HttpRequest& request, BodySink& sink, const HttpTask* task,
                               std::optional<HttpResponse>& response, Error& error) {
    response.reset();
    error = {};
    if (!request.url().isValid()) {
        error = makeURLError(URLError::BadURL, "the request has no URL");
        return;
    }
    const std::string& scheme = request.url().scheme();
    if (scheme != "http" && scheme != "https") {
        error = makeURLError(URLError::UnsupportedURL,
                             "the scheme \"" + scheme + "\" is not loaded over HTTP");
        return;
    }
    const std::string& method = request.method().empty() ? std::string("GET") : request.method();
    if (hasControlCharacter(method) || method.find(' ') != std::string::npos) {
        error = makeURLError(URLError::InvalidHeaderField, "the method is not a token");
        return;
    }
    if (task != nullptr && task->isCancelled()) {
        error = makeURLError(URLError::Cancelled);
        return;
    }

    // Header lines, checked for injected line breaks.
    Slist headerList;
    auto append = [&headerList](const std::string& line) {
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (grown == nullptr) {
            return false;
        }
        (void)headerList.release();
        headerList.reset(grown);
        return true;
    };
    std::optional<std::string> acceptEncoding;
    std::optional<std::uint64_t> declaredLength;
    for (const auto& [name, value] : request.headers()) {
        if (name.empty() || hasControlCharacter(name) || hasControlCharacter(value) ||
            name.find_first_of(": \t") != std::string::npos) {
            error = makeURLError(URLError::InvalidHeaderField, "header field \"" + name + "\"");
            return;
        }
        if (headerNameEquals(name, "Accept-Encoding")) {
            acceptEncoding = value;  // libcurl sends it and decodes the answer
            continue;
        }
        if (headerNameEquals(name, "Content-Length")) {
            declaredLength = parseUnsigned(value);  // libcurl writes the field itself
            continue;
        }
        const bool ok = value.empty() ? append(name + ";") : append(name + ": " + value);
        if (!ok) {
            error = makeURLError(URLError::Unknown, "out of memory");
            return;
        }
    }
    if (request.cachePolicy() == CachePolicy::ReloadIgnoringLocalAndRemoteCacheData) {
        if (!request.headers().contains("Cache-Control")) {
            append("Cache-Control: no-cache");
        }
        if (!request.headers().contains("Pragma")) {
            append("Pragma: no-cache");
        }
    }
    // No "Expect: 100-continue" round trip before a body.
    append("Expect:");

    const std::shared_ptr<InputStream>& stream = request.bodyStream();
    if (stream && stream->status() != StreamStatus::NotOpen) {
        error = makeURLError(URLError::RequestBodyStreamExhausted,
                             "a body stream can be sent once, from its start");
        return;
    }

    const bool cookies = request.shouldHandleCookies();
    auto taken = takeHandle(cookies);
    if (!taken) {
        error = makeURLError(URLError::Unknown, "libcurl could not make a handle");
        return;
    }
    HandleLease handle(*this, std::move(taken), cookies);
    CURL* easy = handle->easy;
    curl_easy_reset(easy);

    Transfer t;
    t.easy = easy;
    t.sink = &sink;
    t.task = task;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, request.url().absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, config.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, config.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_SHARE, cookies ? cookieShare.get() : plainShare.get());
    if (cookies) {
        // Switches on the cookie engine over the shared in-memory store; no
        // file is read. Cleared again after the exchange (below).
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    }
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, acceptEncoding ? acceptEncoding->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    if (task != nullptr) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (config.credential && !request.headers().contains("Authorization")) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, config.credential->user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, config.credential->password.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }

    // Method and body.
    const bool isHead = method == "HEAD";
    if (isHead) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (stream) {
        stream->open();
        if (stream->status() == StreamStatus::Error) {
            const Error streamError = stream->error();
            error = makeURLError(URLError::RequestBodyStreamFailed,
                                 streamError ? streamError.localizedDescription()
                                             : "the body stream could not be opened");
            stream->close();
            return;
        }
        t.bodyStream = stream.get();
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // Large reads: a streamed body is often a big file.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onReadBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        // Without a declared length the body goes out chunked.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         declaredLength ? static_cast<curl_off_t>(*declaredLength)
                                        : static_cast<curl_off_t>(-1));
    } else if (const auto& body = request.body()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && request.hasBody()) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }

    // The request's timeout bounds the whole exchange, from connecting to the
    // last byte: a server that trickles its answer cannot stretch it. libcurl
    // enforces it (name resolution and connecting included) and the transfer
    // loop below checks the same deadline, noticing cancellation too.
    // Zero, negative or NaN mean the default; anything beyond a year is a year
    // (so the conversion to clock ticks cannot overflow).
    const double timeoutSeconds = request.timeoutInterval() > 0
                                      ? std::min(request.timeoutInterval(), kMaxTimeoutSeconds)
                                      : 60.0;
    const auto limit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    const long limitMs = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    CURLM* multi = handle->multi;
    CURLcode result = CURLE_OK;
    bool finished = false;
    bool timedOut = false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        error = makeURLError(URLError::Unknown, "libcurl refused the transfer");
        if (stream) {
            stream->close();
        }
        return;
    }
    const auto deadline = Clock::now() + limit;
    while (!finished) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            error = makeURLError(URLError::Unknown, curl_multi_strerror(mc));
            break;
        }
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) {
            finished = true;
            break;
        }
        if (task != nullptr && task->isCancelled()) {
            t.abortError = makeURLError(URLError::Cancelled);
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        long curlWait = -1;
        curl_multi_timeout(multi, &curlWait);
        long waitMs = std::max<long>(1, static_cast<long>(left.count()) + 1);
        if (curlWait >= 0) {
            waitMs = std::min(waitMs, curlWait);
        }
        if (task != nullptr) {
            waitMs = std::min<long>(waitMs, kMaxPollMilliseconds);
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    if (stream) {
        stream->close();
    }

    if (!error) {
        if (t.abortError) {
            error = t.abortError;
        } else if (timedOut) {
            error = makeURLError(URLError::TimedOut, "the exchange took longer than " +
                                                         std::to_string(timeoutSeconds) + " s");
        } else if (!finished) {
            error = makeURLError(URLError::Unknown, "the transfer stopped unexpectedly");
        } else if (result == CURLE_SEND_FAIL_REWIND && t.requestSent && !t.answered) {
            // libcurl wanted to send a streamed body again after the
            // connection closed without an answer; the connection is the news.
            error = makeURLError(URLError::NetworkConnectionLost, kNotSentAgain);
        } else if (result != CURLE_OK) {
            const std::string reason =
                errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(result);
            error = makeURLError(urlErrorCode(result), reason);
        }
    }

    if (!error || t.statusCode > 0) {
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        // Parsed only when a redirect led elsewhere.
        std::optional<Url> url;
        if (effective != nullptr && request.url().absoluteString() != effective) {
            url = Url::parse(effective);
        }
        if (t.statusCode > 0) {
            response.emplace(url ? std::move(*url) : request.url(), t.statusCode,
                             std::move(t.headers));
        } else if (!error) {
            error = makeURLError(URLError::BadServerResponse, "no HTTP status line");
        }
    }
    if (timedOut || error.code() == URLError::Cancelled) {
        handle.markSpent();
    }
}

void HttpClient::Impl::download(const HttpRequest& request, const HttpTask* task,
                                const DownloadCompletion& completion) {
    DownloadResult result;
    TemporaryFile file;
    result.error = file.create(config.temporaryDirectory);
    if (!result.error) {
        FileSink sink(file.fd(), request.maxResponseBytes().value_or(config.maxDownloadBytes));
        perform(request, sink, task, result.response, result.error);
        const Error closeError = file.finish();
        if (!result.error && closeError) {
            result.error = closeError;
        }
        if (!result.error) {
            result.location = file.path();
        }
    }
    if (completion) {
        completion(result);
    }
    // `file` removes the download once the completion has returned.
}

HttpClient::HttpClient(HttpClientConfig config) {
    detail::ensureCurlInitialised();
    impl_ = std::make_shared<Impl>(std::move(config));
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::shared() {
    static HttpClient client;
    return client;
}

const HttpClientConfig& HttpClient::config() const noexcept {
    return impl_->config;
}

void HttpClient::closeIdleConnections() {
    std::vector<std::unique_ptr<CurlHandle>> closing;
    {
        std::lock_guard lock(impl_->poolMutex);
        closing.swap(impl_->idleWithCookies);
        for (auto& handle : impl_->idleWithoutCookies) {
            closing.push_back(std::move(handle));
        }
        impl_->idleWithoutCookies.clear();
    }
    // The handles, and with them their connections, close here, outside the lock.
}

HttpResult HttpClient::send(const HttpRequest& request) {
    HttpResult result;
    MemorySink sink(request.maxResponseBytes().value_or(impl_->config.maxResponseBytes));
    impl_->perform(request, sink, nullptr, result.response, result.error);
    if (!result.error) {
        result.data = sink.release();
    }
    return result;
}

std::shared_ptr<HttpTask> HttpClient::sendAsync(HttpRequest request, Completion completion) {
    auto task = std::make_shared<HttpTask>();
    dispatch::globalQueue().async([impl = impl_, request = std::move(request),
                                   completion = std::move(completion), task]() mutable {
        HttpResult result;
        MemorySink sink(request.maxResponseBytes().value_or(impl->config.maxResponseBytes));
        impl->perform(request, sink, task.get(), result.response, result.error);
        if (!result.error) {
            result.data = sink.release();
        }
        if (completion) {
            dispatch::mainQueue().async(
                [completion = std::move(completion), result = std::move(result)]() mutable {
                    completion(std::move(result));
                });
        }
    });
    return task;
}

std::shared_ptr<HttpTask> HttpClient::download(HttpRequest request, DownloadCompletion completion) {
    auto task = std::make_shared<HttpTask>();
    dispatch::globalQueue().async([impl = impl_, request = std::move(request),
                                   completion = std::move(completion),
                                   task] { impl->download(request, task.get(), completion); });
    return task;
}

void HttpClient::downloadSync(const HttpRequest& request, const DownloadCompletion& completion) {
    impl_->download(request, nullptr, completion);
}

}  // namespace torvos::net
