// SPDX-License-Identifier: MIT
// The planner's run: ask systemd, choose, report, send.
#pragma once

#include "wakeplan/wakeconfig.h"

namespace zelk
{

enum class PlanMode {
    send,    // program the board's timer
    dry_run, // decide and print as for a real run, send nothing
    show,    // list every timer and why it counts or not, then as dry_run
};

// Reads the settings as read_wakeplan_config does, each fault printed at
// level 3 ("N more faults" for those beyond the first 32).  Returns true
// when *settings holds them.
bool load_wakeplan_settings(const char* path, bool named, WakePlanSettings* settings);

// Prints the settings in force, one KEY=VALUE line each.
void print_wakeplan_settings(const WakePlanSettings& settings);

// Asks systemd for its timers, plans and, in PlanMode::send, carries the
// plan out as ZelkWakeUp would.  Returns 0 when what the plan called for
// went out (dry_run and show: when a plan could be made), else 2; when
// systemd could not be asked the board's timer is left untouched.
int run_wakeplan(const WakePlanSettings& settings, PlanMode mode);

} // namespace zelk
