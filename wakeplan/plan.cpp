// SPDX-License-Identifier: MIT
// Choosing the timer to wake up for.

#include "wakeplan/plan.h"

#include "support/wakeup.h"

#include <cstring>
#include <fnmatch.h>

namespace zelk
{

namespace
{

TimerVerdict judge(const TimerUnit& timer, const WakePlanSettings& settings)
{
    bool by_name = name_matches(settings.timers, timer.name);
    if (!by_name && !(timer.wake_system && settings.wake_system_timers))
        return TimerVerdict::not_chosen;
    if (timer.load_state != "loaded")
        return TimerVerdict::not_loaded;
    if (timer.active_state != "active" ||
        (timer.sub_state != "waiting" && timer.sub_state != "running"))
        return TimerVerdict::not_active;
    // While its job runs a timer has no next elapse, and its calendar
    // entries hold the one just passed: systemd sets the next once the
    // job's service has stopped.
    if (timer.sub_state == "running" && !is_set(timer.next_realtime))
        return TimerVerdict::still_running;
    // The monotonic clock starts again at the next boot: a job due on it
    // would not run at the time it gives now.
    if (!is_set(planned_elapse(timer).realtime))
        return is_set(timer.next_monotonic) ? TimerVerdict::monotonic_only
                                            : TimerVerdict::no_next_elapse;
    return by_name ? TimerVerdict::counted_by_name : TimerVerdict::counted_by_wake_system;
}

} // namespace

PlannedElapse planned_elapse(const TimerUnit& timer)
{
    // While the job runs the calendar entries are the elapse just passed.
    if (timer.random_delay != 0 && !timer.fixed_random_delay && timer.sub_state == "waiting" &&
        is_set(timer.calendar_next))
        return {timer.calendar_next, true};
    return {timer.next_realtime, false};
}

bool counts(TimerVerdict verdict)
{
    return verdict == TimerVerdict::counted_by_name ||
           verdict == TimerVerdict::counted_by_wake_system;
}

bool name_matches(const char* patterns, const std::string& name)
{
    const char* p = patterns;
    for (;;) {
        p += std::strspn(p, " \t");
        std::size_t n = std::strcspn(p, " \t");
        if (n == 0)
            return false;
        std::string pattern(p, n);
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
            return true;
        p += n;
    }
}

Plan choose_plan(const std::vector<TimerUnit>& timers, std::int64_t now,
                 const WakePlanSettings& settings)
{
    Plan plan;
    plan.verdicts.reserve(timers.size());
    for (std::size_t i = 0; i < timers.size(); ++i) {
        TimerVerdict verdict = judge(timers[i], settings);
        plan.verdicts.push_back(verdict);
        if (verdict == TimerVerdict::still_running)
            plan.running.push_back(static_cast<int>(i));
        if (!counts(verdict))
            continue;
        auto due = static_cast<std::int64_t>(planned_elapse(timers[i]).realtime / 1000000);
        if (plan.winner < 0 || due < plan.due ||
            (due == plan.due &&
             timers[i].name < timers[static_cast<std::size_t>(plan.winner)].name)) {
            plan.winner = static_cast<int>(i);
            plan.due = due;
        }
    }
    if (plan.winner < 0) {
        // The running job's own wake-up has fired already; a ClearTimer
        // would say there is no job where one is only not known.
        if (!plan.running.empty())
            plan.kind = Plan::unknown;
        else
            plan.kind = settings.clear_when_none ? Plan::clear : Plan::leave;
        return plan;
    }
    plan.requested = plan.due - settings.early;
    // The board takes no time less than minimum_lead ahead: the earliest
    // it takes is sent instead.
    if (is_too_close(plan.requested, now)) {
        plan.kind = is_too_close(plan.due, now) ? Plan::wake_late : Plan::wake_cut;
        plan.requested = earliest_wakeup(now);
    } else {
        plan.kind = Plan::wake;
    }
    return plan;
}

} // namespace zelk
