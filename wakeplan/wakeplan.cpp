// SPDX-License-Identifier: MIT
// The planner's run and its lines.
//
// Every line names the timer and its time in local time, with the zone,
// and in UTC, so that a journal read later, or elsewhere, says the same.

#include "wakeplan/wakeplan.h"

#include "support/fifo.h"
#include "support/message.h"
#include "support/report.h"
#include "support/waits.h"
#include "support/wakeup.h"
#include "wakeplan/cycle.h"
#include "wakeplan/moment.h"
#include "wakeplan/plan.h"
#include "wakeplan/timers.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <syslog.h>
#include <utility>

namespace zelk
{

namespace
{

// How long a stop waits for the jobs still running, and how often it asks
// again meanwhile.  With the query's own bound the stop stays within
// query_limit_ms + running_wait_ms, under the unit's TimeoutStopSec=30s.
constexpr int running_wait_ms = 15000;
// This is the pause between two queries, not the period of the loop: each round also opens a bus
// connection of its own in query_timers(), so a much smaller value would mostly add connections at
// a busy moment.
constexpr int running_poll_ms = 100;

// The fraction is dropped, so a time is never given later than it is: 1999999 µs is second 1.
std::int64_t seconds_of(std::uint64_t us)
{
    return static_cast<std::int64_t>(us / 1000000);
}

// A timer with a next elapse on both clocks is shown by the realtime one alone, as only that can
// be given as a date.
std::string next_text(const TimerUnit& timer)
{
    if (is_set(timer.next_realtime))
        return "next " + moment_text(seconds_of(timer.next_realtime));
    if (!is_set(timer.next_monotonic))
        return "no next elapse";
    std::uint64_t now = monotonic_now_us();
    // Both values are unsigned, so an elapse already past would wrap round to a huge wait if it
    // were subtracted unchecked; it is shown as 0 s instead.
    std::uint64_t left = timer.next_monotonic > now ? timer.next_monotonic - now : 0;
    return "next in " + std::to_string(left / 1000000) + " s on the monotonic clock";
}

// Which of its times a counted timer is planned for, and why, when it has
// a random delay.
std::string elapse_text(const TimerUnit& timer)
{
    // The result is appended straight to a verdict, which is why the texts below begin with "; "
    // and why a timer without a random delay adds nothing.
    if (timer.random_delay == 0)
        return "";
    PlannedElapse elapse = planned_elapse(timer);
    // This case goes first because the time planned for then differs from the next elapse that
    // list_timers() prints on the same line. With a calendar time of 03:00 and a drawn delay of 7
    // minutes, the line says next 03:07 but planned for 03:00.
    if (elapse.calendar)
        return "; planned for its calendar time, " + moment_text(seconds_of(elapse.realtime)) +
               ", not its next elapse: RandomizedDelaySec= draws a new delay at every start "
               "(FixedRandomDelay=no), so after a boot the job runs at that time or later";
    if (timer.fixed_random_delay)
        return "; planned for its next elapse, random delay included: FixedRandomDelay=yes "
               "keeps the delay the same across boots";
    return "";
}

// The wording must keep to the rules of choose_plan(), which gives the verdict; nothing is decided
// again here. The switch has no default, so a verdict added to the enum without a case here gets
// the empty text at the end.
std::string verdict_text(TimerVerdict verdict, const TimerUnit& timer,
                         const WakePlanSettings& settings)
{
    switch (verdict) {
    case TimerVerdict::counted_by_name:
        return "counts: its name matches TIMERS" + elapse_text(timer);
    case TimerVerdict::counted_by_wake_system:
        return "counts: it is WakeSystem=yes" + elapse_text(timer);
    // A WakeSystem=yes timer can end up here only through the setting, so it gets a text that
    // names WAKE_SYSTEM_TIMERS as the other way to have it counted.
    case TimerVerdict::not_chosen:
        return timer.wake_system && !settings.wake_system_timers
                   ? "not counted: its name matches no glob of TIMERS, and "
                     "WAKE_SYSTEM_TIMERS=no leaves out its WakeSystem=yes"
                   : "not counted: its name matches no glob of TIMERS and it is not "
                     "WakeSystem=yes";
    // query_timers() asks for the load error just for timers whose state is not "loaded", and the
    // text may still be empty, in which case the colon is left out too.
    case TimerVerdict::not_loaded:
        return "not counted: it is " + timer.load_state + ", not loaded" +
               (timer.load_error.empty() ? "" : ": " + timer.load_error);
    case TimerVerdict::not_active:
        return "not counted: it is " + timer.active_state + " (" + timer.sub_state +
               "), not waiting";
    case TimerVerdict::still_running:
        return "not counted yet: it is running its job, and systemd sets its next elapse once "
               "the job has ended (at a shutdown the planner waits " +
               std::to_string(running_wait_ms / 1000) + " s at most for that)";
    case TimerVerdict::monotonic_only:
        return "not counted: its next elapse is on the monotonic clock alone, which starts "
               "again at the next boot";
    case TimerVerdict::no_next_elapse:
        return "not counted: it has no next elapse";
    }
    return "";
}

// plan.verdicts runs parallel to timers, so plan must have been made from this same vector, in
// this same order.
void list_timers(const std::vector<TimerUnit>& timers, const Plan& plan,
                 const WakePlanSettings& settings)
{
    int counted = 0;
    for (std::size_t i = 0; i < timers.size(); ++i) {
        const TimerUnit& timer = timers[i];
        counted += counts(plan.verdicts[i]) ? 1 : 0;
        nvprintf(LOG_NOTICE, "%s: %s; %s\n", timer.name.c_str(), next_text(timer).c_str(),
                 verdict_text(plan.verdicts[i], timer, settings).c_str());
    }
    nvprintf(LOG_NOTICE, "%zu timers, %d counted.\n", timers.size(), counted);
    nvprintf(LOG_NOTICE,
             "while zelk-wakeplan.service is enabled it sets the board's timer at every "
             "shutdown, and a time set by hand with ZelkWakeUp is replaced then: give such a job "
             "a timer unit file whose name TIMERS matches (a systemd-run timer lasts only until "
             "the next boot)\n");
}

// The timers still running their job when the plan is made: waited_s
// seconds were waited for them.
void print_running(const std::vector<TimerUnit>& timers, const Plan& plan, int waited_s)
{
    // With 0 seconds the phrase is left out: nothing was waited for in show mode, and a wait of
    // under half a second is rounded down to 0.
    std::string waited = waited_s > 0 ? " after " + std::to_string(waited_s) + " s" : "";
    // plan.running holds indices into timers, so both must come from the same query. The two
    // formats take the same arguments in the same order, and a change to one must keep that.
    for (int i : plan.running)
        nvprintf(LOG_WARNING,
                 plan.winner >= 0 ? "%s is still running its job%s: its next run is not known, "
                                    "and the PC is woken for the earliest of the other timers\n"
                                  : "%s is still running its job%s: its next run is not known, "
                                    "and the PC will not wake for it\n",
                 timers[static_cast<std::size_t>(i)].name.c_str(), waited.c_str());
}

// The plan's own line, before ZelkWakeUp's.
void print_plan(const std::vector<TimerUnit>& timers, const Plan& plan,
                const WakePlanSettings& settings, const WakeUp& wakeup)
{
    // The three wake kinds index timers with plan.winner unchecked, so they require a winner; the
    // other kinds do not touch it. A plan that cannot give the time asked for is a warning, the
    // rest are notices.
    switch (plan.kind) {
    case Plan::wake: {
        const TimerUnit& winner = timers[static_cast<std::size_t>(plan.winner)];
        if (settings.early == 0)
            nvprintf(LOG_NOTICE, "waking for %s, due %s\n", winner.name.c_str(),
                     moment_text(plan.due).c_str());
        else
            nvprintf(LOG_NOTICE, "waking for %s, due %s, to be up by %s (EARLY=%d)\n",
                     winner.name.c_str(), moment_text(plan.due).c_str(),
                     moment_text(plan.requested).c_str(), settings.early);
        return;
    }
    // The time shown is wakeup.wakeup, what the board will really do, and not plan.requested,
    // which is too near for it.
    case Plan::wake_late: {
        const TimerUnit& winner = timers[static_cast<std::size_t>(plan.winner)];
        nvprintf(
            LOG_WARNING,
            "%s is due %s, too soon for the board to wake the PC for it: it switches the PC on "
            "at %s, the earliest it can; if the PC is up after the job is due, %s\n",
            winner.name.c_str(), moment_text(plan.due).c_str(), moment_text(wakeup.wakeup).c_str(),
            winner.persistent ? "the job runs late, at the boot, as the timer is Persistent=yes"
                              : "the job is missed, as the timer is not Persistent=yes");
        return;
    }
    // For example, at 09:20 a job due at 10:00 with EARLY=1800 would have the PC up by 09:30, only
    // 10 minutes ahead. The board needs 15, so the PC comes on at 09:35, later than asked but
    // before the job.
    case Plan::wake_cut: {
        const TimerUnit& winner = timers[static_cast<std::size_t>(plan.winner)];
        nvprintf(LOG_WARNING,
                 "waking for %s, due %s: EARLY=%d would have the PC up by %s, less than the "
                 "board's 15 minutes ahead; it switches the PC on at %s instead, the earliest "
                 "it can, still before the job\n",
                 winner.name.c_str(), moment_text(plan.due).c_str(), settings.early,
                 moment_text(plan.due - settings.early).c_str(),
                 moment_text(wakeup.wakeup).c_str());
        return;
    }
    case Plan::clear:
        nvprintf(LOG_NOTICE, "no timer to wake for: the board's timer is cleared\n");
        return;
    case Plan::unknown:
        nvprintf(LOG_NOTICE, "no timer to wake for that is known: the board's timer is left as "
                             "it is\n");
        return;
    case Plan::leave:
        nvprintf(LOG_NOTICE,
                 "no timer to wake for: the board's timer is left as it is (CLEAR_WHEN_NONE=no)\n");
        return;
    }
}

// These branches mirror what run_wakeplan() does in send mode and must change with it: leave and
// unknown send nothing, clear sends ClearTimer, and every wake kind, late and cut included, sends
// SetTimer.
void print_not_sent(const Plan& plan, const WakeUp& wakeup)
{
    if (plan.kind == Plan::leave || plan.kind == Plan::unknown)
        nvprintf(LOG_NOTICE, "would send nothing\n");
    else if (plan.kind == Plan::clear)
        nvprintf(LOG_NOTICE, "would send 'ClearTimer'\n");
    else
        nvprintf(LOG_NOTICE,
                 "would send 'SetTimer': the board would switch the PC on in %d seconds, at %s\n",
                 wakeup.delay, moment_text(wakeup.wakeup).c_str());
}

// At a shutdown systemd stops a job's service while the planner runs, and
// arms its timer again once the service has stopped: the timers are asked
// for again every running_poll_ms until no counted timer runs its job, or
// running_wait_ms have passed (each query within what is left of them).
// *query, *plan and *now are those of the last answer; one that cannot be
// had ends the wait with the answer before it.  Returns the seconds waited.
int wait_for_running_jobs(const WakePlanSettings& settings, TimerQuery* query, Plan* plan,
                          std::int64_t* now)
{
    for (int i : plan->running)
        nvprintf(LOG_NOTICE,
                 "%s is running its job: waiting for systemd to set its next elapse once the "
                 "job has ended, %d s at most\n",
                 query->timers[static_cast<std::size_t>(i)].name.c_str(), running_wait_ms / 1000);
    // The end is fixed once, before the first round, so slow queries use up the wait instead of
    // lengthening it.
    const timespec end = add_ms(monotonic_now(), running_wait_ms);
    long left_ms = running_wait_ms;
    while (!plan->running.empty()) {
        // The pause comes before the query because the caller has only just had an answer; asking
        // at once would most likely give the same one.
        wait_for(-1, 0, running_poll_ms, nullptr);
        timespec left = time_left(end);
        // Parts of a millisecond are dropped: 2 s and 350000000 ns make 2350, and less than 1 ms
        // makes 0, which ends the wait before a query is given no time at all.
        left_ms = left.tv_sec * 1000L + left.tv_nsec / 1000000L;
        if (left_ms <= 0)
            break;
        // With 14900 ms left the query gets its usual 10000, with 2350 left just those 2350. The
        // minimum also keeps the value within an int.
        TimerQuery again = query_timers(static_cast<int>(std::min<long>(left_ms, query_limit_ms)));
        // The answer is held in a local until it is known to be good, so that a failure cannot
        // leave the plan's indices pointing into another list of timers.
        if (!again.error.empty())
            break;
        *query = std::move(again);
        *now = std::time(nullptr);
        *plan = choose_plan(query->timers, *now, settings);
    }
    // Rounded to the nearest second: with 12400 ms left, 2600 were used and 3 is returned. A
    // negative rest counts as 0, so the result is 15 at most. left_ms was taken before the last
    // query, whose own time is therefore not included.
    return static_cast<int>((running_wait_ms - std::max(left_ms, 0L) + 500) / 1000);
}

} // namespace

// On any fault *settings keeps what it held, since read_wakeplan_config() fills it only when there
// is none.
bool load_wakeplan_settings(const char* path, bool named, WakePlanSettings* settings)
{
    return load_settings([path, named, settings](FaultSink sink) {
        return read_wakeplan_config(path, named, settings, sink);
    });
}

// The lines have the form and order of the configuration file's keys, and TIMERS is quoted because
// its globs are separated by blanks. A key added to plan_keys needs its own line here to be shown.
void print_wakeplan_settings(const WakePlanSettings& settings)
{
    nvprintf(LOG_NOTICE, "TIMERS=\"%s\"\n", settings.timers);
    nvprintf(LOG_NOTICE, "WAKE_SYSTEM_TIMERS=%s\n", settings.wake_system_timers ? "yes" : "no");
    nvprintf(LOG_NOTICE, "EARLY=%d\n", settings.early);
    nvprintf(LOG_NOTICE, "CLEAR_WHEN_NONE=%s\n", settings.clear_when_none ? "yes" : "no");
    nvprintf(LOG_NOTICE, "WOKEN_WINDOW=%d\n", settings.woken_window);
    nvprintf(LOG_NOTICE, "POWER_OFF_WHEN_DONE=%s\n", settings.power_off_when_done ? "yes" : "no");
    nvprintf(LOG_NOTICE, "STAY_FOR=%d\n", settings.stay_for);
    nvprintf(LOG_NOTICE, "QUIET=%d\n", settings.quiet);
    nvprintf(LOG_NOTICE, "GRACE=%d\n", settings.grace);
}

// Returns 0 when the plan was shown, sent or needed no sending, 2 when systemd could not be asked
// or the daemon's input not opened, and otherwise the status of program_wakeup().
int run_wakeplan(const WakePlanSettings& settings, PlanMode mode)
{
    TimerQuery query = query_timers();
    if (!query.error.empty()) {
        nvprintf(LOG_ERR, "cannot ask systemd for its timers: %s\n", query.error.c_str());
        nvprintf(LOG_ERR, "the board's timer is left as it is.\n");
        // The other modes never write a record, so only a send has to say that the old one stands.
        if (mode == PlanMode::send)
            say_record_kept();
        return 2;
    }
    for (const GoneTimer& gone : query.gone)
        nvprintf(LOG_WARNING,
                 "%s is left out: its unit was gone when its settings were asked for (%s)\n",
                 gone.name.c_str(), gone.error.c_str());
    // The clock is read after each answer of systemd: the plan and the
    // record are made for the same moment.
    std::int64_t now = std::time(nullptr);
    Plan plan = choose_plan(query.timers, now, settings);
    int waited_s = 0;
    // Show mode reports a running timer as it is and answers at once. The mode that only says what
    // would be sent does wait, so that it reaches its plan the way a real send does.
    if (!plan.running.empty() && mode != PlanMode::show) {
        waited_s = wait_for_running_jobs(settings, &query, &plan, &now);
    }
    // This has to follow the wait, which may have replaced both plan and now: a delay counted from
    // the earlier clock would be up to 15 seconds off. A clear has no requested time to work from.
    WakeUp wakeup = plan.kind == Plan::clear ? clear_wakeup() : decide_wakeup(plan.requested, now);
    if (mode == PlanMode::show)
        list_timers(query.timers, plan, settings);
    print_running(query.timers, plan, waited_s);
    print_plan(query.timers, plan, settings, wakeup);
    // Past this point the run has effects: the board is programmed and the record written.
    if (mode != PlanMode::send) {
        print_not_sent(plan, wakeup);
        if (mode == PlanMode::show)
            show_cycle();
        return 0;
    }
    // Nothing is sent, yet the plan is recorded, so that the record speaks of this stop and not of
    // an earlier one. The daemon is not needed for it, hence the return before its input is
    // opened.
    if (plan.kind == Plan::leave || plan.kind == Plan::unknown) {
        record_plan(plan, wakeup, query.timers, now);
        return 0;
    }
    // Opened only now, after the plan's lines are out, so the journal tells what was planned even
    // when the daemon cannot be reached.
    Fd fifo = open_daemon_input();
    if (!fifo) {
        report_unopened(DaemonFifo::input);
        say_record_kept();
        return 2;
    }
    int status = program_wakeup(fifo, wakeup);
    // What the board was not told is not recorded: it still holds the
    // time the last record gives.
    if (status == 0)
        record_plan(plan, wakeup, query.timers, now);
    else
        say_record_kept();
    return status;
}

} // namespace zelk
