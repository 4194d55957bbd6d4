#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.hpp"
#include "foundation/Export.hpp"
#include "foundation/Value.hpp"

namespace torvos {

class KeyedArchiver;
class KeyedUnarchiver;

// An object that can write itself into a keyed archive and be made again from
// one. Classes register a factory under their class name (see
// KeyedUnarchiver::registerClass) so that archives can name them.
class TAMSOR_EXPORT Archivable {
  public:
    virtual ~Archivable() = default;
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

// Writes values under string keys into a self-describing binary archive. Every
// Value kind round-trips exactly (stored number types, decimal digits, dates,
// data, boxed values, mutability of collections, the null marker); objects
// that are Archivable are written with their class name and their own keys.
class TAMSOR_EXPORT KeyedArchiver {
  public:
    KeyedArchiver();
    ~KeyedArchiver();
    KeyedArchiver(const KeyedArchiver&) = delete;
    KeyedArchiver& operator=(const KeyedArchiver&) = delete;

    // Fails (returns false and records the error) for an object that is not
    // Archivable.
    bool encodeObject(const Value& value, std::string_view key);
    void encodeInteger(std::int64_t v, std::string_view key) { encodeInt64(v, key); }
    void encodeInt64(std::int64_t v, std::string_view key);
    void encodeBool(bool v, std::string_view key);
    void encodeDouble(double v, std::string_view key);

    // The first error met while encoding, if any.
    const Error& error() const noexcept;
    // The finished archive.
    std::vector<std::uint8_t> encodedData() const;

    // One-shot: an archive with `root` under the key "root".
    static std::vector<std::uint8_t> archivedData(const Value& root, Error* error = nullptr);

    struct Impl;

  private:
    friend class KeyedUnarchiver;
    std::unique_ptr<Impl> impl_;
};

class TAMSOR_EXPORT KeyedUnarchiver {
  public:
    using Factory = std::function<std::shared_ptr<Object>(KeyedUnarchiver&)>;

    // Makes a reader over an archive; a malformed archive fills `error` and
    // gives a reader whose every decode returns the zero value.
    explicit KeyedUnarchiver(std::span<const std::uint8_t> data, Error* error = nullptr);
    ~KeyedUnarchiver();
    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

    bool isValid() const noexcept;
    bool containsValue(std::string_view key) const;
    // Absent when the key is missing or holds no object.
    Value decodeObject(std::string_view key);
    std::int64_t decodeInteger(std::string_view key) { return decodeInt64(key); }
    std::int64_t decodeInt64(std::string_view key) const;
    bool decodeBool(std::string_view key) const;
    double decodeDouble(std::string_view key) const;

    // One-shot counterpart of KeyedArchiver::archivedData.
    static Value unarchivedValue(std::span<const std::uint8_t> data, Error* error = nullptr);

    // Registers how to make an object of class `name` from its keys. Thread-safe.
    static void registerClass(std::string name, Factory factory);

    struct Impl;

  private:
    // A reader over the keys of one archived object, sharing the parsed archive.
    KeyedUnarchiver(std::shared_ptr<const void> owner, const void* entries);

    std::unique_ptr<Impl> impl_;
};

}  // namespace torvos
