#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/Export.hpp"
#include "foundation/Value.hpp"
#include "model/CClass.hpp"
#include "model/CPropertyAttributes.hpp"

// How each supported property type is converted between its native C++ type
// and the dynamic value kept in a record's storage. Every typed accessor of
// the model layer goes through one of these conversions.

namespace tamsor {

class CPropertyModel;

// A range: two unsigned 64-bit fields (type "{_Range=QQ}").
struct TAMSOR_EXPORT CRange {
    std::uint64_t location = 0;
    std::uint64_t length = 0;
    bool operator==(const CRange&) const = default;
};

// A method selector (type ":"), kept by name.
struct TAMSOR_EXPORT CSelector {
    std::string name;
    bool operator==(const CSelector&) const = default;
};

namespace detail {

// The stored number: a number as it is, a decimal number converted (as an
// integer when it is one, else as a double). Absent for anything else.
TAMSOR_EXPORT std::optional<torvos::Number> storedNumber(const torvos::Value& v) noexcept;

template <typename T>
T numberAs(const torvos::Number& n) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
        return n.boolValue();
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(n.doubleValue());
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(n.int64Value());
    } else {
        return static_cast<T>(n.uint64Value());
    }
}

// Raw bytes of a trivially copyable value, boxed with their type string.
template <typename T>
torvos::Value boxBytes(const T& v, const char* type) {
    static_assert(std::is_trivially_copyable_v<T>);
    torvos::Boxed boxed;
    boxed.bytes.resize(sizeof(T));
    std::memcpy(boxed.bytes.data(), &v, sizeof(T));
    boxed.typeString = type;
    return torvos::Value(std::move(boxed));
}

// The value back out of a boxed value of exactly that type and size; zero for
// anything else.
template <typename T>
T unboxBytes(const torvos::Value& v, std::string_view type) noexcept {
    const torvos::Boxed* boxed = v.asBoxed();
    T out{};
    if (boxed != nullptr && boxed->typeString == type && boxed->bytes.size() == sizeof(T)) {
        std::memcpy(&out, boxed->bytes.data(), sizeof(T));
    }
    return out;
}

}  // namespace detail

// CPropertyTypeTraits<T>: `type` is the property type code whose accessors use
// T; fromValue turns a stored value into T (zero when it is absent, the null
// marker or of another kind); toValue makes the value to store; accepts tells
// whether a dynamic value can stand for a T (used by the dynamic accessors).
template <typename T>
struct CPropertyTypeTraits;

template <typename T, CPropertyType Code>
struct CNumberTypeTraits {
    static constexpr CPropertyType type = Code;
    static T fromValue(const torvos::Value& v) noexcept {
        auto n = detail::storedNumber(v);
        return n ? detail::numberAs<T>(*n) : T{};
    }
    static torvos::Value toValue(T v) noexcept { return torvos::Value(torvos::Number(v)); }
    static bool accepts(const torvos::Value& v) noexcept { return v.isNumber() || v.isDecimal(); }
};

template <>
struct CPropertyTypeTraits<bool> : CNumberTypeTraits<bool, CPropertyTypeBool> {};
template <>
struct CPropertyTypeTraits<short> : CNumberTypeTraits<short, CPropertyTypeShort> {};
template <>
struct CPropertyTypeTraits<unsigned short>
    : CNumberTypeTraits<unsigned short, CPropertyTypeUnsignedShort> {};
template <>
struct CPropertyTypeTraits<int> : CNumberTypeTraits<int, CPropertyTypeInt> {};
template <>
struct CPropertyTypeTraits<unsigned int>
    : CNumberTypeTraits<unsigned int, CPropertyTypeUnsignedInt> {};
template <>
struct CPropertyTypeTraits<long> : CNumberTypeTraits<long, CPropertyTypeLong> {};
template <>
struct CPropertyTypeTraits<unsigned long>
    : CNumberTypeTraits<unsigned long, CPropertyTypeUnsignedLong> {};
template <>
struct CPropertyTypeTraits<long long> : CNumberTypeTraits<long long, CPropertyTypeLongLong> {};
template <>
struct CPropertyTypeTraits<unsigned long long>
    : CNumberTypeTraits<unsigned long long, CPropertyTypeUnsignedLongLong> {};
template <>
struct CPropertyTypeTraits<float> : CNumberTypeTraits<float, CPropertyTypeFloat> {};
template <>
struct CPropertyTypeTraits<double> : CNumberTypeTraits<double, CPropertyTypeDouble> {};
template <>
struct CPropertyTypeTraits<signed char> : CNumberTypeTraits<signed char, CPropertyTypeChar> {};
template <>
struct CPropertyTypeTraits<unsigned char>
    : CNumberTypeTraits<unsigned char, CPropertyTypeUnsignedChar> {};

// Pointers are kept as their bytes; the model layer never follows them.
template <typename T, CPropertyType Code>
struct CPointerTypeTraits {
    static constexpr CPropertyType type = Code;
    static constexpr const char* kBoxedType = Code == CPropertyTypePointer ? "^v" : "*";
    static T fromValue(const torvos::Value& v) noexcept {
        return detail::unboxBytes<T>(v, kBoxedType);
    }
    static torvos::Value toValue(T v) { return detail::boxBytes(v, kBoxedType); }
    static bool accepts(const torvos::Value& v) noexcept {
        return v.isBoxed() && v.asBoxed()->typeString == kBoxedType;
    }
};

template <>
struct CPropertyTypeTraits<void*> : CPointerTypeTraits<void*, CPropertyTypePointer> {};
template <>
struct CPropertyTypeTraits<const char*> : CPointerTypeTraits<const char*, CPropertyTypeCString> {};

template <>
struct CPropertyTypeTraits<CRange> {
    static constexpr CPropertyType type = CPropertyTypeRange;
    static CRange fromValue(const torvos::Value& v) noexcept {
        return detail::unboxBytes<CRange>(v, "{_Range=QQ}");
    }
    static torvos::Value toValue(const CRange& v) { return detail::boxBytes(v, "{_Range=QQ}"); }
    static bool accepts(const torvos::Value& v) noexcept {
        return v.isBoxed() && v.asBoxed()->typeString == "{_Range=QQ}";
    }
};

// A class reference is kept by its registered name, so that a stored value
// never holds a raw pointer and resolves again after archiving.
template <>
struct CPropertyTypeTraits<const CClass*> {
    static constexpr CPropertyType type = CPropertyTypeClass;
    static const CClass* fromValue(const torvos::Value& v);
    static torvos::Value toValue(const CClass* v);
    static bool accepts(const torvos::Value& v) noexcept {
        return v.isBoxed() && v.asBoxed()->typeString == "#";
    }
};

// A selector is kept by its name.
template <>
struct CPropertyTypeTraits<CSelector> {
    static constexpr CPropertyType type = CPropertyTypeSelector;
    static CSelector fromValue(const torvos::Value& v);
    static torvos::Value toValue(const CSelector& v);
    static bool accepts(const torvos::Value& v) noexcept {
        return v.isBoxed() && v.asBoxed()->typeString == ":";
    }
};

// Objects are stored as they are (the null marker included).
template <>
struct CPropertyTypeTraits<torvos::Value> {
    static constexpr CPropertyType type = CPropertyTypeObject;
    static torvos::Value fromValue(const torvos::Value& v) { return v; }
    static torvos::Value toValue(const torvos::Value& v) { return v; }
    static bool accepts(const torvos::Value&) noexcept { return true; }
};

// The accessor pair of a property type, for calls by accessor name: the
// getter gives the native result as a dynamic value (the form toValue
// makes); the setter takes such a value, and returns false (storing nothing)
// when the value cannot stand for the native type.
struct TAMSOR_EXPORT CAccessorPair {
    torvos::Value (*get)(const CPropertyModel& model, std::string_view property);
    bool (*set)(CPropertyModel& model, std::string_view property, const torvos::Value& value);
};

// nullptr for the types that have no accessors (0, 15, 16, 18, 21, 25, 26, 27).
TAMSOR_EXPORT const CAccessorPair* accessorPairForType(CPropertyType type) noexcept;

}  // namespace tamsor
