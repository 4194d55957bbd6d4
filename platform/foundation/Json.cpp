/*
 * Reads JSON text into Values and writes Values back out as JSON text. read drives nlohmann's SAX
 * parser with a ValueBuilder, which keeps a stack of open containers and attaches each finished
 * value to the innermost one, or makes it the root once the stack is empty. write reserves an
 * estimated output size, then a Writer walks the Value recursively and appends straight into one
 * string. Failures inside both paths are recorded or thrown internally and come out only as an
 * Error with kParseError or kWriteError; success clears the caller's Error.
 */
#include "foundation/Json.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace torvos::json {
namespace {

// Strips nlohmann's "[json.exception.parse_error.101] " prefix.
std::string readableReason(const std::string& what) {
    // Only a message starting with '[' that also contains "] " is cut, e.g.
    // "[json.exception.parse_error.101] syntax error" becomes "syntax error"; any other text comes
    // back unchanged.
    if (!what.empty() && what.front() == '[') {
        const auto close = what.find("] ");
        if (close != std::string::npos) {
            return what.substr(close + 2);
        }
    }
    return what;
}

// Builds Values straight from the parser's events, with an explicit stack so
// that nesting costs no native stack.
class ValueBuilder {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // The options are held by reference, so they must outlive the builder; read keeps them alive
    // for the whole parse.
    explicit ValueBuilder(const ReadOptions& options) : options_(options) {}

    // Each SAX callback returns false to stop the parser at once; put returns false when the value
    // is refused.
    bool null() { return put(Value::null()); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(static_cast<std::int64_t>(v))); }
    bool number_unsigned(number_unsigned_t v) {
        // Keep the signed type for values that fit, like other readers do;
        // only values above INT64_MAX are stored unsigned.
        if (v <= static_cast<number_unsigned_t>(INT64_MAX)) {
            return put(Value(static_cast<std::int64_t>(v)));
        }
        return put(Value(static_cast<std::uint64_t>(v)));
    }
    // nlohmann passes the literal text, so a literal such as 1e400 that overflows to infinity is
    // refused with the text in the reason.
    bool number_float(number_float_t v, const string_t& text) {
        if (!std::isfinite(v)) {
            return fail(fmt::format("number {} is out of range", text));
        }
        return put(Value(static_cast<double>(v)));
    }
    bool string(string_t& s) { return put(Value(std::move(s))); }
    // Any binary event is refused, so a Value built here never holds raw bytes.
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    // The depth check runs before the frame is pushed, so with maxDepth 512 the 513th nested
    // container fails, and maxDepth 0 refuses every array and object.
    bool start_object(std::size_t) {
        if (!push()) {
            return false;
        }
        // The container starts empty and is filled in place; the frame's key stays empty until
        // key() sets it.
        stack_.push_back(Frame{Value::dictionary({}, options_.mutableContainers), {}});
        dictionaryOf(stack_.back().container)->reserve(kInitialCapacity);
        return true;
    }
    // The parser sends each key right before its value; put moves it into the dictionary and
    // clears it.
    bool key(string_t& k) {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return pop(); }
    bool start_array(std::size_t) {
        if (!push()) {
            return false;
        }
        stack_.push_back(Frame{Value::array({}, options_.mutableContainers), {}});
        arrayOf(stack_.back().container)->reserve(kInitialCapacity);
        return true;
    }
    bool end_array() { return pop(); }

    // Only the first reason is kept, and the offset is taken together with it; returning false
    // ends the parse.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::json::exception& ex) {
        if (reason_.empty()) {
            offset_ = position;
            reason_ = readableReason(ex.what());
        }
        fromParser_ = true;
        return false;
    }

    // Moves the root out, so it gives the parsed value only once.
    Value result() { return std::move(root_); }
    const std::string& reason() const { return reason_; }
    // The byte offset of a syntax error, when the parser reported one.
    std::optional<std::size_t> offset() const {
        // Failures found by the callbacks (depth, fragments, non-finite numbers) never reach
        // parse_error, so they carry no offset.
        return fromParser_ ? std::optional<std::size_t>(offset_) : std::nullopt;
    }

  private:
    // Most objects and arrays are small; starting with room for a few entries
    // saves the first reallocations.
    static constexpr std::size_t kInitialCapacity = 8;

    // The key is used only while the container is a dictionary.
    struct Frame {
        Value container;
        std::string key;
    };

    // The first failure wins, so a later event cannot hide the reason that stopped the parse.
    bool fail(std::string reason) {
        if (reason_.empty()) {
            reason_ = std::move(reason);
        }
        return false;
    }

    bool push() {
        if (stack_.size() >= options_.maxDepth) {
            return fail(fmt::format("nesting deeper than {} levels", options_.maxDepth));
        }
        return true;
    }

    // With no open container the value becomes the root. Finished containers also arrive here from
    // pop, so a top-level array passes the fragment check while the text "42" is refused unless
    // allowFragments is set.
    bool put(Value v) {
        if (stack_.empty()) {
            if (!options_.allowFragments && !v.isArray() && !v.isDictionary()) {
                return fail("the top-level value is not an array or an object");
            }
            root_ = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.container.isArray()) {
            arrayOf(top.container)->push_back(std::move(v));
        } else {
            dictionaryOf(top.container)->set(std::move(top.key), std::move(v));
            top.key.clear();
        }
        return true;
    }

    // The parser pairs every end event with a start, so the stack has a frame to pop here.
    bool pop() {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return put(std::move(done));
    }

    // The builder owns its containers while it fills them, modifiable or not.
    static Array* arrayOf(const Value& v) { return const_cast<Array*>(v.asArray()); }
    static Dictionary* dictionaryOf(const Value& v) {
        return const_cast<Dictionary*>(v.asDictionary());
    }

    const ReadOptions& options_;
    std::vector<Frame> stack_;
    // Stays absent until the outermost value is complete.
    Value root_;
    std::string reason_;
    std::size_t offset_ = 0;
    // Set only by parse_error; it decides whether offset() has a value.
    bool fromParser_ = false;
};

// Shared by estimatedSize and Writer::checkDepth, so the estimate stops at the same depth the
// writer refuses.
constexpr std::size_t kMaxWriteDepth = 512;

// Thrown anywhere inside Writer and caught only in write().
struct WriteFailure {
    std::string reason;
};

// Length of the well-formed UTF-8 sequence starting at s[i]; a failure names
// the offending byte as nlohmann's writer does.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Lead bytes C2–DF start two-byte sequences, E0–EF three, F0–F4 four; anything else, including
    // a lone continuation byte such as 0x80, fails. The first continuation byte's range narrows
    // after E0 (A0–BF), ED (80–9F), F0 (90–BF) and F4 (80–8F), which rules out overlong forms,
    // surrogates and code points above U+10FFFF; e.g. ED A0 80 fails at the byte 0xA0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        throw WriteFailure{fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, lead)};
    }
    // Later continuation bytes must be 80–BF. If the text ends mid-sequence, e.g. "a" E2 82, the
    // reason names the last byte of the whole string, 0x82.
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            throw WriteFailure{
                fmt::format("incomplete UTF-8 string; last byte: 0x{:02X}", byte(s.size() - 1))};
        }
        const unsigned char c = byte(i + k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
            throw WriteFailure{fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i + k, c)};
        }
    }
    return length;
}

// Output size of a Value written without escapes, numbers counted at their
// widest. Reserving it up front spares the output the copies (and fresh
// pages) of repeated growth.
std::size_t estimatedSize(const Value& v, bool pretty, std::size_t depth) {
    // Numbers, null and other kinds are counted at 24 characters, the length of a long shortest
    // double such as -1.7976931348623157e+308.
    constexpr std::size_t kWidestNumber = 24;
    if (depth >= kMaxWriteDepth) {
        return 0;  // the writer refuses it anyway
    }
    // In pretty output each element is preceded by a newline and 2*(depth+1) spaces, e.g. 3 bytes
    // at depth 0; the starting 2 covers the brackets.
    const std::size_t indent = pretty ? 2 * (depth + 1) + 1 : 0;
    std::size_t size = 2 + indent;
    switch (v.kind()) {
        case Value::Kind::String:
            // The string's bytes plus two quotes; escapes can make the real output longer, which
            // only costs a later growth of the string.
            return v.asString()->size() + 2;
        case Value::Kind::Array:
            for (const Value& item : *v.asArray()) {
                // The extra 1 is the comma before the element.
                size += 1 + indent + estimatedSize(item, pretty, depth + 1);
            }
            return size;
        case Value::Kind::Dictionary:
            for (const auto& [key, item] : *v.asDictionary()) {
                // The extra 5 are the key's two quotes, the colon, the space after it and the
                // comma.
                size += key.size() + 5 + indent + estimatedSize(item, pretty, depth + 1);
            }
            return size;
        default:
            return kWidestNumber;
    }
}

// Writes a Value straight into a string, with the same output as nlohmann's
// own dump (compact, or indented by two spaces): its string escaping, its
// refusal of text that is not UTF-8, and its shortest round-trip doubles.
class Writer {
  public:
    // The writer only appends to out, so whatever it already holds stays in front of the JSON.
    Writer(std::string& out, Style style) : out_(out), pretty_(style == Style::Pretty) {}

    // depth counts the containers around v; only writeArray and writeDictionary check it. Booleans
    // arrive as Numbers of type Bool; absent values and kinds not listed, such as dates and data,
    // throw.
    void write(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Value::Kind::Null:
                out_ += "null";
                return;
            case Value::Kind::String:
                writeString(*v.asString());
                return;
            case Value::Kind::Number:
                writeNumber(*v.asNumber());
                return;
            case Value::Kind::Decimal:
                writeDecimal(*v.asDecimal());
                return;
            case Value::Kind::Array:
                writeArray(*v.asArray(), depth);
                return;
            case Value::Kind::Dictionary:
                writeDictionary(*v.asDictionary(), depth);
                return;
            case Value::Kind::Absent:
                throw WriteFailure{"absent value in JSON write"};
            default:
                throw WriteFailure{fmt::format("invalid type in JSON write ({})", v.className())};
        }
    }

  private:
    void writeString(const std::string& s) {
        out_ += '"';
        writeEscaped(s);
        out_ += '"';
    }

    void writeEscaped(std::string_view s) {
        std::size_t run = 0;  // start of the bytes not yet copied
        std::size_t i = 0;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                i += utf8SequenceLength(s, i);
                continue;
            }
            // This keeps DEL (0x7F) and every printable ASCII byte other than the quote and
            // backslash unescaped.
            if (c >= 0x20 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(s.substr(run, i - run));
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    out_ += fmt::format("\\u{:04x}", c);
            }
            run = ++i;
        }
        // Flushes the run left after the last escape, or the whole string when nothing was
        // escaped.
        out_.append(s.substr(run));
    }

    // NaN and infinities throw; nlohmann's to_chars writes the shortest digits that read back as
    // the same double, well inside 64 bytes, and returns the end of its unterminated output.
    void writeDouble(double d) {
        if (!std::isfinite(d)) {
            throw WriteFailure{fmt::format("invalid number {} in JSON write", d)};
        }
        std::array<char, 64> buffer{};
        char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
        out_.append(buffer.data(), end);
    }

    template <typename Integer>
    void writeInteger(Integer i) {
        // fmt::format_int formats into its own buffer, which is then appended in one step.
        const fmt::format_int text(i);
        out_.append(text.data(), text.size());
    }

    void writeNumber(const Number& n) {
        switch (n.type()) {
            case Number::Type::Bool:
                out_ += n.boolValue() ? "true" : "false";
                return;
            case Number::Type::Float: {
                // A float is written by its own shortest text, not its widened double.
                const double d = n.doubleValue();
                // Non-finite floats skip the text round trip so writeDouble refuses them with
                // their own value.
                writeDouble(std::isfinite(d) ? std::strtod(n.description().c_str(), nullptr) : d);
                return;
            }
            case Number::Type::Double:
                writeDouble(n.doubleValue());
                return;
            // Every integer type lands here; unsigned values above INT64_MAX go through
            // uint64Value so they keep their value.
            default:
                if (n.isUnsigned()) {
                    writeInteger(n.uint64Value());
                } else {
                    writeInteger(n.int64Value());
                }
        }
    }

    // An exact int64, then an exact uint64, is written as an integer; any other decimal goes out
    // as its double, e.g. 12 gives 12 and 1.5 gives 1.5.
    void writeDecimal(const Decimal& d) {
        if (d.isNaN()) {
            throw WriteFailure{"invalid number NaN in JSON write"};
        }
        if (auto i = d.int64Value()) {
            writeInteger(*i);
        } else if (auto u = d.uint64Value()) {
            writeInteger(*u);
        } else {
            writeDouble(d.doubleValue());
        }
    }

    // The top container is depth 0, so depths 0–511 are written and a container at depth 512
    // throws: at most 512 nested levels.
    static void checkDepth(std::size_t depth) {
        if (depth >= kMaxWriteDepth) {
            throw WriteFailure{"nesting too deep for JSON write"};
        }
    }

    // Before an element: a comma after the previous one, then in pretty
    // output a new line indented to the element's level.
    void separate(bool first, std::size_t depth) {
        if (!first) {
            out_ += ',';
        }
        // E.g. an element of the top container goes on a new line after two spaces.
        if (pretty_) {
            out_ += '\n';
            out_.append(2 * (depth + 1), ' ');
        }
    }

    // Only non-empty containers reach here; empty ones are written as [] or {} with no line break
    // even in pretty output.
    void close(char bracket, std::size_t depth) {
        if (pretty_) {
            out_ += '\n';
            out_.append(2 * depth, ' ');
        }
        out_ += bracket;
    }

    template <typename Array>
    void writeArray(const Array& items, std::size_t depth) {
        checkDepth(depth);
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const Value& item : items) {
            separate(first, depth);
            first = false;
            write(item, depth + 1);
        }
        close(']', depth);
    }

    template <typename Dictionary>
    void writeDictionary(const Dictionary& entries, std::size_t depth) {
        checkDepth(depth);
        if (entries.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : entries) {
            separate(first, depth);
            first = false;
            writeString(key);
            // Pretty output puts a space after the colon, matching nlohmann's dump.
            out_ += pretty_ ? ": " : ":";
            write(item, depth + 1);
        }
        close('}', depth);
    }

    std::string& out_;
    bool pretty_;
};

}  // namespace

// Parses with a ValueBuilder and turns its recorded reason and offset, or a thrown exception, into
// a kParseError; the result is absent on any failure.
Value read(std::string_view text, Error* error, const ReadOptions& options) {
    ValueBuilder builder(options);
    bool ok = false;
    try {
        // The final true asks for strict parsing, so text after the top-level value is an error.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        // The parser reports through parse_error; anything thrown is a failure too.
        ok = false;
        // A thrown exception with no recorded reason is reported with its own message and no
        // offset; with a recorded reason it falls through to the !ok branch below.
        if (builder.reason().empty()) {
            setError(error,
                     Error(kErrorDomain, kParseError,
                           fmt::format("JSON text is not valid: {}", readableReason(ex.what()))));
            return Value();
        }
    }
    // The offset appears in the message only when the parser reported it; the bare reason is also
    // passed to Error as its last argument.
    if (!ok) {
        const std::string reason =
            builder.reason().empty() ? std::string("invalid JSON text") : builder.reason();
        const auto offset = builder.offset();
        setError(error, Error(kErrorDomain, kParseError,
                              offset ? fmt::format("JSON text is not valid at offset {}: {}",
                                                   *offset, reason)
                                     : fmt::format("JSON text is not valid: {}", reason),
                              reason));
        return Value();
    }
    // Success leaves an empty Error in the caller's slot.
    setError(error, Error());
    return builder.result();
}

// Both WriteFailure and nlohmann exceptions become kWriteError, and the partly written string is
// dropped.
std::optional<std::string> write(const Value& value, Style style, Error* error) {
    try {
        std::string out;
        // The estimate is only a capacity hint; the string still grows if escapes make it longer.
        out.reserve(estimatedSize(value, style == Style::Pretty, 0));
        Writer(out, style).write(value, 0);
        setError(error, Error());
        return out;
    } catch (const WriteFailure& failure) {
        setError(error, Error(kErrorDomain, kWriteError, failure.reason, failure.reason));
    } catch (const nlohmann::json::exception& ex) {
        const std::string reason = readableReason(ex.what());
        setError(error, Error(kErrorDomain, kWriteError, reason, reason));
    }
    return std::nullopt;
}

}  // namespace torvos::json
