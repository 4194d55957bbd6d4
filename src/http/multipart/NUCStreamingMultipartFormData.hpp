#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "http/multipart/NUCMultiPart.hpp"
#include "http/multipart/NUCMultipartBodyStream.hpp"
#include "net/HttpRequest.hpp"
#include "net/Streams.hpp"
#include "net/Url.hpp"

namespace tamsor {

class NUCURLRequestMultipartGenerator;

// What the construction callable of a multipart request receives: appends
// parts in body order. Each append checks its arguments, derives the part's
// "Content-Disposition" and "Content-Type", and returns true when a part was
// added; a failed append adds nothing and reports why (error domain
// NUCURLRequestErrorDomain, the message as failure reason, or the file check's
// own error). Empty texts count as missing.
class TAMSOR_EXPORT NUCMultipartFormData {
  public:
    virtual ~NUCMultipartFormData() = default;

    // A file part: disposition from `name` and the file's last path
    // component, type from the file's extension (NUCMimeTypes), length from
    // the file check of NUCRestKit::canUploadFileAtURL.
    virtual bool appendPartWithFileURL(const torvos::net::Url& fileURL, std::string_view name,
                                       std::string_view contentDisposition,
                                       torvos::Error* error = nullptr) = 0;
    // A file part with a caller-given file name and MIME type (required).
    virtual bool appendPartWithFileURL(const torvos::net::Url& fileURL, std::string_view name,
                                       std::string_view fileName,
                                       std::string_view contentDisposition,
                                       std::string_view mimeType,
                                       torvos::Error* error = nullptr) = 0;
    // A part read from `inputStream` (required), which must yield `length`
    // bytes: the length is announced, not checked.
    virtual bool appendPartWithInputStream(std::shared_ptr<torvos::net::InputStream> inputStream,
                                           std::string_view name, std::string_view fileName,
                                           std::string_view contentDisposition,
                                           std::uint64_t length, std::string_view mimeType,
                                           torvos::Error* error = nullptr) = 0;
    // A file-like part from bytes in memory (nothing = missing; empty bytes
    // are fine).
    virtual bool appendPartWithFileData(std::optional<std::vector<std::uint8_t>> data,
                                        std::string_view name, std::string_view fileName,
                                        std::string_view contentDisposition,
                                        std::string_view mimeType,
                                        torvos::Error* error = nullptr) = 0;
    // A plain form field; `contentType` may be missing (no "Content-Type").
    virtual bool appendPartWithFormData(std::optional<std::vector<std::uint8_t>> data,
                                        std::string_view name, std::string_view contentDisposition,
                                        std::string_view contentType,
                                        torvos::Error* error = nullptr) = 0;
    // Throttles the body: see NUCMultipartBodyStream.
    virtual void setPacketSize(std::uint64_t numberOfBytes, double delay) = 0;
};

// The form-data builder of NUCURLRequestMultipartGenerator: collects parts in
// a NUCMultipartBodyStream and finally makes it the request's body. One
// builder serves one request build, on one thread.
class TAMSOR_EXPORT NUCStreamingMultipartFormData final : public NUCMultipartFormData {
  public:
    // Nothing when either argument is missing.
    static std::shared_ptr<NUCStreamingMultipartFormData> initWithURLRequest(
        const std::optional<torvos::net::HttpRequest>& request,
        std::shared_ptr<NUCURLRequestMultipartGenerator> generator);

    bool appendPartWithFileURL(const torvos::net::Url& fileURL, std::string_view name,
                               std::string_view contentDisposition,
                               torvos::Error* error = nullptr) override;
    bool appendPartWithFileURL(const torvos::net::Url& fileURL, std::string_view name,
                               std::string_view fileName, std::string_view contentDisposition,
                               std::string_view mimeType, torvos::Error* error = nullptr) override;
    bool appendPartWithInputStream(std::shared_ptr<torvos::net::InputStream> inputStream,
                                   std::string_view name, std::string_view fileName,
                                   std::string_view contentDisposition, std::uint64_t length,
                                   std::string_view mimeType,
                                   torvos::Error* error = nullptr) override;
    bool appendPartWithFileData(std::optional<std::vector<std::uint8_t>> data,
                                std::string_view name, std::string_view fileName,
                                std::string_view contentDisposition, std::string_view mimeType,
                                torvos::Error* error = nullptr) override;
    bool appendPartWithFormData(std::optional<std::vector<std::uint8_t>> data,
                                std::string_view name, std::string_view contentDisposition,
                                std::string_view contentType,
                                torvos::Error* error = nullptr) override;
    void setPacketSize(std::uint64_t numberOfBytes, double delay) override;

    // The common last step of every append: a missing disposition fails;
    // otherwise a part with "Content-Disposition" and, when given,
    // "Content-Type" is added.
    bool appendPartWithBody(NUCMultiPart::Body body, std::string_view contentDisposition,
                            std::string_view contentType, std::uint64_t contentLength,
                            torvos::Error* error = nullptr);

    // Without parts, the request as it is. Otherwise the parts are marked,
    // the body stream becomes the request's body, and "Content-Type"
    // ("multipart/form-data; boundary=...") and "Content-Length" are set.
    torvos::net::HttpRequest requestByFinalizingMultipartFormData();

    const torvos::net::HttpRequest& request() const noexcept { return request_; }
    void setRequest(const torvos::net::HttpRequest& request) { request_ = request; }
    const std::shared_ptr<NUCURLRequestMultipartGenerator>& generator() const noexcept {
        return generator_;
    }
    const std::shared_ptr<NUCMultipartBodyStream>& bodyStream() const noexcept {
        return bodyStream_;
    }

  private:
    NUCStreamingMultipartFormData(torvos::net::HttpRequest request,
                                  std::shared_ptr<NUCURLRequestMultipartGenerator> generator);

    torvos::net::HttpRequest request_;
    std::shared_ptr<NUCURLRequestMultipartGenerator> generator_;
    std::shared_ptr<NUCMultipartBodyStream> bodyStream_;
};

}  // namespace tamsor
