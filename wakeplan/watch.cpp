// SPDX-License-Identifier: MIT
// The watcher's loop and its conversation with systemd and logind.
//
// It sleeps between changes: systemd and logind tell it of them by
// signals, which it asks for by match rules for what it watches alone
// (the end of a job, the units that timers start, sessions, inhibitors),
// and it looks at the system again after each, and once a minute besides.
// Every wait is on the monotonic clock, which NTP does not move.  Without
// the bus it keeps the PC on and connects again, every 15 s at most.

#include "wakeplan/watch.h"

#include "support/message.h"
#include "support/waits.h"
#include "wakeplan/bus.h"
#include "wakeplan/moment.h"
#include "wakeplan/plan.h"
#include "wakeplan/record.h"
#include "wakeplan/timers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <set>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>
#include <utmpx.h>

namespace zelk
{

namespace
{

constexpr std::int64_t regular_look_s = 60;
constexpr std::int64_t reconnect_s = 15;

std::int64_t monotonic_s()
{
    return monotonic_now().tv_sec;
}

std::string read_error(int r)
{
    return std::string("its answer cannot be read: ") + std::strerror(-r);
}

// Every timer, as the planner asks for them, the unit it starts and
// that unit's state; which count.
std::string look_at_timers(sd_bus* bus, const WakePlanSettings& settings, Snapshot* look,
                           std::vector<std::string>* unit_paths)
{
    TimerQuery query = query_timers();
    if (!query.error.empty())
        return query.error;
    Plan plan = choose_plan(query.timers, look->now, settings);
    std::vector<std::string> started;
    for (std::size_t i = 0; i < query.timers.size(); ++i) {
        const TimerUnit& unit = query.timers[i];
        WatchedTimer watched;
        watched.name = unit.name;
        watched.active_state = unit.active_state;
        watched.unit = unit.unit;
        watched.last_trigger_us = unit.last_trigger;
        watched.next_realtime_us = unit.next_realtime;
        watched.randomized_delay_us = unit.random_delay;
        watched.counted = counts(plan.verdicts[i]);
        look->timers.push_back(watched);
        if (!unit.unit.empty())
            started.push_back(unit.unit);
    }
    if (started.empty())
        return "";
    // Every loaded unit: one that is not loaded does not run.
    BusMessage reply;
    std::string error =
        call_method(bus, systemd_service, systemd_path, systemd_manager, "ListUnits", &reply);
    if (!error.empty())
        return error;
    std::vector<UnitRow> rows;
    int r = read_unit_rows(reply.get(), &rows);
    if (r < 0)
        return "ListUnits: " + read_error(r);
    for (const UnitRow& row : rows) {
        bool followed = false;
        for (WatchedTimer& timer : look->timers) {
            if (timer.unit != row.name)
                continue;
            timer.unit_state = row.active_state;
            followed = true;
        }
        if (followed)
            unit_paths->push_back(row.path);
    }
    return "";
}

// The first session of class user, as "session ID of USER".
std::string look_at_sessions(sd_bus* bus, std::string* found)
{
    BusMessage reply;
    std::string error =
        call_method(bus, logind_service, logind_path, logind_manager, "ListSessions", &reply);
    if (!error.empty())
        return error;
    struct Session {
        std::string id, user, path;
    };
    std::vector<Session> sessions;
    int r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(susso)");
    while (r > 0) {
        const char* id = nullptr;
        std::uint32_t uid = 0;
        const char* user = nullptr;
        const char* seat = nullptr;
        const char* path = nullptr;
        r = sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path);
        if (r > 0)
            sessions.push_back({id, user, path});
    }
    if (r < 0)
        return "ListSessions: " + read_error(r);
    for (const Session& s : sessions) {
        std::string session_class;
        error = get_string_property(bus, logind_service, s.path.c_str(),
                                    "org.freedesktop.login1.Session", "Class", &session_class);
        // A session may end between the list and the question.
        if (!error.empty())
            continue;
        // A display manager's greeter is class greeter: no person yet.
        if (session_class == "user") {
            *found = "session " + s.id + " of " + s.user;
            return "";
        }
    }
    return "";
}

// The first block inhibitor of shutdown, as "WHO (WHY)".  logind holds no
// root caller to one, so the watcher heeds them itself.
std::string look_at_inhibitors(sd_bus* bus, std::string* found)
{
    BusMessage reply;
    std::string error =
        call_method(bus, logind_service, logind_path, logind_manager, "ListInhibitors", &reply);
    if (!error.empty())
        return error;
    int r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(ssssuu)");
    while (r > 0) {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;
        r = sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r <= 0 || std::strcmp(mode, "block") != 0)
            continue;
        // WHAT is a list such as "shutdown:sleep".
        std::string list = std::string(":") + what + ":";
        if (list.find(":shutdown:") != std::string::npos && found->empty())
            *found = std::string(who) + " (" + why + ")";
    }
    if (r < 0)
        return "ListInhibitors: " + read_error(r);
    return "";
}

// A login recorded in utmp whose process still lives, as "USER on LINE":
// a system without pam_systemd still records ssh and console logins there.
std::string utmp_login()
{
    std::string found;
    setutxent();
    while (const utmpx* u = getutxent()) {
        if (u->ut_type != USER_PROCESS || u->ut_pid <= 0)
            continue;
        // EPERM: it lives, as another user's.
        if (kill(u->ut_pid, 0) != 0 && errno == ESRCH)
            continue;
        found = std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)) + " on " +
                std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
        break;
    }
    endutxent();
    return found;
}

} // namespace

std::string look_at_system(sd_bus* bus, const WakePlanSettings& settings, Snapshot* look,
                           std::vector<std::string>* unit_paths)
{
    look->now = std::time(nullptr);
    std::string error = look_at_timers(bus, settings, look, unit_paths);
    if (!error.empty())
        return error;
    BusMessage reply;
    error = call_method(bus, systemd_service, systemd_path, systemd_manager, "ListJobs", &reply);
    if (!error.empty())
        return error;
    int r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(usssoo)");
    while (r > 0) {
        r = sd_bus_message_skip(reply.get(), "(usssoo)");
        if (r > 0)
            ++look->jobs;
    }
    if (r < 0)
        return "ListJobs: " + read_error(r);
    error = get_string_property(bus, systemd_service, systemd_path, systemd_manager, "SystemState",
                                &look->system_state);
    if (error.empty())
        error = look_at_sessions(bus, &look->user_session);
    if (error.empty())
        error = look_at_inhibitors(bus, &look->shutdown_blocker);
    look->utmp_login = utmp_login();
    return error;
}

namespace
{

struct Watcher {
    const WakePlanSettings& settings;
    WokenJob job;
    SystemBus bus;
    bool changed = true;            // a signal came: look again
    std::set<std::string> matched;  // the unit paths with a match rule
    std::int64_t next_connect = 0;  // monotonic seconds
    std::int64_t last_look = -1000; // monotonic seconds
    bool bus_lost_said = false;
    Holding said; // the hold the last line gave
    bool said_any = false;
    WatchState state;

    explicit Watcher(const WakePlanSettings& s) : settings(s) {}
};

int on_signal(sd_bus_message* signal, void* watcher, sd_bus_error* error)
{
    // Whatever it says: the next look sees the change.
    static_cast<void>(signal);
    static_cast<void>(error);
    static_cast<Watcher*>(watcher)->changed = true;
    return 0;
}

std::string add_match(Watcher& w, const char* rule)
{
    int r = sd_bus_add_match(w.bus.get(), nullptr, rule, on_signal, &w);
    if (r < 0)
        return std::string("the match rule cannot be added: ") + std::strerror(-r);
    return "";
}

// Connects, asks systemd for its signals and adds the rules of what the
// watcher follows.
std::string connect(Watcher& w)
{
    w.matched.clear();
    std::string error = connect_system_bus(&w.bus);
    BusMessage reply;
    if (error.empty())
        error = call_method(w.bus.get(), systemd_service, systemd_path, systemd_manager,
                            "Subscribe", &reply);
    const char* rules[] = {
        "type='signal',sender='org.freedesktop.systemd1',path='/org/freedesktop/systemd1',"
        "interface='org.freedesktop.systemd1.Manager',member='JobRemoved'",
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.login1.Manager',member='SessionNew'",
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.login1.Manager',member='SessionRemoved'",
        // BlockInhibited changes with every block inhibitor taken or let go.
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
    };
    for (const char* rule : rules)
        if (error.empty())
            error = add_match(w, rule);
    if (!error.empty())
        w.bus.reset();
    return error;
}

// Follows the changes of each unit that a timer starts (one that ends
// without a job, a service of Type=simple say).
void follow_units(Watcher& w, const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        if (w.matched.count(path) != 0)
            continue;
        std::string rule = "type='signal',sender='org.freedesktop.systemd1',path='" + path +
                           "',interface='org.freedesktop.DBus.Properties',member='"
                           "PropertiesChanged'";
        if (add_match(w, rule.c_str()).empty())
            w.matched.insert(path);
    }
}

std::string look(Watcher& w, Snapshot* snapshot)
{
    std::vector<std::string> paths;
    std::string error = look_at_system(w.bus.get(), w.settings, snapshot, &paths);
    if (error.empty())
        follow_units(w, paths);
    return error;
}

// The line of what holds the PC on, when it is not the one said last.
void say_holding(Watcher& w, const Holding& h)
{
    if (w.said_any && h.hold == w.said.hold && h.what == w.said.what)
        return;
    w.said = h;
    w.said_any = true;
    const char* what = h.what.c_str();
    switch (h.hold) {
    case Hold::nothing:
        return;
    case Hold::person:
        nvprintf(LOG_NOTICE,
                 "a person uses the PC (%s): this boot is never powered off automatically\n", what);
        return;
    case Hold::job_not_started:
        nvprintf(LOG_NOTICE, "waiting for the job of %s to run\n", what);
        return;
    case Hold::job_never_starts:
        nvprintf(LOG_NOTICE,
                 "the job of %s will not run: its timer is gone, stopped, or its time was "
                 "missed; the PC stays on\n",
                 what);
        return;
    case Hold::job_running:
        nvprintf(LOG_NOTICE, "the job runs: %s\n", what);
        return;
    case Hold::other_job:
        nvprintf(LOG_NOTICE, "the PC stays on: %s, started by a timer, is at work\n", what);
        return;
    case Hold::job_queue:
        nvprintf(LOG_NOTICE, "the PC stays on: systemd has %s jobs queued\n", what);
        return;
    case Hold::system_state:
        nvprintf(LOG_NOTICE, "the PC stays on: the system is %s\n", what);
        return;
    case Hold::inhibitor:
        nvprintf(LOG_NOTICE, "the PC stays on: %s blocks the shutdown\n", what);
        return;
    case Hold::timer_due:
        nvprintf(LOG_NOTICE, "the PC stays on: %s is due within STAY_FOR=%d s\n", what,
                 w.settings.stay_for);
        return;
    }
}

std::string schedule_power_off(Watcher& w)
{
    struct Arguments {
        std::uint64_t when;
    };
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    Arguments a{static_cast<std::uint64_t>(ts.tv_sec + w.settings.grace) * 1000000 +
                static_cast<std::uint64_t>(ts.tv_nsec) / 1000};
    BusMessage reply;
    return call_method(
        w.bus.get(), logind_service, logind_path, logind_manager, "ScheduleShutdown", &reply,
        [](sd_bus_message* m, const void* args) {
            return sd_bus_message_append(m, "st", "poweroff",
                                         static_cast<const Arguments*>(args)->when);
        },
        &a);
}

std::string cancel_power_off(Watcher& w)
{
    BusMessage reply;
    return call_method(w.bus.get(), logind_service, logind_path, logind_manager,
                       "CancelScheduledShutdown", &reply);
}

enum class Outcome { go_on, done, refused };

// One look and what follows from it.
Outcome look_and_act(Watcher& w, std::int64_t now, std::int64_t* wake_at)
{
    Snapshot snapshot;
    std::string error = look(w, &snapshot);
    w.last_look = now;
    if (!error.empty()) {
        nvprintf(LOG_WARNING, "the system bus is lost (%s): the PC stays on\n", error.c_str());
        w.bus.reset();
        w.bus_lost_said = true;
        w.next_connect = now + reconnect_s;
        w.state.quiet_since = -1;
        return Outcome::go_on;
    }
    Holding h = what_holds(snapshot, w.job, w.settings);
    Decision d = decide(&w.state, h, now, w.settings);
    if (h.hold != Hold::nothing || d.step != Decision::cancel)
        say_holding(w, h);
    if (d.quiet_started) {
        w.said = Holding{};
        nvprintf(LOG_NOTICE,
                 "the jobs are done and nothing holds the PC on: it powers off after QUIET=%d s "
                 "of quiet\n",
                 w.settings.quiet);
    }
    *wake_at = d.wake_at;
    switch (d.step) {
    case Decision::wait:
        return Outcome::go_on;
    case Decision::announce:
        error = schedule_power_off(w);
        if (!error.empty()) {
            nvprintf(LOG_ERR, "logind refuses the power-off (%s): the PC stays on\n",
                     error.c_str());
            return Outcome::refused;
        }
        nvprintf(LOG_NOTICE, "the PC was quiet for %d s: powering off in GRACE=%d s\n",
                 w.settings.quiet, w.settings.grace);
        return Outcome::go_on;
    case Decision::cancel:
        error = cancel_power_off(w);
        if (!error.empty())
            nvprintf(LOG_ERR, "the power-off cannot be cancelled: %s\n", error.c_str());
        else
            nvprintf(LOG_NOTICE, "the power-off is cancelled: %s\n",
                     h.hold == Hold::person ? "a person uses the PC" : "the PC is in use again");
        say_holding(w, h);
        return w.state.person_seen ? Outcome::done : Outcome::go_on;
    case Decision::give_up:
        return Outcome::done;
    case Decision::power_off:
        nvprintf(LOG_NOTICE, "powering off\n");
        return Outcome::go_on;
    }
    return Outcome::go_on;
}

// Waits for the bus, a signal to end, or the deadline (monotonic
// seconds).  Returns false when a signal ends the watcher.
bool wait_for(Watcher& w, int signals, std::int64_t deadline)
{
    pollfd fds[2] = {{signals, POLLIN, 0}, {-1, 0, 0}};
    std::int64_t limit_ms = (deadline - monotonic_s()) * 1000;
    if (w.bus) {
        fds[1].fd = sd_bus_get_fd(w.bus.get());
        int events = sd_bus_get_events(w.bus.get());
        fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(w.bus.get(), &until) >= 0 && until != UINT64_MAX) {
            std::uint64_t now_us = monotonic_now_us();
            auto bus_ms = static_cast<std::int64_t>(until > now_us ? (until - now_us) / 1000 : 0);
            limit_ms = std::min(limit_ms, bus_ms);
        }
    }
    if (limit_ms < 0)
        limit_ms = 0;
    int n = poll(fds, w.bus ? 2 : 1, static_cast<int>(std::min<std::int64_t>(limit_ms, 60000)));
    if (n > 0 && (fds[0].revents & POLLIN) != 0)
        return false;
    if (w.bus) {
        int r = 0;
        while ((r = sd_bus_process(w.bus.get(), nullptr)) > 0) {
        }
        if (r < 0) {
            nvprintf(LOG_WARNING, "the system bus is lost (%s): the PC stays on\n",
                     std::strerror(-r));
            w.bus.reset();
            w.next_connect = monotonic_s() + reconnect_s;
            w.state.quiet_since = -1;
        }
    }
    return true;
}

// The job of this boot, from its verdict; false when there is none.
bool woken_job(WokenJob* job)
{
    BootVerdict v;
    bool missing = false;
    std::string fault = read_verdict(verdict_path, &v, &missing);
    std::string boot_id = current_boot_id();
    if (missing || !fault.empty() || boot_id.empty() || v.boot_id != boot_id) {
        nvprintf(LOG_ERR, "no verdict on this boot (%s): the PC stays on\n",
                 missing          ? "none yet"
                 : !fault.empty() ? fault.c_str()
                                  : "of another boot");
        return false;
    }
    if (!v.woken) {
        nvprintf(LOG_NOTICE, "not woken by the board's timer (%s): the PC stays on\n",
                 v.why.c_str());
        return false;
    }
    job->timer = v.timer;
    job->switch_on = v.switch_on;
    job->due = v.due;
    return true;
}

} // namespace

int run_watch(const WakePlanSettings& settings)
{
    if (!settings.power_off_when_done) {
        nvprintf(LOG_NOTICE, "POWER_OFF_WHEN_DONE=no: the PC stays on when its jobs are done\n");
        return 0;
    }
    Watcher w(settings);
    if (!woken_job(&w.job))
        return 2;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int signals = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        nvprintf(LOG_ERR, "cannot wait for signals: %s\n", std::strerror(errno));
        return 2;
    }
    nvprintf(LOG_NOTICE,
             "woken for %s, due %s: watching for the end of the jobs (QUIET=%d s, GRACE=%d s)\n",
             w.job.timer.c_str(), moment_text(w.job.due).c_str(), settings.quiet, settings.grace);
    std::int64_t wake_at = -1;
    for (;;) {
        std::int64_t now = monotonic_s();
        if (!w.bus && now >= w.next_connect) {
            std::string error = connect(w);
            if (!error.empty()) {
                if (!w.bus_lost_said)
                    nvprintf(LOG_WARNING, "the system bus is lost (%s): the PC stays on\n",
                             error.c_str());
                w.bus_lost_said = true;
                w.next_connect = now + reconnect_s;
            } else {
                if (w.bus_lost_said)
                    nvprintf(LOG_NOTICE, "the system bus is back\n");
                w.bus_lost_said = false;
                w.changed = true;
                // A power-off announced before the bus was lost is not
                // known to be wanted still.
                if (w.state.announced && !w.state.powering_off) {
                    w.state.announced = false;
                    if (cancel_power_off(w).empty())
                        nvprintf(LOG_NOTICE, "the power-off is cancelled: the bus was lost\n");
                }
            }
        }
        bool due =
            w.bus && ((w.changed && now >= w.last_look + 1) ||
                      now >= w.last_look + regular_look_s || (wake_at >= 0 && now >= wake_at));
        if (due) {
            w.changed = false;
            Outcome outcome = look_and_act(w, now, &wake_at);
            if (outcome == Outcome::done)
                break;
            if (outcome == Outcome::refused) {
                ::close(signals);
                return 2;
            }
        }
        std::int64_t deadline = w.bus ? w.last_look + regular_look_s : w.next_connect;
        if (w.bus && wake_at >= 0)
            deadline = std::min(deadline, wake_at);
        // Signals in a burst (a job's start and end, the answers of a
        // look) make one look a second at most.
        if (w.bus && w.changed)
            deadline = std::min(deadline, w.last_look + 1);
        if (!wait_for(w, signals, deadline)) {
            if (w.state.announced && !w.state.powering_off && w.bus) {
                std::string state;
                get_string_property(w.bus.get(), systemd_service, systemd_path, systemd_manager,
                                    "SystemState", &state);
                if ((state == "running" || state == "degraded") && cancel_power_off(w).empty())
                    nvprintf(LOG_NOTICE, "stopped: the power-off is cancelled\n");
            }
            break;
        }
    }
    ::close(signals);
    return 0;
}

} // namespace zelk
