// SPDX-License-Identifier: MIT
// What holds a woken PC on, by a table of looks at the system, and the
// steps back to power-off, by sequences of looks on the monotonic clock.

#include "wakeplan/holds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

using zelk::Decision;
using zelk::Hold;
using zelk::Holding;
using zelk::Snapshot;
using zelk::WatchedTimer;
using zelk::WokenJob;

// The board switched the PC on at 100000 for zelk-wake-backup.timer, due
// at 100600; the look is at 101000 unless a case says otherwise.
const WokenJob job{"zelk-wake-backup.timer", 100000, 100600};

// Builds one row for a look, taking times in seconds since the cases reckon in seconds. The random
// delay is not a parameter: it keeps the value a new WatchedTimer has, and the cases that need one
// set it on the row afterwards.
WatchedTimer timer(const char* name, const char* unit, const char* unit_state,
                   std::uint64_t last_trigger_s, std::uint64_t next_s, bool counted,
                   const char* active_state = "active")
{
    WatchedTimer t;
    t.name = name;
    t.active_state = active_state;
    t.unit = unit;
    t.unit_state = unit_state;
    // The stamps are kept in microseconds, so 100600 becomes 100600000000. The parameters are 64
    // bits wide so that the product fits, and a zero stays zero, which the cases use for "never
    // triggered" and "no next elapse".
    t.last_trigger_us = last_trigger_s * 1000000;
    t.next_realtime_us = next_s * 1000000;
    t.counted = counted;
    return t;
}

// The woken job done (triggered at 100600, its service inactive, next due
// a day later), apt's timer waiting for tomorrow: nothing holds.
Snapshot quiet_look()
{
    // The order of the two rows matters: the cases reach apt's timer as timers[0] and the woken
    // job's as timers[1], and the case of the removed timer takes the last row away. Cases that
    // need a further timer append it, which leaves both positions as they are.
    Snapshot s;
    s.timers = {
        timer("apt-daily.timer", "apt-daily.service", "inactive", 90000, 150000, false),
        timer("zelk-wake-backup.timer", "zelk-wake-backup.service", "inactive", 100600, 187000,
              true),
    };
    s.system_state = "running";
    // In seconds, unlike the timers' stamps. At 101000 the job's trigger is 400 s past and its
    // next elapse at 187000 is 86000 s ahead, far beyond the 1800 s of STAY_FOR, so the counted
    // timer does not itself hold the PC on.
    s.now = 101000;
    return s;
}

// Each case changes a quiet look in one respect, or in the few it needs, and expects both the kind
// of hold and the text that names its cause.
TEST(WhatHolds, ALookAtTheSystem)
{
    // The change is a function on the look, so a row states only how it differs from the quiet
    // one. An empty what goes with Hold::nothing.
    struct Case {
        const char* name;
        std::function<void(Snapshot&)> change;
        Hold hold;
        const char* what;
    };
    const Case cases[] = {
        {"the job done and nothing else", [](Snapshot&) {}, Hold::nothing, ""},
        {"degraded is as good as running", [](Snapshot& s) { s.system_state = "degraded"; },
         Hold::nothing, ""},
        // The job woken for.
        {"the job not started yet",
         [](Snapshot& s) {
             // Without this the trigger at 100600 would count as the run woken for, and the look
             // would find the job done.
             s.timers[1].last_trigger_us = 0;
             s.timers[1].next_realtime_us = 100600ULL * 1000000;
             s.now = 100300;
         },
         Hold::job_not_started, "zelk-wake-backup.timer"},
        {"triggered before the board switched the PC on: not this boot's run",
         [](Snapshot& s) {
             // One second before the switch-on at 100000. The case of a trigger at exactly 100000
             // counts as done, so the bound itself belongs to this boot.
             s.timers[1].last_trigger_us = 99999ULL * 1000000;
             s.timers[1].next_realtime_us = 100600ULL * 1000000;
         },
         Hold::job_not_started, "zelk-wake-backup.timer"},
        {"a random delay of an hour: next elapse as late as it allows",
         [](Snapshot& s) {
             s.timers[1].last_trigger_us = 0;
             s.timers[1].randomized_delay_us = 3600ULL * 1000000;
             // The latest start allowed is 100600 + 3600 = 104200, and that second is still in
             // time.
             s.timers[1].next_realtime_us = 104200ULL * 1000000;
         },
         Hold::job_not_started, "zelk-wake-backup.timer"},
        {"a random delay of an hour: a next elapse beyond it is a time missed",
         [](Snapshot& s) {
             s.timers[1].last_trigger_us = 0;
             s.timers[1].randomized_delay_us = 3600ULL * 1000000;
             // One second past 104200: the elapse belongs to a later run, so waiting for it would
             // be in vain.
             s.timers[1].next_realtime_us = 104201ULL * 1000000;
         },
         Hold::job_never_starts, "zelk-wake-backup.timer"},
        {"no random delay: next elapse at its time",
         [](Snapshot& s) {
             s.timers[1].last_trigger_us = 0;
             s.timers[1].next_realtime_us = 100600ULL * 1000000;
         },
         Hold::job_not_started, "zelk-wake-backup.timer"},
        {"no random delay: a next elapse a second later is a time missed",
         [](Snapshot& s) {
             s.timers[1].last_trigger_us = 0;
             // With no random delay the window is the single second 100600, so 100601 already lies
             // outside it.
             s.timers[1].next_realtime_us = 100601ULL * 1000000;
         },
         Hold::job_never_starts, "zelk-wake-backup.timer"},
        {"triggered at the switch-on second: done",
         [](Snapshot& s) { s.timers[1].last_trigger_us = 100000ULL * 1000000; }, Hold::nothing, ""},
        {"the job running", [](Snapshot& s) { s.timers[1].unit_state = "active"; },
         Hold::job_running, "zelk-wake-backup.service"},
        {"the job starting", [](Snapshot& s) { s.timers[1].unit_state = "activating"; },
         Hold::job_running, "zelk-wake-backup.service"},
        {"the job stopping", [](Snapshot& s) { s.timers[1].unit_state = "deactivating"; },
         Hold::job_running, "zelk-wake-backup.service"},
        {"the job failed: done", [](Snapshot& s) { s.timers[1].unit_state = "failed"; },
         Hold::nothing, ""},
        {"its timer removed", [](Snapshot& s) { s.timers.pop_back(); }, Hold::job_never_starts,
         "zelk-wake-backup.timer"},
        {"its timer stopped",
         [](Snapshot& s) {
             s.timers[1].last_trigger_us = 0;
             s.timers[1].active_state = "inactive";
         },
         Hold::job_never_starts, "zelk-wake-backup.timer"},
        {"its timer without a next elapse",
         [](Snapshot& s) {
             s.timers[1].last_trigger_us = 0;
             // Zero is smaller than the due time, so a bare comparison with 100600 would take it
             // for a start still to come. It has to be told apart first.
             s.timers[1].next_realtime_us = 0;
         },
         Hold::job_never_starts, "zelk-wake-backup.timer"},
        {"its time missed: next due tomorrow", [](Snapshot& s) { s.timers[1].last_trigger_us = 0; },
         Hold::job_never_starts, "zelk-wake-backup.timer"},
        // Any other job.
        {"a service of another timer running",
         [](Snapshot& s) { s.timers[0].unit_state = "active"; }, Hold::other_job,
         "apt-daily.service"},
        {"a service of a timer that does not count, deactivating",
         [](Snapshot& s) { s.timers[0].unit_state = "deactivating"; }, Hold::other_job,
         "apt-daily.service"},
        {"a job in systemd's queue", [](Snapshot& s) { s.jobs = 1; }, Hold::job_queue, "1"},
        {"jobs in systemd's queue", [](Snapshot& s) { s.jobs = 2; }, Hold::job_queue, "2"},
        {"the system starting", [](Snapshot& s) { s.system_state = "starting"; },
         Hold::system_state, "starting"},
        {"the system stopping", [](Snapshot& s) { s.system_state = "stopping"; },
         Hold::system_state, "stopping"},
        {"in maintenance", [](Snapshot& s) { s.system_state = "maintenance"; }, Hold::system_state,
         "maintenance"},
        // A counted timer due soon.
        {"a counted timer due within STAY_FOR",
         [](Snapshot& s) {
             // Due at 102800, exactly STAY_FOR after the look: the bound is inclusive. The timer
             // has never triggered, which does not matter here, as only the woken job is asked
             // whether it has run.
             s.timers.push_back(timer("zelk-wake-2.timer", "zelk-wake-2.service", "inactive", 0,
                                      101000 + 1800, true));
         },
         Hold::timer_due, "zelk-wake-2.timer"},
        {"a counted timer due a second beyond STAY_FOR",
         [](Snapshot& s) {
             s.timers.push_back(timer("zelk-wake-2.timer", "zelk-wake-2.service", "inactive", 0,
                                      101000 + 1801, true));
         },
         Hold::nothing, ""},
        {"a counted timer without a next elapse",
         [](Snapshot& s) {
             // A zero next elapse is below 102800 too, yet must not be read as due soon.
             s.timers.push_back(
                 timer("zelk-wake-2.timer", "zelk-wake-2.service", "inactive", 0, 0, true));
         },
         Hold::nothing, ""},
        {"a timer due soon that does not count",
         [](Snapshot& s) { s.timers[0].next_realtime_us = 101060ULL * 1000000; }, Hold::nothing,
         ""},
        // A person.
        {"a user's session", [](Snapshot& s) { s.user_session = "session 3 of alice"; },
         Hold::person, "session 3 of alice"},
        {"a login in utmp alone", [](Snapshot& s) { s.utmp_login = "bob on pts/0"; }, Hold::person,
         "bob on pts/0"},
        {"a person while the job runs",
         [](Snapshot& s) {
             // Two holds at once, to fix which is reported. The person has to win: a running job
             // only delays the power-off, while a person ends the attempt for the whole boot.
             s.timers[1].unit_state = "active";
             s.user_session = "session 3 of alice";
         },
         Hold::person, "session 3 of alice"},
        // A block inhibitor.
        {"a block inhibitor of shutdown",
         [](Snapshot& s) { s.shutdown_blocker = "backup (copying)"; }, Hold::inhibitor,
         "backup (copying)"},
    };
    zelk::WakePlanSettings settings; // STAY_FOR=1800
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh look for each case, so that no change leaks into the next.
        Snapshot look = quiet_look();
        c.change(look);
        Holding h = zelk::what_holds(look, job, settings);
        // Compared as integers, so a failure prints the enumerators' numbers.
        EXPECT_EQ(static_cast<int>(h.hold), static_cast<int>(c.hold));
        EXPECT_EQ(h.what, c.what);
    }
}

TEST(WhatHolds, BusyStates)
{
    // The table above covers the first three states through whole looks; "reloading" is checked
    // only here.
    for (const char* s : {"active", "activating", "deactivating", "reloading"})
        EXPECT_TRUE(zelk::is_busy(s)) << s;
    // A failed unit is not busy, which is why a failed job counts as done. "maintenance" is not
    // busy as a unit's state, though it holds the PC on as the system's state.
    for (const char* s : {"inactive", "failed", "maintenance", ""})
        EXPECT_FALSE(zelk::is_busy(s)) << s;
}

// The steps, one look after another.  QUIET=10, GRACE=5 unless said.
TEST(DecideThePowerOff, StepsOverTime)
{
    const Holding none{};
    const Holding job_runs{Hold::job_running, "zelk-wake-backup.service"};
    const Holding person{Hold::person, "session 3 of alice"};
    const Holding blocker{Hold::inhibitor, "backup"};
    // One call of decide: the time and the holding go in, the other three fields are what must
    // come out.
    struct Look {
        std::int64_t now;
        Holding holding;
        Decision::Step step;
        // True only on the look that begins a quiet time, not on later looks within it.
        bool quiet_started;
        // When the next step falls due if nothing changes, or -1 when no step is pending. Quiet
        // from 103 gives 103 + 10 = 113, and the announcement at 113 gives 113 + 5 = 118.
        std::int64_t wake_at;
    };
    struct Case {
        const char* name;
        int grace;
        // The order counts, as each look builds on the state the earlier ones left.
        std::vector<Look> looks;
    };
    // Both bounds are inclusive: the look at 113 announces and the one at 118 powers off. A job at
    // 105 discards the quiet time begun at 100, so quiet from 109 runs to 119, not 110. With
    // GRACE=0 the announcement and the power-off still take two looks, both at 110, since a look
    // yields one step. After a cancel by an inhibitor a full quiet time is needed again; after one
    // by a person nothing restarts, even at 200.
    const Case cases[] = {
        {"the job ends, ten quiet seconds, the grace, the power-off",
         5,
         {{100, job_runs, Decision::wait, false, -1},
          {103, none, Decision::wait, true, 113},
          {108, none, Decision::wait, false, 113},
          {113, none, Decision::announce, false, 118},
          {116, none, Decision::wait, false, 118},
          {118, none, Decision::power_off, false, -1},
          {130, none, Decision::wait, false, -1}}},
        {"a job in the quiet time starts it again",
         5,
         {{100, none, Decision::wait, true, 110},
          {105, job_runs, Decision::wait, false, -1},
          {109, none, Decision::wait, true, 119},
          {118, none, Decision::wait, false, 119},
          {119, none, Decision::announce, false, 124}}},
        {"an inhibitor in the grace cancels it, and the wait starts again",
         5,
         {{100, none, Decision::wait, true, 110},
          {110, none, Decision::announce, false, 115},
          {112, blocker, Decision::cancel, false, -1},
          {140, blocker, Decision::wait, false, -1},
          {141, none, Decision::wait, true, 151},
          {151, none, Decision::announce, false, 156}}},
        {"GRACE=0: announced and over at once",
         0,
         {{100, none, Decision::wait, true, 110},
          {110, none, Decision::announce, false, 110},
          {110, none, Decision::power_off, false, -1}}},
        {"a person gives up for the boot, whatever follows",
         5,
         {{100, job_runs, Decision::wait, false, -1},
          {101, person, Decision::give_up, false, -1},
          {102, none, Decision::wait, false, -1},
          {500, none, Decision::wait, false, -1}}},
        {"a person in the grace cancels it, then nothing more",
         5,
         {{100, none, Decision::wait, true, 110},
          {110, none, Decision::announce, false, 115},
          {111, person, Decision::cancel, false, -1},
          {200, none, Decision::wait, false, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::WakePlanSettings settings;
        settings.quiet = 10;
        settings.grace = c.grace;
        // One state for the whole sequence and a new one for each case, so that a person who gave
        // up one boot does not silence the next case.
        zelk::WatchState state;
        for (const Look& look : c.looks) {
            SCOPED_TRACE("at " + std::to_string(look.now));
            // The time is an argument, so the sequences run without sleeping. The state is passed
            // by pointer because decide records in it what the next look needs.
            Decision d = zelk::decide(&state, look.holding, look.now, settings);
            // These checks do not stop the sequence, so one wrong step can bring failures at the
            // looks after it; the first one reported is the one to read.
            EXPECT_EQ(d.step, look.step);
            EXPECT_EQ(d.quiet_started, look.quiet_started);
            EXPECT_EQ(d.wake_at, look.wake_at);
        }
    }
}

} // namespace
