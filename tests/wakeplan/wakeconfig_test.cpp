// SPDX-License-Identifier: MIT
// The planner's keys in the shared settings reader, by a table of files.

#include "wakeplan/wakeconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> faults; // as the sink gets them
    zelk::WakePlanSettings settings; // when there are none
};

zelk::WakePlanSettings with(const char* timers, bool wake_system, int early, bool clear)
{
    zelk::WakePlanSettings s;
    std::snprintf(s.timers, sizeof s.timers, "%s", timers);
    s.wake_system_timers = wake_system;
    s.early = early;
    s.clear_when_none = clear;
    return s;
}

const zelk::WakePlanSettings defaults = with("zelk-wake-*.timer", true, 0, true);

const Case cases[] = {
    {"empty: the defaults", "", {}, defaults},
    {"comments only: the defaults", "# nothing\n\n", {}, defaults},
    {"every key",
     "TIMERS=\"rec-*.timer backup.timer\"\nWAKE_SYSTEM_TIMERS=no\nEARLY=300\nCLEAR_WHEN_NONE=no\n",
     {},
     with("rec-*.timer backup.timer", false, 300, false)},
    {"EARLY at its bounds", "EARLY=86400\n", {}, with("zelk-wake-*.timer", true, 86400, true)},
    {"an empty TIMERS", "TIMERS=\n", {}, with("", true, 0, true)},
    {"EARLY beyond a day",
     "EARLY=86401\n",
     {"plan.conf:1: EARLY must be a number in 0..86400: \"86401\""},
     {}},
    {"EARLY negative",
     "EARLY=-5\n",
     {"plan.conf:1: EARLY must be a number in 0..86400: \"-5\""},
     {}},
    {"yes or no only",
     "WAKE_SYSTEM_TIMERS=1\nCLEAR_WHEN_NONE=maybe\n",
     {"plan.conf:1: WAKE_SYSTEM_TIMERS must be yes or no: \"1\"",
      "plan.conf:2: CLEAR_WHEN_NONE must be yes or no: \"maybe\""},
     {}},
    {"globs that end in .timer or *",
     "TIMERS=\"rec-*.timer\tbackup-* * a.timer\"\n",
     {},
     with("rec-*.timer\tbackup-* * a.timer", true, 0, true)},
    {"every glob that can never match a timer",
     "EARLY=5\nTIMERS=\" *.service backup.timer rec-?.time? .timer.bak x\"\n",
     {"plan.conf:2: TIMERS: \"*.service\" can never match a timer: a glob must end in .timer or *",
      "plan.conf:2: TIMERS: \"rec-?.time?\" can never match a timer: a glob must end in .timer or "
      "*",
      "plan.conf:2: TIMERS: \".timer.bak\" can never match a timer: a glob must end in .timer or "
      "*",
      "plan.conf:2: TIMERS: \"x\" can never match a timer: a glob must end in .timer or *"},
     {}},
    {"an unknown key", "TIMER=x.timer\n", {"plan.conf:1: unknown key \"TIMER\""}, {}},
};

TEST(WakePlanSettings, Keys)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> faults;
        zelk::FaultSink sink{[](void* to, const char* line) {
                                 static_cast<std::vector<std::string>*>(to)->push_back(line);
                             },
                             &faults};
        zelk::WakePlanSettings s = with("untouched", false, 1, false);
        int n = zelk::parse_wakeplan_config("plan.conf", c.text, &s, sink);
        EXPECT_EQ(n, static_cast<int>(c.faults.size()));
        EXPECT_EQ(faults, c.faults);
        const zelk::WakePlanSettings& want =
            c.faults.empty() ? c.settings : with("untouched", false, 1, false);
        EXPECT_STREQ(s.timers, want.timers);
        EXPECT_EQ(s.wake_system_timers, want.wake_system_timers);
        EXPECT_EQ(s.early, want.early);
        EXPECT_EQ(s.clear_when_none, want.clear_when_none);
    }
}

} // namespace
