/*
 * Holds one double of seconds since 1970, zero by default. The defaulted <=> compares that double,
 * so a NaN date compares unordered with every date.
 */
#pragma once

#include <chrono>
#include <string>

#include "foundation/Export.hpp"

namespace torvos {

// A point in time, as seconds since 1970-01-01 00:00:00 UTC.
class TAMSOR_EXPORT Date {
  public:
    constexpr Date() = default;
    constexpr explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}
    static Date now();
    static Date fromTimePoint(std::chrono::system_clock::time_point tp);

    constexpr double timeIntervalSince1970() const noexcept { return seconds_; }
    std::chrono::system_clock::time_point timePoint() const;

    // "2001-01-01 00:00:00 +0000" (UTC).
    std::string description() const;

    constexpr auto operator<=>(const Date&) const = default;

  private:
    double seconds_ = 0;
};

}  // namespace torvos
