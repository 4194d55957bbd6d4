#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <type_traits>

#include "foundation/Export.hpp"

namespace torvos {

// A number that remembers the type it was stored as: a boolean, a signed or
// unsigned integer of 8 to 64 bits, or a 32- or 64-bit float. Reading it as
// another type converts (integers truncate, out-of-range floats saturate,
// NaN reads as 0).
class TAMSOR_EXPORT Number {
  public:
    enum class Type : std::uint8_t {
        Bool,
        Int8,
        UInt8,
        Int16,
        UInt16,
        Int32,
        UInt32,
        Int64,
        UInt64,
        Float,
        Double,
    };

    constexpr Number() noexcept : type_(Type::Int64), i_(0) {}
    constexpr Number(bool v) noexcept : type_(Type::Bool), i_(v ? 1 : 0) {}
    constexpr Number(float v) noexcept : type_(Type::Float), d_(v) {}
    constexpr Number(double v) noexcept : type_(Type::Double), d_(v) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) constexpr Number(T v) noexcept
        : type_(typeFor<T>()) {
        if constexpr (std::is_signed_v<T>) {
            i_ = static_cast<std::int64_t>(v);
        } else {
            u_ = static_cast<std::uint64_t>(v);
        }
    }

    Type type() const noexcept { return type_; }
    bool isBool() const noexcept { return type_ == Type::Bool; }
    bool isFloatingPoint() const noexcept { return type_ == Type::Float || type_ == Type::Double; }
    bool isUnsigned() const noexcept {
        return type_ == Type::UInt8 || type_ == Type::UInt16 || type_ == Type::UInt32 ||
               type_ == Type::UInt64;
    }
    bool isSigned() const noexcept { return !isFloatingPoint() && !isUnsigned(); }

    bool boolValue() const noexcept;
    std::int8_t int8Value() const noexcept { return static_cast<std::int8_t>(int64Value()); }
    std::uint8_t uint8Value() const noexcept { return static_cast<std::uint8_t>(uint64Value()); }
    std::int16_t int16Value() const noexcept { return static_cast<std::int16_t>(int64Value()); }
    std::uint16_t uint16Value() const noexcept { return static_cast<std::uint16_t>(uint64Value()); }
    std::int32_t int32Value() const noexcept { return static_cast<std::int32_t>(int64Value()); }
    std::uint32_t uint32Value() const noexcept { return static_cast<std::uint32_t>(uint64Value()); }
    std::int64_t int64Value() const noexcept;
    std::uint64_t uint64Value() const noexcept;
    float floatValue() const noexcept { return static_cast<float>(doubleValue()); }
    double doubleValue() const noexcept;

    // Textual description: "1"/"0" for booleans, decimal digits for integers,
    // the shortest text that reads back as the same value for floats.
    std::string description() const;

    // Numeric comparison across stored types (an unsigned value above INT64_MAX
    // compares greater than every signed value). NaN is unordered.
    std::partial_ordering compare(const Number& other) const noexcept;
    bool operator==(const Number& other) const noexcept {
        return compare(other) == std::partial_ordering::equivalent;
    }

  private:
    template <typename T>
    static constexpr Type typeFor() {
        if constexpr (sizeof(T) == 1) {
            return std::is_signed_v<T> ? Type::Int8 : Type::UInt8;
        } else if constexpr (sizeof(T) == 2) {
            return std::is_signed_v<T> ? Type::Int16 : Type::UInt16;
        } else if constexpr (sizeof(T) == 4) {
            return std::is_signed_v<T> ? Type::Int32 : Type::UInt32;
        } else {
            static_assert(sizeof(T) == 8, "integers wider than 64 bits are not numbers");
            return std::is_signed_v<T> ? Type::Int64 : Type::UInt64;
        }
    }

    Type type_;
    union {
        std::int64_t i_;
        std::uint64_t u_;
        double d_;  // floats are kept widened; the type remembers they were floats
    };
};

}  // namespace torvos
