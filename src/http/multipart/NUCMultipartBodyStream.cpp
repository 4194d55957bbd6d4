/*
 * Serves the whole multipart body by draining its parts in order. read() takes bytes from the
 * current part until it has none available, then moves to the next part by index, and stops once
 * the total reaches the packet threshold or the parts run out. open() sets the boundary marks, so
 * the first part writes the short opening delimiter and only the last part writes the closing one.
 * A part whose body fails leaves its error in streamError_.
 */
#include "http/multipart/NUCMultipartBodyStream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "net/Errors.hpp"

namespace tamsor {

using torvos::net::StreamStatus;

namespace {
// One day in seconds.
constexpr double kMaxDelay = 24 * 3600;
}  // namespace

bool NUCMultipartBodyStream::appendHTTPBodyPart(std::shared_ptr<NUCMultiPart> part) {
    if (!part || !part->inputStream()) {
        return false;
    }
    bodyPartArray_.push_back(std::move(part));
    return true;
}

// Marks are cleared first so that a part which was first or last before more parts were appended
// loses its mark. A single part gets both marks.
void NUCMultipartBodyStream::setInitialAndFinalBoundaries() {
    if (bodyPartArray_.empty()) {
        return;
    }
    for (const auto& part : bodyPartArray_) {
        part->setHasInitialBoundary(false);
        part->setHasFinalBoundary(false);
    }
    bodyPartArray_.front()->setHasInitialBoundary(true);
    bodyPartArray_.back()->setHasFinalBoundary(true);
}

std::uint64_t NUCMultipartBodyStream::contentLength() const {
    std::uint64_t length = 0;
    for (const auto& part : bodyPartArray_) {
        length += part->contentLength();
    }
    return length;
}

std::shared_ptr<NUCMultipartBodyStream> NUCMultipartBodyStream::copy() const {
    auto stream = std::make_shared<NUCMultipartBodyStream>(stringEncoding_);
    for (const auto& part : bodyPartArray_) {
        stream->appendHTTPBodyPart(part->copy());
    }
    stream->setInitialAndFinalBoundaries();
    return stream;
}

void NUCMultipartBodyStream::open() {
    if (streamStatus_ == StreamStatus::Open) {
        return;
    }
    streamStatus_ = StreamStatus::Open;
    setInitialAndFinalBoundaries();
    bodyPartEnumerator_ = 0;
    currentHTTPBodyPart_.reset();
}

void NUCMultipartBodyStream::close() {
    streamStatus_ = StreamStatus::Closed;
}

bool NUCMultipartBodyStream::hasBytesAvailable() const {
    return streamStatus_ == StreamStatus::Open;
}

// goal is min(packet, maxLength), while each part may fill up to maxLength - total. Example: with
// a packet of 100 and a buffer of 4096, one part read may return 4096 bytes. Before open() the
// status is not Closed, but the unset enumerator makes the read return 0.
std::int64_t NUCMultipartBodyStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (streamStatus_ == StreamStatus::Closed || buffer == nullptr) {
        return 0;
    }
    const std::uint64_t goal = std::min<std::uint64_t>(numberOfBytesInPacket_, maxLength);
    std::size_t total = 0;
    while (total < goal) {
        if (currentHTTPBodyPart_ && currentHTTPBodyPart_->hasBytesAvailable()) {
            const std::int64_t n = currentHTTPBodyPart_->read(buffer + total, maxLength - total);
            if (n < 0) {
                const auto& input = currentHTTPBodyPart_->inputStream();
                streamError_ = input ? input->error() : torvos::Error();
                if (!streamError_) {
                    // A failure is never reported as a clean end of the body.
                    streamError_ = torvos::net::makePOSIXError(EIO, "read the body of a part");
                }
                break;
            }
            total += static_cast<std::size_t>(n);
            if (delay_ > 0) {
                // Bounded so that the conversion to the clock's ticks cannot overflow.
                std::this_thread::sleep_for(
                    std::chrono::duration<double>(std::min(delay_, kMaxDelay)));
            }
            continue;
        }
        // No part left, or not opened: the bytes gathered so far are returned, and 0 marks the end
        // of the body.
        if (!bodyPartEnumerator_ || *bodyPartEnumerator_ >= bodyPartArray_.size()) {
            break;
        }
        currentHTTPBodyPart_ = bodyPartArray_[(*bodyPartEnumerator_)++];
    }
    return static_cast<std::int64_t>(total);
}

}  // namespace tamsor
