// SPDX-License-Identifier: MIT
// The planner's settings, read from its configuration file by the shared
// settings reader: what the planner adds is its table of keys.
//
// TIMERS              space-separated globs (fnmatch) of the timer units that count
// WAKE_SYSTEM_TIMERS  yes: a timer with WakeSystem=yes counts too
// EARLY               seconds (0..86400) before the earliest job the PC should be up
// CLEAR_WHEN_NONE     yes: with no timer counted, the board's timer is cleared
// WOKEN_WINDOW        seconds (60..3600) after the board's switch-on time a boot
//                     still counts as woken by it
// POWER_OFF_WHEN_DONE yes: a boot woken by the board's timer powers off once
//                     its jobs are done and nobody uses the PC
// STAY_FOR            seconds (900..86400): a counted timer due within them
//                     keeps the PC on for its job
// QUIET               seconds (10..3600) with nothing holding the PC on
//                     before the power-off is announced
// GRACE               seconds (0..600) between the announcement and the power-off
#pragma once

#include "support/settings.h"

#include <string_view>

namespace zelk
{

constexpr char wakeplan_config_path[] = "/etc/zelk-wakeplan.conf";

constexpr int max_early = 86400;

struct WakePlanSettings {
    char timers[settings_text_size] = "zelk-wake-*.timer";
    bool wake_system_timers = true;
    int early = 0;
    bool clear_when_none = true;
    int woken_window = 600;
    bool power_off_when_done = false;
    int stay_for = 1800;
    int quiet = 300;
    int grace = 60;
};

// Parses text as the configuration file called name (as the fault lines
// give it).  Returns the number of faults, each handed to sink as it is
// found (the first settings_shown_faults of them); *settings holds what
// the text says when that is 0, and is left as it was otherwise.
int parse_wakeplan_config(const char* name, std::string_view text, WakePlanSettings* settings,
                          FaultSink sink);

// Reads the file at path as parse_wakeplan_config parses text, after the
// refusals of SettingsFile::read (one fault).  A missing file gives the
// defaults, no fault, unless named (given with --config).
int read_wakeplan_config(const char* path, bool named, WakePlanSettings* settings, FaultSink sink);

} // namespace zelk
