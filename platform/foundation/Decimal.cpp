/*
 * Parses decimal text into a canonical sign, digit string and exponent, rounded to kMaxDigits. It
 * also converts values back out to double, integers and plain text. Integer and double inputs are
 * formatted with fmt and then parsed, so canonical form is produced in one place, and the
 * field-wise equality depends on it.
 */
#include "foundation/Decimal.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace torvos {
namespace {

// A parsed exponent above this range gives not-a-number, and one below it gives zero.
constexpr std::int32_t kMaxExponent = 127;
constexpr std::int32_t kMinExponent = -128;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

Decimal Decimal::notANumber() {
    Decimal d;
    d.nan_ = true;
    return d;
}

Decimal Decimal::fromString(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    std::int64_t exponent = 0;
    bool sawDigit = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        digits += text[i];
        sawDigit = true;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            digits += text[i];
            // Each fraction digit lowers the exponent by one: "12.5" gives digits "125" and
            // exponent -1.
            --exponent;
            sawDigit = true;
        }
    }
    // Empty text, a lone sign or "." gives not-a-number, while ".5" and "5." are accepted.
    if (!sawDigit) {
        return notANumber();
    }
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        bool expNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        if (i >= text.size() || !isDigit(text[i])) {
            return notANumber();
        }
        std::int64_t e = 0;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            // Exponent digits past the cap are consumed but ignored, so e stays within int64 yet
            // large enough to overflow or underflow below.
            if (e < 1'000'000) {
                e = e * 10 + (text[i] - '0');
            }
        }
        exponent += expNegative ? -e : e;
    }
    if (i != text.size()) {
        return notANumber();
    }

    // Canonical form: no leading zeros, no trailing zeros, at most kMaxDigits.
    const auto first = digits.find_first_not_of('0');
    // All-zero text such as "-0.00" becomes the default zero, dropping the sign.
    if (first == std::string::npos) {
        Decimal zero;
        return zero;
    }
    digits.erase(0, first);
    if (digits.size() > kMaxDigits) {
        // Rounds half up on the first dropped digit only. Thirty-eight nines followed by a 5 carry
        // to all zeros, so a leading 1 is inserted, one digit is dropped to keep 38, and the
        // exponent rises by one.
        const bool roundUp = digits[kMaxDigits] >= '5';
        exponent += static_cast<std::int64_t>(digits.size() - kMaxDigits);
        digits.resize(kMaxDigits);
        if (roundUp) {
            std::size_t k = digits.size();
            while (k > 0 && digits[k - 1] == '9') {
                digits[--k] = '0';
            }
            if (k == 0) {
                digits.insert(digits.begin(), '1');
                digits.pop_back();
                ++exponent;
            } else {
                ++digits[k - 1];
            }
        }
    }
    const auto last = digits.find_last_not_of('0');
    // Trailing zeros move into the exponent: "1200" gives "12" with exponent 2. digits starts with
    // a non-zero digit, so last is never npos.
    exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
    digits.resize(last + 1);

    if (exponent > kMaxExponent) {
        return notANumber();  // overflow
    }
    if (exponent < kMinExponent) {
        return Decimal();  // underflow to zero
    }
    Decimal d;
    d.negative_ = negative;
    d.digits_ = std::move(digits);
    d.exponent_ = static_cast<std::int32_t>(exponent);
    return d;
}

Decimal Decimal::fromInt64(std::int64_t v) {
    return fromString(fmt::format("{}", v));
}
Decimal Decimal::fromUInt64(std::uint64_t v) {
    return fromString(fmt::format("{}", v));
}

Decimal Decimal::fromDouble(double v) {
    if (!std::isfinite(v)) {
        return notANumber();
    }
    // fmt's "{}" gives the shortest round-trip text, possibly in exponent form such as "1e+20",
    // which fromString reads.
    return fromString(fmt::format("{}", v));
}

double Decimal::doubleValue() const {
    if (nan_) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // The value is written as text such as "125e-1", so rounding to the nearest double is left to
    // strtod.
    const std::string text = fmt::format("{}{}e{}", negative_ ? "-" : "", digits_, exponent_);
    return std::strtod(text.c_str(), nullptr);
}

std::optional<std::uint64_t> Decimal::uint64Value() const {
    if (nan_ || exponent_ < 0 || (negative_ && !isZero())) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits_) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The overflow check comes before the multiply-add, so v never wraps.
        if (v > (max - digit) / 10) {
            return std::nullopt;
        }
        v = v * 10 + digit;
    }
    for (std::int32_t e = 0; e < exponent_; ++e) {
        if (v > max / 10) {
            return std::nullopt;
        }
        v *= 10;
    }
    return v;
}

std::optional<std::int64_t> Decimal::int64Value() const {
    if (nan_ || exponent_ < 0) {
        return std::nullopt;
    }
    // The magnitude's range is checked by uint64Value. Negatives allow one more, so
    // 9223372036854775808 gives the int64 minimum.
    Decimal magnitude = *this;
    magnitude.negative_ = false;
    const auto u = magnitude.uint64Value();
    if (!u) {
        return std::nullopt;
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative_) {
        return *u <= limit ? std::optional<std::int64_t>(static_cast<std::int64_t>(*u))
                           : std::nullopt;
    }
    if (*u > limit + 1) {
        return std::nullopt;
    }
    // The subtraction is done in unsigned arithmetic and wraps; converting back yields the
    // negative value, e.g. 5 gives -5.
    return static_cast<std::int64_t>(0 - *u);
}

std::string Decimal::description() const {
    if (nan_) {
        return "NaN";
    }
    std::string out = (negative_ && !isZero()) ? "-" : "";
    if (exponent_ >= 0) {
        out += digits_;
        if (!isZero()) {
            // Exponent zeros are appended: "12" with exponent 2 prints "1200".
            out.append(static_cast<std::size_t>(exponent_), '0');
        }
        return out;
    }
    const auto fraction = static_cast<std::size_t>(-exponent_);
    // The point goes inside the digits when they are longer than the fraction ("125", -1 gives
    // "12.5"), or else after leading zeros ("1", -3 gives "0.001").
    if (digits_.size() > fraction) {
        out += digits_.substr(0, digits_.size() - fraction);
        out += '.';
        out += digits_.substr(digits_.size() - fraction);
    } else {
        out += "0.";
        out.append(fraction - digits_.size(), '0');
        out += digits_;
    }
    return out;
}

bool Decimal::operator==(const Decimal& other) const noexcept {
    if (nan_ || other.nan_) {
        return nan_ && other.nan_;
    }
    // Zeros are equal whatever their sign flag.
    if (isZero() && other.isZero()) {
        return true;
    }
    return negative_ == other.negative_ && digits_ == other.digits_ && exponent_ == other.exponent_;
}

}  // namespace torvos
