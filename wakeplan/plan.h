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

// Whether an elapse as systemd gives it, in µs, names a time: 0 and
// UINT64_MAX say that there is none.
constexpr bool is_set(std::uint64_t elapse)
{
    return elapse != 0 && elapse != UINT64_MAX;
}

// One timer unit as systemd lists it.
struct TimerUnit {
    std::string name;
    std::string active_state;         // "active", "inactive", "failed", ...
    std::string sub_state;            // "waiting", "running", "elapsed", "dead", ...
    std::uint64_t next_realtime = 0;  // µs since the epoch; 0 or UINT64_MAX: none
    std::uint64_t next_monotonic = 0; // µs on CLOCK_MONOTONIC; 0 or UINT64_MAX: none
    bool wake_system = false;
    bool persistent = false;
    std::string unit{};             // the unit it starts
    std::uint64_t last_trigger = 0; // µs since the epoch; 0: never
    // The earliest next elapse of its OnCalendar= entries, before any
    // random delay; 0 or UINT64_MAX: none.  While the timer runs its job
    // they hold the elapse just passed.
    std::uint64_t calendar_next = 0;
    std::uint64_t random_delay = 0; // RandomizedDelaySec=, µs
    bool fixed_random_delay = false;
    std::string load_state = "loaded"; // "loaded", "not-found", "bad-setting", "error", ...
    std::string load_error;            // systemd's own text when it is not loaded
};

// The realtime elapse a timer is planned for.  With a random delay that
// systemd draws anew at every start (FixedRandomDelay=no) the delay drawn
// now is gone after the next boot: the job runs at its calendar time or
// later, within the delay, so the calendar time is the one to be up by.
struct PlannedElapse {
    std::uint64_t realtime; // µs since the epoch; 0 or UINT64_MAX: none
    bool calendar;          // the calendar's own time, not NextElapseUSecRealtime
};
PlannedElapse planned_elapse(const TimerUnit& timer);

// Whether a timer counts, and why.
enum class TimerVerdict {
    counted_by_name,        // active, its name matches a glob of TIMERS
    counted_by_wake_system, // active, WakeSystem=yes and WAKE_SYSTEM_TIMERS=yes
    not_chosen,             // neither
    not_loaded,             // chosen, but its unit failed to load
    not_active,             // chosen, but not active, or not waiting or running
    still_running,          // chosen and active, running its job: its next elapse comes after it
    monotonic_only,         // chosen and active, but its next elapse is on the monotonic clock
    no_next_elapse,         // chosen and active, but it has no next elapse at all
};

bool counts(TimerVerdict verdict);

struct Plan {
    enum Kind {
        wake,      // SetTimer for requested: the winner's time less EARLY
        wake_late, // the job is less than minimum_lead ahead: SetTimer for now + minimum_lead
        wake_cut,  // the job is not, but EARLY brought the time inside it: the same SetTimer
        clear,     // no timer counts, CLEAR_WHEN_NONE=yes: ClearTimer
        leave,     // no timer counts, CLEAR_WHEN_NONE=no: nothing is sent
        unknown,   // none counts but one still running, whose next run is not known: nothing
    };
    Kind kind = leave;
    std::vector<TimerVerdict> verdicts; // one for each timer, in the order given
    int winner = -1;                    // the counted timer with the earliest next elapse
    std::int64_t due = 0;               // its next elapse, rounded down to the second
    std::int64_t requested = 0;         // wake, wake_late and wake_cut: the time to be up by
    std::vector<int> running;           // the timers still_running, in the order given
};

// Whether name matches one of the space-separated globs.
bool name_matches(const char* patterns, const std::string& name);

// The plan for the timers at now (seconds since the epoch).  Of timers
// due at the same second the one whose name sorts first wins, whatever
// the order systemd lists them in.  A timer still running its job takes
// no part: the plan is the one for the others, with running naming it.
Plan choose_plan(const std::vector<TimerUnit>& timers, std::int64_t now,
                 const WakePlanSettings& settings);

} // namespace zelk
