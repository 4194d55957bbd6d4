#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Export.hpp"

namespace torvos {

// A base-10 number: sign, up to 38 significant digits and an exponent, or the
// not-a-number value. Texts are read and written in the locale-independent form
// (optional sign, digits, a point, optional exponent after "E").
class TAMSOR_EXPORT Decimal {
  public:
    static constexpr std::size_t kMaxDigits = 38;

    Decimal() : digits_("0") {}  // zero
    static Decimal notANumber();
    // Parses the locale-independent form; anything else gives not-a-number.
    static Decimal fromString(std::string_view text);
    static Decimal fromInt64(std::int64_t v);
    static Decimal fromUInt64(std::uint64_t v);
    // The shortest decimal text of the double; NaN and infinities give not-a-number.
    static Decimal fromDouble(double v);

    bool isNaN() const noexcept { return nan_; }
    bool isNegative() const noexcept { return negative_; }
    bool isZero() const noexcept { return !nan_ && digits_ == "0"; }
    // Significant digits without leading zeros ("0" for zero) and the power of
    // ten they are scaled by.
    const std::string& digits() const noexcept { return digits_; }
    std::int32_t exponent() const noexcept { return exponent_; }

    double doubleValue() const;
    // The value when it is an integer within range.
    std::optional<std::int64_t> int64Value() const;
    std::optional<std::uint64_t> uint64Value() const;

    // Plain notation ("-12.5", "1000", "0.001"), "NaN" for not-a-number.
    std::string description() const;

    bool operator==(const Decimal& other) const noexcept;

  private:
    bool nan_ = false;
    bool negative_ = false;
    std::string digits_;
    std::int32_t exponent_ = 0;
};

}  // namespace torvos
