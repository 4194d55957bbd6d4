/*
 * Converts between a double count of seconds since 1970 and system_clock time points, and formats
 * the value as a UTC calendar text. Both conversions first check the value against a range limit.
 * Outside that range, they saturate to the clock's extremes or print the raw seconds.
 */
#include "foundation/Date.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace torvos {

Date Date::now() {
    return fromTimePoint(std::chrono::system_clock::now());
}

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    // duration<double> keeps fractions: a point 1.5 s after the epoch gives 1.5.
    return Date(duration<double>(tp.time_since_epoch()).count());
}

namespace {

// Beyond about ±3 million years neither time_t calendar conversion nor a
// nanosecond clock can hold the value.
constexpr double kCalendarLimit = 1e14;

bool inCalendarRange(double seconds) {
    return std::isfinite(seconds) && std::fabs(seconds) < kCalendarLimit;
}

}  // namespace

std::chrono::system_clock::time_point Date::timePoint() const {
    using namespace std::chrono;
    if (!inCalendarRange(seconds_)) {
        // Saturate to the clock's range rather than convert out of range.
        if (std::isnan(seconds_)) {
            // NaN has no side to saturate toward, so it maps to the epoch itself.
            return system_clock::time_point();
        }
        return seconds_ < 0 ? system_clock::time_point::min() : system_clock::time_point::max();
    }
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(seconds_)));
}

std::string Date::description() const {
    if (!inCalendarRange(seconds_)) {
        return fmt::format("{} seconds from 1970-01-01 00:00:00 +0000", seconds_);
    }
    // floor rather than truncation: -0.5 becomes -1, printed as 1969-12-31 23:59:59.
    const auto whole = static_cast<std::time_t>(std::floor(seconds_));
    std::tm tm{};
    if (gmtime_r(&whole, &tm) == nullptr) {
        return "<invalid date>";
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace torvos
