// SPDX-License-Identifier: MIT
// What holds a PC woken by the board's timer on, and when it goes back to
// power-off.
//
// Two pure functions, apart from the watcher's loop that asks systemd and
// logind: what_holds() judges one look at the system, decide() takes the
// judgments one after another on the monotonic clock and says when to
// announce the power-off, to cancel it, or to give up for this boot.
#pragma once

#include "wakeplan/wakeconfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk
{

// A timer unit and the unit it starts, as the watcher sees them.
struct WatchedTimer {
    std::string name;
    std::string active_state;              // the timer's own
    std::string unit;                      // the unit it starts
    std::string unit_state;                // that unit's ActiveState
    std::uint64_t last_trigger_us = 0;     // µs since the epoch, 0: never
    std::uint64_t next_realtime_us = 0;    // 0 or UINT64_MAX: none
    std::uint64_t randomized_delay_us = 0; // RandomizedDelayUSec
    bool counted = false;                  // it counts for the planner
};

// One look at the system.
struct Snapshot {
    std::vector<WatchedTimer> timers; // every timer unit
    std::size_t jobs = 0;             // systemd's job queue
    std::string system_state;         // SystemState
    std::string user_session;         // a logind session of class user, "" none
    std::string utmp_login;           // a login in utmp, "" none
    std::string shutdown_blocker;     // a block inhibitor of shutdown, "" none
    std::int64_t now = 0;             // the wall clock, seconds since the epoch
};

// The job the board's timer woke the PC for, from the verdict.
struct WokenJob {
    std::string timer;
    std::int64_t switch_on = 0;
    std::int64_t due = 0;
};

enum class Hold {
    nothing,
    person,           // a user's session or a login in utmp
    job_not_started,  // the job woken for has not run yet
    job_never_starts, // ... and its timer will not start it: removed, stopped, or its time missed
    job_running,      // the job woken for runs
    other_job,        // a unit started by a timer is active, activating or deactivating
    job_queue,        // systemd's job queue is not empty
    system_state,     // SystemState is neither running nor degraded
    inhibitor,        // a block inhibitor of shutdown
    timer_due,        // a counted timer is due within STAY_FOR
};

struct Holding {
    Hold hold = Hold::nothing;
    std::string what; // the unit, session, login or inhibitor, for the line
};

// Whether a unit in that ActiveState runs, starts or stops.
bool is_busy(const std::string& active_state);

// The first thing that holds the PC on, in the order of Hold.
Holding what_holds(const Snapshot& look, const WokenJob& job, const WakePlanSettings& settings);

// The watcher's state between looks.
struct WatchState {
    bool person_seen = false;
    std::int64_t quiet_since = -1; // monotonic seconds; -1 while something holds
    bool announced = false;        // the power-off is scheduled
    std::int64_t announced_at = 0; // monotonic seconds
    bool powering_off = false;     // its grace is over: logind powers off
};

struct Decision {
    enum Step {
        wait,      // look again by wake_at at the latest
        announce,  // schedule the power-off GRACE seconds from now
        cancel,    // cancel the scheduled power-off, then wait
        give_up,   // a person uses the PC: never power off in this boot
        power_off, // the grace is over: logind powers the PC off now
    };
    Step step = wait;
    bool quiet_started = false; // nothing holds the PC on from now
    std::int64_t wake_at = -1;  // monotonic seconds, -1: at the next regular look
};

// The next step after a look judged holding at now (monotonic seconds).
Decision decide(WatchState* state, const Holding& holding, std::int64_t now,
                const WakePlanSettings& settings);

} // namespace zelk
