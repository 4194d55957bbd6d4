// Feeds arbitrary bytes to the varlink reader as a peer's stream. The first
// byte picks the message bound and how the stream is cut into reads. Cut
// anywhere, the stream gives the same messages as in one piece; each message
// stays within the bound and the messages with their NULs are the stream's
// start. What reads as a call writes back as JSON and reads again as the same
// call; replies are read too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/FuzzCheck.hpp"
#include "foundation/Json.hpp"
#include "ipc/Message.hpp"

namespace {

using torvos::ipc::MessageFramer;

// Outcome of one pass of a stream through a framer: the messages split off in order, whether
// TooLarge was reported, and the bytes the framer still held at the end.
struct Framed {
    std::vector<std::string> messages;
    bool tooLarge = false;
    std::size_t buffered = 0;
};

// Appends `chunk` bytes at a time and after each piece takes messages until NeedMore; feeding
// stops at the first TooLarge. A chunk longer than the stream gives a single append.
Framed frame(std::string_view stream, std::size_t bound, std::size_t chunk) {
    Framed out;
    MessageFramer framer(bound);
    while (!stream.empty() && !out.tooLarge) {
        const std::string_view piece = stream.substr(0, chunk);
        stream.remove_prefix(piece.size());
        framer.append(piece);
        for (;;) {
            std::string_view message;
            const MessageFramer::Result result = framer.next(message);
            if (result == MessageFramer::Result::NeedMore) {
                break;
            }
            if (result == MessageFramer::Result::TooLarge) {
                out.tooLarge = true;
                break;
            }
            out.messages.emplace_back(message);
        }
    }
    // Taken even after TooLarge, but the caller compares it only when no pass hit TooLarge.
    out.buffered = framer.buffered();
    return out;
}

// A message read as a call must have a method and dictionary parameters, empty when marked
// invalid; it is rebuilt as a compact JSON object with the same five fields, which must read back
// as the same call with valid parameters.
void checkCall(std::string_view message) {
    std::string why;
    const auto call = torvos::ipc::readCall(message, &why);
    if (!call) {
        // A rejection must give a reason.
        TAMSOR_FUZZ_CHECK(!why.empty());
        return;
    }
    TAMSOR_FUZZ_CHECK(!call->method.empty());
    TAMSOR_FUZZ_CHECK(call->parameters.isDictionary());
    TAMSOR_FUZZ_CHECK(!call->parametersInvalid || call->parameters.asDictionary()->empty());

    const torvos::Value written =
        torvos::Value::dictionary({{"method", torvos::Value(call->method)},
                                   {"parameters", call->parameters},
                                   {"oneway", torvos::Value(call->oneway)},
                                   {"more", torvos::Value(call->more)},
                                   {"upgrade", torvos::Value(call->upgrade)}});
    const auto text = torvos::json::write(written, torvos::json::Style::Compact);
    TAMSOR_FUZZ_CHECK(text.has_value());
    const auto again = torvos::ipc::readCall(*text);
    TAMSOR_FUZZ_CHECK(again.has_value());
    TAMSOR_FUZZ_CHECK(again->method == call->method);
    TAMSOR_FUZZ_CHECK(again->parameters == call->parameters);
    TAMSOR_FUZZ_CHECK(!again->parametersInvalid);
    TAMSOR_FUZZ_CHECK(again->oneway == call->oneway && again->more == call->more &&
                      again->upgrade == call->upgrade);
}

void checkReply(std::string_view message) {
    std::string why;
    const auto reply = torvos::ipc::readReply(message, &why);
    if (!reply) {
        TAMSOR_FUZZ_CHECK(!why.empty());
        return;
    }
    TAMSOR_FUZZ_CHECK(reply->parameters.isDictionary());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Low nibble gives the bound, 16 to 976 bytes; high nibble gives the chunk, 1 to 106 bytes.
    // First byte 0x23 gives bound 16 + 3*64 = 208 and chunk 1 + 2*7 = 15.
    const std::size_t bound = 16 + (data[0] & 0x0f) * 64;
    const std::size_t chunk = 1 + (data[0] >> 4) * 7;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Framed whole = frame(stream, bound, stream.size() + 1);
    const Framed cut = frame(stream, bound, chunk);
    TAMSOR_FUZZ_CHECK(whole.messages == cut.messages);
    TAMSOR_FUZZ_CHECK(whole.tooLarge == cut.tooLarge);
    // After TooLarge the two passes stopped feeding at different points, so leftover bytes are
    // compared only otherwise.
    TAMSOR_FUZZ_CHECK(whole.tooLarge || whole.buffered == cut.buffered);

    // Each message with its NUL appended again must rebuild the start of the stream.
    std::string rebuilt;
    for (const std::string& message : whole.messages) {
        TAMSOR_FUZZ_CHECK(message.size() <= bound);
        TAMSOR_FUZZ_CHECK(message.find('\0') == std::string::npos);
        rebuilt += message;
        rebuilt.push_back('\0');
        checkCall(message);
        checkReply(message);
    }
    TAMSOR_FUZZ_CHECK(stream.substr(0, rebuilt.size()) == rebuilt);
    // Without TooLarge every byte is either in a message with its NUL or still buffered, and the
    // leftover fits the bound.
    TAMSOR_FUZZ_CHECK(whole.tooLarge || rebuilt.size() + whole.buffered == stream.size());
    TAMSOR_FUZZ_CHECK(whole.tooLarge || whole.buffered <= bound);
    return 0;
}
