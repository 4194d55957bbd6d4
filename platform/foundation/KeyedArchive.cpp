/*
 * Encodes Values into a binary keyed archive and decodes them again. KeyedArchiver keeps each
 * key's item as ready-encoded bytes, replaces the item when a key is written again, and
 * encodedData joins magic, version and these entries. Objects are encoded through
 * Archivable::encodeWithCoder into a nested archiver whose entries are embedded after the class
 * name. KeyedUnarchiver parses the whole archive into an Item tree before any lookup and turns
 * items into Values only on decodeObject; objects are rebuilt by factories found by class name in
 * a process-wide registry guarded by a mutex. Nested unarchivers share the tree through a
 * shared_ptr.
 */
#include "foundation/KeyedArchive.hpp"

#include <bit>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

// Archive format (all integers little-endian):
//   "TVKA" version(1) container
//   container := varint count, then count x (string key, item)
//   string    := varint length, bytes
//   item      := tag byte, payload:
//     Null        -
//     String      string
//     Number      type byte, 8 bytes (int64, uint64 or double bits)
//     Decimal     flags byte (1 = NaN, 2 = negative), string digits, zigzag varint exponent
//     Date        8 bytes (double bits)
//     Data        string
//     Array       mutable byte, varint count, count x item
//     Dictionary  mutable byte, varint count, count x (string key, item)
//     Boxed       string type, string bytes
//     Object      string class name, container

namespace torvos {
namespace {

// Every archive starts with these four bytes and the version byte; the reader rejects anything
// else.
constexpr char kMagic[] = {'T', 'V', 'K', 'A'};
constexpr std::uint8_t kVersion = 1;
// Encoder and decoder both allow item depths 0 through 512 and fail beyond.
constexpr std::size_t kMaxDepth = 512;
constexpr const char* kArchiveErrorDomain = "TorvosKeyedArchiveErrorDomain";

// Tags start at 1, so a tag byte of 0 is rejected as unknown; the values are written into
// archives, so renumbering them would make existing archives read as other kinds.
enum Tag : std::uint8_t {
    kNull = 1,
    kString,
    kNumber,
    kDecimal,
    kDate,
    kData,
    kArray,
    kDictionary,
    kBoxed,
    kObject,
};

// Seven bits per byte, lowest first, with the high bit set on every byte but the last; e.g. 300
// becomes AC 02, and a 64-bit value needs at most 10 bytes.
void putVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// A length prefix instead of a terminator, so strings and data may contain zero bytes.
void putString(std::string& out, std::string_view s) {
    putVarint(out, s.size());
    out.append(s);
}

// Always eight bytes, lowest byte first.
void putFixed64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// Thrown from encodeItem and caught in encodeObject, where it becomes the archiver's error.
struct EncodeFailure {
    std::string reason;
};

}  // namespace

struct KeyedArchiver::Impl {
    // Entries in the order first written; writing a key again replaces it.
    std::vector<std::pair<std::string, std::string>> entries;
    // Holds only the first failure; later failures do not overwrite it.
    Error error;

    // A linear scan over entries; a repeated key takes the new item in the old position, so key
    // order stays that of first writes.
    void put(std::string_view key, std::string item) {
        for (auto& entry : entries) {
            if (entry.first == key) {
                entry.second = std::move(item);
                return;
            }
        }
        entries.emplace_back(std::string(key), std::move(item));
    }

    // Items are already encoded, so they are appended byte for byte after their keys.
    std::string container() const {
        std::string out;
        putVarint(out, entries.size());
        for (const auto& [key, item] : entries) {
            putString(out, key);
            out += item;
        }
        return out;
    }

    // Writes the tag byte and payload described in the format table; depth counts containers above
    // v, starting at 0.
    static void encodeItem(std::string& out, const Value& v, std::size_t depth) {
        if (depth > kMaxDepth) {
            throw EncodeFailure{"nesting too deep to archive"};
        }
        switch (v.kind()) {
            case Value::Kind::Absent:
                throw EncodeFailure{"an absent value cannot be archived"};
            case Value::Kind::Null:
                out += static_cast<char>(kNull);
                return;
            case Value::Kind::String:
                out += static_cast<char>(kString);
                putString(out, *v.asString());
                return;
            case Value::Kind::Number: {
                const Number& n = *v.asNumber();
                out += static_cast<char>(kNumber);
                // The Number::Type value itself is stored, and the reader casts the byte back to
                // that enum.
                out += static_cast<char>(n.type());
                // Floating-point values go out as the bits of their double; integers and Bool as
                // uint64Value, which the reader narrows back to the stored type.
                if (n.isFloatingPoint()) {
                    putFixed64(out, std::bit_cast<std::uint64_t>(n.doubleValue()));
                } else {
                    putFixed64(out, n.uint64Value());
                }
                return;
            }
            case Value::Kind::Decimal: {
                const Decimal& d = *v.asDecimal();
                out += static_cast<char>(kDecimal);
                out += static_cast<char>((d.isNaN() ? 1 : 0) | (d.isNegative() ? 2 : 0));
                putString(out, d.digits());
                const std::int64_t e = d.exponent();
                // Zigzag keeps small negative exponents short: -3 becomes 5, 3 becomes 6, 0 stays
                // 0.
                putVarint(out, (static_cast<std::uint64_t>(e) << 1) ^
                                   static_cast<std::uint64_t>(e >> 63));
                return;
            }
            case Value::Kind::Date:
                out += static_cast<char>(kDate);
                // Stored as the bits of the seconds since 1970.
                putFixed64(out, std::bit_cast<std::uint64_t>(v.asDate()->timeIntervalSince1970()));
                return;
            case Value::Kind::Data: {
                const auto& bytes = *v.asData();
                out += static_cast<char>(kData);
                putString(out, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                bytes.size()));
                return;
            }
            case Value::Kind::Boxed: {
                const Boxed& b = *v.asBoxed();
                out += static_cast<char>(kBoxed);
                putString(out, b.typeString);
                putString(out, std::string_view(reinterpret_cast<const char*>(b.bytes.data()),
                                                b.bytes.size()));
                return;
            }
            // The mutable flag comes first so the reader can rebuild the same kind of container;
            // elements sit one level deeper.
            case Value::Kind::Array:
                out += static_cast<char>(kArray);
                out += static_cast<char>(v.isMutable() ? 1 : 0);
                putVarint(out, v.asArray()->size());
                for (const Value& item : *v.asArray()) {
                    encodeItem(out, item, depth + 1);
                }
                return;
            case Value::Kind::Dictionary:
                out += static_cast<char>(kDictionary);
                out += static_cast<char>(v.isMutable() ? 1 : 0);
                putVarint(out, v.asDictionary()->size());
                for (const auto& [key, item] : *v.asDictionary()) {
                    putString(out, key);
                    encodeItem(out, item, depth + 1);
                }
                return;
            // Only Archivable objects can be stored; the object writes its own keys into a fresh
            // archiver, and its class name is written before those entries so the reader can find
            // a factory.
            case Value::Kind::Object: {
                const auto* archivable = dynamic_cast<const Archivable*>(v.asObject());
                if (archivable == nullptr) {
                    throw EncodeFailure{
                        fmt::format("objects of class {} cannot be archived", v.className())};
                }
                KeyedArchiver nested;
                archivable->encodeWithCoder(nested);
                // The object's bytes are written only after its encoding succeeded; on failure the
                // nested error's description becomes this failure's reason.
                if (nested.error()) {
                    throw EncodeFailure{nested.error().localizedDescription()};
                }
                out += static_cast<char>(kObject);
                putString(out, v.className());
                out += nested.impl_->container();
                return;
            }
        }
    }
};

KeyedArchiver::KeyedArchiver() : impl_(std::make_unique<Impl>()) {}
KeyedArchiver::~KeyedArchiver() = default;

// An absent value writes nothing and still reports success. The item is built in a local string
// and stored only if encoding finishes, so a failure keeps any earlier item under the same key and
// sets the error only if none is set.
bool KeyedArchiver::encodeObject(const Value& value, std::string_view key) {
    if (value.isAbsent()) {
        return true;  // nothing to write: decodeObject gives absent for a missing key
    }
    try {
        std::string item;
        Impl::encodeItem(item, value, 0);
        impl_->put(key, std::move(item));
        return true;
    } catch (const EncodeFailure& failure) {
        if (!impl_->error) {
            impl_->error = Error(kArchiveErrorDomain, 1, failure.reason, failure.reason);
        }
        return false;
    }
}

// Goes through the same item encoding as encodeObject, so decodeObject can also read this key back
// as a number Value.
void KeyedArchiver::encodeInt64(std::int64_t v, std::string_view key) {
    std::string item;
    Impl::encodeItem(item, Value(v), 0);
    impl_->put(key, std::move(item));
}

void KeyedArchiver::encodeBool(bool v, std::string_view key) {
    std::string item;
    Impl::encodeItem(item, Value(v), 0);
    impl_->put(key, std::move(item));
}

void KeyedArchiver::encodeDouble(double v, std::string_view key) {
    std::string item;
    Impl::encodeItem(item, Value(v), 0);
    impl_->put(key, std::move(item));
}

const Error& KeyedArchiver::error() const noexcept {
    return impl_->error;
}

// Reflects the entries written so far and can be called at any time; failed writes left no entry.
std::vector<std::uint8_t> KeyedArchiver::encodedData() const {
    std::string out(kMagic, sizeof kMagic);
    out += static_cast<char>(kVersion);
    out += impl_->container();
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// The root is stored under the key "root", which unarchivedValue reads back; a failure gives an
// empty vector and the archiver's error.
std::vector<std::uint8_t> KeyedArchiver::archivedData(const Value& root, Error* error) {
    KeyedArchiver archiver;
    if (!archiver.encodeObject(root, "root")) {
        setError(error, archiver.error());
        return {};
    }
    setError(error, Error());
    return archiver.encodedData();
}

// ---- reading

namespace {

// Thrown by Reader on any malformed input and caught in the unarchiver's constructor.
struct DecodeFailure {
    std::string reason;
};

struct Entry;
using Container = std::vector<Entry>;

// Parsed form of one archived item; objects stay as their class name and keys
// until someone asks for them.
struct Item {
    // Leaves keep their Value in scalar; arrays use children, dictionaries and objects use
    // entries, and objects also keep className.
    Tag tag = kNull;
    Value scalar;
    bool isMutable = false;
    std::vector<Item> children;
    Container entries;
    std::string className;
};

struct Entry {
    std::string key;
    Item item;
};

// A cursor over the archive bytes; every read checks what is left first and throws DecodeFailure
// rather than read past the end.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool atEnd() const { return pos_ == data_.size(); }

    std::uint8_t byte() {
        need(1);
        return data_[pos_++];
    }

    // Reads at most 10 bytes (shifts 0 to 63); a tenth byte that still has its high bit set makes
    // the length malformed.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                return v;
            }
        }
        throw DecodeFailure{"malformed length"};
    }

    std::uint64_t fixed64() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v |= static_cast<std::uint64_t>(data_[pos_ + static_cast<std::size_t>(i)]) << (8 * i);
        }
        pos_ += 8;
        return v;
    }

    // need runs before the copy, so a length larger than the rest of the archive is refused, not
    // read.
    std::string string() {
        const std::uint64_t n = varint();
        need(n);
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += n;
        return s;
    }

    // A count of items that each take at least one byte cannot exceed what is left.
    std::size_t count() {
        // E.g. a count of 1000 with 10 bytes left fails here, so the reserve calls below never ask
        // for more than the archive size.
        const std::uint64_t n = varint();
        if (n > data_.size() - pos_) {
            throw DecodeFailure{"count larger than the archive"};
        }
        return static_cast<std::size_t>(n);
    }

    // Each entry is a key string followed by one item at the given depth; the top level is read at
    // depth 0.
    Container container(std::size_t depth) {
        const std::size_t n = count();
        Container out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string key = string();
            out.push_back(Entry{std::move(key), item(depth)});
        }
        return out;
    }

    // Reads one tagged item, recursing with depth+1 for array elements and for the entries of
    // dictionaries and objects.
    Item item(std::size_t depth) {
        if (depth > kMaxDepth) {
            throw DecodeFailure{"nesting too deep"};
        }
        Item it;
        it.tag = static_cast<Tag>(byte());
        switch (it.tag) {
            case kNull:
                it.scalar = Value::null();
                break;
            case kString:
                it.scalar = Value(string());
                break;
            case kNumber: {
                const auto type = static_cast<Number::Type>(byte());
                const std::uint64_t bits = fixed64();
                it.scalar = number(type, bits);
                break;
            }
            case kDecimal: {
                const std::uint8_t flags = byte();
                const std::string digits = string();
                const std::uint64_t z = varint();
                // Undoes the zigzag: ~(z & 1) + 1 is 0 for even z and all ones for odd z, so z = 5
                // gives 2 XOR all ones = -3.
                const auto e = static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
                // The digits and exponent are still read for a NaN, so the cursor stays aligned,
                // but then ignored.
                if (flags & 1) {
                    it.scalar = Value(Decimal::notANumber());
                } else {
                    // The decimal is rebuilt from text: negative flag, digits "125" and exponent
                    // -2 give "-125E-2"; text that does not parse comes back as NaN and is
                    // refused.
                    const std::string text =
                        fmt::format("{}{}E{}", (flags & 2) ? "-" : "", digits, e);
                    Decimal d = Decimal::fromString(text);
                    if (d.isNaN()) {
                        throw DecodeFailure{"malformed decimal number"};
                    }
                    it.scalar = Value(std::move(d));
                }
                break;
            }
            case kDate:
                it.scalar = Value(Date(std::bit_cast<double>(fixed64())));
                break;
            case kData: {
                const std::string bytes = string();
                it.scalar = Value::data(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
                break;
            }
            case kBoxed: {
                Boxed b;
                b.typeString = string();
                const std::string bytes = string();
                b.bytes.assign(bytes.begin(), bytes.end());
                it.scalar = Value(std::move(b));
                break;
            }
            case kArray: {
                it.isMutable = byte() != 0;
                const std::size_t n = count();
                it.children.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    it.children.push_back(item(depth + 1));
                }
                break;
            }
            case kDictionary:
                it.isMutable = byte() != 0;
                it.entries = container(depth + 1);
                break;
            // The object is kept as class name and entries; its factory is looked up only when
            // decodeObject reaches it.
            case kObject:
                it.className = string();
                it.entries = container(depth + 1);
                break;
            // Covers tag 0 and every byte above the last tag.
            default:
                throw DecodeFailure{fmt::format("unknown item tag {}", static_cast<int>(it.tag))};
        }
        return it;
    }

  private:
    // Compares with the bytes remaining rather than adding n to pos_, so a huge n cannot overflow
    // the check.
    void need(std::uint64_t n) const {
        if (n > data_.size() - pos_) {
            throw DecodeFailure{"archive ends early"};
        }
    }

    // Each integer type narrows the 64 bits to its own width, and Float narrows the stored double
    // bits to float; a type byte outside the enum falls out of the switch and throws.
    static Value number(Number::Type type, std::uint64_t bits) {
        const auto i = static_cast<std::int64_t>(bits);
        switch (type) {
            case Number::Type::Bool:
                return Value(bits != 0);
            case Number::Type::Int8:
                return Value(static_cast<std::int8_t>(i));
            case Number::Type::UInt8:
                return Value(static_cast<std::uint8_t>(bits));
            case Number::Type::Int16:
                return Value(static_cast<std::int16_t>(i));
            case Number::Type::UInt16:
                return Value(static_cast<std::uint16_t>(bits));
            case Number::Type::Int32:
                return Value(static_cast<std::int32_t>(i));
            case Number::Type::UInt32:
                return Value(static_cast<std::uint32_t>(bits));
            case Number::Type::Int64:
                return Value(i);
            case Number::Type::UInt64:
                return Value(bits);
            case Number::Type::Float:
                return Value(static_cast<float>(std::bit_cast<double>(bits)));
            case Number::Type::Double:
                return Value(std::bit_cast<double>(bits));
        }
        throw DecodeFailure{"unknown number type"};
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Function-local statics are built on first use; this mutex guards the registry between
// registerClass and materialize.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// std::less<> allows lookups by string_view-like keys without building a std::string.
std::map<std::string, KeyedUnarchiver::Factory, std::less<>>& registry() {
    static std::map<std::string, KeyedUnarchiver::Factory, std::less<>> r;
    return r;
}

}  // namespace

// entries points either at the archive's top level or at an object's entries inside the same tree
// that owned keeps alive.
struct KeyedUnarchiver::Impl {
    std::shared_ptr<const Container> owned;  // keeps the parsed archive alive
    const Container* entries = nullptr;
    bool valid = false;

    // A linear scan returning the first matching key; without a parsed archive every key is
    // missing.
    const Item* find(std::string_view key) const {
        if (entries == nullptr) {
            return nullptr;
        }
        for (const auto& [k, item] : *entries) {
            if (k == key) {
                return &item;
            }
        }
        return nullptr;
    }

    // Builds a fresh Value on every call, so decoding a key twice gives two separate Values.
    Value materialize(const Item& item) const {
        switch (item.tag) {
            case kArray: {
                std::vector<Value> values;
                values.reserve(item.children.size());
                for (const Item& child : item.children) {
                    values.push_back(materialize(child));
                }
                return Value::array(std::move(values), item.isMutable);
            }
            case kDictionary: {
                std::vector<std::pair<std::string, Value>> values;
                values.reserve(item.entries.size());
                for (const auto& [key, child] : item.entries) {
                    values.emplace_back(key, materialize(child));
                }
                return Value::dictionary(std::move(values), item.isMutable);
            }
            case kObject: {
                // The factory is copied under the lock and called after the lock is released, so a
                // factory can itself decode objects, which takes the lock again.
                Factory factory;
                {
                    std::lock_guard lock(registryMutex());
                    auto it = registry().find(item.className);
                    if (it == registry().end()) {
                        // An unknown class gives an absent Value, also as an element inside an
                        // array or dictionary.
                        return Value();  // a class this program does not know
                    }
                    factory = it->second;
                }
                // The nested unarchiver shares owned, so the tree outlives this call as long as
                // the nested one needs it.
                KeyedUnarchiver nested(owned, &item.entries);
                return Value(factory(nested));
            }
            default:
                return item.scalar;
        }
    }
};

// Checks magic, version, the top-level container and that no bytes follow; only after all of them
// succeed are entries set and valid made true. On failure entries stays null, so every lookup
// misses: decodeObject gives absent, decodeInt64 0, decodeBool false.
KeyedUnarchiver::KeyedUnarchiver(std::span<const std::uint8_t> data, Error* error)
    : impl_(std::make_unique<Impl>()) {
    try {
        Reader reader(data);
        for (char c : kMagic) {
            if (reader.byte() != static_cast<std::uint8_t>(c)) {
                throw DecodeFailure{"not a keyed archive"};
            }
        }
        if (reader.byte() != kVersion) {
            throw DecodeFailure{"unsupported archive version"};
        }
        auto container = std::make_shared<Container>(reader.container(0));
        if (!reader.atEnd()) {
            throw DecodeFailure{"trailing bytes after the archive"};
        }
        impl_->entries = container.get();
        impl_->owned = std::move(container);
        impl_->valid = true;
        setError(error, Error());
    } catch (const DecodeFailure& failure) {
        setError(error, Error(kArchiveErrorDomain, 2,
                              fmt::format("The archive could not be read: {}", failure.reason),
                              failure.reason));
    }
}

// Used for objects inside an archive: owner keeps the shared tree alive and entries points at the
// object's own entries within it.
KeyedUnarchiver::KeyedUnarchiver(std::shared_ptr<const void> owner, const void* entries)
    : impl_(std::make_unique<Impl>()) {
    impl_->owned = std::static_pointer_cast<const Container>(owner);
    impl_->entries = static_cast<const Container*>(entries);
    impl_->valid = true;
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

bool KeyedUnarchiver::isValid() const noexcept {
    return impl_->valid;
}

bool KeyedUnarchiver::containsValue(std::string_view key) const {
    return impl_->find(key) != nullptr;
}

Value KeyedUnarchiver::decodeObject(std::string_view key) {
    const Item* item = impl_->find(key);
    return item != nullptr ? impl_->materialize(*item) : Value();
}

// Only a Number item gives a value; a missing key or any other kind gives 0.
std::int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
    const Item* item = impl_->find(key);
    const Number* n = item != nullptr ? item->scalar.asNumber() : nullptr;
    return n != nullptr ? n->int64Value() : 0;
}

// A missing key or a non-number gives false.
bool KeyedUnarchiver::decodeBool(std::string_view key) const {
    const Item* item = impl_->find(key);
    const Number* n = item != nullptr ? item->scalar.asNumber() : nullptr;
    return n != nullptr && n->boolValue();
}

// A missing key or a non-number gives 0.0.
double KeyedUnarchiver::decodeDouble(std::string_view key) const {
    const Item* item = impl_->find(key);
    const Number* n = item != nullptr ? item->scalar.asNumber() : nullptr;
    return n != nullptr ? n->doubleValue() : 0.0;
}

// If the archive cannot be read, error is filled and decodeObject on the invalid reader returns an
// absent Value.
Value KeyedUnarchiver::unarchivedValue(std::span<const std::uint8_t> data, Error* error) {
    KeyedUnarchiver reader(data, error);
    return reader.decodeObject("root");
}

// Registering a name again replaces its factory for all later decodes.
void KeyedUnarchiver::registerClass(std::string name, Factory factory) {
    std::lock_guard lock(registryMutex());
    registry()[std::move(name)] = std::move(factory);
}

}  // namespace torvos
