#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "net/HttpRequest.hpp"
#include "net/Url.hpp"
#include "records/DAStatusObject.hpp"  // the envelope's status codes

namespace torvos::net {
class HttpClient;
}

namespace tamsor {

class NUCURLRequestGenerator;
class CDictionaryModel;
class DACommandResponse;
class DADeviceModel;

// Exported for callers; the client makes no errors of this domain itself.
extern TAMSOR_EXPORT const char* const DAConnectionErrorDomain;

// Preferences read to choose the server.
inline constexpr const char* kServerSelectionKey = "Server";
inline constexpr const char* kCustomServerURLKey = "CustomServerURL";

// Base URLs by "Server" value (hosts are deployment values).
inline constexpr const char* kProductionServerURL = "https://diagnostics.velmora.com/torvos/v1.01/";
inline constexpr const char* kUATServerURL = "http://uat.diagnostics.velmora.com/torvos/v1.01/";
inline constexpr const char* kIntegrationServerURL =
    "http://integration.diagnostics.velmora.com/torvos/v1.01/";
inline constexpr const char* kQAServerURL = "http://qa.diagnostics.velmora.com/torvos/v1.01/";
inline constexpr const char* kDevelopmentServerURL =
    "https://dev.diagnostics.velmora.com/r2-qvr/services/devices/v1/";

// How long one exchange with the server may take, from connecting to the
// last byte, unless the manager is told otherwise.
inline constexpr double kDefaultRequestTimeout = 30.0;

// Largest answer body read from the server for a JSON exchange or an upload:
// the answers are small envelopes, and each one waits in memory for a worker.
// A larger body fails the exchange with URLError::DataLengthExceedsMaximum.
inline constexpr std::uint64_t kMaxResponseBytes = 4 * 1024 * 1024;

// The client of the diagnostics server: server selection, request
// preparation, the synchronous JSON exchange with its envelope check, MD5
// digests, and the endpoints. Every operation runs on the caller's thread.
class TAMSOR_EXPORT DAConnectionManager {
  public:
    // Created on first call, exactly once; lives for the process.
    static DAConnectionManager& sharedInstance();
    // Configures the request generator: no caches, `requestTimeout` seconds
    // (30 by default; not a positive number: the default), no cookies, the
    // base URL chosen now, JSON content type and accept headers. `client`
    // sends the requests (the process-wide client by default).
    explicit DAConnectionManager(torvos::net::HttpClient* client = nullptr,
                                 double requestTimeout = kDefaultRequestTimeout);
    ~DAConnectionManager();
    DAConnectionManager(const DAConnectionManager&) = delete;
    DAConnectionManager& operator=(const DAConnectionManager&) = delete;

    // The session identifier this client is in; read and written atomically.
    std::optional<std::string> sessionIdStr() const;
    void setSessionIdStr(std::optional<std::string> sessionId);
    std::shared_ptr<NUCURLRequestGenerator> dacRequestGenerator() const;
    void setDacRequestGenerator(std::shared_ptr<NUCURLRequestGenerator> generator);
    // The bound on each exchange, from connecting to the last byte. Setting
    // it applies to requests prepared afterwards; a value that is not a
    // positive finite number of seconds is refused (false, nothing changes).
    double requestTimeout() const;
    bool setRequestTimeout(double seconds);

    // ---- server selection (preferences are synchronized on every call)
    std::uint64_t getServerSelection() const;
    std::optional<std::string> getCustomServerURL() const;
    std::string getServerBaseURL() const;

    // ---- exchange
    // A request for `urlString` (relative to the base URL) from a fresh copy
    // of the generator, with "Host" set: a JSON body when `jsonObject` is
    // given, else a streamed file upload, else a data upload, else a plain
    // request. `additionalHeaders` entries with a non-empty name and a string
    // value replace the request's headers.
    std::optional<torvos::net::HttpRequest> prepareURLRequestForMethod(
        std::string_view method, std::string_view urlString, const torvos::Value& jsonObject,
        const std::vector<std::uint8_t>* data, const std::optional<torvos::net::Url>& fileURL,
        std::uint64_t* outLength, const torvos::Value& additionalHeaders,
        torvos::Error* error = nullptr) const;

    // Sends the request and returns the response dictionary when the answer
    // is a 200-399 JSON object whose envelope reports success. Otherwise
    // absent: with an error for transport, HTTP status and parse failures,
    // without one for a missing body, a non-object or an unsuccessful envelope.
    torvos::Value responseDictionaryFromRequest(
        const std::optional<torvos::net::HttpRequest>& request,
        torvos::Error* error = nullptr) const;

    // "status" -> "code" is "NoError", or "response" is a success word.
    bool validateResponse(const torvos::Value& response, torvos::Error* error = nullptr) const;
    // "SessionSuccess", "EnrollSuccess" or "ProfileSuccess".
    static bool validResponseString(const torvos::Value& response);

    // 32 lower-case hex digits of the MD5 of the bytes; nothing for no bytes
    // or 4,294,967,295 bytes and more.
    static std::optional<std::string> MD5ForData(std::span<const std::uint8_t> data);
    // The MD5 of a file, read in 64 KiB pieces; nothing when the file cannot
    // be opened or a read fails part-way.
    static std::optional<std::string> getFileMD5(const std::filesystem::path& path);

    // ---- session, enrollment, profiles
    // Opens a session for the device: true when the server answered with a
    // non-empty "sessionId", which sessionIdStr then holds.
    bool sessionForSerialNumber(const torvos::Value& serialNumber, torvos::Error* error = nullptr);
    // The same request, returning the identifier that this very request
    // obtained (concurrent callers each get their own).
    std::optional<std::string> openSessionForSerialNumber(const torvos::Value& serialNumber,
                                                          torvos::Error* error = nullptr);
    // Enrolls the devices (an array of serial numbers); the answer's "devices".
    torvos::Value enrollArrayOfDeviceSNs(const torvos::Value& serialNumbers,
                                         torvos::Error* error = nullptr);
    // Sends the dictionaries of the device records (an array of record
    // objects); the answer's "devices".
    torvos::Value sendProfilesForDevices(const torvos::Value& devices,
                                         torvos::Error* error = nullptr);

    // ---- client status, commands, results
    // Without a session (sessionIdStr empty) these requests, like the
    // enrollment's, go out without "Diagnostic-Session-ID".
    //
    // Posts the device record's dictionary to "clientstatus"; the command in
    // the answer's "statusResponse" (an empty record when that is not an
    // object). Nothing is sent for a null record. `error` is always written.
    std::shared_ptr<DACommandResponse> sendClientStatus(
        const std::shared_ptr<DADeviceModel>& device, torvos::Error* error);
    // Asks "command" for the device's next command (the whole answer as a
    // record). Nothing is sent for an identifier that is not a non-empty string.
    std::shared_ptr<DACommandResponse> getCommandForDeviceId(const torvos::Value& deviceId,
                                                             torvos::Error* error = nullptr);
    // Posts the record's dictionary to "results"; true when the server
    // accepted it. Nothing is sent for a null record or one without storage.
    bool sendResultsObject(const std::shared_ptr<CDictionaryModel>& results,
                           torvos::Error* error = nullptr);

    // ---- test-file upload and localization bundle
    static constexpr std::chrono::seconds kUploadWait{1200};
    static constexpr std::chrono::seconds kLocalizationWait{5};
    // Largest string table accepted from the server.
    static constexpr std::uint64_t kMaxLocalizationBytes = 16ull * 1024 * 1024;

    // Told the number of bytes of the file sent so far, on the sending thread.
    using UploadProgress = std::function<void(std::uint64_t bytesSent)>;

    // Uploads the file at `filePath` (a regular file) to
    // "results/<testId>/data/<dataId>" below the server base URL read now,
    // each identifier one escaped path segment, with the "QVR-" headers and
    // the file streamed as the body; sent once. True when the answer is a
    // response dictionary; the file is then deleted. Waits at most `wait` for
    // the answer, which arrives on the main queue: call from another thread
    // than the one running the main queue, or from a job on the main queue
    // (the wait then runs the main queue). After the wait the exchange is
    // cancelled; an answer that still arrives may delete the file, but the
    // call has returned false. `progress`, when given, follows the body as it
    // is sent. `testId` is a string or a number; the other
    // texts must be non-empty strings (the test identifier may be empty).
    // Nothing is sent for bad arguments or a file that cannot be digested.
    // `error` always receives no error.
    bool sendFilenamed(const torvos::Value& filePath, const torvos::Value& fileSequence,
                       const torvos::Value& totalFiles, const torvos::Value& testIdentifier,
                       const torvos::Value& dataIdentifier, const torvos::Value& deviceId,
                       torvos::Error* error = nullptr, std::chrono::milliseconds wait = kUploadWait,
                       const UploadProgress& progress = nullptr);

    // Downloads "assets/strings" below the server base URL read now and
    // installs it as "Base.l10n/Localized.strings" in the bundle directory
    // (made when missing). The table lands in a temporary directory next to
    // "Base.l10n" and replaces it only when an HTTP 2xx answer was received
    // whole; otherwise the old "Base.l10n" stays as it was. True when the new
    // table was installed within `wait`; a table that arrives later is still
    // installed.
    bool saveLocalizationToBundleURL(const torvos::net::Url& bundleURL,
                                     std::chrono::milliseconds wait = kLocalizationWait);

  private:
    // The common pattern of the endpoints: prepare, exchange, log an error line.
    torvos::Value post(std::string_view path, const torvos::Value& body,
                       const torvos::Value& headers, torvos::Error* error) const;
    torvos::Value exchange(std::string_view method, std::string_view path,
                           const torvos::Value& body, const torvos::Value& headers,
                           torvos::Error* error) const;
    torvos::Value sessionHeaders() const;

    torvos::net::HttpClient* client_;
    mutable std::mutex mutex_;
    std::optional<std::string> sessionIdStr_;
    std::shared_ptr<NUCURLRequestGenerator> generator_;
};

}  // namespace tamsor
