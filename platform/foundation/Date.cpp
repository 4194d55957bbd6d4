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
    return Date(duration<double>(tp.time_since_epoch()).count());
}

std::chrono::system_clock::time_point Date::timePoint() const {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(seconds_)));
}

std::string Date::description() const {
    if (!std::isfinite(seconds_)) {
        return "<invalid date>";
    }
    const auto whole = static_cast<std::time_t>(std::floor(seconds_));
    std::tm tm{};
    if (gmtime_r(&whole, &tm) == nullptr) {
        return "<invalid date>";
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace torvos
