/*
 * Implements Value as a kind tag plus either an inline Number or a pointer to a reference-counted
 * heap node. Absent, null, number and date keep their payload in number_; every other kind owns a
 * Node subclass that copies share and the last release deletes. Accessors cast node_ by kind_
 * without checking the node's real type, so kind_ and the node must always match. Collections
 * carry a mutability flag on the node, so copies of a mutable collection see each other's changes
 * until copy or mutableCopy makes a new node. Dictionary keeps insertion order and adds a lookup
 * index once it grows past kIndexThreshold entries.
 */
#include "foundation/Value.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/Hex.hpp"

namespace torvos {

// refs starts at 1 for the Value that creates the node; isMutable is read only for arrays and
// dictionaries.
struct TAMSOR_HIDDEN Value::Node {
    explicit Node(bool mutable_ = false) : isMutable(mutable_) {}
    virtual ~Node() = default;
    std::atomic<std::uint32_t> refs{1};
    bool isMutable;
};

namespace {

struct StringNode final : Value::Node {
    explicit StringNode(std::string s) : value(std::move(s)) {}
    std::string value;
};
struct DecimalNode final : Value::Node {
    explicit DecimalNode(Decimal d) : value(std::move(d)) {}
    Decimal value;
};
struct DataNode final : Value::Node {
    explicit DataNode(std::vector<std::uint8_t> b) : value(std::move(b)) {}
    std::vector<std::uint8_t> value;
};
struct BoxedNode final : Value::Node {
    explicit BoxedNode(Boxed b) : value(std::move(b)) {}
    Boxed value;
};
struct ObjectNode final : Value::Node {
    explicit ObjectNode(std::shared_ptr<Object> o) : value(std::move(o)) {}
    std::shared_ptr<Object> value;
};
struct ArrayNode final : Value::Node {
    using Node::Node;
    Array value;
};
struct DictionaryNode final : Value::Node {
    using Node::Node;
    Dictionary value;
};

// The four excluded kinds keep their payload inline in number_ (a date as a double), so copy, move
// and release must leave node_ alone for them.
bool hasNode(Value::Kind k) {
    return k != Value::Kind::Absent && k != Value::Kind::Null && k != Value::Kind::Number &&
           k != Value::Kind::Date;
}

// Unchecked cast: callers must have checked kind_ first, since no type test happens here.
template <typename N>
N* nodeAs(Value::Node* node) {
    return static_cast<N*>(node);
}

}  // namespace

// ---- Object

bool Object::isKindOfClass(std::string_view name) const {
    // Every object counts as an "Object"; otherwise only its exact class name matches, with no
    // superclass chain.
    return name == "Object" || name == className();
}

std::string Object::description() const {
    return fmt::format("<{}: {}>", className(), static_cast<const void*>(this));
}

// ---- construction and lifetime

Value Value::null() noexcept {
    Value v;
    v.kind_ = Kind::Null;
    v.node_ = nullptr;
    return v;
}

Value::Value(std::string s) : kind_(Kind::String), node_(new StringNode(std::move(s))) {}
Value::Value(Decimal d) : kind_(Kind::Decimal), node_(new DecimalNode(std::move(d))) {}
Value::Value(Boxed b) : kind_(Kind::Boxed), node_(new BoxedNode(std::move(b))) {}
// A null pointer yields an Absent value, not a Null one.
Value::Value(std::shared_ptr<Object> object) : kind_(Kind::Absent), node_(nullptr) {
    if (object) {
        kind_ = Kind::Object;
        node_ = new ObjectNode(std::move(object));
    }
}

Value Value::data(std::vector<std::uint8_t> bytes) {
    return Value(Kind::Data, new DataNode(std::move(bytes)));
}

Value Value::data(std::span<const std::uint8_t> bytes) {
    return data(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Value Value::array(std::vector<Value> items, bool mutable_) {
    auto* node = new ArrayNode(mutable_);
    node->value.items_ = std::move(items);
    return Value(Kind::Array, node);
}

// Entries go through set in order, so a repeated key keeps its first position with the last value,
// and an Absent value removes the key rather than being stored.
Value Value::dictionary(std::vector<std::pair<std::string, Value>> entries, bool mutable_) {
    auto* node = new DictionaryNode(mutable_);
    node->value.reserve(entries.size());
    for (auto& [key, value] : entries) {
        node->value.set(std::move(key), std::move(value));
    }
    return Value(Kind::Dictionary, node);
}

// Copies share the node; a relaxed increment is enough because the source already holds a
// reference that keeps the node alive.
Value::Value(const Value& other) noexcept : kind_(other.kind_) {
    if (hasNode(kind_)) {
        node_ = other.node_;
        node_->refs.fetch_add(1, std::memory_order_relaxed);
    } else {
        number_ = other.number_;
    }
}

// The source becomes Absent so its destructor releases nothing; inline kinds simply copy number_.
Value::Value(Value&& other) noexcept : kind_(other.kind_) {
    if (hasNode(kind_)) {
        node_ = other.node_;
        other.kind_ = Kind::Absent;
        other.node_ = nullptr;
    } else {
        number_ = other.number_;
    }
}

Value& Value::operator=(const Value& other) noexcept {
    if (this != &other) {
        // Taking the new reference before the old one is dropped keeps the node alive when this
        // and other already share it.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        if (hasNode(kind_)) {
            node_ = other.node_;
            other.kind_ = Kind::Absent;
            other.node_ = nullptr;
        } else {
            number_ = other.number_;
        }
    }
    return *this;
}

Value::~Value() {
    release();
}

void Value::release() noexcept {
    if (hasNode(kind_) && node_ != nullptr) {
        // Only the holder that sees the count fall from 1 deletes; acq_rel makes the other
        // holders' earlier writes visible before the delete.
        if (node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete node_;
        }
        // Cleared so that a later release on this Value does nothing.
        node_ = nullptr;
    }
}

// ---- access

bool Value::isAbsentNullOrEmpty() const noexcept {
    // Numbers, dates, decimals, boxed values and objects are never empty.
    switch (kind_) {
        case Kind::Absent:
        case Kind::Null:
            return true;
        case Kind::String:
            return nodeAs<StringNode>(node_)->value.empty();
        case Kind::Data:
            return nodeAs<DataNode>(node_)->value.empty();
        case Kind::Array:
            return nodeAs<ArrayNode>(node_)->value.empty();
        case Kind::Dictionary:
            return nodeAs<DictionaryNode>(node_)->value.empty();
        default:
            return false;
    }
}

const std::string* Value::asString() const noexcept {
    return kind_ == Kind::String ? &nodeAs<StringNode>(node_)->value : nullptr;
}
const Decimal* Value::asDecimal() const noexcept {
    return kind_ == Kind::Decimal ? &nodeAs<DecimalNode>(node_)->value : nullptr;
}
std::optional<Date> Value::asDate() const noexcept {
    if (kind_ != Kind::Date) {
        return std::nullopt;
    }
    // The date is kept as its double in number_ and rebuilt on each read.
    return Date(number_.doubleValue());
}
const std::vector<std::uint8_t>* Value::asData() const noexcept {
    return kind_ == Kind::Data ? &nodeAs<DataNode>(node_)->value : nullptr;
}
const Array* Value::asArray() const noexcept {
    return kind_ == Kind::Array ? &nodeAs<ArrayNode>(node_)->value : nullptr;
}
const Dictionary* Value::asDictionary() const noexcept {
    return kind_ == Kind::Dictionary ? &nodeAs<DictionaryNode>(node_)->value : nullptr;
}
// Hands out a writable pointer from a const Value. Edits show through every Value sharing the
// node, and immutable collections give null.
Array* Value::asMutableArray() const noexcept {
    return kind_ == Kind::Array && node_->isMutable ? &nodeAs<ArrayNode>(node_)->value : nullptr;
}
Dictionary* Value::asMutableDictionary() const noexcept {
    return kind_ == Kind::Dictionary && node_->isMutable ? &nodeAs<DictionaryNode>(node_)->value
                                                         : nullptr;
}
const Boxed* Value::asBoxed() const noexcept {
    return kind_ == Kind::Boxed ? &nodeAs<BoxedNode>(node_)->value : nullptr;
}
Object* Value::asObject() const noexcept {
    return kind_ == Kind::Object ? nodeAs<ObjectNode>(node_)->value.get() : nullptr;
}
std::shared_ptr<Object> Value::objectPointer() const {
    return kind_ == Kind::Object ? nodeAs<ObjectNode>(node_)->value : nullptr;
}

std::string Value::stringOr(std::string_view fallback) const {
    const std::string* s = asString();
    return s != nullptr ? *s : std::string(fallback);
}

std::string Value::className() const {
    switch (kind_) {
        case Kind::Absent:
            return "";
        case Kind::Null:
            return "Null";
        case Kind::String:
            return "String";
        case Kind::Number:
            return "Number";
        case Kind::Decimal:
            return "DecimalNumber";
        case Kind::Date:
            return "Date";
        case Kind::Data:
            return "Data";
        case Kind::Array:
            return "Array";
        case Kind::Dictionary:
            return "Dictionary";
        case Kind::Boxed:
            return "Value";
        case Kind::Object:
            return asObject()->className();
    }
    return "";
}

bool Value::isKindOfClass(std::string_view name) const {
    if (kind_ == Kind::Absent) {
        return false;
    }
    // Every present value is a kind of "Object".
    if (name == "Object") {
        return true;
    }
    switch (kind_) {
        case Kind::Number:
            // Numbers are boxed values too.
            return name == "Number" || name == "Value";
        case Kind::Decimal:
            return name == "DecimalNumber" || name == "Number" || name == "Value";
        case Kind::Object:
            return asObject()->isKindOfClass(name);
        default:
            return name == className();
    }
}

bool Value::isMutable() const noexcept {
    return (kind_ == Kind::Array || kind_ == Kind::Dictionary) && node_->isMutable;
}

// Callers pass only arrays or dictionaries. The item list is copied, so the new container gets its
// own node while its elements still share theirs.
Value Value::containerCopy(bool mutable_) const {
    if (kind_ == Kind::Array) {
        return array(asArray()->items_, mutable_);
    }
    auto* node = new DictionaryNode(mutable_);
    node->value = *asDictionary();
    return Value(Kind::Dictionary, node);
}

Value Value::copy() const {
    // An unmodifiable collection can stand for its own copy.
    return isMutable() ? containerCopy(false) : *this;
}

// A collection always gets a new node, even an immutable one; other kinds return themselves.
Value Value::mutableCopy() const {
    return kind_ == Kind::Array || kind_ == Kind::Dictionary ? containerCopy(true) : *this;
}

// Every nested array and dictionary becomes a new mutable node, level by level; strings, data and
// other leaves keep sharing their nodes.
Value Value::deepMutableCopy() const {
    if (kind_ == Kind::Array) {
        Value out = mutableArray();
        Array* items = out.asMutableArray();
        items->reserve(asArray()->size());
        for (const Value& v : *asArray()) {
            items->push_back(v.deepMutableCopy());
        }
        return out;
    }
    if (kind_ == Kind::Dictionary) {
        Value out = mutableDictionary();
        Dictionary* entries = out.asMutableDictionary();
        entries->reserve(asDictionary()->size());
        for (const auto& [key, v] : *asDictionary()) {
            entries->set(key, v.deepMutableCopy());
        }
        return out;
    }
    return *this;
}

// ---- description

namespace {

// Collections nested this deep print as "(...)" or "{...}" instead of their contents, which bounds
// the recursion in describe.
constexpr int kMaxDescriptionDepth = 64;

// Letters, digits, "_", ".", "$", "/" and any byte from 0x80 up count as plain, so UTF-8 text
// stays bare: "abc" prints as is, while "a b" and the empty string get quotes.
bool needsQuotes(const std::string& s) {
    if (s.empty()) {
        return true;
    }
    for (unsigned char c : s) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '$' || c == '/' ||
                           c >= 0x80;
        if (!plain) {
            return true;
        }
    }
    return false;
}

std::string quoted(const std::string& s) {
    if (!needsQuotes(s)) {
        return s;
    }
    std::string out = "\"";
    // Only quote, backslash and newline are escaped; other control characters pass through
    // unchanged.
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

void describe(const Value& v, int depth, std::string& out);

// Strings inside collections are quoted, while a top-level string prints raw through describe.
void describeNested(const Value& v, int depth, std::string& out) {
    if (const std::string* s = v.asString()) {
        out += quoted(*s);
    } else {
        describe(v, depth, out);
    }
}

void describe(const Value& v, int depth, std::string& out) {
    // Four spaces per nesting level; items sit one level deeper than their brackets.
    const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    switch (v.kind()) {
        case Value::Kind::Absent:
            out += "(absent)";
            return;
        case Value::Kind::Null:
            out += "<null>";
            return;
        case Value::Kind::String:
            out += *v.asString();
            return;
        case Value::Kind::Number:
            out += v.asNumber()->description();
            return;
        case Value::Kind::Decimal:
            out += v.asDecimal()->description();
            return;
        case Value::Kind::Date:
            out += v.asDate()->description();
            return;
        case Value::Kind::Data: {
            const auto& bytes = *v.asData();
            // Up to 24 bytes are shown in full. Longer data shows the first 16 and last 8, e.g.
            // 100 bytes print 32 hex digits, " ... ", then 16 more.
            if (bytes.size() <= 24) {
                out += fmt::format("{{length = {}, bytes = 0x{}}}", bytes.size(), hexString(bytes));
            } else {
                std::span<const std::uint8_t> all(bytes);
                out += fmt::format("{{length = {}, bytes = 0x{} ... {}}}", bytes.size(),
                                   hexString(all.first(16)), hexString(all.last(8)));
            }
            return;
        }
        case Value::Kind::Boxed: {
            const Boxed& b = *v.asBoxed();
            // A boxed value with this type string and exactly 16 bytes prints as two 64-bit
            // integers copied in host byte order; any other boxed value prints its bytes in hex.
            if (b.typeString == "{_Range=QQ}" && b.bytes.size() == 16) {
                std::uint64_t loc = 0;
                std::uint64_t len = 0;
                std::memcpy(&loc, b.bytes.data(), 8);
                std::memcpy(&len, b.bytes.data() + 8, 8);
                out += fmt::format("{{{}, {}}}", loc, len);
            } else {
                out += fmt::format("<{}>", hexString(b.bytes));
            }
            return;
        }
        case Value::Kind::Object:
            out += v.asObject()->description();
            return;
        case Value::Kind::Array: {
            if (depth >= kMaxDescriptionDepth) {
                out += "(...)";
                return;
            }
            out += "(\n";
            const Array& a = *v.asArray();
            for (std::size_t i = 0; i < a.size(); ++i) {
                out += indent + "    ";
                describeNested(a.items()[i], depth + 1, out);
                // No comma after the last item.
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            out += indent + ")";
            return;
        }
        case Value::Kind::Dictionary: {
            if (depth >= kMaxDescriptionDepth) {
                out += "{...}";
                return;
            }
            out += "{\n";
            // Keys print in the dictionary's insertion order.
            for (const auto& [key, item] : *v.asDictionary()) {
                out += indent + "    " + quoted(key) + " = ";
                describeNested(item, depth + 1, out);
                out += ";\n";
            }
            out += indent + "}";
            return;
        }
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(*this, 0, out);
    return out;
}

// ---- equality

bool Value::isIdenticalTo(const Value& other) const noexcept {
    // Different kinds are never identical, even a number and an equal decimal.
    if (kind_ != other.kind_) {
        return false;
    }
    if (hasNode(kind_)) {
        // Node kinds are identical only when they share one node.
        return node_ == other.node_;
    }
    if (kind_ == Kind::Number || kind_ == Kind::Date) {
        // Inline kinds also need the same stored type: Int32 1 and Int64 1 are not identical, and
        // NaN is not identical to itself because compare leaves it unordered.
        return number_.type() == other.number_.type() && number_ == other.number_;
    }
    return true;
}

bool Value::operator==(const Value& other) const {
    if (isIdenticalTo(other)) {
        return true;
    }
    // A number and a decimal number compare by value.
    if ((kind_ == Kind::Number && other.kind_ == Kind::Decimal) ||
        (kind_ == Kind::Decimal && other.kind_ == Kind::Number)) {
        const Number& n = kind_ == Kind::Number ? number_ : other.number_;
        const Decimal& d = kind_ == Kind::Decimal ? *asDecimal() : *other.asDecimal();
        // The number is turned into a Decimal according to its stored type, so Int64 5 compares
        // equal to a decimal 5.
        const Decimal nd = n.isFloatingPoint() ? Decimal::fromDouble(n.doubleValue())
                           : n.isUnsigned()    ? Decimal::fromUInt64(n.uint64Value())
                                               : Decimal::fromInt64(n.int64Value());
        return nd == d;
    }
    if (kind_ != other.kind_) {
        return false;
    }
    switch (kind_) {
        case Kind::Absent:
        case Kind::Null:
            return true;
        case Kind::Number:
        case Kind::Date:
            // A value is equal to itself, NaN included.
            return number_ == other.number_ ||
                   (std::isnan(number_.doubleValue()) && std::isnan(other.number_.doubleValue()));
        case Kind::String:
            return *asString() == *other.asString();
        case Kind::Decimal:
            return *asDecimal() == *other.asDecimal();
        case Kind::Data:
            return *asData() == *other.asData();
        case Kind::Boxed:
            return *asBoxed() == *other.asBoxed();
        case Kind::Object:
            return asObject()->isEqual(*other.asObject());
        case Kind::Array:
            // Compared element-wise in order, each pair through this same operator.
            return asArray()->items() == other.asArray()->items();
        case Kind::Dictionary: {
            const Dictionary& a = *asDictionary();
            const Dictionary& b = *other.asDictionary();
            // Order does not matter: with equal sizes, every key of a must be found in b with an
            // equal value, and get gives Absent for a missing key.
            if (a.size() != b.size()) {
                return false;
            }
            for (const auto& [key, v] : a) {
                const Value w = b.get(key);
                if (w.isAbsent() || !(v == w)) {
                    return false;
                }
            }
            return true;
        }
    }
    // Reached only if kind_ holds none of the listed kinds.
    return false;
}

// ---- Array

void Array::insert(std::size_t i, Value v) {
    // i equal to size() is allowed and appends.
    if (i > items_.size()) {
        throw std::out_of_range("array insert index out of range");
    }
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), std::move(v));
}

void Array::removeAt(std::size_t i) {
    if (i >= items_.size()) {
        throw std::out_of_range("array remove index out of range");
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Array::set(std::size_t i, Value v) {
    // Unlike insert, i must name an existing item.
    if (i >= items_.size()) {
        throw std::out_of_range("array set index out of range");
    }
    items_[i] = std::move(v);
}

// ---- Dictionary

std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) {
        out.push_back(entry.first);
    }
    return out;
}

// index_ is non-empty only above kIndexThreshold entries; below that, keys are found by a linear
// scan in insertion order.
std::size_t Dictionary::find(std::string_view key) const {
    if (!index_.empty()) {
        auto it = index_.find(key);
        return it == index_.end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) {
            return i;
        }
    }
    return npos;
}

Value Dictionary::get(std::string_view key) const {
    const std::size_t i = find(key);
    // A missing key yields an Absent Value.
    return i == npos ? Value() : entries_[i].second;
}

void Dictionary::set(std::string key, Value v) {
    // Setting Absent removes the key, so no entry ever holds Absent.
    if (v.isAbsent()) {
        remove(key);
        return;
    }
    const std::size_t i = find(key);
    if (i != npos) {
        entries_[i].second = std::move(v);
        return;
    }
    if (!index_.empty()) {
        // The new entry's position is the current size, taken before emplace_back adds it.
        index_.emplace(key, entries_.size());
    }
    entries_.emplace_back(std::move(key), std::move(v));
    // Search stays linear until the count first exceeds the threshold, and then the index is built
    // once.
    if (index_.empty() && entries_.size() > kIndexThreshold) {
        rebuildIndex();
    }
}

bool Dictionary::remove(std::string_view key) {
    const std::size_t i = find(key);
    if (i == npos) {
        return false;
    }
    // Erasing shifts every later position down, so the index is rebuilt from scratch; that also
    // drops it once the count falls to the threshold.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    rebuildIndex();
    return true;
}

void Dictionary::clear() noexcept {
    // Clearing both keeps the rule that an empty index means a small dictionary.
    entries_.clear();
    index_.clear();
}

void Dictionary::rebuildIndex() {
    index_.clear();
    // An empty index is what tells find to scan linearly.
    if (entries_.size() <= kIndexThreshold) {
        return;
    }
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        index_.emplace(entries_[i].first, i);
    }
}

}  // namespace torvos
