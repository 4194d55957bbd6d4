#include <gtest/gtest.h>

#include "Check.hpp"

namespace tamsor::ctl {
namespace {

TEST(CheckTimeoutTest, OnlyWaitsUpToADayAreAccepted) {
    for (const char* usable : {"0.5", "60", "1e3", "86400"}) {
        EXPECT_EQ(timeoutProblem(usable), "") << usable;
    }
    // Huge, endless, empty or non-numeric waits would overflow the deadline
    // or mean nothing: each is refused with its reason.
    for (const char* refused : {"1e10", "1e30", "1e400", "inf", "nan", "0", "-1", "86400.5"}) {
        EXPECT_NE(timeoutProblem(refused).find("out of range"), std::string::npos) << refused;
    }
    for (const char* refused : {"", "ten", "5s", " 5"}) {
        EXPECT_NE(timeoutProblem(refused).find("is not a number of seconds"), std::string::npos)
            << refused;
    }
}

}  // namespace
}  // namespace tamsor::ctl
