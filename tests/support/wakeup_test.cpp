// SPDX-License-Identifier: MIT
// The wake-up decision that ZelkWakeUp and zelk-wakeplan share: the lead,
// the advance and the 64-bit times, by a table of moments.

#include "support/wakeup.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{

struct Case {
    const char* name;
    std::int64_t requested;
    std::int64_t now;
    zelk::WakeUp::Kind kind;
    std::int32_t delay; // set only
};

constexpr std::int64_t t0 = 1797310800;         // 2026-12-15 05:00:00 UTC
constexpr std::int64_t after_2038 = 4102444800; // 2100-01-01 00:00:00 UTC

const Case cases[] = {
    {"exactly 900 s ahead", t0 + 900, t0, zelk::WakeUp::set, 300},
    {"899 s ahead", t0 + 899, t0, zelk::WakeUp::too_close, 0},
    {"960 s ahead", t0 + 960, t0, zelk::WakeUp::set, 360},
    {"due now", t0, t0, zelk::WakeUp::too_close, 0},
    {"in the past", t0 - 1, t0, zelk::WakeUp::too_close, 0},
    {"the epoch itself, long past", 1, t0, zelk::WakeUp::too_close, 0},
    {"a day ahead", t0 + 86400, t0, zelk::WakeUp::set, 86400 - 600},
    {"past 2038, a day ahead", after_2038 + 86400, after_2038, zelk::WakeUp::set, 86400 - 600},
    {"a delay of exactly INT32_MAX", t0 + INT32_MAX + 600, t0, zelk::WakeUp::set, INT32_MAX},
    {"one second beyond the record's range", t0 + INT32_MAX + 601, t0, zelk::WakeUp::set,
     INT32_MAX},
    {"the largest time there is", INT64_MAX, t0, zelk::WakeUp::set, INT32_MAX},
    // A clock set before 1970: the lead of a time near INT64_MAX would
    // overflow a plain subtraction.
    {"now negative, the largest time", INT64_MAX, -1, zelk::WakeUp::set, INT32_MAX},
    {"now negative, near the largest time", INT64_MAX - 5, -10, zelk::WakeUp::set, INT32_MAX},
    {"now the most negative, the largest time", INT64_MAX, INT64_MIN, zelk::WakeUp::set, INT32_MAX},
    {"now negative, 900 s ahead", -100, -1000, zelk::WakeUp::set, 300},
    {"now negative, 899 s ahead", -101, -1000, zelk::WakeUp::too_close, 0},
};

TEST(WakeUpDecision, LeadAdvanceAndRange)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::WakeUp w = zelk::decide_wakeup(c.requested, c.now);
        EXPECT_EQ(w.kind, c.kind);
        EXPECT_EQ(w.now, c.now);
        if (c.kind == zelk::WakeUp::set) {
            EXPECT_EQ(w.delay, c.delay);
            EXPECT_EQ(w.wakeup, c.now + c.delay) << "the moment the board switches the PC on";
        }
    }
}

} // namespace
