/*
 * Converts a stored Number when it is read as another type, and orders two Numbers across their
 * stored types. Float-to-integer reads go through the saturating helpers below. Integer reads take
 * whichever union member matches the signedness, since i_ and u_ share the same bits. compare has
 * three paths: a float against an integer is ordered exactly without widening the integer to
 * double, two floats use the double ordering, and two integers split on unsigned values above
 * INT64_MAX.
 */
#include "foundation/Number.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace torvos {
namespace {

// Float-to-integer conversions that never invoke undefined behaviour: NaN is 0,
// values beyond the range saturate.
std::int64_t saturatingInt64(double d) {
    if (std::isnan(d)) {
        return 0;
    }
    if (d <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // This literal is 2^63. INT64_MAX has no exact double, so every value from the first one the
    // cast cannot hold upward saturates.
    if (d >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(d);
}

std::uint64_t saturatingUInt64(double d) {
    if (std::isnan(d)) {
        return 0;
    }
    if (d < 0) {
        // Negative floats read as unsigned wrap like the signed integer would.
        return static_cast<std::uint64_t>(saturatingInt64(d));
    }
    // Likewise 2^64, the first double past the uint64 range.
    if (d >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(d);
}

}  // namespace

bool Number::boolValue() const noexcept {
    if (isFloatingPoint()) {
        return d_ != 0.0;
    }
    // Booleans are stored as i_ 1 or 0 and u_ aliases those bits, so one nonzero test covers every
    // integer type.
    return u_ != 0;
}

std::int64_t Number::int64Value() const noexcept {
    if (isFloatingPoint()) {
        return saturatingInt64(d_);
    }
    return i_;  // unsigned values reinterpret, as a C cast would
}

std::uint64_t Number::uint64Value() const noexcept {
    if (isFloatingPoint()) {
        return saturatingUInt64(d_);
    }
    return u_;
}

double Number::doubleValue() const noexcept {
    if (isFloatingPoint()) {
        return d_;
    }
    if (isUnsigned()) {
        return static_cast<double>(u_);
    }
    return static_cast<double>(i_);
}

std::string Number::description() const {
    switch (type_) {
        case Type::Float:
            // Narrowing to float makes fmt print the shortest text for the float itself: 0.1f
            // gives "0.1", not the digits of its widened double.
            return fmt::format("{}", static_cast<float>(d_));
        case Type::Double:
            return fmt::format("{}", d_);
        default:
            // Booleans land here too and print i_ as "1" or "0".
            if (isUnsigned()) {
                return fmt::format("{}", u_);
            }
            return fmt::format("{}", i_);
    }
}

std::partial_ordering Number::compare(const Number& other) const noexcept {
    if (isFloatingPoint() || other.isFloatingPoint()) {
        // Compare exactly when one side is an integer that a double cannot hold.
        if (!isFloatingPoint() || !other.isFloatingPoint()) {
            // f is the float side and n the integer side; fn orders f against n and is flipped at
            // the end when this is the integer.
            const Number& f = isFloatingPoint() ? *this : other;
            const Number& n = isFloatingPoint() ? other : *this;
            const double d = f.d_;
            std::partial_ordering fn = std::partial_ordering::unordered;
            if (std::isnan(d)) {
                return std::partial_ordering::unordered;
            }
            if (n.isUnsigned()) {
                if (d < 0) {
                    fn = std::partial_ordering::less;
                } else if (d >= 18446744073709551616.0) {
                    fn = std::partial_ordering::greater;
                } else {
                    // d is at least 0 here, so the fraction is never negative: 3.5 against 3 gives
                    // t 3 and frac 0.5, hence greater.
                    const auto t = static_cast<std::uint64_t>(d);
                    const double frac = d - static_cast<double>(t);
                    fn = t < n.u_   ? std::partial_ordering::less
                         : t > n.u_ ? std::partial_ordering::greater
                         : frac > 0 ? std::partial_ordering::greater
                                    : std::partial_ordering::equivalent;
                }
            } else {
                // Truncation goes toward zero, so a negative d can leave a negative fraction: -2.5
                // against -2 gives t -2 and frac -0.5, hence less.
                if (d < -9223372036854775808.0) {
                    fn = std::partial_ordering::less;
                } else if (d >= 9223372036854775808.0) {
                    fn = std::partial_ordering::greater;
                } else {
                    const auto t = static_cast<std::int64_t>(d);
                    const double frac = d - static_cast<double>(t);
                    fn = t < n.i_   ? std::partial_ordering::less
                         : t > n.i_ ? std::partial_ordering::greater
                         : frac > 0 ? std::partial_ordering::greater
                         : frac < 0 ? std::partial_ordering::less
                                    : std::partial_ordering::equivalent;
                }
            }
            if (&f == this) {
                return fn;
            }
            return fn == std::partial_ordering::less      ? std::partial_ordering::greater
                   : fn == std::partial_ordering::greater ? std::partial_ordering::less
                                                          : fn;
        }
        return d_ <=> other.d_;
    }
    // Read through i_, an unsigned value above INT64_MAX would look negative; without this check
    // UInt64 2^63 would order below Int64 -1.
    const bool au = isUnsigned() && u_ > static_cast<std::uint64_t>(INT64_MAX);
    const bool bu = other.isUnsigned() && other.u_ > static_cast<std::uint64_t>(INT64_MAX);
    if (au || bu) {
        if (au && bu) {
            return u_ <=> other.u_;
        }
        return au ? std::partial_ordering::greater : std::partial_ordering::less;
    }
    return i_ <=> other.i_;
}

}  // namespace torvos
