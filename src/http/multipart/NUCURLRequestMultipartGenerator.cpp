/*
 * Builds multipart/form-data requests in four steps: resolve the URL, build a base request through
 * the inherited requestWithMethod, hand a streaming form-data builder to the caller's block, then
 * let the builder turn its parts into the request's body stream. A second path takes a finished
 * request, moves its body stream into a file on a background queue and reports the outcome on the
 * main queue. The part boundary is made once per generator and carried over by copy().
 */
#include "http/multipart/NUCURLRequestMultipartGenerator.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <random>

#include "dispatch/Dispatch.hpp"
#include "http/NUCRestKit.hpp"
#include "net/BufferedStreams.hpp"
#include "net/Errors.hpp"

namespace tamsor {

using torvos::Error;

NUCURLRequestMultipartGenerator::NUCURLRequestMultipartGenerator()
    : partBoundary_(makePartBoundary()) {}

std::shared_ptr<NUCURLRequestMultipartGenerator> NUCURLRequestMultipartGenerator::generator() {
    return std::make_shared<NUCURLRequestMultipartGenerator>();
}

std::string NUCURLRequestMultipartGenerator::makePartBoundary() {
    // The engine is seeded once per thread from random_device and kept thread_local, so generators
    // made on different threads never share engine state and need no lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> number;
    const std::uint32_t first = number(engine);
    const std::uint32_t second = number(engine);
    // Each number is padded to eight uppercase hex digits (0x1A2B gives "00001A2B"), so every
    // boundary has the same length.
    return fmt::format("NUC_Streaming_{:08X}_Multipart_Form_Data_Boundary_{:08X}", first, second);
}

std::shared_ptr<NUCURLRequestGenerator> NUCURLRequestMultipartGenerator::copy() const {
    auto generator = std::make_shared<NUCURLRequestMultipartGenerator>();
    copySettingsTo(*generator);
    // The new generator's constructor already made a fresh boundary; overwriting it makes the copy
    // emit exactly the same boundary as this one.
    generator->partBoundary_ = partBoundary_;
    return generator;
}

std::optional<torvos::net::HttpRequest>
NUCURLRequestMultipartGenerator::multipartFormRequestWithMethod(std::string_view method,
                                                                std::string_view urlStr,
                                                                const torvos::Value& uriParameters,
                                                                const ConstructingBlock& block,
                                                                torvos::Error* error) {
    // Both early returns here leave the error out-slot untouched, unlike the URL overload's
    // failures.
    if (urlStr.empty()) {
        return std::nullopt;
    }
    const std::optional<torvos::net::Url> url = NUCRestKit::createURLForPathStr(urlStr, baseURL());
    if (!url) {
        return std::nullopt;
    }
    return multipartFormRequestWithMethod(method, *url, uriParameters, block, error);
}

std::optional<torvos::net::HttpRequest>
NUCURLRequestMultipartGenerator::multipartFormRequestWithMethod(std::string_view method,
                                                                const torvos::net::Url& url,
                                                                const torvos::Value& uriParameters,
                                                                const ConstructingBlock& block,
                                                                torvos::Error* error) {
    // Methods whose parameters go into the URI cannot carry the form as a body; the out-slot is
    // set to an empty Error, so the caller sees nothing returned but no error.
    if (method.empty() || methodsWithParametersInURI(method)) {
        torvos::setError(error, Error());
        return std::nullopt;
    }
    std::optional<torvos::net::HttpRequest> request =
        requestWithMethod(method, url, uriParameters, false, error);
    if (!request) {
        return std::nullopt;
    }
    // The builder shares this generator; one that is not held by a shared
    // pointer lends the builder a copy of itself.
    auto self = std::dynamic_pointer_cast<NUCURLRequestMultipartGenerator>(weak_from_this().lock());
    if (!self) {
        self = std::static_pointer_cast<NUCURLRequestMultipartGenerator>(copy());
    }
    auto formData = NUCStreamingMultipartFormData::initWithURLRequest(request, self);
    // A missing builder is also reported with an empty Error.
    if (!formData) {
        torvos::setError(error, Error());
        return std::nullopt;
    }
    if (block) {
        // Appends report their own failures through their own out-slots; nothing from the block
        // reaches `error`.
        block(*formData);
    }
    // The slot is cleared before finalizing, so a returned request always comes with an empty
    // error.
    torvos::setError(error, Error());
    return formData->requestByFinalizingMultipartFormData();
}

torvos::net::HttpRequest NUCURLRequestMultipartGenerator::requestWithMultipartFormRequest(
    const torvos::net::HttpRequest& request, const torvos::net::Url& fileURL,
    Completion completion) const {
    torvos::net::HttpRequest copy = request;
    std::shared_ptr<torvos::net::InputStream> body = request.bodyStream();
    if (!body) {
        return copy;
    }
    std::shared_ptr<torvos::net::OutputStream> output;
    // Only a file URL with a non-empty path gets an output stream; any other URL is turned into an
    // EINVAL error by the worker.
    if (fileURL.isFileUrl() && !fileURL.filePath().empty()) {
        // The copy moves small chunks; the file gets them in large blocks.
        output = std::make_shared<torvos::net::BufferedOutputStream>(
            std::make_shared<torvos::net::FileOutputStream>(fileURL.filePath(), false));
    }
    torvos::dispatch::globalQueue(torvos::dispatch::Priority::Default)
        .async([body, output, completion = std::move(completion), fileURL] {
            Error kept;
            if (output) {
                kept = copyStreamContents(*body, *output);
            } else {
                kept = torvos::net::makePOSIXError(
                    EINVAL, "write the form to " + fileURL.absoluteString() + ": not a file URL");
            }
            if (completion) {
                // The outcome is captured by value and handed to the main queue, so the completion
                // never runs on the worker thread.
                torvos::dispatch::mainQueue().async([completion, kept] { completion(kept); });
            }
        });
    // Only the copy loses its body; the caller's request still refers to the stream the worker
    // reads.
    copy.clearBody();
    return copy;
}

torvos::Error NUCURLRequestMultipartGenerator::copyStreamContents(
    torvos::net::InputStream& body, torvos::net::OutputStream& output) {
    body.open();
    output.open();
    Error kept;
    // An output that failed to open stops the copy before any byte is read.
    if (output.status() == torvos::net::StreamStatus::Error) {
        kept = output.error();
    }
    std::array<std::uint8_t, kCopyChunkBytes> buffer;
    // Example: a 2500-byte body moves as reads of 1024, 1024 and 452 bytes; the loop also ends
    // once the input reports no more bytes or the output no space.
    while (!kept && body.hasBytesAvailable() && output.hasSpaceAvailable()) {
        const std::int64_t read = body.read(buffer.data(), buffer.size());
        if (Error e = body.error()) {
            kept = e;
            break;
        }
        if (read < 0) {
            kept = torvos::net::makePOSIXError(EIO, "read the form's body");
            break;
        }
        if (read == 0) {
            break;
        }
        // A write may take part of the chunk: the rest goes out before the
        // next read.
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(read)) {
            const std::int64_t n =
                output.write(buffer.data() + written, static_cast<std::size_t>(read) - written);
            if (Error e = output.error()) {
                kept = e;
                break;
            }
            if (n <= 0) {
                // A stream that takes nothing would be offered the chunk for ever.
                kept = torvos::net::makePOSIXError(n < 0 ? EIO : ENOSPC, "write the form");
                break;
            }
            written += static_cast<std::size_t>(n);
        }
    }
    // A body that stopped offering bytes because of an error ends the loop quietly, so its error
    // is picked up here.
    if (!kept && body.status() == torvos::net::StreamStatus::Error) {
        kept = body.error();
    }
    // The output is closed first so its buffered bytes are flushed while the body is still open; a
    // flush failure shows up only in the status checked next.
    output.close();
    body.close();
    if (!kept && output.status() == torvos::net::StreamStatus::Error) {
        // Bytes still held by the output stream may fail as it closes.
        kept = output.error();
    }
    return kept;
}

}  // namespace tamsor
