// SPDX-License-Identifier: MIT
// The planner's keys in the shared settings reader, by a table of files.

#include "wakeplan/wakeconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Runs tables of settings texts through parse_wakeplan_config and compares the return value, the
// fault lines and the resulting settings with what each row expects. The parser hands its fault
// lines to a FaultSink, which here appends them to a vector that is new for each row. The first
// test covers four keys and also requires that a text with faults leaves the caller's settings as
// they were. The second covers the five remaining keys, chiefly at and just beyond their bounds.
struct Case {
    const char* name;
    std::string text;
    // Compared as a whole vector, so the order and exact wording count; the size is also the
    // expected return value.
    std::vector<std::string> faults; // as the sink gets them
    // Not looked at when faults has entries: such rows pass {} and the test expects the values set
    // before the call.
    zelk::WakePlanSettings settings; // when there are none
};

// Sets four fields only; the others keep what a default-constructed WakePlanSettings holds.
// snprintf bounds the copy by the array, so a longer list of globs would be cut short and still
// end in a null.
zelk::WakePlanSettings with(const char* timers, bool wake_system, int early, bool clear)
{
    zelk::WakePlanSettings s;
    std::snprintf(s.timers, sizeof s.timers, "%s", timers);
    s.wake_system_timers = wake_system;
    s.early = early;
    s.clear_when_none = clear;
    return s;
}

// Must stay above the table, which copies it: objects in one source file are initialized in order
// of definition.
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
        // The lambda captures nothing and reaches the vector through the void* given beside it.
        // push_back makes a string of its own, so the line need not outlive the call.
        zelk::FaultSink sink{[](void* to, const char* line) {
                                 static_cast<std::vector<std::string>*>(to)->push_back(line);
                             },
                             &faults};
        // Each of these four values differs from its default. An empty text must therefore
        // overwrite them all, and a refused one must change none: early stays 1 after EARLY=86401.
        zelk::WakePlanSettings s = with("untouched", false, 1, false);
        int n = zelk::parse_wakeplan_config("plan.conf", c.text, &s, sink);
        EXPECT_EQ(n, static_cast<int>(c.faults.size()));
        EXPECT_EQ(faults, c.faults);
        // The conditional yields a temporary, which the const reference keeps alive to the end of
        // the loop body.
        const zelk::WakePlanSettings& want =
            c.faults.empty() ? c.settings : with("untouched", false, 1, false);
        EXPECT_STREQ(s.timers, want.timers);
        EXPECT_EQ(s.wake_system_timers, want.wake_system_timers);
        EXPECT_EQ(s.early, want.early);
        EXPECT_EQ(s.clear_when_none, want.clear_when_none);
    }
}

// The keys of the cycle: their defaults, their bounds, their faults.
TEST(WakePlanSettings, KeysOfTheCycle)
{
    struct Cycle {
        int woken_window;
        bool power_off_when_done;
        int stay_for;
        int quiet;
        int grace;
    };
    struct CycleCase {
        const char* name;
        const char* text;
        // The one complete line expected, since no row here has more than one fault.
        const char* fault; // "" none
        Cycle want;
    };
    // The lowest row leaves POWER_OFF_WHEN_DONE out and so expects its default, false. In rows
    // with a fault, the {} for want only fills the place.
    const CycleCase cases[] = {
        {"the defaults", "", "", {600, false, 1800, 300, 60}},
        {"the lowest",
         "WOKEN_WINDOW=60\nSTAY_FOR=900\nQUIET=10\nGRACE=0\n",
         "",
         {60, false, 900, 10, 0}},
        {"the highest",
         "WOKEN_WINDOW=3600\nPOWER_OFF_WHEN_DONE=yes\nSTAY_FOR=86400\nQUIET=3600\nGRACE=600\n",
         "",
         {3600, true, 86400, 3600, 600}},
        {"WOKEN_WINDOW too short",
         "WOKEN_WINDOW=59\n",
         "plan.conf:1: WOKEN_WINDOW must be a number in 60..3600: \"59\"",
         {}},
        {"WOKEN_WINDOW too long",
         "WOKEN_WINDOW=3601\n",
         "plan.conf:1: WOKEN_WINDOW must be a number in 60..3600: \"3601\"",
         {}},
        {"STAY_FOR below what the board can wake for",
         "STAY_FOR=899\n",
         "plan.conf:1: STAY_FOR must be a number in 900..86400: \"899\"",
         {}},
        {"STAY_FOR beyond a day",
         "STAY_FOR=86401\n",
         "plan.conf:1: STAY_FOR must be a number in 900..86400: \"86401\"",
         {}},
        {"QUIET too short",
         "QUIET=9\n",
         "plan.conf:1: QUIET must be a number in 10..3600: \"9\"",
         {}},
        {"QUIET too long",
         "QUIET=3601\n",
         "plan.conf:1: QUIET must be a number in 10..3600: \"3601\"",
         {}},
        {"GRACE too long",
         "GRACE=601\n",
         "plan.conf:1: GRACE must be a number in 0..600: \"601\"",
         {}},
        {"POWER_OFF_WHEN_DONE yes or no",
         "POWER_OFF_WHEN_DONE=true\n",
         "plan.conf:1: POWER_OFF_WHEN_DONE must be yes or no: \"true\"",
         {}},
    };
    for (const CycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, or the faults of earlier rows would be counted again.
        std::vector<std::string> faults;
        zelk::FaultSink sink{[](void* to, const char* line) {
                                 static_cast<std::vector<std::string>*>(to)->push_back(line);
                             },
                             &faults};
        zelk::WakePlanSettings s;
        int n = zelk::parse_wakeplan_config("plan.conf", c.text, &s, sink);
        // A row with a fault ends here, without a look at the settings.
        if (*c.fault != '\0') {
            EXPECT_EQ(n, 1);
            // Equality with a one-element vector also shows that the sink was called exactly once.
            EXPECT_EQ(faults, std::vector<std::string>{c.fault});
            continue;
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(s.woken_window, c.want.woken_window);
        EXPECT_EQ(s.power_off_when_done, c.want.power_off_when_done);
        EXPECT_EQ(s.stay_for, c.want.stay_for);
        EXPECT_EQ(s.quiet, c.want.quiet);
        EXPECT_EQ(s.grace, c.want.grace);
    }
}

} // namespace
