#include "foundation/Json.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace torvos::json {
namespace {

// Strips nlohmann's "[json.exception.parse_error.101] " prefix.
std::string readableReason(const std::string& what) {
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

    explicit ValueBuilder(const ReadOptions& options) : options_(options) {}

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
    bool number_float(number_float_t v, const string_t& text) {
        if (!std::isfinite(v)) {
            return fail(fmt::format("number {} is out of range", text));
        }
        return put(Value(static_cast<double>(v)));
    }
    bool string(string_t& s) { return put(Value(std::move(s))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) {
        if (!push()) {
            return false;
        }
        stack_.push_back(Frame{Value::dictionary({}, options_.mutableContainers), {}});
        dictionaryOf(stack_.back().container)->reserve(kInitialCapacity);
        return true;
    }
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

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::json::exception& ex) {
        if (reason_.empty()) {
            offset_ = position;
            reason_ = readableReason(ex.what());
        }
        fromParser_ = true;
        return false;
    }

    Value result() { return std::move(root_); }
    const std::string& reason() const { return reason_; }
    // The byte offset of a syntax error, when the parser reported one.
    std::optional<std::size_t> offset() const {
        return fromParser_ ? std::optional<std::size_t>(offset_) : std::nullopt;
    }

  private:
    // Most objects and arrays are small; starting with room for a few entries
    // saves the first reallocations.
    static constexpr std::size_t kInitialCapacity = 8;

    struct Frame {
        Value container;
        std::string key;
    };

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
    Value root_;
    std::string reason_;
    std::size_t offset_ = 0;
    bool fromParser_ = false;
};

using Ordered = nlohmann::ordered_json;

constexpr std::size_t kMaxWriteDepth = 512;

struct WriteFailure {
    std::string reason;
};

Ordered toJson(const Value& v, std::size_t depth) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::String:
            return *v.asString();
        case Value::Kind::Number: {
            const Number& n = *v.asNumber();
            switch (n.type()) {
                case Number::Type::Bool:
                    return n.boolValue();
                case Number::Type::Float:
                case Number::Type::Double: {
                    const double d = n.doubleValue();
                    if (!std::isfinite(d)) {
                        throw WriteFailure{fmt::format("invalid number {} in JSON write", d)};
                    }
                    if (n.type() == Number::Type::Float) {
                        // Write a float by its own shortest text, not its widened double.
                        return std::strtod(n.description().c_str(), nullptr);
                    }
                    return d;
                }
                default:
                    if (n.isUnsigned()) {
                        return n.uint64Value();
                    }
                    return n.int64Value();
            }
        }
        case Value::Kind::Decimal: {
            const Decimal& d = *v.asDecimal();
            if (d.isNaN()) {
                throw WriteFailure{"invalid number NaN in JSON write"};
            }
            if (auto i = d.int64Value()) {
                return *i;
            }
            if (auto u = d.uint64Value()) {
                return *u;
            }
            return d.doubleValue();
        }
        case Value::Kind::Array: {
            if (depth >= kMaxWriteDepth) {
                throw WriteFailure{"nesting too deep for JSON write"};
            }
            Ordered out = Ordered::array();
            out.get_ref<Ordered::array_t&>().reserve(v.asArray()->size());
            for (const Value& item : *v.asArray()) {
                out.push_back(toJson(item, depth + 1));
            }
            return out;
        }
        case Value::Kind::Dictionary: {
            if (depth >= kMaxWriteDepth) {
                throw WriteFailure{"nesting too deep for JSON write"};
            }
            Ordered out = Ordered::object();
            // Keys are unique already: append to the ordered map's storage
            // rather than searching it for every key.
            auto& entries =
                static_cast<Ordered::object_t::Container&>(out.get_ref<Ordered::object_t&>());
            entries.reserve(v.asDictionary()->size());
            for (const auto& [key, item] : *v.asDictionary()) {
                entries.emplace_back(key, toJson(item, depth + 1));
            }
            return out;
        }
        case Value::Kind::Absent:
            throw WriteFailure{"absent value in JSON write"};
        default:
            throw WriteFailure{fmt::format("invalid type in JSON write ({})", v.className())};
    }
}

}  // namespace

Value read(std::string_view text, Error* error, const ReadOptions& options) {
    ValueBuilder builder(options);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        // The parser reports through parse_error; anything thrown is a failure too.
        ok = false;
        if (builder.reason().empty()) {
            setError(error,
                     Error(kErrorDomain, kParseError,
                           fmt::format("JSON text is not valid: {}", readableReason(ex.what()))));
            return Value();
        }
    }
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
    setError(error, Error());
    return builder.result();
}

std::optional<std::string> write(const Value& value, Style style, Error* error) {
    try {
        const Ordered doc = toJson(value, 0);
        std::string out = style == Style::Pretty ? doc.dump(2) : doc.dump();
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
