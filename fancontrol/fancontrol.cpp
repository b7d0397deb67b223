// SPDX-License-Identifier: MIT
// The fan control's loop.
//
// Each reading starts on a deadline INTERVAL seconds after the one before
// on CLOCK_MONOTONIC; between readings the process sleeps until the next
// deadline, woken early only by a signal.  The daemon may restart at any
// time and make its FIFOs anew, so they are opened afresh for every
// reading and record, and the value is sent again after REFRESH seconds.
// Every outside failure is reported when it starts and when it ends, never
// once per reading.

#include "fancontrol/fancontrol.h"

#include "fancontrol/deadline.h"
#include "fancontrol/fancurve.h"
#include "fancontrol/notify.h"
#include "support/fifo.h"
#include "support/linewriter.h"
#include "support/message.h"
#include "support/replace_file.h"
#include "support/report.h"
#include "support/temperature.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zelk
{

namespace
{

// Everything the run keeps from one reading to the next.
struct FanControl {
    FanRun run{};
    FanSettings settings;
    FanState decision;
    bool has_sent = false; // a SetPWM record went out
    int last_sent = 0;     // its value
    timespec last_send{};  // the deadline of the reading that sent it
    bool has_temperature = false;
    int temperature = 0;                       // the last valid reading
    unsigned long missed = 0;                  // readings without a valid one, in all
    DaemonFifo unreachable = DaemonFifo::none; // not opened, during an outage
    bool writes_failing = false;               // SetPWM records refused, during such an outage
    bool owes_value = false;                   // a FIFO came back: the daemon may hold no value
    bool textfile_failing = false;
    ServiceWatch watch{};         // the service manager, under one
    bool notes_failing = false;   // notes to it refused, during such an outage
    bool reporting_notes = false; // the start of such an outage is being written
    bool reload_refused = false;  // the file at the last reload was refused
    char status[640] = "";        // the STATUS= last told
    // What the waits of a reading watch: the stop signals and, under a
    // watchdog, the ping (run_fan_control's, for as long as it runs).
    const StopSignals* waits = daemon_signals();
};

// Reports the start of an outage of fifo, or its end with DaemonFifo::none.
// At the end of one the daemon (or the board) has most likely restarted
// and holds no value: the value due is owed at once.
void note_fifo(FanControl& fan, DaemonFifo fifo)
{
    if (fan.unreachable == fifo)
        return;
    if (fan.unreachable != DaemonFifo::none) {
        nvprintf(LOG_NOTICE, "FIFO \"%s\" is back.\n", daemon_fifo_path(fan.unreachable));
        fan.owes_value = true;
    }
    if (fifo != DaemonFifo::none)
        report_unopened(fifo);
    fan.unreachable = fifo;
}

// Sends value; true when the whole record went out.  Failures are reported
// once per outage, unless every_time (the exit value: the last word).
bool send_pwm(FanControl& fan, int value, bool every_time)
{
    if (fan.run.dry_run)
        return true;
    Fd fifo = open_daemon_input();
    if (!fifo) {
        if (every_time)
            fan.unreachable = DaemonFifo::none;
        note_fifo(fan, DaemonFifo::input);
        return false;
    }
    if (fan.unreachable == DaemonFifo::input)
        note_fifo(fan, DaemonFifo::none);
    WriteResult sent = write_once(fifo, SetPWM(static_cast<std::uint8_t>(value)));
    if (!sent.complete()) {
        if (!fan.writes_failing || every_time)
            report_failed_write("Error during send 'SetPWM' to ATMEL-Controller.\n", sent.error);
        fan.writes_failing = true;
        return false;
    }
    if (fan.writes_failing)
        nvprintf(LOG_NOTICE, "FIFO \"%s\" is back.\n", daemon_input_path);
    fan.writes_failing = false;
    return true;
}

// The state in Prometheus' text format; false when it does not fit.
bool format_metrics(const FanControl& fan, char* text, std::size_t size)
{
    char temperature[32] = "";
    char pwm[32] = "";
    if (fan.has_temperature)
        std::snprintf(temperature, sizeof temperature, "zelk_temperature %d\n", fan.temperature);
    if (fan.has_sent)
        std::snprintf(pwm, sizeof pwm, "zelk_pwm %d\n", fan.last_sent);
    int n = std::snprintf(
        text, size,
        "# HELP zelk_temperature The last valid temperature reading, in the board's units.\n"
        "# TYPE zelk_temperature gauge\n"
        "%s"
        "# HELP zelk_pwm The last PWM value sent.\n"
        "# TYPE zelk_pwm gauge\n"
        "%s"
        "# HELP zelk_failsafe 1 while the failsafe value is in force, else 0.\n"
        "# TYPE zelk_failsafe gauge\n"
        "zelk_failsafe %d\n"
        "# HELP zelk_temperature_readings_missed_total Readings without a valid temperature.\n"
        "# TYPE zelk_temperature_readings_missed_total counter\n"
        "zelk_temperature_readings_missed_total %lu\n",
        temperature, pwm, fan.decision.failsafe ? 1 : 0, fan.missed);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

void write_textfile(FanControl& fan)
{
    const char* path = fan.settings.textfile;
    if (fan.run.dry_run || *path == '\0')
        return;
    char text[1024];
    int error = format_metrics(fan, text, sizeof text) ? replace_file(path, text, std::strlen(text))
                                                       : EOVERFLOW;
    if (error != 0 && !fan.textfile_failing)
        nvprintf(LOG_ERR, "text file \"%s\" could not be written: %s\n", path,
                 std::strerror(error));
    else if (error == 0 && fan.textfile_failing)
        nvprintf(LOG_NOTICE, "text file \"%s\" is written again.\n", path);
    fan.textfile_failing = error != 0;
}

// Reports the start of an outage of the notes to the service manager
// (error, the errno of a failed send) or, with error 0 and ended, its end:
// each once.  The outage counts as begun before its line goes out, and no
// ping runs while a line of it is written: the tick of the line's wait
// would ping, fail and report again inside its own report, without end
// under a watchdog of a few microseconds.
void note_told(FanControl& fan, int error, bool ended)
{
    if (error != 0 ? fan.notes_failing : !(fan.notes_failing && ended))
        return;
    fan.notes_failing = error != 0;
    fan.reporting_notes = true;
    if (error != 0)
        nvprintf(LOG_ERR, "the service manager cannot be told: %s\n", std::strerror(error));
    else
        nvprintf(LOG_NOTICE, "the service manager is told again\n");
    fan.reporting_notes = false;
}

// Tells the service manager lines NAME=VALUE; a failure is reported when
// it starts and when it ends.
void tell(FanControl& fan, const char* lines)
{
    note_told(fan, send_notification(fan.watch.notifier, lines), true);
}

// The watchdog's WATCHDOG=1, when one is due.  A ping that goes out ends
// no outage: under a short watchdog pings that go and pings that do not
// alternate, and the outage ends when a note goes out.
void ping(FanControl& fan, const timespec& now)
{
    if (fan.reporting_notes)
        return;
    note_told(fan, ping_if_due(fan.watch, now), false);
}

// The ping from the waits of a reading (its turn, the pause, the replies)
// and of a message line: a watchdog shorter than a reading is honoured.
// While a failure to tell is being reported, none is due.
timespec ping_while_waiting(void* context, const timespec& now)
{
    FanControl& fan = *static_cast<FanControl*>(context);
    ping(fan, now);
    return fan.reporting_notes ? add_seconds(now, 3600) : fan.watch.next_ping;
}

// The line systemctl status shows: the value in force and why.
void format_status(const FanControl& fan, char* text, std::size_t size)
{
    const char* not_sent = fan.run.dry_run ? " (not sent)" : "";
    int n = 0;
    if (fan.unreachable != DaemonFifo::none || fan.writes_failing) {
        const bool unopened = fan.unreachable != DaemonFifo::none;
        const char* what = unopened ? "cannot be opened" : "takes no SetPWM";
        const char* path = unopened ? daemon_fifo_path(fan.unreachable) : daemon_input_path;
        n = fan.has_sent ? std::snprintf(text, size, "FIFO \"%s\" %s: PWM %d sent last", path, what,
                                         fan.last_sent)
                         : std::snprintf(text, size, "FIFO \"%s\" %s: no PWM sent", path, what);
    } else if (fan.decision.failsafe) {
        n = std::snprintf(text, size, "no valid temperature in %d readings: PWM %d%s",
                          fan.settings.failsafe_after, fan.settings.failsafe_pwm, not_sent);
    } else if (fan.has_sent && fan.has_temperature) {
        n = std::snprintf(text, size, "temperature %d: PWM %d%s", fan.temperature, fan.last_sent,
                          not_sent);
    } else {
        n = std::snprintf(text, size, "no valid temperature yet: no PWM sent");
    }
    if (fan.reload_refused && n >= 0 && static_cast<std::size_t>(n) < size)
        std::snprintf(text + n, size - static_cast<std::size_t>(n),
                      "; %.300s refused, the settings before it in force", fan.run.config_path);
}

// Tells the status when it changed, or with lines before it (READY=1).
void tell_status(FanControl& fan, const char* lines_before)
{
    char status[sizeof fan.status];
    format_status(fan, status, sizeof status);
    if (*lines_before == '\0' && std::strcmp(status, fan.status) == 0)
        return;
    std::memcpy(fan.status, status, sizeof status);
    char note[sizeof status + 32];
    std::snprintf(note, sizeof note, "%sSTATUS=%s", lines_before, status);
    tell(fan, note);
}

// One reading at deadline and what follows from it.  Returns whether the
// reading was valid and the value due went out.
bool cycle(FanControl& fan, const timespec& deadline)
{
    TemperatureReading reading = read_temperature(fan.waits);
    // Cut short by a stop: no reading at all, and the run ends.
    if (reading.stopped)
        return false;
    note_fifo(fan, reading.unreachable);
    const FanState before = fan.decision;
    FanStep step = decide(fan.settings, before, reading.answered, reading.value);
    fan.decision = step.state;
    const bool valid = step.valid;
    if (valid) {
        fan.has_temperature = true;
        fan.temperature = reading.value;
    } else {
        ++fan.missed;
    }
    if (step.event == FanEvent::failsafe_started)
        nvprintf(LOG_ERR, "no valid temperature in %d readings: PWM %d\n",
                 fan.settings.failsafe_after, fan.settings.failsafe_pwm);
    if (step.event == FanEvent::readings_back)
        nvprintf(LOG_NOTICE, "temperature readings are back\n");

    bool sent = true;
    if (fan.decision.has_value || fan.has_sent) {
        int value = fan.decision.has_value ? fan.decision.value : fan.last_sent;
        bool fresh = valid && (!before.has_value || step.event == FanEvent::readings_back);
        bool changed = fresh || fan.owes_value || !fan.has_sent || value != fan.last_sent;
        bool due = changed || seconds_between(fan.last_send, deadline) >= fan.settings.refresh;
        if (due) {
            sent = send_pwm(fan, value, false);
            if (sent) {
                fan.has_sent = true;
                fan.last_sent = value;
                fan.last_send = deadline;
                fan.owes_value = false;
                if (changed && valid)
                    nvprintf(LOG_NOTICE,
                             fan.run.dry_run ? "temperature %d: PWM %d (not sent)\n"
                                             : "temperature %d: PWM %d\n",
                             reading.value, value);
            }
        }
    }
    write_textfile(fan);
    return valid && sent;
}

// Reads the settings again; returns whether the new ones are in force.
bool reload(FanControl& fan)
{
    // systemd 253 and later match the reload by its time; 252 ignores it.
    char reloading[64];
    std::snprintf(reloading, sizeof reloading, "RELOADING=1\nMONOTONIC_USEC=%llu",
                  static_cast<unsigned long long>(monotonic_now_us()));
    tell(fan, reloading);
    FanSettings settings;
    fan.reload_refused = !load_fan_settings(fan.run.config_path, &settings);
    if (fan.reload_refused) {
        nvprintf(LOG_ERR, "keeping the settings in force\n");
    } else {
        fan.settings = settings;
        fan.decision = reload_state(fan.settings, fan.decision);
        nvprintf(LOG_NOTICE, "settings read from %s\n", fan.run.config_path);
    }
    tell_status(fan, "READY=1\n");
    return !fan.reload_refused;
}

// Sends EXIT_PWM, and leaves the text file saying what was sent last.
bool stop_fan(FanControl& fan)
{
    int exit_pwm = fan.settings.exit_pwm;
    char stopping[64];
    std::snprintf(stopping, sizeof stopping,
                  fan.run.dry_run ? "stopping: PWM %d (not sent)" : "stopping: PWM %d", exit_pwm);
    char note[96];
    std::snprintf(note, sizeof note, "STOPPING=1\nSTATUS=%s", stopping);
    tell(fan, note);
    nvprintf(LOG_NOTICE, "%s\n", stopping);
    bool sent = send_pwm(fan, exit_pwm, true);
    if (sent) {
        fan.has_sent = true;
        fan.last_sent = exit_pwm;
    }
    write_textfile(fan);
    return sent;
}

} // namespace

bool load_fan_settings(const char* path, FanSettings* settings)
{
    return load_settings(
        [path, settings](FaultSink sink) { return read_fan_config(path, settings, sink); });
}

void print_curve(const FanSettings& settings)
{
    nvprintf(LOG_NOTICE, "temperature  PWM  PWM at temperature+%d\n", settings.hysteresis);
    for (int t = settings.curve[0].temp; t <= settings.curve[settings.points - 1].temp; ++t)
        nvprintf(LOG_NOTICE, "%11d  %3d  %3d\n", t, curve_value(settings, t),
                 curve_value(settings, t + settings.hysteresis));
}

int run_once(const FanRun& run, const FanSettings& settings)
{
    FanControl fan{run, settings, {}};
    // One reading is all there is: without a valid one, the failsafe.
    fan.settings.failsafe_after = 1;
    return cycle(fan, monotonic_now()) ? 0 : 2;
}

int run_fan_control(const FanRun& run, const FanSettings& settings)
{
    if (!catch_daemon_signals()) {
        nvprintf(LOG_ERR, "cannot catch the signals: %s\n", std::strerror(errno));
        return 2;
    }
    FanControl fan{run, settings, {}};
    timespec deadline = monotonic_now();
    const WatchSetup watched = watch_service(fan.watch, deadline);
    if (watched.error != 0)
        nvprintf(LOG_ERR, "NOTIFY_SOCKET: %s\n",
                 watched.step == NotifierStep::address ? "not an absolute path or @name"
                                                       : std::strerror(watched.error));
    // The waits of a reading and of a message line ping while they last.
    const WaitTick tick{ping_while_waiting, &fan};
    StopSignals waits = *daemon_signals();
    if (fan.watch.ping_usec > 0) {
        waits.tick = &tick;
        fan.waits = &waits;
        use_bounded_output(&waits);
    }
    // Ready once the first reading is done and its value went out: a start
    // returns with the fan under control.
    const char* ready = "READY=1\n";
    while (stop_requested == 0) {
        cycle(fan, deadline);
        tell_status(fan, ready);
        ready = "";
        ping(fan, monotonic_now());
        // A reading that overran its interval skips to the next deadline
        // still ahead: never two readings back to back.
        timespec now = monotonic_now();
        do
            deadline = add_seconds(deadline, fan.settings.interval);
        while (reached(now, deadline));
        while (stop_requested == 0) {
            if (reload_requested != 0) {
                reload_requested = 0;
                // A shorter INTERVAL takes effect now, not at a deadline
                // that the old one set: the next reading comes no later
                // than one new INTERVAL from now.
                if (reload(fan)) {
                    timespec soon = add_seconds(monotonic_now(), fan.settings.interval);
                    if (reached(deadline, soon))
                        deadline = soon;
                }
            } else if (sleep_until(next_wake(fan.watch, deadline))) {
                timespec woken = monotonic_now();
                ping(fan, woken);
                if (reached(woken, deadline))
                    break;
            }
        }
    }
    bool stopped = stop_fan(fan);
    // The lines after the run wait without its ping, whose fan is gone.
    use_bounded_output(daemon_signals());
    return stopped ? 0 : 2;
}

bool failsafe_due(const char* service_result, const char* exit_status)
{
    auto is = [](const char* value, const char* text) {
        return value != nullptr && std::strcmp(value, text) == 0;
    };
    if (is(service_result, "success"))
        return false;
    return !(is(service_result, "exit-code") && is(exit_status, "2"));
}

int run_stopped(const FanRun& run, const char* service_result, const char* exit_status)
{
    if (!failsafe_due(service_result, exit_status))
        return 0;
    FanControl fan{run, {}, {}};
    if (!load_fan_settings(run.config_path, &fan.settings)) {
        // Whatever the file meant, the fan at full speed is safe.
        constexpr int full_speed = 255;
        fan.settings.failsafe_pwm = full_speed;
    }
    const int value = fan.settings.failsafe_pwm;
    nvprintf(LOG_ERR,
             run.dry_run ? "the service ended with %.40s (%.40s): PWM %d (not sent)\n"
                         : "the service ended with %.40s (%.40s): PWM %d\n",
             service_result != nullptr ? service_result : "no result",
             exit_status != nullptr ? exit_status : "no status", value);
    return send_pwm(fan, value, true) ? 0 : 2;
}

} // namespace zelk
