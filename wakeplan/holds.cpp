// SPDX-License-Identifier: MIT
// What holds the PC on, and the steps back to power-off.

#include "wakeplan/holds.h"

#include "wakeplan/plan.h"

#include <algorithm>

namespace zelk
{

namespace
{

const WatchedTimer* find_timer(const Snapshot& look, const std::string& name)
{
    auto it = std::find_if(look.timers.begin(), look.timers.end(),
                           [&](const WatchedTimer& timer) { return timer.name == name; });
    return it == look.timers.end() ? nullptr : &*it;
}

// The job woken for: nothing once its timer triggered since the board
// switched the PC on and its unit is no longer busy.
Holding woken_job(const Snapshot& look, const WokenJob& job)
{
    const WatchedTimer* timer = find_timer(look, job.timer);
    if (timer == nullptr)
        return {Hold::job_never_starts, job.timer};
    bool triggered = timer->last_trigger_us >= static_cast<std::uint64_t>(job.switch_on) * 1000000;
    if (triggered)
        return is_busy(timer->unit_state) ? Holding{Hold::job_running, timer->unit} : Holding{};
    // A job with a random delay may start well after its time, as late as
    // the delay allows (its next elapse includes a delay drawn anew at the
    // boot); one whose timer is stopped, or that is next due later than
    // that (its time was missed), will not start.
    bool stopped = timer->active_state != "active" || !is_set(timer->next_realtime_us);
    std::uint64_t latest =
        static_cast<std::uint64_t>(job.due) * 1000000 + timer->randomized_delay_us;
    bool missed = !stopped && timer->next_realtime_us > latest;
    return {stopped || missed ? Hold::job_never_starts : Hold::job_not_started, job.timer};
}

} // namespace

bool is_busy(const std::string& active_state)
{
    return active_state == "active" || active_state == "activating" ||
           active_state == "deactivating" || active_state == "reloading";
}

Holding what_holds(const Snapshot& look, const WokenJob& job, const WakePlanSettings& settings)
{
    if (!look.user_session.empty())
        return {Hold::person, look.user_session};
    if (!look.utmp_login.empty())
        return {Hold::person, look.utmp_login};
    Holding woken = woken_job(look, job);
    if (woken.hold != Hold::nothing)
        return woken;
    auto busy = std::find_if(look.timers.begin(), look.timers.end(),
                             [](const WatchedTimer& timer) { return is_busy(timer.unit_state); });
    if (busy != look.timers.end())
        return {Hold::other_job, busy->unit};
    if (look.jobs > 0)
        return {Hold::job_queue, std::to_string(look.jobs)};
    if (look.system_state != "running" && look.system_state != "degraded")
        return {Hold::system_state, look.system_state};
    if (!look.shutdown_blocker.empty())
        return {Hold::inhibitor, look.shutdown_blocker};
    for (const WatchedTimer& timer : look.timers) {
        if (!timer.counted || !is_set(timer.next_realtime_us))
            continue;
        auto due = static_cast<std::int64_t>(timer.next_realtime_us / 1000000);
        if (due - look.now <= settings.stay_for)
            return {Hold::timer_due, timer.name};
    }
    return {};
}

Decision decide(WatchState* state, const Holding& holding, std::int64_t now,
                const WakePlanSettings& settings)
{
    Decision d;
    if (state->person_seen)
        return d;
    if (holding.hold == Hold::person) {
        state->person_seen = true;
        d.step = state->announced && !state->powering_off ? Decision::cancel : Decision::give_up;
        state->announced = false;
        return d;
    }
    if (state->powering_off)
        return d;
    if (state->announced) {
        if (holding.hold != Hold::nothing) {
            state->announced = false;
            state->quiet_since = -1;
            d.step = Decision::cancel;
            return d;
        }
        if (now >= state->announced_at + settings.grace) {
            state->powering_off = true;
            d.step = Decision::power_off;
            return d;
        }
        d.wake_at = state->announced_at + settings.grace;
        return d;
    }
    if (holding.hold != Hold::nothing) {
        state->quiet_since = -1;
        return d;
    }
    if (state->quiet_since < 0) {
        state->quiet_since = now;
        d.quiet_started = true;
    }
    if (now - state->quiet_since >= settings.quiet) {
        state->announced = true;
        state->announced_at = now;
        d.step = Decision::announce;
        d.wake_at = now + settings.grace;
        return d;
    }
    d.wake_at = state->quiet_since + settings.quiet;
    return d;
}

} // namespace zelk
