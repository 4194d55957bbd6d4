#include "client/Managers/DAConnectionManager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <openssl/evp.h>

#include "client/DAStatusObject.hpp"
#include "device/DAUtilities.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Json.hpp"
#include "http/NUCRestResponse.hpp"
#include "http/NUCURLRequestGenerator.hpp"
#include "log/Log.hpp"
#include "model/CDictionaryModel.hpp"
#include "net/HttpClient.hpp"
#include "preferences/Preferences.hpp"
#include "service/DALoggingInit.hpp"

namespace tamsor {

const char* const DAConnectionErrorDomain = "DAConnectionErrorDomain";

namespace {

constexpr double kRequestTimeout = 30.0;
constexpr std::size_t kFileDigestChunk = 65536;

#define DA_LOG(level, ...) TORVOS_LOG(kDiagnosticsLogName, (level), __VA_ARGS__)

std::string headerText(const torvos::net::HeaderFields& headers) {
    std::vector<std::pair<std::string, torvos::Value>> entries;
    entries.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        entries.emplace_back(name, torvos::Value(value));
    }
    return torvos::Value::dictionary(std::move(entries)).description();
}

std::string bytesText(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What "%@" shows for a value that may be missing.
std::string shown(const torvos::Value& v) {
    return v.isAbsent() ? "(null)" : v.description();
}

torvos::Value preference(const char* key) {
    const std::string domain(kDiagnosticsPreferencesDomain);
    torvos::preferences::synchronize(domain);
    return torvos::preferences::copyValue(key, domain);
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

DAConnectionManager& DAConnectionManager::sharedInstance() {
    // Never destroyed: connections may still use it while the process exits.
    static DAConnectionManager* const shared = new DAConnectionManager();
    return *shared;
}

DAConnectionManager::DAConnectionManager(torvos::net::HttpClient* client)
    : client_(client != nullptr ? client : &torvos::net::HttpClient::shared()),
      generator_(std::make_shared<NUCURLRequestGenerator>()) {
    generator_->setCachePolicy(torvos::net::CachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    generator_->setTimeoutInterval(kRequestTimeout);
    generator_->setShouldHandleCookies(false);
    const std::string baseURL = getServerBaseURL();
    generator_->setBaseURLPath(baseURL);
    if (!generator_->baseURL().isValid()) {
        DA_LOG(torvos::log::kError,
               "The diagnostics server URL \"{}\" cannot be used; every request to the server "
               "will fail",
               baseURL);
    }
    generator_->setDefaultValue("application/json; charset=UTF-8", "Content-Type");
    generator_->setDefaultValue("application/json", "Accept");
}

DAConnectionManager::~DAConnectionManager() = default;

std::optional<std::string> DAConnectionManager::sessionIdStr() const {
    std::lock_guard lock(mutex_);
    return sessionIdStr_;
}

void DAConnectionManager::setSessionIdStr(std::optional<std::string> sessionId) {
    std::lock_guard lock(mutex_);
    sessionIdStr_ = std::move(sessionId);
}

std::shared_ptr<NUCURLRequestGenerator> DAConnectionManager::dacRequestGenerator() const {
    std::lock_guard lock(mutex_);
    return generator_;
}

void DAConnectionManager::setDacRequestGenerator(
    std::shared_ptr<NUCURLRequestGenerator> generator) {
    std::lock_guard lock(mutex_);
    generator_ = std::move(generator);
}

// ---- server selection

std::uint64_t DAConnectionManager::getServerSelection() const {
    const torvos::Value server = preference(kServerSelectionKey);
    const torvos::Number* n = server.asNumber();
    return n != nullptr ? n->uint64Value() : 0;
}

std::optional<std::string> DAConnectionManager::getCustomServerURL() const {
    const torvos::Value url = preference(kCustomServerURLKey);
    const std::string* s = url.asString();
    return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

std::string DAConnectionManager::getServerBaseURL() const {
    const std::uint64_t selection = getServerSelection();
    const std::optional<std::string> custom = getCustomServerURL();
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
    const std::shared_ptr<NUCURLRequestGenerator> template_ = dacRequestGenerator();
    const std::shared_ptr<NUCURLRequestGenerator> generator =
        template_ ? template_->copy() : nullptr;
    if (!generator) {
        return std::nullopt;
    }
    // HTTP/1.1 wants the port in "Host" unless it is the scheme's default.
    generator->setDefaultValue(generator->baseURL().hostWithPort(), "Host");

    const torvos::Value noParameters;
    std::optional<torvos::net::HttpRequest> request;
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

    if (request) {
        if (const torvos::Dictionary* headers = additionalHeaders.asDictionary()) {
            for (const auto& [name, value] : *headers) {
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
    torvos::setError(error, torvos::Error());
    if (!request) {
        return torvos::Value();
    }
    DA_LOG(torvos::log::kDebug, "Request Headers: {}", headerText(request->headers()));
    DA_LOG(torvos::log::kDebug, "Request body: {}",
           request->body() ? bytesText(*request->body()) : std::string("(null)"));

    const torvos::net::HttpResult result = client_->send(*request);

    DA_LOG(torvos::log::kDebug, "Response Headers: {}",
           result.response ? headerText(result.response->headers()) : std::string("(null)"));
    DA_LOG(torvos::log::kDebug, "Response body: {}", bytesText(result.data));

    if (result.error) {
        torvos::setError(error, result.error);
        return torvos::Value();
    }
    const auto wrapper = NUCRestResponse::initWithResponse(result.response);
    if (!wrapper) {
        return torvos::Value();
    }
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
    if (!parsed.isDictionary() || !validateResponse(parsed)) {
        return torvos::Value();
    }
    return parsed;
}

bool DAConnectionManager::validateResponse(const torvos::Value& response,
                                           torvos::Error* error) const {
    torvos::setError(error, torvos::Error());
    const torvos::Dictionary* d = response.asDictionary();
    if (d == nullptr) {
        return false;
    }
    bool byStatus = false;
    const torvos::Value status = d->get("status");
    if (status.isDictionary() && !status.asDictionary()->empty()) {
        const auto record = DAStatusObject::modelWithDictionary(status);
        byStatus = record && record->statusSuccess();
    }
    return byStatus || validResponseString(d->get("response"));
}

bool DAConnectionManager::validResponseString(const torvos::Value& response) {
    const std::string* s = response.asString();
    return s != nullptr &&
           (*s == "SessionSuccess" || *s == "EnrollSuccess" || *s == "ProfileSuccess");
}

std::optional<std::string> DAConnectionManager::MD5ForData(std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        return std::nullopt;
    }
    return torvos::hexString(std::span<const std::uint8_t>(digest, length));
}

std::optional<std::string> DAConnectionManager::getFileMD5(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    std::vector<unsigned char> buffer(kFileDigestChunk);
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
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    return torvos::hexString(std::span<const std::uint8_t>(digest, length));
}

// ---- endpoints

torvos::Value DAConnectionManager::sessionHeaders() const {
    std::vector<std::pair<std::string, torvos::Value>> headers;
    if (auto session = sessionIdStr()) {
        headers.emplace_back("Diagnostic-Session-ID", torvos::Value(*session));
    }
    return torvos::Value::dictionary(std::move(headers));
}

torvos::Value DAConnectionManager::post(std::string_view path, const torvos::Value& body,
                                        const torvos::Value& headers, torvos::Error* error) const {
    torvos::Error slot;
    const auto request = prepareURLRequestForMethod("POST", path, body, nullptr, std::nullopt,
                                                    nullptr, headers, &slot);
    torvos::Value answer;
    if (request && !slot) {
        answer = responseDictionaryFromRequest(request, &slot);
    }
    torvos::setError(error, slot);
    return answer;
}

std::optional<std::string> DAConnectionManager::openSessionForSerialNumber(
    const torvos::Value& serialNumber, torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    const std::string* serial = serialNumber.asString();
    if (serial == nullptr || serial->empty()) {
        return std::nullopt;
    }
    DAUtilities& utilities = DAUtilities::sharedInstance();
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
    const torvos::Value answer = post("session", body, torvos::Value(), &slot);
    std::optional<std::string> sessionId;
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
    if (sessionId && sessionId->empty()) {
        return std::nullopt;
    }
    return sessionId;
}

bool DAConnectionManager::sessionForSerialNumber(const torvos::Value& serialNumber,
                                                 torvos::Error* error) {
    return openSessionForSerialNumber(serialNumber, error).has_value();
}

torvos::Value DAConnectionManager::enrollArrayOfDeviceSNs(const torvos::Value& serialNumbers,
                                                          torvos::Error* error) {
    torvos::setError(error, torvos::Error());
    const torvos::Array* serials = serialNumbers.asArray();
    if (serials == nullptr || serials->empty()) {
        return torvos::Value();
    }
    DA_LOG(torvos::log::kInfo, "[Enroll] > Serials: {}", serialNumbers);

    torvos::Error slot;
    const torvos::Value answer = post("enroll", serialNumbers, sessionHeaders(), &slot);
    torvos::Value devices;
    if (!slot && answer.isDictionary()) {
        devices = answer.asDictionary()->get("devices");
        DA_LOG(torvos::log::kInfo, "[Enroll] < Devices IDs: {}", [&] {
            std::string text;
            if (const torvos::Dictionary* d = devices.asDictionary()) {
                for (const auto& [key, value] : *d) {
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
    const torvos::Array* records = devices.asArray();
    if (records == nullptr || records->empty()) {
        return torvos::Value();
    }
    std::vector<torvos::Value> profiles;
    profiles.reserve(records->size());
    for (const torvos::Value& item : *records) {
        const auto record = item.objectAs<CDictionaryModel>();
        const torvos::Value dictionary = record ? record->dictionary() : torvos::Value();
        if (dictionary.isDictionary() && !dictionary.asDictionary()->empty()) {
            profiles.push_back(dictionary);
        }
    }
    DA_LOG(torvos::log::kInfo, "[Profile] > Devices array count: {} ", records->size());

    torvos::Error slot;
    const torvos::Value answer =
        post("profile", torvos::Value::array(std::move(profiles)), sessionHeaders(), &slot);
    torvos::Value accepted;
    if (!slot && answer.isDictionary()) {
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

}  // namespace tamsor
