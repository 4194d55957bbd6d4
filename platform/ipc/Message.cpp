/*
 * Splits a byte stream into NUL-terminated messages and turns each one into a call or a reply
 * record. MessageFramer keeps one growing buffer: append adds bytes, next hands out views into it
 * and moves begin_ past each one, and taken bytes are erased only when no complete message
 * remains. readCall and readReply parse one framed message with json::read and fill in defaults
 * for absent fields.
 */
#include "ipc/Message.hpp"

#include "foundation/Json.hpp"

namespace torvos::ipc {

namespace {

// A buffer that once held a large message is given back when it empties, so
// that one big call does not pin its memory for the connection's life.
constexpr std::size_t kKeptCapacity = 64 * 1024;

void setWhy(std::string* why, std::string text) {
    if (why != nullptr) {
        *why = std::move(text);
    }
}

bool flag(const Dictionary& message, std::string_view key) {
    Value value = message.get(key);
    // Only a number whose boolValue is true sets a flag; a missing key or a value of any other
    // type reads as false.
    return value.isNumber() && value.asNumber()->boolValue();
}

}  // namespace

void MessageFramer::append(std::string_view bytes) {
    // Once every byte has been taken, clear() resets the offsets and may free a large buffer
    // before the new bytes land.
    if (begin_ == buffer_.size()) {
        clear();
    }
    buffer_.append(bytes);
}

MessageFramer::Result MessageFramer::next(std::string_view& message) {
    // scanFrom_ skips bytes an earlier call already searched, so a message that trickles in is not
    // rescanned from begin_ each time.
    std::size_t nul = buffer_.find('\0', scanFrom_);
    if (nul == std::string::npos) {
        // Taken messages are erased only here, when nothing complete remains, so a burst of
        // messages costs a single erase.
        buffer_.erase(0, begin_);
        begin_ = 0;
        scanFrom_ = buffer_.size();
        if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) {
            std::string().swap(buffer_);
        }
        // With a bound of 100 and 150 bytes buffered without a NUL, this is TooLarge even though
        // the message is unfinished.
        return buffer_.size() > maxMessageSize_ ? Result::TooLarge : Result::NeedMore;
    }
    // With begin_ at 10 and the NUL at 120, the length is 110 and exceeds a bound of 100; begin_
    // does not move, so every later call returns TooLarge again.
    if (nul - begin_ > maxMessageSize_) {
        return Result::TooLarge;
    }
    message = std::string_view(buffer_).substr(begin_, nul - begin_);
    begin_ = nul + 1;
    scanFrom_ = begin_;
    return Result::Message;
}

void MessageFramer::clear() {
    if (buffer_.capacity() > kKeptCapacity) {
        std::string().swap(buffer_);
    } else {
        buffer_.clear();
    }
    begin_ = 0;
    scanFrom_ = 0;
}

std::optional<CallMessage> readCall(std::string_view message, std::string* why) {
    Error parseError;
    Value msg = json::read(message, &parseError);
    const Dictionary* dict = msg.asDictionary();
    if (dict == nullptr) {
        setWhy(why, parseError ? "message is not JSON: " + parseError.localizedDescription()
                               : std::string("message is not a JSON object"));
        return std::nullopt;
    }
    Value method = dict->get("method");
    if (!method.isString() || method.asString()->empty()) {
        setWhy(why, "message has no method");
        return std::nullopt;
    }
    CallMessage call;
    call.method = *method.asString();
    call.oneway = flag(*dict, "oneway");
    call.more = flag(*dict, "more");
    call.upgrade = flag(*dict, "upgrade");
    call.parameters = dict->get("parameters");
    // Absent or null parameters become an empty dictionary. Any other non-object is replaced as
    // well but flagged, so the service can answer InvalidParameter instead of dropping the
    // connection.
    if (call.parameters.isAbsentOrNull()) {
        call.parameters = Value::dictionary();
    } else if (!call.parameters.isDictionary()) {
        call.parameters = Value::dictionary();
        call.parametersInvalid = true;
    }
    return call;
}

std::optional<ReplyMessage> readReply(std::string_view message, std::string* why) {
    // Unlike readCall, the parse error is not kept here, so `why` gets only the generic reason.
    Value reply = json::read(message);
    const Dictionary* dict = reply.asDictionary();
    if (dict == nullptr) {
        setWhy(why, "the reply is not a JSON object");
        return std::nullopt;
    }
    ReplyMessage answer;
    Value name = dict->get("error");
    // An error field that is present but is not a non-empty string rejects the whole reply.
    if (!name.isAbsent()) {
        if (!name.isString() || name.asString()->empty()) {
            setWhy(why, "the reply has an invalid error name");
            return std::nullopt;
        }
        answer.error = *name.asString();
    }
    answer.parameters = dict->get("parameters");
    if (answer.parameters.isAbsentOrNull()) {
        answer.parameters = Value::dictionary();
    } else if (!answer.parameters.isDictionary()) {
        setWhy(why, "the reply's parameters are not an object");
        return std::nullopt;
    }
    answer.continues = flag(*dict, "continues");
    return answer;
}

}  // namespace torvos::ipc
