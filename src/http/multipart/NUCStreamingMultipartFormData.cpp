/*
 * Builds a streamed multipart/form-data upload on top of an HTTP request. Each append method
 * checks its arguments, works out a Content-Disposition and a content type, and passes them to
 * appendPartWithBody. That method wraps the body in an NUCMultiPart with the generator's encoding
 * and boundary and adds it to one shared NUCMultipartBodyStream.
 * requestByFinalizingMultipartFormData() marks the boundaries, attaches that stream as the request
 * body and sets Content-Type and Content-Length from it. Failures go through fail(), so every
 * refusal is false together with an error in NUCURLRequestErrorDomain.
 */
#include "http/multipart/NUCStreamingMultipartFormData.hpp"

#include <fmt/format.h>

#include <new>

#include "http/NUCMimeTypes.hpp"
#include "http/NUCRestKit.hpp"
#include "http/multipart/NUCURLRequestMultipartGenerator.hpp"

namespace tamsor {
namespace {

using torvos::Error;

constexpr const char* kMimeTypeMissing = "mimeType must be non-nil";
constexpr const char* kDataMissing = "Data must be non-nil";

// Returns false so that callers can write `return fail(...)`.
bool fail(torvos::Error* error, std::int64_t code, std::string reason) {
    torvos::setError(error, Error(NUCURLRequestErrorDomain, code, std::nullopt, std::move(reason)));
    return false;
}

// The given disposition, else the file-like format when both name and file
// name are given.
std::string fileDisposition(std::string_view contentDisposition, std::string_view name,
                            std::string_view fileName) {
    // Example: name "photo" and file name "a.jpg" with no disposition give form-data;
    // name="photo"; filename="a.jpg". If either one is empty the result is empty, and
    // appendPartWithBody then refuses the part.
    if (!contentDisposition.empty()) {
        return std::string(contentDisposition);
    }
    if (name.empty() || fileName.empty()) {
        return {};
    }
    return fmt::format("form-data; name=\"{}\"; filename=\"{}\"", name, fileName);
}

// The bytes are held behind a const shared pointer, so parts made by copy() share them instead of
// duplicating them.
NUCMultiPart::Body bytesBody(std::vector<std::uint8_t>&& bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

// generator_ is used before any check, so the generator must not be null. initWithURLRequest makes
// sure of that. The body stream's encoding is fixed here from the generator.
NUCStreamingMultipartFormData::NUCStreamingMultipartFormData(
    torvos::net::HttpRequest request, std::shared_ptr<NUCURLRequestMultipartGenerator> generator)
    : request_(std::move(request)),
      generator_(std::move(generator)),
      bodyStream_(std::make_shared<NUCMultipartBodyStream>(generator_->stringEncoding())) {}

std::shared_ptr<NUCStreamingMultipartFormData> NUCStreamingMultipartFormData::initWithURLRequest(
    const std::optional<torvos::net::HttpRequest>& request,
    std::shared_ptr<NUCURLRequestMultipartGenerator> generator) {
    if (!request || !generator) {
        return nullptr;
    }
    return std::shared_ptr<NUCStreamingMultipartFormData>(
        new NUCStreamingMultipartFormData(*request, std::move(generator)));
}

// The length comes from canUploadFileAtURL, and the file name is the URL's last path component.
// The MIME type comes from the extension; when that gives an empty type, no Content-Type header is
// written.
bool NUCStreamingMultipartFormData::appendPartWithFileURL(const torvos::net::Url& fileURL,
                                                          std::string_view name,
                                                          std::string_view contentDisposition,
                                                          torvos::Error* error) {
    std::uint64_t length = 0;
    if (!NUCRestKit::canUploadFileAtURL(fileURL, &length, error)) {
        return false;
    }
    std::string disposition(contentDisposition);
    if (disposition.empty() && !name.empty()) {
        disposition = fileDisposition({}, name, fileURL.lastPathComponent());
    }
    return appendPartWithBody(fileURL, disposition,
                              NUCMimeTypes::mimeTypeForFileExtension(fileURL.pathExtension()),
                              length, error);
}

// Unlike the other overload, this one requires a MIME type. The file is checked first, so an
// unusable file is reported even when the MIME type is also missing.
bool NUCStreamingMultipartFormData::appendPartWithFileURL(
    const torvos::net::Url& fileURL, std::string_view name, std::string_view fileName,
    std::string_view contentDisposition, std::string_view mimeType, torvos::Error* error) {
    std::uint64_t length = 0;
    if (!NUCRestKit::canUploadFileAtURL(fileURL, &length, error)) {
        return false;
    }
    if (mimeType.empty()) {
        return fail(error, kNUCURLRequestErrorInvalidArgument, kMimeTypeMissing);
    }
    return appendPartWithBody(fileURL, fileDisposition(contentDisposition, name, fileName),
                              mimeType, length, error);
}

// The caller's length is taken on trust and becomes part of Content-Length. It is not checked
// against what the stream yields.
bool NUCStreamingMultipartFormData::appendPartWithInputStream(
    std::shared_ptr<torvos::net::InputStream> inputStream, std::string_view name,
    std::string_view fileName, std::string_view contentDisposition, std::uint64_t length,
    std::string_view mimeType, torvos::Error* error) {
    if (!inputStream) {
        return fail(error, kNUCURLRequestErrorInvalidArgument, "InputStream must be non-nil");
    }
    if (mimeType.empty()) {
        return fail(error, kNUCURLRequestErrorInvalidArgument, kMimeTypeMissing);
    }
    return appendPartWithBody(std::move(inputStream),
                              fileDisposition(contentDisposition, name, fileName), mimeType, length,
                              error);
}

bool NUCStreamingMultipartFormData::appendPartWithFileData(
    std::optional<std::vector<std::uint8_t>> data, std::string_view name, std::string_view fileName,
    std::string_view contentDisposition, std::string_view mimeType, torvos::Error* error) {
    if (!data) {
        return fail(error, kNUCURLRequestErrorInvalidArgument, kDataMissing);
    }
    if (mimeType.empty()) {
        return fail(error, kNUCURLRequestErrorInvalidArgument, kMimeTypeMissing);
    }
    // The length is read before the vector is moved out of data.
    const std::uint64_t length = data->size();
    return appendPartWithBody(bytesBody(std::move(*data)),
                              fileDisposition(contentDisposition, name, fileName), mimeType, length,
                              error);
}

// The disposition carries only the name, with no filename. An empty contentType leaves out the
// Content-Type header.
bool NUCStreamingMultipartFormData::appendPartWithFormData(
    std::optional<std::vector<std::uint8_t>> data, std::string_view name,
    std::string_view contentDisposition, std::string_view contentType, torvos::Error* error) {
    if (!data) {
        return fail(error, kNUCURLRequestErrorInvalidArgument, kDataMissing);
    }
    std::string disposition(contentDisposition);
    if (disposition.empty() && !name.empty()) {
        disposition = fmt::format("form-data; name=\"{}\"", name);
    }
    const std::uint64_t length = data->size();
    return appendPartWithBody(bytesBody(std::move(*data)), disposition, contentType, length, error);
}

// bodyStream_ is the same object the finalized request holds, so these settings also apply after
// finalization.
void NUCStreamingMultipartFormData::setPacketSize(std::uint64_t numberOfBytes, double delay) {
    bodyStream_->setNumberOfBytesInPacket(numberOfBytes);
    bodyStream_->setDelay(delay);
}

bool NUCStreamingMultipartFormData::appendPartWithBody(NUCMultiPart::Body body,
                                                       std::string_view contentDisposition,
                                                       std::string_view contentType,
                                                       std::uint64_t contentLength,
                                                       torvos::Error* error) {
    // Every append path ends here, so a part with neither a disposition nor a name is refused in
    // one place.
    if (contentDisposition.empty()) {
        return fail(error, kNUCURLRequestErrorInvalidArgument,
                    "Either name or contentDisposition must be non-nil");
    }
    std::shared_ptr<NUCMultiPart> part;
    try {
        std::vector<std::pair<std::string, torvos::Value>> headers;
        headers.reserve(2);
        headers.emplace_back("Content-Disposition", torvos::Value(contentDisposition));
        if (!contentType.empty()) {
            headers.emplace_back("Content-Type", torvos::Value(contentType));
        }
        part = std::make_shared<NUCMultiPart>(
            generator_->stringEncoding(), torvos::Value::dictionary(std::move(headers)),
            std::move(body), contentLength, generator_->partBoundary());
    } catch (const std::bad_alloc&) {
        return fail(error, kNUCURLRequestErrorCannotCreate, "Out of memory");
    }
    // This fails for a non-file URL, a file URL without a path, or a null stream, because the part
    // then has no input stream.
    if (!bodyStream_->appendHTTPBodyPart(part)) {
        return fail(error, kNUCURLRequestErrorInvalidArgument,
                    "body must be data, a file URL or an input stream");
    }
    // On success any error the caller passed in is reset to an empty one.
    torvos::setError(error, Error());
    return true;
}

// An empty body leaves the request untouched, with no body stream and no multipart headers.
torvos::net::HttpRequest NUCStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
    if (bodyStream_->isEmpty()) {
        return request_;
    }
    // Boundaries must be marked before the length is summed. The first part's delimiter is two
    // bytes shorter than an internal one, and only the last part counts the closing delimiter.
    bodyStream_->setInitialAndFinalBoundaries();
    request_.setBodyStream(bodyStream_);
    request_.setValue("Content-Type",
                      fmt::format("multipart/form-data; boundary={}", generator_->partBoundary()));
    request_.setValue("Content-Length", fmt::format("{}", bodyStream_->contentLength()));
    return request_;
}

}  // namespace tamsor
