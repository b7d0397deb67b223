// SPDX-License-Identifier: MIT
// The planner's decision: which of systemd's timers the PC wakes up for.
//
// A pure function of the timers as systemd lists them, the time and the
// settings, apart from the query that asks systemd and the run that sends
// the plan, so that every rule can be checked case by case.
#pragma once

#include "wakeplan/wakeconfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk
{

// One timer unit as systemd lists it.
struct TimerUnit {
    std::string name;
    std::string active_state;         // "active", "inactive", "failed", ...
    std::string sub_state;            // "waiting", "running", "elapsed", "dead", ...
    std::uint64_t next_realtime = 0;  // µs since the epoch; 0 or UINT64_MAX: none
    std::uint64_t next_monotonic = 0; // µs on CLOCK_MONOTONIC; 0 or UINT64_MAX: none
    bool wake_system = false;
    bool persistent = false;
    std::string unit{};                 // the unit it starts
    std::uint64_t last_trigger = 0;     // µs since the epoch; 0: never
    std::uint64_t randomized_delay = 0; // µs, RandomizedDelaySec=
};

// Whether a timer counts, and why.
enum class TimerVerdict {
    counted_by_name,        // active, its name matches a glob of TIMERS
    counted_by_wake_system, // active, WakeSystem=yes and WAKE_SYSTEM_TIMERS=yes
    not_chosen,             // neither
    not_active,             // chosen, but not active, or not waiting or running
    monotonic_only,         // chosen and active, but its next elapse is on the monotonic clock
    no_next_elapse,         // chosen and active, but it has no next elapse at all
};

bool counts(TimerVerdict verdict);

struct Plan {
    enum Kind {
        wake,      // SetTimer for requested: the winner's time less EARLY
        wake_late, // that is less than minimum_lead ahead: SetTimer for now + minimum_lead
        clear,     // no timer counts, CLEAR_WHEN_NONE=yes: ClearTimer
        leave,     // no timer counts, CLEAR_WHEN_NONE=no: nothing is sent
    };
    Kind kind = leave;
    std::vector<TimerVerdict> verdicts; // one for each timer, in the order given
    int winner = -1;                    // the counted timer with the earliest next elapse
    std::int64_t due = 0;               // its next elapse, rounded down to the second
    std::int64_t requested = 0;         // wake and wake_late: the time the PC should be up
};

// Whether name matches one of the space-separated globs.
bool name_matches(const char* patterns, const std::string& name);

// The plan for the timers at now (seconds since the epoch).  Of timers
// due at the same second the one whose name sorts first wins, whatever
// the order systemd lists them in.
Plan choose_plan(const std::vector<TimerUnit>& timers, std::int64_t now,
                 const WakePlanSettings& settings);

} // namespace zelk
