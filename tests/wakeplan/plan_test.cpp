// SPDX-License-Identifier: MIT
// The planner's choice of timer, by a table: the timers as systemd lists
// them, the time and the settings, and the plan and each timer's verdict
// they must give.

#include "wakeplan/plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using zelk::Plan;
using zelk::TimerUnit;
using V = zelk::TimerVerdict;

// Runs the planner over a table of timer lists and settings at one fixed moment and compares its
// answer: the kind of plan, the winning timer, its two times, a verdict on each timer and the jobs
// still running. Small builder functions make or change a timer and return it by value, so a row
// can nest them and describe a timer in one expression. The test copies a row's settings into the
// planner's own, calls choose_plan and compares. Timers carry microseconds since the epoch and the
// plan whole seconds, while the rows count in seconds from now.
constexpr std::int64_t now = 1797310800; // 2026-12-15 05:00:00 UTC
constexpr std::uint64_t us = 1000000;
// This and infinity both mean that a clock has no elapse; the rows use the two so that the planner
// must treat them alike.
constexpr std::uint64_t none = 0;
constexpr std::uint64_t infinity = UINT64_MAX;

// A timer due at now + seconds on the realtime clock.
std::uint64_t in(std::int64_t seconds)
{
    // The sum is signed, so a negative offset gives a time in the past, and the cast comes before
    // the multiplication to keep the product unsigned: in(7200) is 1797318000 * 1000000. now +
    // seconds must not be negative, or the cast would wrap to a huge time.
    return static_cast<std::uint64_t>(now + seconds) * us;
}

// An active timer between two elapses. Its load state, WakeSystem=, calendar and random delay stay
// at TimerUnit's defaults, so a row that expects it to count relies on those defaults too.
TimerUnit waiting(const char* name, std::uint64_t realtime, std::uint64_t monotonic = none)
{
    TimerUnit t;
    t.name = name;
    t.active_state = "active";
    t.sub_state = "waiting";
    t.next_realtime = realtime;
    t.next_monotonic = monotonic;
    return t;
}

// Changes the states and keeps the elapse times, so the rows can show that a time ahead is not
// enough: a failed timer due at 2000 is passed over for an active one at 9000.
TimerUnit with_state(TimerUnit t, const char* active, const char* sub)
{
    t.active_state = active;
    t.sub_state = sub;
    return t;
}

// WakeSystem=yes counts a timer whose name no glob matches, while wake_system_timers is on. A
// matching name goes first: such a timer is expected as counted_by_name, even with the setting
// off.
TimerUnit waking(TimerUnit t)
{
    t.wake_system = true;
    return t;
}

// While its job runs: no next elapse, the calendar at the one just passed.
TimerUnit running_job(const char* name)
{
    // Infinity on both clocks together with "running" is what gives still_running. The same clocks
    // on a waiting timer give no_next_elapse, and a running timer with a realtime elapse counts
    // like a waiting one.
    TimerUnit t = with_state(waiting(name, infinity, infinity), "active", "running");
    // 20 s in the past, so a planner that fell back on the calendar here would plan for a job
    // already due instead of reporting that the next time is unknown.
    t.calendar_next = in(-20);
    return t;
}

// With RandomizedDelaySec=: the calendar's own next elapse and the delay.
TimerUnit delayed(TimerUnit t, std::uint64_t calendar, std::uint64_t delay, bool fixed)
{
    // The calendar's time stands in for the next elapse only when there is a delay and it is not
    // fixed. With the calendar at 7200 and the next elapse at 7200 + 6420 = 13620, the plan is for
    // 7200 if the delay is drawn anew and for 13620 if it is fixed. A calendar at infinity leaves
    // the next elapse in force.
    t.calendar_next = calendar;
    // The setting's upper limit in microseconds, not the delay drawn: the rows give 21600 s here
    // where the elapse is 6420 s behind the calendar.
    t.random_delay = delay;
    t.fixed_random_delay = fixed;
    return t;
}

// Makes the unit inactive as well, so the rows also fix the order of the checks: not_loaded is
// expected before not_active, and not_chosen before both, as for apt-daily.timer.
TimerUnit unloaded(TimerUnit t, const char* load_state)
{
    t = with_state(t, "inactive", "dead");
    t.load_state = load_state;
    return t;
}

// The settings in a form that a row can write in braces. Braces fill the members in order, so
// moving one would change what {"zelk-wake-*.timer", true, 1800} means; members left out keep the
// defaults below.
struct Settings {
    // Globs separated by spaces or tabs, each matched against the whole name: zelk-wakeup.timer
    // and zelk-wake-x.timer.bak both fall outside this one.
    const char* timers = "zelk-wake-*.timer";
    bool wake_system_timers = true;
    int early = 0;
    // Chooses between clear and leave when no timer counts. It has no say while the job of a
    // chosen timer runs and nothing else counts: that is unknown either way.
    bool clear_when_none = true;
};

// verdicts and running refer to timers by position, so a timer added to or moved within a row
// needs both lists changed with it.
struct Case {
    const char* name;
    std::vector<TimerUnit> timers;
    Settings settings;
    Plan::Kind kind;
    const char* winner;      // nullptr: none
    // Rounded down to the second, so in(7200) + 999999 gives 7200; negative when the job is
    // already due.
    std::int64_t due;        // a winner's: the time planned for, seconds after now
    // The due time less EARLY, raised to 900 where that comes out smaller.
    std::int64_t requested;  // wake, wake_late and wake_cut: seconds after now
    std::vector<V> verdicts; // one per timer
    // Indexes into timers of the still_running ones, in ascending order: {1, 3} names the second
    // and the fourth. The default lets rows without such jobs leave it out.
    std::vector<int> running = {};
};

// The rows around 900 s separate three kinds. Due at 7200 with EARLY 1800 asks for 5400: wake.
// EARLY 86400 would ask for a time long past, but the job itself is far enough ahead, so 900 is
// asked for: wake_cut. Due at 899 is too soon even without EARLY: wake_late, also at 900. Ties are
// decided on whole seconds: at 3000 s, a.timer wins by name although z.timer is due 100
// microseconds sooner.
const Case cases[] = {
    {"a calendar timer two hours ahead",
     {waiting("zelk-wake-backup.timer", in(7200))},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     7200,
     7200,
     {V::counted_by_name}},
    {"rounded down to the second",
     {waiting("zelk-wake-backup.timer", in(7200) + 999999)},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     7200,
     7200,
     {V::counted_by_name}},
    {"a running timer counts too",
     {with_state(waiting("zelk-wake-backup.timer", in(7200)), "active", "running")},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     7200,
     7200,
     {V::counted_by_name}},
    {"0 and UINT64_MAX are no elapse",
     {waiting("zelk-wake-a.timer", none), waiting("zelk-wake-b.timer", infinity, infinity)},
     {},
     Plan::clear,
     nullptr,
     0,
     0,
     {V::no_next_elapse, V::no_next_elapse}},
    {"a monotonic-only timer does not count, however soon",
     {waiting("zelk-wake-boot.timer", none, 5 * us),
      waiting("zelk-wake-later.timer", infinity, 3600 * us),
      waiting("zelk-wake-backup.timer", in(7200))},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     7200,
     7200,
     {V::monotonic_only, V::monotonic_only, V::counted_by_name}},
    {"a timer on both clocks counts by its realtime elapse",
     {waiting("zelk-wake-both.timer", in(5000), 60 * us)},
     {},
     Plan::wake,
     "zelk-wake-both.timer",
     5000,
     5000,
     {V::counted_by_name}},
    {"inactive, failed and elapsed timers do not count",
     {with_state(waiting("zelk-wake-a.timer", in(1000)), "inactive", "dead"),
      with_state(waiting("zelk-wake-b.timer", in(2000)), "failed", "failed"),
      with_state(waiting("zelk-wake-c.timer", in(3000)), "active", "elapsed"),
      with_state(waiting("zelk-wake-d.timer", in(4000)), "deactivating", "waiting"),
      waiting("zelk-wake-e.timer", in(9000))},
     {},
     Plan::wake,
     "zelk-wake-e.timer",
     9000,
     9000,
     {V::not_active, V::not_active, V::not_active, V::not_active, V::counted_by_name}},
    {"a name that no glob matches does not count",
     {waiting("apt-daily.timer", in(1000)), waiting("zelk-wakeup.timer", in(2000)),
      waiting("zelk-wake-x.timer.bak", in(2500)), waiting("zelk-wake-backup.timer", in(3000))},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     3000,
     3000,
     {V::not_chosen, V::not_chosen, V::not_chosen, V::counted_by_name}},
    {"several globs, blanks around them",
     {waiting("apt-daily.timer", in(1000)), waiting("backup.timer", in(2000)),
      waiting("rec-7.timer", in(1500))},
     {"  backup.timer\trec-?.timer  "},
     Plan::wake,
     "rec-7.timer",
     1500,
     1500,
     {V::not_chosen, V::counted_by_name, V::counted_by_name}},
    {"an empty TIMERS matches nothing",
     {waiting("zelk-wake-backup.timer", in(3000))},
     {""},
     Plan::clear,
     nullptr,
     0,
     0,
     {V::not_chosen}},
    {"WakeSystem=yes counts whatever the name",
     {waking(waiting("fstrim.timer", in(4000))), waiting("zelk-wake-backup.timer", in(5000))},
     {},
     Plan::wake,
     "fstrim.timer",
     4000,
     4000,
     {V::counted_by_wake_system, V::counted_by_name}},
    {"WakeSystem=yes with WAKE_SYSTEM_TIMERS=no does not",
     {waking(waiting("fstrim.timer", in(4000))), waiting("zelk-wake-backup.timer", in(5000))},
     {"zelk-wake-*.timer", false},
     Plan::wake,
     "zelk-wake-backup.timer",
     5000,
     5000,
     {V::not_chosen, V::counted_by_name}},
    {"a chosen name with WakeSystem=yes counts by its name",
     {waking(waiting("zelk-wake-backup.timer", in(4000)))},
     {"zelk-wake-*.timer", false},
     Plan::wake,
     "zelk-wake-backup.timer",
     4000,
     4000,
     {V::counted_by_name}},
    {"a WakeSystem=yes timer that is inactive",
     {with_state(waking(waiting("fstrim.timer", in(4000))), "failed", "failed")},
     {},
     Plan::clear,
     nullptr,
     0,
     0,
     {V::not_active}},
    {"EARLY comes off the earliest",
     {waiting("zelk-wake-backup.timer", in(7200))},
     {"zelk-wake-*.timer", true, 1800},
     Plan::wake,
     "zelk-wake-backup.timer",
     7200,
     7200 - 1800,
     {V::counted_by_name}},
    {"EARLY that brings the plan too close",
     {waiting("zelk-wake-backup.timer", in(7200))},
     {"zelk-wake-*.timer", true, 86400},
     Plan::wake_cut,
     "zelk-wake-backup.timer",
     7200,
     900,
     {V::counted_by_name}},
    {"EARLY inside the board's lead, the job itself beyond it",
     {waiting("zelk-wake-backup.timer", in(1000))},
     {"zelk-wake-*.timer", true, 1800},
     Plan::wake_cut,
     "zelk-wake-backup.timer",
     1000,
     900,
     {V::counted_by_name}},
    {"EARLY with the job exactly 900 s ahead",
     {waiting("zelk-wake-backup.timer", in(900))},
     {"zelk-wake-*.timer", true, 1},
     Plan::wake_cut,
     "zelk-wake-backup.timer",
     900,
     900,
     {V::counted_by_name}},
    {"EARLY with the job itself too soon",
     {waiting("zelk-wake-backup.timer", in(899))},
     {"zelk-wake-*.timer", true, 60},
     Plan::wake_late,
     "zelk-wake-backup.timer",
     899,
     900,
     {V::counted_by_name}},
    {"a job still running, alone: nothing known, nothing sent",
     {running_job("zelk-wake-backup.timer")},
     {},
     Plan::unknown,
     nullptr,
     0,
     0,
     {V::still_running},
     {0}},
    {"a job still running, alone, CLEAR_WHEN_NONE=no",
     {running_job("zelk-wake-backup.timer")},
     {"zelk-wake-*.timer", true, 0, false},
     Plan::unknown,
     nullptr,
     0,
     0,
     {V::still_running},
     {0}},
    {"jobs still running beside counted timers: the others plan, the running are named",
     {waiting("zelk-wake-later.timer", in(9000)), running_job("zelk-wake-backup.timer"),
      waiting("zelk-wake-rec.timer", in(5000)), running_job("zelk-wake-mail.timer")},
     {},
     Plan::wake,
     "zelk-wake-rec.timer",
     5000,
     5000,
     {V::counted_by_name, V::still_running, V::counted_by_name, V::still_running},
     {1, 3}},
    {"a running job of a timer that is not chosen is not waited for",
     {running_job("apt-daily.timer"), waiting("other.timer", in(4000))},
     {},
     Plan::clear,
     nullptr,
     0,
     0,
     {V::not_chosen, V::not_chosen}},
    {"a running WakeSystem=yes timer is waited for",
     {waking(running_job("fstrim.timer"))},
     {},
     Plan::unknown,
     nullptr,
     0,
     0,
     {V::still_running},
     {0}},
    {"a random delay drawn at every start: the calendar's own time",
     {delayed(waiting("zelk-wake-backup.timer", in(7200 + 6420)), in(7200), 21600 * us, false)},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     7200,
     7200,
     {V::counted_by_name}},
    {"a fixed random delay: the next elapse, delay and all",
     {delayed(waiting("zelk-wake-backup.timer", in(7200 + 6420)), in(7200), 21600 * us, true)},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     13620,
     13620,
     {V::counted_by_name}},
    {"no random delay: the next elapse, whatever the calendar says",
     {delayed(waiting("zelk-wake-backup.timer", in(7300)), in(7200), 0, false)},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     7300,
     7300,
     {V::counted_by_name}},
    {"a random delay without a calendar entry: the next elapse",
     {delayed(waiting("zelk-wake-backup.timer", in(7300)), infinity, 600 * us, false)},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     7300,
     7300,
     {V::counted_by_name}},
    {"a calendar time beats a timer due between it and its drawn delay",
     {delayed(waiting("zelk-wake-backup.timer", in(9000)), in(3000), 7200 * us, false),
      waiting("zelk-wake-rec.timer", in(5000))},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     3000,
     3000,
     {V::counted_by_name, V::counted_by_name}},
    {"a random delay with no elapse at all does not count",
     {delayed(waiting("zelk-wake-backup.timer", infinity), infinity, 600 * us, false)},
     {},
     Plan::clear,
     nullptr,
     0,
     0,
     {V::no_next_elapse}},
    {"a running job with a next elapse already set counts by it, not the calendar",
     {delayed(with_state(waiting("zelk-wake-backup.timer", in(8000)), "active", "running"), in(-20),
              3600 * us, false)},
     {},
     Plan::wake,
     "zelk-wake-backup.timer",
     8000,
     8000,
     {V::counted_by_name}},
    {"timers that failed to load do not count",
     {unloaded(waiting("zelk-wake-gone.timer", in(1000)), "not-found"),
      unloaded(waiting("zelk-wake-bad.timer", in(2000)), "bad-setting"),
      unloaded(waiting("apt-daily.timer", in(2500)), "error"),
      waiting("zelk-wake-e.timer", in(3000))},
     {},
     Plan::wake,
     "zelk-wake-e.timer",
     3000,
     3000,
     {V::not_loaded, V::not_loaded, V::not_chosen, V::counted_by_name}},
    {"the earliest of several, in any order",
     {waiting("zelk-wake-c.timer", in(9000)), waiting("zelk-wake-a.timer", in(8000)),
      waiting("zelk-wake-b.timer", in(3000)), waiting("zelk-wake-d.timer", in(4000))},
     {},
     Plan::wake,
     "zelk-wake-b.timer",
     3000,
     3000,
     {V::counted_by_name, V::counted_by_name, V::counted_by_name, V::counted_by_name}},
    {"a tie goes to the name that sorts first, whatever the order",
     {waiting("zelk-wake-z.timer", in(3000)), waiting("zelk-wake-m.timer", in(3000) + 500000),
      waiting("zelk-wake-a.timer", in(3000) + 100)},
     {},
     Plan::wake,
     "zelk-wake-a.timer",
     3000,
     3000,
     {V::counted_by_name, V::counted_by_name, V::counted_by_name}},
    {"exactly 900 s ahead is not too close",
     {waiting("zelk-wake-x.timer", in(900))},
     {},
     Plan::wake,
     "zelk-wake-x.timer",
     900,
     900,
     {V::counted_by_name}},
    {"899 s ahead is too close: the earliest the board takes",
     {waiting("zelk-wake-x.timer", in(899))},
     {},
     Plan::wake_late,
     "zelk-wake-x.timer",
     899,
     900,
     {V::counted_by_name}},
    {"already due",
     {waiting("zelk-wake-x.timer", in(-30))},
     {},
     Plan::wake_late,
     "zelk-wake-x.timer",
     -30,
     900,
     {V::counted_by_name}},
    {"a late one wins over a later one",
     {waiting("zelk-wake-soon.timer", in(300)), waiting("zelk-wake-later.timer", in(5000))},
     {},
     Plan::wake_late,
     "zelk-wake-soon.timer",
     300,
     900,
     {V::counted_by_name, V::counted_by_name}},
    {"none counted: ClearTimer",
     {waiting("apt-daily.timer", in(1000))},
     {},
     Plan::clear,
     nullptr,
     0,
     0,
     {V::not_chosen}},
    {"none counted with CLEAR_WHEN_NONE=no: nothing",
     {waiting("apt-daily.timer", in(1000))},
     {"zelk-wake-*.timer", true, 0, false},
     Plan::leave,
     nullptr,
     0,
     0,
     {V::not_chosen}},
    {"no timers at all", {}, {}, Plan::clear, nullptr, 0, 0, {}},
    {"no timers at all, CLEAR_WHEN_NONE=no",
     {},
     {"zelk-wake-*.timer", true, 0, false},
     Plan::leave,
     nullptr,
     0,
     0,
     {}},
    {"the last second there is",
     {waiting("zelk-wake-x.timer", infinity - 1)},
     {},
     Plan::wake,
     "zelk-wake-x.timer",
     static_cast<std::int64_t>((infinity - 1) / us) - now,
     static_cast<std::int64_t>((infinity - 1) / us) - now,
     {V::counted_by_name}},
};

const char* kind_name(Plan::Kind kind)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when Plan::Kind gains one.
    switch (kind) {
    case Plan::wake:
        return "wake";
    case Plan::wake_late:
        return "wake_late";
    case Plan::wake_cut:
        return "wake_cut";
    case Plan::clear:
        return "clear";
    case Plan::leave:
        return "leave";
    case Plan::unknown:
        return "unknown";
    }
    return "?";
}

TEST(WakePlanChoice, Table)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::WakePlanSettings settings;
        // strcpy below needs room for the terminating NUL too, hence less than and not equal. A
        // failed ASSERT leaves the test, so the rows after it do not run.
        ASSERT_LT(std::strlen(c.settings.timers), sizeof settings.timers);
        std::strcpy(settings.timers, c.settings.timers);
        settings.wake_system_timers = c.settings.wake_system_timers;
        settings.early = c.settings.early;
        settings.clear_when_none = c.settings.clear_when_none;

        Plan plan = zelk::choose_plan(c.timers, now, settings);
        // Compared as names so that a failure prints words and not enumerator numbers.
        EXPECT_STREQ(kind_name(plan.kind), kind_name(c.kind));
        EXPECT_EQ(plan.verdicts, c.verdicts);
        // The plan gives its winner as an index into the timers, negative for none. at() throws on
        // an index past the end, which fails the test instead of reading beyond the vector.
        std::string winner = plan.winner < 0 ? "(none)" : c.timers.at(plan.winner).name;
        EXPECT_EQ(winner, c.winner != nullptr ? c.winner : "(none)");
        EXPECT_EQ(plan.running, c.running);
        // Without a winner the two times are not compared, and the zeros in those rows only fill
        // the place. A winner that is wrongly missing has already failed the name comparison
        // above.
        if (plan.winner >= 0) {
            EXPECT_EQ(plan.requested - now, c.requested);
            EXPECT_EQ(plan.due - now, c.due);
        }
    }
}

} // namespace
