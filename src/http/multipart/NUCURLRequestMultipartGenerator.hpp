#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "http/NUCURLRequestGenerator.hpp"
#include "http/multipart/NUCStreamingMultipartFormData.hpp"
#include "net/HttpRequest.hpp"
#include "net/Streams.hpp"
#include "net/Url.hpp"

namespace tamsor {

// A request generator for multipart/form-data uploads whose body is streamed
// from its parts (files, streams, bytes) while it is sent, never held whole.
// It owns the part boundary, made once from
// "NUC_Streaming_%08X_Multipart_Form_Data_Boundary_%08X" with two random
// numbers and kept by copies.
class TAMSOR_EXPORT NUCURLRequestMultipartGenerator : public NUCURLRequestGenerator {
  public:
    // Receives the form-data builder; called at most once, synchronously,
    // before the request is finalised.
    using ConstructingBlock = std::function<void(NUCMultipartFormData& formData)>;
    // Receives the file writer's outcome (an empty Error on success).
    using Completion = std::function<void(const torvos::Error& error)>;

    // Bytes the file writer moves per read and write.
    static constexpr std::size_t kCopyChunkBytes = 1024;

    NUCURLRequestMultipartGenerator();
    static std::shared_ptr<NUCURLRequestMultipartGenerator> generator();

    const std::string& partBoundary() const noexcept { return partBoundary_; }
    void setPartBoundary(std::string boundary) { partBoundary_ = std::move(boundary); }

    // A request of `method` to `urlStr` (resolved against the base URL) whose
    // body is the form the block builds. Nothing, with the error out-slot
    // untouched, for an empty or unusable URL text; otherwise as the URL form.
    std::optional<torvos::net::HttpRequest> multipartFormRequestWithMethod(
        std::string_view method, std::string_view urlStr, const torvos::Value& uriParameters,
        const ConstructingBlock& block, torvos::Error* error = nullptr);
    // Nothing (and no error) for an empty method or one that cannot carry a
    // body (GET, HEAD, DELETE in any case); nothing with the base builder's
    // error when it fails. A form without parts leaves the request without a
    // body, "Content-Type" and "Content-Length".
    std::optional<torvos::net::HttpRequest> multipartFormRequestWithMethod(
        std::string_view method, const torvos::net::Url& url, const torvos::Value& uriParameters,
        const ConstructingBlock& block, torvos::Error* error = nullptr);

    // Writes the request's body stream to the file `fileURL` (created or
    // replaced) on a background worker and returns a copy of the request
    // without the body stream, all headers kept. `completion` runs on the main
    // queue with the outcome, so the program must run the main queue until it
    // has been called. A request without a body stream is returned as it is;
    // nothing is written and the completion is not called.
    torvos::net::HttpRequest requestWithMultipartFormRequest(
        const torvos::net::HttpRequest& request, const torvos::net::Url& fileURL,
        Completion completion) const;

    // The file writer's copy on the calling thread: opens both streams, moves
    // the body in chunks of kCopyChunkBytes (writing the rest of a chunk that
    // the output took only in part), closes both and returns the first error
    // (empty on success).
    static torvos::Error copyStreamContents(torvos::net::InputStream& body,
                                            torvos::net::OutputStream& output);

    // The base class's copy with the boundary.
    std::shared_ptr<NUCURLRequestGenerator> copy() const override;
    std::string className() const override { return "NUCURLRequestMultipartGenerator"; }

    // A boundary made from the template with two random numbers.
    static std::string makePartBoundary();

  private:
    std::string partBoundary_;
};

}  // namespace tamsor
