#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Date.hpp"
#include "foundation/Decimal.hpp"
#include "foundation/Export.hpp"
#include "foundation/Number.hpp"

namespace torvos {

class Value;
class Array;
class Dictionary;

// Base of every object that can stand in a Value: records and other objects
// with identity. Objects compare by identity unless they say otherwise.
class TAMSOR_EXPORT Object : public std::enable_shared_from_this<Object> {
  public:
    virtual ~Object() = default;
    // The class name as registered for lookup ("DADeviceModel").
    virtual std::string className() const = 0;
    // True for the object's own class, each of its ancestors, and "Object".
    virtual bool isKindOfClass(std::string_view name) const;
    // "<ClassName: 0x...>" unless the class says more.
    virtual std::string description() const;
    virtual bool isEqual(const Object& other) const { return this == &other; }
};

// Raw bytes together with the type string that describes them ("{_Range=QQ}").
struct TAMSOR_EXPORT Boxed {
    std::vector<std::uint8_t> bytes;
    std::string typeString;

    bool operator==(const Boxed&) const = default;
};

// A dynamically typed value. A Value is a cheap handle: copying it shares the
// underlying node, so a modifiable array or dictionary changed through one
// handle is changed for all of them (reference semantics). Scalars are
// immutable and may be stored inline.
//
// Value{} is *absent* (no value at all); Value::null() is the null marker, a
// value that stands for "nothing" inside collections. The two never compare
// equal.
class TAMSOR_EXPORT Value {
  public:
    enum class Kind : std::uint8_t {
        Absent,
        Null,
        String,
        Number,
        Decimal,
        Date,
        Data,
        Array,
        Dictionary,
        Boxed,
        Object,
    };

    Value() noexcept : kind_(Kind::Absent) {}
    static Value null() noexcept;

    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(Number n) noexcept : kind_(Kind::Number), number_(n) {}
    template <typename T>
    requires(std::is_arithmetic_v<T>) Value(T v)
    noexcept : Value(Number(v)) {}
    Value(Decimal d);
    Value(Date d) noexcept : kind_(Kind::Date), number_(d.timeIntervalSince1970()) {}
    Value(Boxed b);
    Value(std::shared_ptr<Object> object);

    static Value data(std::vector<std::uint8_t> bytes);
    static Value data(std::span<const std::uint8_t> bytes);
    // Collections; `mutable_` chooses whether they can be changed afterwards.
    static Value array(std::vector<Value> items = {}, bool mutable_ = false);
    static Value mutableArray(std::vector<Value> items = {}) {
        return array(std::move(items), true);
    }
    static Value dictionary(std::vector<std::pair<std::string, Value>> entries = {},
                            bool mutable_ = false);
    static Value mutableDictionary(std::vector<std::pair<std::string, Value>> entries = {}) {
        return dictionary(std::move(entries), true);
    }

    Value(const Value& other) noexcept;
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other) noexcept;
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Kind kind() const noexcept { return kind_; }
    bool isAbsent() const noexcept { return kind_ == Kind::Absent; }
    bool isNull() const noexcept { return kind_ == Kind::Null; }
    bool isAbsentOrNull() const noexcept { return isAbsent() || isNull(); }
    bool isString() const noexcept { return kind_ == Kind::String; }
    bool isNumber() const noexcept { return kind_ == Kind::Number; }
    bool isDecimal() const noexcept { return kind_ == Kind::Decimal; }
    bool isDate() const noexcept { return kind_ == Kind::Date; }
    bool isData() const noexcept { return kind_ == Kind::Data; }
    bool isArray() const noexcept { return kind_ == Kind::Array; }
    bool isDictionary() const noexcept { return kind_ == Kind::Dictionary; }
    bool isBoxed() const noexcept { return kind_ == Kind::Boxed; }
    bool isObject() const noexcept { return kind_ == Kind::Object; }
    // Absent, the null marker, or an empty string, data, array or dictionary.
    bool isAbsentNullOrEmpty() const noexcept;

    // Typed views; nullptr when the value is of another kind.
    const std::string* asString() const noexcept;
    const Number* asNumber() const noexcept { return kind_ == Kind::Number ? &number_ : nullptr; }
    const Decimal* asDecimal() const noexcept;
    std::optional<Date> asDate() const noexcept;
    const std::vector<std::uint8_t>* asData() const noexcept;
    const Array* asArray() const noexcept;
    const Dictionary* asDictionary() const noexcept;
    // The collection when it is modifiable, else nullptr.
    Array* asMutableArray() const noexcept;
    Dictionary* asMutableDictionary() const noexcept;
    const Boxed* asBoxed() const noexcept;
    Object* asObject() const noexcept;
    std::shared_ptr<Object> objectPointer() const;
    template <typename T>
    std::shared_ptr<T> objectAs() const {
        return std::dynamic_pointer_cast<T>(objectPointer());
    }

    // Convenience: the string, or `fallback` when the value is not a string.
    std::string stringOr(std::string_view fallback) const;

    // Whether the value's class is `name` or derives from it. Classes:
    // "String", "Number" (also true for decimal numbers), "DecimalNumber",
    // "Date", "Data", "Array", "Dictionary", "Value" (boxed), "Null" and
    // "Object" (every value but absent); objects answer for their own classes.
    bool isKindOfClass(std::string_view name) const;
    // The class name of the value's own kind (absent gives "").
    std::string className() const;

    bool isMutable() const noexcept;
    // An unmodifiable copy: collections get a new node holding the same
    // elements; everything else is returned as it is.
    Value copy() const;
    // A modifiable copy of a collection (elements shared); other kinds return
    // themselves.
    Value mutableCopy() const;
    // A copy in which every collection at every depth is new and modifiable.
    Value deepMutableCopy() const;

    // Human-readable text: strings as they are, numbers as Number::description,
    // "<null>" for the null marker, arrays "(\n    a,\n    b\n)", dictionaries
    // "{\n    key = value;\n}", data "{length = N, bytes = 0x...}".
    std::string description() const;

    // Deep equality; objects use Object::isEqual.
    bool operator==(const Value& other) const;
    // Whether both handles refer to the same node (or equal inline scalars).
    bool isIdenticalTo(const Value& other) const noexcept;

    struct Node;  // implementation detail

  private:
    explicit Value(Kind kind, Node* node) noexcept : kind_(kind), node_(node) {}
    // A new array or dictionary node holding this collection's elements.
    Value containerCopy(bool mutable_) const;
    void release() noexcept;

    Kind kind_;
    union {
        Number number_;  // Number and Date (seconds) are stored inline
        Node* node_;
    };
};

// Array node. Obtain through Value::asArray / asMutableArray.
class TAMSOR_EXPORT Array {
  public:
    const std::vector<Value>& items() const noexcept { return items_; }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    // Absent for an index out of range.
    Value at(std::size_t i) const { return i < items_.size() ? items_[i] : Value(); }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

    void push_back(Value v) { items_.push_back(std::move(v)); }
    void insert(std::size_t i, Value v);
    void removeAt(std::size_t i);
    void set(std::size_t i, Value v);
    void clear() noexcept { items_.clear(); }
    void reserve(std::size_t n) { items_.reserve(n); }

  private:
    friend class Value;
    std::vector<Value> items_;
};

// String-keyed dictionary keeping insertion order. Setting an existing key
// replaces its value in place; setting an absent value removes the key.
class TAMSOR_EXPORT Dictionary {
  public:
    using Entry = std::pair<std::string, Value>;

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    std::vector<std::string> keys() const;

    // Absent when the key is missing.
    Value get(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != npos; }

    void set(std::string key, Value v);
    bool remove(std::string_view key);
    void clear() noexcept;
    void reserve(std::size_t n) { entries_.reserve(n); }

  private:
    friend class Value;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t kIndexThreshold = 16;
    std::size_t find(std::string_view key) const;
    void rebuildIndex();

    std::vector<Entry> entries_;
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    // Key -> position, kept once the dictionary grows past kIndexThreshold so
    // that large dictionaries stay linear to build.
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

}  // namespace torvos
