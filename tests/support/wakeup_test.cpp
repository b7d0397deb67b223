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
    // The other way round: a plain subtraction overflows below the
    // smallest time.
    {"the most negative time, now after 1970", INT64_MIN, t0, zelk::WakeUp::too_close, 0},
    {"the most negative time, now the largest", INT64_MIN, INT64_MAX, zelk::WakeUp::too_close, 0},
    // A clock within 900 s of the largest time there is leaves no time far
    // enough ahead.
    {"now 100 s before the largest time, the largest time", INT64_MAX, INT64_MAX - 100,
     zelk::WakeUp::too_close, 0},
    {"now exactly 900 s before the largest time", INT64_MAX, INT64_MAX - 900, zelk::WakeUp::set,
     300},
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

// The 15 minutes on their own, as the planner asks them: whether a time
// is too close, and the earliest the board takes instead.
struct LeadCase {
    const char* name;
    std::int64_t t;
    std::int64_t now;
    bool too_close;
    std::int64_t earliest; // earliest_wakeup(now)
};

const LeadCase lead_cases[] = {
    {"exactly 900 s ahead", t0 + 900, t0, false, 1797311700},
    {"899 s ahead", t0 + 899, t0, true, 1797311700},
    {"due now", t0, t0, true, 1797311700},
    {"in the past", t0 - 3600, t0, true, 1797311700},
    {"far ahead", after_2038, t0, false, 1797311700},
    {"now negative, 900 s ahead", -100, -1000, false, -100},
    {"now negative, 899 s ahead", -101, -1000, true, -100},
    {"the most negative time", INT64_MIN, t0, true, 1797311700},
    {"now the most negative, the largest time", INT64_MAX, INT64_MIN, false, -9223372036854774908},
    {"now exactly 900 s before the largest time", INT64_MAX, 9223372036854774907, false, INT64_MAX},
    {"now 899 s before the largest time", INT64_MAX, 9223372036854774908, true, INT64_MAX},
    {"now the largest time", INT64_MAX, INT64_MAX, true, INT64_MAX},
};

TEST(WakeUpDecision, FifteenMinutesAhead)
{
    for (const LeadCase& c : lead_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelk::is_too_close(c.t, c.now), c.too_close);
        EXPECT_EQ(zelk::earliest_wakeup(c.now), c.earliest);
    }
}

} // namespace
