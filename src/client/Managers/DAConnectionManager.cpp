/*
 * Talks to the diagnostics server over HTTP with JSON for sessions, device enrollment, profiles,
 * client status, commands and results; it also uploads test files and downloads a localized string
 * table. A shared NUCURLRequestGenerator, whose base URL is read from preferences at construction,
 * serves as a template, and every generated request is built from a copy of it; mutex_ guards that
 * template and the session id. The synchronous endpoints go through prepareURLRequestForMethod and
 * then responseDictionaryFromRequest, which sends through the HttpClient and judges the answer in
 * responseDictionaryFromResult. Later requests carry the Diagnostic-Session-ID header only once
 * openSessionForSerialNumber has stored an id. The upload and the string-table download run
 * asynchronously, and the caller waits for them for a bounded time through a TransferState it
 * shares with their completion.
 */
#include "client/Managers/DAConnectionManager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "device/DAUtilities.hpp"
#include "dispatch/Dispatch.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Json.hpp"
#include "foundation/RegularFile.hpp"
#include "http/NUCRestResponse.hpp"
#include "http/NUCURLRequestGenerator.hpp"
#include "log/Log.hpp"
#include "logging/DALoggingInit.hpp"
#include "model/CDictionaryModel.hpp"
#include "net/Errors.hpp"
#include "net/HttpClient.hpp"
#include "net/Streams.hpp"
#include "preferences/Preferences.hpp"
#include "records/DACommandResponse.hpp"
#include "records/DADeviceModel.hpp"
#include "records/DAStatusObject.hpp"

namespace tamsor {

const char* const DAConnectionErrorDomain = "DAConnectionErrorDomain";

namespace {

// Bytes read per read call when hashing a file, so memory use stays the same whatever the file's
// size.
constexpr std::size_t kFileDigestChunk = 65536;

// Every log line of this file goes to the diagnostics log.
#define DA_LOG(level, ...) TORVOS_LOG(kDiagnosticsLogName, (level), __VA_ARGS__)

// Renders the header fields through Value's dictionary description, so the log shows them in the
// same form as other values.
std::string headerText(const torvos::net::HeaderFields& headers) {
    std::vector<std::pair<std::string, torvos::Value>> entries;
    entries.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        entries.emplace_back(name, torvos::Value(value));
    }
    return torvos::Value::dictionary(std::move(entries)).description();
}

// The bytes as text, without a copy: bodies can be large.
std::string_view bytesText(std::span<const std::uint8_t> bytes) {
    // The view borrows the span's memory and must not outlive the body it was made from.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What "%@" shows for a value that may be missing.
std::string shown(const torvos::Value& v) {
    return v.isAbsent() ? "(null)" : v.description();
}

torvos::Value preference(const char* key) {
    const std::string domain(kDiagnosticsPreferencesDomain);
    // The diagnostics domain is synchronized before every read, so each lookup goes through the
    // preferences store instead of a value cached here.
    torvos::preferences::synchronize(domain);
    return torvos::preferences::copyValue(key, domain);
}

// The envelope passes when a non-empty "status" dictionary gives a record that reports success, or
// when "response" is one of the accepted strings. For example, {"response":"EnrollSuccess"} passes
// without any status, while {"status":{}} alone fails. A non-dictionary always fails.
bool envelopeReportsSuccess(const torvos::Value& response) {
    const torvos::Dictionary* d = response.asDictionary();
    if (d == nullptr) {
        return false;
    }
    bool byStatus = false;
    const torvos::Value status = d->get("status");
    // An empty status dictionary is not turned into a record, so the decision rests on "response"
    // alone.
    if (status.isDictionary() && !status.asDictionary()->empty()) {
        const auto record = DAStatusObject::modelWithDictionary(status);
        byStatus = record && record->statusSuccess();
    }
    return byStatus || DAConnectionManager::validResponseString(d->get("response"));
}

// The answer of one exchange judged as the JSON endpoints judge it: the
// response dictionary, or absent with the error of a transport, HTTP status
// or parse failure (no error for a missing body, a non-object or an
// envelope that does not report success).
torvos::Value responseDictionaryFromResult(const torvos::net::HttpResult& result,
                                           torvos::Error* error) {
    // The caller's error is cleared first, so each early return that sets nothing leaves it empty.
    torvos::setError(error, torvos::Error());
    // Headers and body are logged before any check, so failed exchanges are logged as well.
    DA_LOG(torvos::log::kDebug, "Response Headers: {}",
           result.response ? headerText(result.response->headers()) : std::string("(null)"));
    DA_LOG(torvos::log::kDebug, "Response body: {}", bytesText(result.data));

    // A transport failure ends here with its own error, and the body is not looked at.
    if (result.error) {
        torvos::setError(error, result.error);
        return torvos::Value();
    }
    // Without a wrapper nothing can be judged, so absent is returned and the error stays empty.
    const auto wrapper = NUCRestResponse::initWithResponse(result.response);
    if (!wrapper) {
        return torvos::Value();
    }
    // A status that is not OK passes on the wrapper's error without parsing the body.
    if (!wrapper->isStatusOK()) {
        torvos::setError(error, wrapper->error());
        return torvos::Value();
    }
    torvos::Error parseError;
    const torvos::Value parsed = torvos::json::read(bytesText(result.data), &parseError);
    if (parseError) {
        torvos::setError(error, parseError);
        return torvos::Value();
    }
    // Valid JSON that is not an object, or an object whose envelope does not report success, gives
    // absent without an error. Callers tell success by checking isDictionary on the answer.
    if (!parsed.isDictionary() || !envelopeReportsSuccess(parsed)) {
        return torvos::Value();
    }
    return parsed;
}

// Lets unique_ptr free the OpenSSL digest context on every return path.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A usable timeout is finite and positive, so 0, negative values, NaN and infinity are refused.
// For example, isTimeout(-1) is false and isTimeout(2.5) is true.
bool isTimeout(double seconds) {
    return std::isfinite(seconds) && seconds > 0;
}

}  // namespace

DAConnectionManager& DAConnectionManager::sharedInstance() {
    // Never destroyed: connections may still use it while the process exits.
    static DAConnectionManager* const shared = new DAConnectionManager();
    return *shared;
}

// A null client falls back to the shared HttpClient. The base URL is read from preferences once,
// here; a later change of server selection reaches generated requests only if a new generator is
// set, while the upload and the download read it afresh.
DAConnectionManager::DAConnectionManager(torvos::net::HttpClient* client, double requestTimeout)
    : client_(client != nullptr ? client : &torvos::net::HttpClient::shared()),
      generator_(std::make_shared<NUCURLRequestGenerator>()) {
    // Local and remote caches are both bypassed, so each answer comes from the server.
    generator_->setCachePolicy(torvos::net::CachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    // An invalid requestTimeout, as judged by isTimeout, falls back to kDefaultRequestTimeout.
    generator_->setTimeoutInterval(isTimeout(requestTimeout) ? requestTimeout
                                                             : kDefaultRequestTimeout);
    // No cookies are kept; the session travels in the Diagnostic-Session-ID header instead.
    generator_->setShouldHandleCookies(false);
    const std::string baseURL = getServerBaseURL();
    generator_->setBaseURLPath(baseURL);
    // A bad URL is only logged, and construction still succeeds.
    if (!generator_->baseURL().isValid()) {
        DA_LOG(torvos::log::kError,
               "The diagnostics server URL \"{}\" cannot be used; every request to the server "
               "will fail",
               baseURL);
    }
    // These defaults go on every generated request. The file upload builds its request by hand and
    // sets its own Content-Type.
    generator_->setDefaultValue("application/json; charset=UTF-8", "Content-Type");
    generator_->setDefaultValue("application/json", "Accept");
}

DAConnectionManager::~DAConnectionManager() = default;

// The id is returned by value under the lock, so a concurrent setSessionIdStr cannot change the
// string while it is read.
std::optional<std::string> DAConnectionManager::sessionIdStr() const {
    std::lock_guard lock(mutex_);
    return sessionIdStr_;
}

void DAConnectionManager::setSessionIdStr(std::optional<std::string> sessionId) {
    std::lock_guard lock(mutex_);
    sessionIdStr_ = std::move(sessionId);
}

// Returns the shared template itself; prepareURLRequestForMethod copies it before adding anything
// of its own.
std::shared_ptr<NUCURLRequestGenerator> DAConnectionManager::dacRequestGenerator() const {
    std::lock_guard lock(mutex_);
    return generator_;
}

void DAConnectionManager::setDacRequestGenerator(
    std::shared_ptr<NUCURLRequestGenerator> generator) {
    std::lock_guard lock(mutex_);
    generator_ = std::move(generator);
}

// With no generator set, the default timeout is reported.
double DAConnectionManager::requestTimeout() const {
    const std::shared_ptr<NUCURLRequestGenerator> generator = dacRequestGenerator();
    return generator ? generator->timeoutInterval() : kDefaultRequestTimeout;
}

bool DAConnectionManager::setRequestTimeout(double seconds) {
    if (!isTimeout(seconds)) {
        return false;
    }
    // Requests are made from copies of the generator, so it is replaced
    // rather than changed under a preparation running on another thread.
    std::lock_guard lock(mutex_);
    // A generator set to null stays null, because there is nothing to copy.
    if (!generator_) {
        return false;
    }
    // If copy() fails, the old generator and its timeout stay in place.
    auto changed = generator_->copy();
    if (!changed) {
        return false;
    }
    changed->setTimeoutInterval(seconds);
    generator_ = std::move(changed);
    return true;
}

// ---- server selection

std::uint64_t DAConnectionManager::getServerSelection() const {
    // A stored value that is not a number counts as 0, which selects production.
    const torvos::Value server = preference(kServerSelectionKey);
    const torvos::Number* n = server.asNumber();
    return n != nullptr ? n->uint64Value() : 0;
}

// Only a string value is taken; any other type counts as no custom URL.
std::optional<std::string> DAConnectionManager::getCustomServerURL() const {
    const torvos::Value url = preference(kCustomServerURLKey);
    const std::string* s = url.asString();
    return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

std::string DAConnectionManager::getServerBaseURL() const {
    const std::uint64_t selection = getServerSelection();
    const std::optional<std::string> custom = getCustomServerURL();
    // Selections 1 to 4 pick fixed servers. Selection 5 uses the custom URL when one is stored,
    // otherwise production. 0 and any other number give production; for example, selection 5 with
    // no custom string gives kProductionServerURL.
    switch (selection) {
        case 1:
            return kUATServerURL;
        case 2:
            return kIntegrationServerURL;
        case 3:
            return kQAServerURL;
        case 4:
            return kDevelopmentServerURL;
        case 5:
            return custom ? *custom : kProductionServerURL;
        default:
            return kProductionServerURL;
    }
}

// ---- exchange

std::optional<torvos::net::HttpRequest> DAConnectionManager::prepareURLRequestForMethod(
    std::string_view method, std::string_view urlString, const torvos::Value& jsonObject,
    const std::vector<std::uint8_t>* data, const std::optional<torvos::net::Url>& fileURL,
    std::uint64_t* outLength, const torvos::Value& additionalHeaders, torvos::Error* error) const {
    // Working on a copy keeps per-request headers out of the shared template and out of requests
    // other threads build at the same time.
    const std::shared_ptr<NUCURLRequestGenerator> template_ = dacRequestGenerator();
    const std::shared_ptr<NUCURLRequestGenerator> generator =
        template_ ? template_->copy() : nullptr;
    if (!generator) {
        return std::nullopt;
    }
    // HTTP/1.1 wants the port in "Host" unless it is the scheme's default.
    generator->setDefaultValue(generator->baseURL().hostWithPort(), "Host");

    // No query parameters are ever added; each endpoint puts what it sends in the path, the body
    // or the headers.
    const torvos::Value noParameters;
    std::optional<torvos::net::HttpRequest> request;
    // The body source is chosen by priority: a JSON object that is neither absent nor null comes
    // first, then a file URL, then raw data, and otherwise there is no body. For example, a JSON
    // object passed together with data sends only the JSON.
    if (!jsonObject.isAbsentOrNull()) {
        request = generator->requestWithMethodJsonBody(method, urlString, noParameters, jsonObject,
                                                       error);
    } else if (fileURL) {
        request = generator->requestUploadWithMethod(method, urlString, noParameters, *fileURL,
                                                     outLength, error);
    } else if (data != nullptr) {
        request = generator->requestUploadWithMethod(method, urlString, noParameters, *data, error);
    } else {
        request = generator->requestWithMethod(method, urlString, noParameters, false, error);
    }

    // A failed build returns nullopt, with `error` as the generator left it.
    if (request) {
        // Bounds the answer's size at kMaxResponseBytes.
        request->setMaxResponseBytes(kMaxResponseBytes);
        if (const torvos::Dictionary* headers = additionalHeaders.asDictionary()) {
            for (const auto& [name, value] : *headers) {
                // Extra headers are set after the request is built. Entries with an empty name or
                // a value that is not a string are skipped without notice.
                if (!name.empty() && value.isString()) {
                    request->setValue(name, *value.asString());
                }
            }
        }
    }
    return request;
}

torvos::Value DAConnectionManager::responseDictionaryFromRequest(
    const std::optional<torvos::net::HttpRequest>& request, torvos::Error* error) const {
    // A missing request returns absent with the error cleared, so a caller that needs a reason
    // must check the request before calling.
    torvos::setError(error, torvos::Error());
    if (!request) {
        return torvos::Value();
    }
    DA_LOG(torvos::log::kDebug, "Request Headers: {}", headerText(request->headers()));
    DA_LOG(torvos::log::kDebug, "Request body: {}",
           request->body() ? bytesText(*request->body()) : std::string_view("(null)"));

    // send returns only when the exchange has ended; its result is then judged as the JSON
    // endpoints judge it.
    return responseDictionaryFromResult(client_->send(*request), error);
}

bool DAConnectionManager::validateResponse(const torvos::Value& response,
                                           torvos::Error* error) const {
    // Never reports an error: `error` is only cleared, and the result is just whether the envelope
    // reports success.
    torvos::setError(error, torvos::Error());
    return envelopeReportsSuccess(response);
}

// The match is exact and case-sensitive against the three accepted strings, so "sessionsuccess"
// fails.
bool DAConnectionManager::validResponseString(const torvos::Value& response) {
    const std::string* s = response.asString();
    return s != nullptr &&
           (*s == "SessionSuccess" || *s == "EnrollSuccess" || *s == "ProfileSuccess");
}

std::optional<std::string> DAConnectionManager::MD5ForData(std::span<const std::uint8_t> data) {
    // Empty data gives no digest instead of the digest of nothing. Data of 2^32−1 bytes or more is
    // refused too.
    if (data.empty() || data.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Computes MD5 in one call; any failure from OpenSSL gives nullopt.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        return std::nullopt;
    }
    // The digest comes back as hex text, 32 characters for MD5's 16 bytes.
    return torvos::hexString(std::span<const std::uint8_t>(digest, length));
}

std::optional<std::string> DAConnectionManager::getFileMD5(const std::filesystem::path& path) {
    // Regular files only: /dev/zero never ends and a pipe may never deliver.
    const torvos::FileDescriptor file = torvos::openRegularFile(path);
    // A path that is missing or does not name a regular file gives nullopt.
    if (!file) {
        return std::nullopt;
    }
    const int fd = file.get();
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    std::vector<unsigned char> buffer(kFileDigestChunk);
    // Reads one chunk at a time until end of file; a read interrupted by EINTR is simply repeated.
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;  // a failed read gives no digest rather than a wrong one
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // ok is checked first, so a hash left unfinished by a failed read never becomes a result.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    return torvos::hexString(std::span<const std::uint8_t>(digest, length));
}

// ---- endpoints

torvos::Value DAConnectionManager::sessionHeaders() const {
    // Gives an empty dictionary when no session is open, so the request goes out without the
    // session header.
    std::vector<std::pair<std::string, torvos::Value>> headers;
    if (auto session = sessionIdStr()) {
        headers.emplace_back("Diagnostic-Session-ID", torvos::Value(*session));
    }
    return torvos::Value::dictionary(std::move(headers));
}

// POST through exchange, with the same body, headers and error handling.
torvos::Value DAConnectionManager::post(std::string_view path, const torvos::Value& body,
                                        const torvos::Value& headers, torvos::Error* error) const {
    return exchange("POST", path, body, headers, error);
}

torvos::Value DAConnectionManager::exchange(std::string_view method, std::string_view path,
                                            const torvos::Value& body, const torvos::Value& headers,
                                            torvos::Error* error) const {
    // One error slot collects both the preparation error and the exchange error, and the caller's
    // `error` is written once at the end.
    torvos::Error slot;
    const auto request = prepareURLRequestForMethod(method, path, body, nullptr, std::nullopt,
                                                    nullptr, headers, &slot);
    torvos::Value answer;
    // A request built while an error was reported is not sent.
    if (request && !slot) {
        answer = responseDictionaryFromRequest(request, &slot);
    }
    torvos::setError(error, slot);
    return answer;
}

std::optional<std::string> DAConnectionManager::openSessionForSerialNumber(
    const torvos::Value& serialNumber, torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    // A missing, non-string or empty serial returns nullopt with no request and no error.
    const std::string* serial = serialNumber.asString();
    if (serial == nullptr || serial->empty()) {
        return std::nullopt;
    }
    DAUtilities& utilities = DAUtilities::sharedInstance();
    // The body carries a hash of the serial as its identifier; the serial itself only goes to the
    // log.
    const std::optional<std::string> identifier = utilities.uuidHashFromString(serialNumber);
    const std::optional<std::string> platform = utilities.appPlatform();
    const std::optional<std::string> version = utilities.applicationVersion();
    if (!identifier || !platform || !version) {
        // The body needs all three values; without them nothing is sent.
        return std::nullopt;
    }
    const torvos::Value body = torvos::Value::dictionary({
        {"identifier", torvos::Value(*identifier)},
        {"platform", torvos::Value(*platform)},
        {"appVersion", torvos::Value(*version)},
    });
    DA_LOG(torvos::log::kInfo, "[Session] > Serial: {} Platform:{} Version: {}", *serial, *platform,
           *version);

    torvos::Error slot;
    // No extra headers are sent, because this request is made before any session id exists.
    const torvos::Value answer = post("session", body, torvos::Value(), &slot);
    std::optional<std::string> sessionId;
    // Any successful answer replaces the stored session id. The stored value is nullopt when
    // "sessionId" is missing or not a string, so an earlier session is dropped.
    if (!slot && answer.isDictionary()) {
        const torvos::Value id = answer.asDictionary()->get("sessionId");
        if (const std::string* s = id.asString()) {
            sessionId = *s;
        }
        setSessionIdStr(sessionId);
        DA_LOG(torvos::log::kInfo, "[Session] < Session ID: {}", shown(id));
    }
    if (slot) {
        DA_LOG(torvos::log::kError, "[Session] <ERROR> {}", slot.localizedDescription());
    }
    torvos::setError(error, slot);
    // An empty id is stored as it came but reported as no session. For example, {"sessionId":""}
    // leaves "" in sessionIdStr_ and returns nullopt.
    if (sessionId && sessionId->empty()) {
        return std::nullopt;
    }
    return sessionId;
}

bool DAConnectionManager::sessionForSerialNumber(const torvos::Value& serialNumber,
                                                 torvos::Error* error) {
    // True only when a non-empty session id came back; openSessionForSerialNumber has already
    // stored it.
    return openSessionForSerialNumber(serialNumber, error).has_value();
}

torvos::Value DAConnectionManager::enrollArrayOfDeviceSNs(const torvos::Value& serialNumbers,
                                                          torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    // Only a non-empty array is sent; anything else returns absent with no request and no error.
    const torvos::Array* serials = serialNumbers.asArray();
    if (serials == nullptr || serials->empty()) {
        return torvos::Value();
    }
    DA_LOG(torvos::log::kInfo, "[Enroll] > Serials: {}", serialNumbers);

    torvos::Error slot;
    // The array itself is the body, without being wrapped in a dictionary.
    const torvos::Value answer = post("enroll", serialNumbers, sessionHeaders(), &slot);
    torvos::Value devices;
    if (!slot && answer.isDictionary()) {
        // The answer's "devices" value is returned as it came, whatever its type; the log lists
        // its entries only when it is a dictionary.
        devices = answer.asDictionary()->get("devices");
        DA_LOG(torvos::log::kInfo, "[Enroll] < Devices IDs: {}", [&] {
            std::string text;
            if (const torvos::Dictionary* d = devices.asDictionary()) {
                for (const auto& [key, value] : *d) {
                    // Entries are appended one after another with no separator between them.
                    text += key + ": " + value.description();
                }
            }
            return text;
        }());
    }
    if (slot) {
        DA_LOG(torvos::log::kError, "[Enroll] <ERROR> {}", slot.localizedDescription());
    }
    torvos::setError(error, slot);
    return devices;
}

torvos::Value DAConnectionManager::sendProfilesForDevices(const torvos::Value& devices,
                                                          torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    // Only a non-empty array is sent; anything else returns absent with no request.
    const torvos::Array* records = devices.asArray();
    if (records == nullptr || records->empty()) {
        return torvos::Value();
    }
    std::vector<torvos::Value> profiles;
    profiles.reserve(records->size());
    for (const torvos::Value& item : *records) {
        // Elements that are not CDictionaryModel objects, or whose dictionary is missing or empty,
        // are dropped. The logged count is of all elements, not of those sent.
        const auto record = item.objectAs<CDictionaryModel>();
        const torvos::Value dictionary = record ? record->dictionary() : torvos::Value();
        if (dictionary.isDictionary() && !dictionary.asDictionary()->empty()) {
            profiles.push_back(dictionary);
        }
    }
    DA_LOG(torvos::log::kInfo, "[Profile] > Devices array count: {} ", records->size());

    torvos::Error slot;
    // Even when every element was dropped, an empty array is still posted.
    const torvos::Value answer =
        post("profile", torvos::Value::array(std::move(profiles)), sessionHeaders(), &slot);
    torvos::Value accepted;
    if (!slot && answer.isDictionary()) {
        // Returns the answer's "devices" value as it came.
        accepted = answer.asDictionary()->get("devices");
        DA_LOG(torvos::log::kInfo, "[Profile] < Devices accepted: {}", [&] {
            // Every key after the first is preceded by one space, empty keys
            // included.
            std::string text;
            if (const torvos::Dictionary* d = accepted.asDictionary()) {
                bool first = true;
                for (const auto& [key, value] : *d) {
                    if (!first) {
                        text += ' ';
                    }
                    text += key;
                    first = false;
                }
            }
            return text;
        }());
    }
    if (slot) {
        DA_LOG(torvos::log::kError, "[Profiles] <ERROR> {}", slot.localizedDescription());
    }
    torvos::setError(error, slot);
    return accepted;
}

// ---- client status, commands, results

namespace {

// A command record from an answer's object; anything else gives an empty record.
std::shared_ptr<DACommandResponse> commandFrom(const torvos::Value& source) {
    return DACommandResponse::modelWithDictionary(source.isDictionary() ? source : torvos::Value());
}

// A non-empty string argument, or nothing.
std::optional<std::string> nonEmptyText(const torvos::Value& value) {
    const std::string* s = value.asString();
    // Both "" and a number give nothing; only a string of at least one byte passes.
    return s != nullptr && !s->empty() ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

std::shared_ptr<DACommandResponse> DAConnectionManager::sendClientStatus(
    const std::shared_ptr<DADeviceModel>& device, torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    // A null device returns nullptr with no request and no error.
    if (!device) {
        return nullptr;
    }
    DA_LOG(torvos::log::kInfo, "[Status] > DeviceID: {} Test: {} Status: {} Progress: {}% ",
           shown(device->deviceId()), shown(device->currentTest()), device->clientStatus(),
           shown(device->progress()));

    torvos::Error slot;
    const torvos::Value answer =
        post("clientstatus", device->dictionary(), sessionHeaders(), &slot);
    std::shared_ptr<DACommandResponse> command;
    if (!slot && answer.isDictionary()) {
        // The command is read from the answer's "statusResponse" member.
        command = commandFrom(answer.asDictionary()->get("statusResponse"));
        if (command) {
            DA_LOG(torvos::log::kInfo,
                   "[Command] < DeviceID: {} Command: {} TestId: {} data: {} progress: {}",
                   shown(command->deviceId()), shown(command->command()), shown(command->testId()),
                   shown(command->data()), shown(command->progress()));
        }
    }
    if (slot) {
        DA_LOG(torvos::log::kError, "[STATUS] <ERROR> {}", slot.localizedDescription());
    }
    torvos::setError(error, slot);
    return command;
}

std::shared_ptr<DACommandResponse> DAConnectionManager::getCommandForDeviceId(
    const torvos::Value& deviceId, torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    // A missing, empty or non-string id returns nullptr with no request.
    const std::optional<std::string> id = nonEmptyText(deviceId);
    if (!id) {
        return nullptr;
    }
    DA_LOG(torvos::log::kInfo, "[Command] > DeviceID: {} GET COMMAND", *id);
    // The session headers are copied into a mutable dictionary so that the device id can be added;
    // the GET sends no body.
    torvos::Value headers = sessionHeaders().mutableCopy();
    headers.asMutableDictionary()->set("Diagnostic-Device-ID", torvos::Value(*id));

    torvos::Error slot;
    const torvos::Value answer = exchange("GET", "command", torvos::Value(), headers, &slot);
    std::shared_ptr<DACommandResponse> command;
    if (!slot && answer.isDictionary()) {
        // Here the command is the whole answer dictionary, whereas sendClientStatus reads it from
        // a member.
        command = commandFrom(answer);
        if (command) {
            DA_LOG(torvos::log::kInfo, "[Command] < DeviceID: {} Command: {} TestId: {} Data: {}",
                   shown(command->deviceId()), shown(command->command()), shown(command->testId()),
                   shown(command->data()));
        }
    }
    if (slot) {
        DA_LOG(torvos::log::kError, "[Command] <ERROR> {}", slot.localizedDescription());
    }
    torvos::setError(error, slot);
    return command;
}

bool DAConnectionManager::sendResultsObject(const std::shared_ptr<CDictionaryModel>& results,
                                            torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    // A null results object, or one whose dictionary is absent, returns false with no request.
    const torvos::Value dictionary = results ? results->dictionary() : torvos::Value();
    if (dictionary.isAbsent()) {
        return false;
    }
    torvos::Error slot;
    // The request is prepared directly instead of through post, so the results are logged only
    // once a request exists.
    const auto request = prepareURLRequestForMethod("POST", "results", dictionary, nullptr,
                                                    std::nullopt, nullptr, sessionHeaders(), &slot);
    bool accepted = false;
    if (request && !slot) {
        DA_LOG(torvos::log::kInfo, "[Results] > {}", dictionary);
        const torvos::Value answer = responseDictionaryFromRequest(request, &slot);
        if (!slot && answer.isDictionary()) {
            // Any answer that passes the envelope check counts as accepted; "code" is only logged.
            accepted = true;
            DA_LOG(torvos::log::kInfo, "[Results] < {}", shown(answer.asDictionary()->get("code")));
        }
    }
    if (slot) {
        DA_LOG(torvos::log::kError, "[Results] <ERROR> {}", slot.localizedDescription());
    }
    torvos::setError(error, slot);
    return accepted;
}

// ---- test-file upload and localization bundle

namespace {

// What a transfer's completion and the call waiting for it share. It outlives
// the call, so a completion that comes after the wait gave up finds it.
struct TransferState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;       // the completion has run
    bool succeeded = false;  // the upload was accepted; the table was saved whole

    // Records the outcome under the lock, then wakes every waiter after unlocking, so a woken
    // waiter does not block on the mutex.
    void finish(bool outcome) {
        {
            std::lock_guard lock(mutex);
            done = true;
            succeeded = outcome;
        }
        finished.notify_all();
    }
};

// Waits up to `wait` for the completion. On the thread running the main
// queue the wait runs the main queue, where the completion may be delivered.
bool waitForCompletion(TransferState& state, std::chrono::milliseconds wait) {
    // Sleeping on the condition variable here would block the main queue, so a completion
    // delivered there could not run before the wait ran out; runUntil serves the queue while it
    // waits.
    if (torvos::dispatch::mainQueue().isCurrent()) {
        return torvos::dispatch::mainQueue().runUntil(
            [&state] {
                std::lock_guard lock(state.mutex);
                return state.done;
            },
            wait);
    }
    std::unique_lock lock(state.mutex);
    // The predicate form copes with spurious wakeups and with a completion that finished before
    // the wait began. false means time ran out with done still unset.
    return state.finished.wait_for(lock, wait, [&state] { return state.done; });
}

// Tells how many bytes were read from a body stream as the request is sent.
class ProgressInputStream final : public torvos::net::InputStream {
  public:
    ProgressInputStream(std::shared_ptr<torvos::net::InputStream> inner,
                        DAConnectionManager::UploadProgress progress)
        : inner_(std::move(inner)), progress_(std::move(progress)) {}

    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    // Only positive reads are counted; 0 (end) and negative values (error) pass through without a
    // callback. The callback gets the running total, so reads of 65536 and then 1000 bytes report
    // 65536 and then 66536.
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        const std::int64_t n = inner_->read(buffer, maxLength);
        if (n > 0) {
            sent_ += static_cast<std::uint64_t>(n);
            progress_(sent_);
        }
        return n;
    }
    bool hasBytesAvailable() const override { return inner_->hasBytesAvailable(); }
    torvos::net::StreamStatus status() const override { return inner_->status(); }
    torvos::Error error() const override { return inner_->error(); }

  private:
    std::shared_ptr<torvos::net::InputStream> inner_;
    DAConnectionManager::UploadProgress progress_;
    std::uint64_t sent_ = 0;
};

// Converts to fractional seconds for the timeout setters, so 1500 ms gives 1.5.
double seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

// The table is installed as Base.l10n/Localized.strings inside the bundle.
constexpr const char* kLocalizationDirectory = "Base.l10n";
constexpr const char* kLocalizationFile = "Localized.strings";

void logLocalizationFailure(std::string_view reason) {
    DA_LOG(torvos::log::kWarning, "Localization bundle: {}", reason);
}

// Keeps the downloaded table as `target` when the answer was an HTTP 2xx
// received whole; logs why not otherwise.
bool keepDownload(const torvos::net::DownloadResult& result, const std::filesystem::path& target) {
    // The checks run in order: transport error, missing answer or file, a status outside 2xx, a
    // size mismatch, and then the copy.
    if (result.error) {
        logLocalizationFailure(result.error.localizedDescription());
        return false;
    }
    if (!result.response || !result.location) {
        logLocalizationFailure("the server sent no answer");
        return false;
    }
    const std::int64_t status = result.response->statusCode();
    // A status outside 200–299 is reported with NUCRestResponse's error for that code when one
    // exists, otherwise with the bare code.
    if (status < 200 || status > 299) {
        const torvos::Error statusError = NUCRestResponse::errorForStatusCode(status);
        logLocalizationFailure(statusError ? statusError.localizedDescription()
                                           : fmt::format("the server answered HTTP {}", status));
        return false;
    }
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(*result.location, ec);
    const auto declared = result.response->headers().value("Content-Length");
    // The file's size is compared with Content-Length only when the body was not content-encoded,
    // because an encoded length differs from the decoded file. For example, a declared "1024" with
    // a 1000-byte file is refused as incomplete.
    if (ec || (declared && !result.response->headers().contains("Content-Encoding") &&
               *declared != std::to_string(size))) {
        logLocalizationFailure("the string table arrived incomplete");
        return false;
    }
    // copy_file with default options fails if the target exists; the staging directory is newly
    // made by mkdtemp and so starts empty.
    std::filesystem::copy_file(*result.location, target, ec);
    if (ec) {
        logLocalizationFailure(
            torvos::net::makePOSIXError(ec.value(), target.string()).localizedDescription());
        return false;
    }
    return true;
}

void removeStaging(const std::filesystem::path& staging) {
    // Errors are ignored; a staging directory that cannot be removed stays beside the bundle.
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
}

// Puts the directory `staging` in the place of `target`, whose old content
// is then removed.
bool replaceDirectory(const std::filesystem::path& staging, const std::filesystem::path& target) {
    // Logs the error for `path` and returns false, so each failure is a single return.
    auto fail = [](int errnum, const std::filesystem::path& path) {
        logLocalizationFailure(
            torvos::net::makePOSIXError(errnum, path.string()).localizedDescription());
        return false;
    };
    // After a swap the staging directory holds the old table.
    std::filesystem::path old = staging;
    // RENAME_EXCHANGE swaps the two directories atomically, so the target path always names either
    // the old table or the new one.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) {
            // No old table (the swap needs two).
            return ::rename(staging.c_str(), target.c_str()) == 0 || fail(errno, target);
        }
        // A file system that cannot swap: the old table moves aside first.
        old += "-old";
        if (::rename(target.c_str(), old.c_str()) != 0) {
            return fail(errno, target);
        }
        // If the new table cannot be moved in, the old one is moved back before failing, and the
        // error reported is the one from the failed move.
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            const int renameError = errno;
            ::rename(old.c_str(), target.c_str());
            return fail(renameError, target);
        }
    }
    std::error_code ec;
    // After a swap, `old` is the staging path, which now holds the previous table; after a move
    // aside, it is the "-old" path. A removal that fails is only logged, and the install still
    // counts.
    std::filesystem::remove_all(old, ec);
    if (ec) {
        DA_LOG(torvos::log::kInfo, "Couldn't remove localization bundle: {}",
               torvos::net::makePOSIXError(ec.value(), old.string()).localizedDescription());
    }
    return true;
}

}  // namespace

bool DAConnectionManager::sendFilenamed(
    const torvos::Value& filePath, const torvos::Value& fileSequence,
    const torvos::Value& totalFiles, const torvos::Value& testIdentifier,
    const torvos::Value& dataIdentifier, const torvos::Value& deviceId, torvos::Error* error,
    std::chrono::milliseconds wait, const UploadProgress& progress) {
    torvos::setError(error, torvos::Error());
    const std::string* path = filePath.asString();
    // Sequence, total, data id and device must all be non-empty strings; if any is missing, the
    // call returns false with no request and no error.
    const std::optional<std::string> sequence = nonEmptyText(fileSequence);
    const std::optional<std::string> total = nonEmptyText(totalFiles);
    const std::optional<std::string> dataId = nonEmptyText(dataIdentifier);
    const std::optional<std::string> device = nonEmptyText(deviceId);
    std::optional<std::string> testId;
    // The test id may also be a number, sent in its description form, and an empty string is
    // accepted.
    if (const std::string* s = testIdentifier.asString()) {
        testId = *s;  // may be empty
    } else if (testIdentifier.isNumber()) {
        testId = testIdentifier.description();
    }
    if (path == nullptr || !sequence || !total || !testId || !dataId || !device) {
        return false;
    }

    // Each identifier is one path segment: "log/1" goes out as "log%2F1".
    const auto base = torvos::net::Url::parse(getServerBaseURL());
    // The base URL is read from preferences now instead of taken from the generator, so the upload
    // follows the current server selection. For example, test "7" and data "log" give
    // <base>/results/7/data/log.
    const torvos::net::Url url =
        base ? base->appendingPathSegments({"results", *testId, "data", *dataId})
             : torvos::net::Url();
    if (!url.isValid()) {
        return false;
    }
    // No digest, no upload.
    const std::optional<std::string> md5 = getFileMD5(*path);
    // The digest is computed in its own pass over the file, separate from the read that streams
    // the body.
    if (!md5 || md5->empty()) {
        return false;
    }
    std::error_code sizeError;
    // If the size cannot be read, QVR-file-size goes out as 0 and Content-Length is left out.
    const std::uint64_t size = std::filesystem::file_size(*path, sizeError);

    torvos::net::HttpRequest request(url);
    request.setMethod("POST");
    request.setMaxResponseBytes(kMaxResponseBytes);
    // The session header is added only when a session has been opened.
    if (const auto session = sessionIdStr()) {
        request.setValue("Diagnostic-Session-ID", *session);
    }
    request.setValue("Diagnostic-Device-ID", *device);
    request.setValue("QVR-file-sequence", *sequence);
    request.setValue("QVR-total-files", *total);
    request.setValue("QVR-file-MD5", *md5);
    request.setValue("QVR-file-size", std::to_string(sizeError ? 0 : size));
    request.setValue("Content-Type", "application/octet-stream");
    if (!sizeError) {
        // The body's framing; without it the file would go out chunked.
        request.setValue("Content-Length", std::to_string(size));
    }
    std::shared_ptr<torvos::net::InputStream> body =
        std::make_shared<torvos::net::FileInputStream>(*path);
    // The wrapper is added only when a callback was given; it reports cumulative bytes as the
    // client reads the body.
    if (progress) {
        body = std::make_shared<ProgressInputStream>(std::move(body), progress);
    }
    request.setBodyStream(std::move(body));
    // The exchange ends when the caller stops waiting for it.
    request.setTimeoutInterval(seconds(wait));
    DA_LOG(torvos::log::kDebug, "Request Headers: {}", headerText(request.headers()));

    // Sent once; the answer that reaches the completion decides.
    auto state = std::make_shared<TransferState>();
    // The completion holds the shared state and a copy of the path, so it can run after this call
    // has returned. An accepted upload deletes the local file.
    const std::shared_ptr<torvos::net::HttpTask> task = client_->sendAsync(
        std::move(request), [state, file = *path](torvos::net::HttpResult result) {
            torvos::Error answerError;
            const torvos::Value answer = responseDictionaryFromResult(result, &answerError);
            // Accepted means the answer passed responseDictionaryFromResult, envelope check
            // included.
            const bool accepted = answer.isDictionary();
            if (accepted) {
                std::error_code ignored;  // a file that cannot be deleted stays
                std::filesystem::remove(file, ignored);
                DA_LOG(torvos::log::kInfo, "[File] < {}", answer);
            } else if (answerError) {
                DA_LOG(torvos::log::kError, "[File] <ERROR> {}",
                       answerError.localizedDescription());
            }
            state->finish(accepted);
        });
    // A timeout cancels the task. succeeded is then read under the lock, so a completion that ran
    // between the timeout and that read still counts.
    if (!waitForCompletion(*state, wait)) {
        task->cancel();
    }
    std::lock_guard lock(state->mutex);
    return state->succeeded;
}

bool DAConnectionManager::saveLocalizationToBundleURL(const torvos::net::Url& bundleURL,
                                                      std::chrono::milliseconds wait) {
    namespace fs = std::filesystem;
    // An empty filePath() means the URL is not a file URL; nothing is created then.
    const fs::path bundle = bundleURL.filePath();
    if (bundle.empty()) {
        logLocalizationFailure("the bundle is not a file URL: " + bundleURL.absoluteString());
        return false;
    }
    const fs::path target = bundle / kLocalizationDirectory;
    std::error_code ec;
    // A missing target is only logged; the download still goes ahead and installs a first table.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        // Nothing to replace; said as the removal of the old table says it.
        DA_LOG(torvos::log::kInfo, "Couldn't remove localization bundle: {}",
               torvos::net::makePOSIXError(ENOENT, target.string()).localizedDescription());
    }
    const auto base = torvos::net::Url::parse(getServerBaseURL());
    // An unparsable server URL stops here, before any directory is created.
    if (!base) {
        logLocalizationFailure("the server base URL is not a URL: " + getServerBaseURL());
        return false;
    }

    // The table lands next to the old one and takes its place only when whole.
    fs::create_directories(bundle, ec);
    // mkdtemp replaces the six X's with a unique suffix and makes a hidden directory inside the
    // bundle itself, so the later renames stay on one file system. An error from
    // create_directories shows up as mkdtemp failing.
    std::string pattern = (bundle / ".Base.l10n-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        logLocalizationFailure(torvos::net::makePOSIXError(errno, pattern).localizedDescription());
        return false;
    }
    const fs::path staging = pattern;

    torvos::net::HttpRequest request(base->appendingPathComponent("assets/strings"));
    request.setMaxResponseBytes(kMaxLocalizationBytes);
    // The completion installs the table whenever it arrives whole, also after
    // the call has stopped waiting for it.
    auto state = std::make_shared<TransferState>();
    // Unlike the upload, this request does not get the wait as its timeout, and the download is
    // not cancelled when the wait ends.
    client_->download(
        std::move(request), [state, staging, target](const torvos::net::DownloadResult& result) {
            // keepDownload fills the staging directory, and only then is it put in place. On
            // failure, staging and whatever it holds are removed; on success, replaceDirectory has
            // already dealt with it.
            const bool installed = keepDownload(result, staging / kLocalizationFile) &&
                                   replaceDirectory(staging, target);
            if (!installed) {
                removeStaging(staging);
            }
            state->finish(installed);
        });

    // A timeout returns false even though the completion may still install the table later.
    if (!waitForCompletion(*state, wait)) {
        logLocalizationFailure(fmt::format(
            "no string table within {} ms; it is installed if it arrives whole", wait.count()));
        return false;
    }
    std::lock_guard lock(state->mutex);
    return state->succeeded;
}

}  // namespace tamsor
