// SPDX-License-Identifier: MIT
// The planner's settings, read from its configuration file.
//
// TIMERS      space-separated globs (fnmatch) of the timer units that count
// WAKE_SYSTEM_TIMERS  yes: a timer with WakeSystem=yes counts too
// EARLY       seconds (0..86400) before the earliest job the PC should be up
// CLEAR_WHEN_NONE     yes: with no timer counted, the board's timer is cleared
#pragma once

#include <cstddef>

namespace zelk
{

constexpr const char* wakeplan_config_path = "/etc/zelk-wakeplan.conf";

constexpr std::size_t max_timer_patterns = 1024; // the text of TIMERS, with its NUL
constexpr int max_early = 86400;

struct WakePlanSettings {
    char timers[max_timer_patterns] = "zelk-wake-*.timer";
    bool wake_system_timers = true;
    int early = 0;
    bool clear_when_none = true;
};

// Reads the settings from path into *settings, each fault printed at
// level 3 as "FILE:LINE: what" (or "FILE: what").  A missing file gives
// the defaults when it is the default one (named false), and is a fault
// when it was named.  Returns the number of faults; *settings holds the
// file's values only when that is 0.
int read_wakeplan_config(const char* path, bool named, WakePlanSettings* settings);

} // namespace zelk
