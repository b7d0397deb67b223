// SPDX-License-Identifier: MIT
// The cycle of a PC that the board switches on for a job: the record of
// each plan at a stop, the verdict on the boot at the next start, and
// their lines.
#pragma once

#include "support/wakeup.h"
#include "wakeplan/plan.h"
#include "wakeplan/wakeconfig.h"

#include <cstdint>
#include <vector>

namespace zelk
{

// Records the plan that went out at a stop (nothing sent for leave),
// made at now.  A record that cannot be written is said at level 3.
void record_plan(const Plan& plan, const WakeUp& wakeup, const std::vector<TimerUnit>& timers,
                 std::int64_t now);

// Says that no plan was made and the record stays as it was.
void say_record_kept();

// The start: judges this boot once per boot ID, writes the verdict and
// says it at level 5.  settings is null when they were refused.  Never
// fails: a verdict that cannot be made is "not woken", and says why.
void judge_this_boot(const WakePlanSettings* settings);

// --woken: prints this boot's verdict.  Returns 0 when the board's timer
// woke it, 1 when not, 2 when it cannot tell (no verdict on this boot, a
// file that cannot be read or is refused).
int print_woken();

// --show: the last record and this boot's verdict.
void show_cycle();

} // namespace zelk
