// The clock facility: the millisecond tick, pauses and the local time stamp.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Clock.h"

namespace {

TEST(ClockTest, TicksForwardInMilliseconds) {
    const uint32_t start = platform::tickCount();
    platform::sleepMilliseconds(30);
    // Differences stay right across the 32-bit wrap.
    const uint32_t elapsed = platform::tickCount() - start;
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 60u * 1000u);
}

TEST(ClockTest, FormatsTheLocalTime) {
    const std::string stamp = platform::formatLocalTime("%m.%d.%Y.%H.%M.%S-");
    EXPECT_TRUE(std::regex_match(
        stamp,
        std::regex(
            R"((0[1-9]|1[0-2])\.(0[1-9]|[12]\d|3[01])\.\d{4}\.([01]\d|2[0-3])\.[0-5]\d\.[0-6]\d-)")))
        << stamp;
    EXPECT_EQ(platform::formatLocalTime("%%"), "%");
    EXPECT_EQ(platform::formatLocalTime(""), "");
}

}  // namespace
