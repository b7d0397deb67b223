// SPDX-License-Identifier: MIT
// zelk-demo: shows the seven tools at work against stand-ins for the daemon,
// the controller and the system log, in a private mount namespace.
//
// Each step runs one tool as a script would, then shows what it printed,
// its exit status, and what the daemon or the controller received.  The
// demo checks every step and ends with status 0 only when all behaved.

#include "standins/answering.h"
#ifdef ZELK_WAKEPLAN_BUILT
#include "standins/bus.h"
#endif
#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/sandbox.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::RunResult;

class Demo
{
public:
    void title(const std::string& text) { std::printf("\n== %s\n", text.c_str()); }

    // Joins the arguments with blanks and without quoting: the line is for the reader and is not
    // what gets run.
    void show_command(const std::string& tool, const std::vector<std::string>& args,
                      const std::string& note = "")
    {
        std::string line = "$ " + tool;
        for (const std::string& arg : args)
            line += " " + arg;
        if (!note.empty())
            line += "    # " + note;
        std::printf("%s\n", line.c_str());
    }

    // Puts the label in front of each line of the text. A final newline adds no empty row, a last
    // line without one is still printed, and an empty text prints nothing at all.
    void show_lines(const char* label, const std::string& text)
    {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::printf("  %-10s %s\n", label, text.substr(start, end - start).c_str());
            start = end + 1;
        }
    }

    void show_result(const RunResult& r)
    {
        show_lines("stdout", r.out);
        show_lines("stderr", r.err);
        // A status above 128 is read as a shell reports it, 128 plus the signal number, so 143 is
        // shown as ended by signal 15.
        if (r.status > 128)
            std::printf("  %-10s %d (ended by signal %d)\n", "status", r.status, r.status - 128);
        else
            std::printf("  %-10s %d\n", "status", r.status);
    }

    // For tools that finish by themselves. A scene that has to act while its tool is running, such
    // as connect_test(), starts the tool itself.
    RunResult run(const std::string& tool, const std::vector<std::string>& args,
                  const std::string& note = "")
    {
        show_command(tool, args, note);
        RunResult r = zelk::test::run_tool(tool, args);
        show_result(r);
        return r;
    }

    // Prints each record decoded and in hex. A SetTimer record carries a delay and not a clock
    // time, so the current time is passed along with it.
    void daemon_received(const Bytes& bytes)
    {
        auto records = zelk::test::split_records(bytes);
        if (records.empty())
            show_lines("daemon", "(nothing)");
        for (const Bytes& record : records)
            show_lines("daemon", zelk::test::describe_record(record, std::time(nullptr)) + "   [" +
                                     zelk::test::hex_bytes(record) + "]");
    }

    // A new FrameReader for each call keeps the scenes apart, as no partial frame carries over
    // into the next one. The port settings are those at the time of the call, and they are left
    // out when nothing arrived.
    void controller_received(zelk::test::ControllerStandin& controller, const Bytes& bytes)
    {
        if (bytes.empty()) {
            show_lines("controller", "(nothing)");
            return;
        }
        zelk::test::FrameReader reader;
        for (const Bytes& frame : reader.feed(bytes))
            show_lines("controller", zelk::test::describe_frame(frame) + "   [" +
                                         zelk::test::hex_bytes(frame) + "]");
        show_lines("port", zelk::test::describe_settings(controller.settings()));
    }

    void log_received(const std::vector<zelk::test::LogEntry>& entries)
    {
        for (const auto& entry : entries) {
            std::string text = entry.text;
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            show_lines("syslog", "<" + std::to_string(entry.priority) + "> " + entry.ident + "[" +
                                     std::to_string(entry.pid) + "]: " + text);
        }
    }

    // The only place where the two counters change. A failure is printed and counted but does not
    // stop the demo, so the later scenes still run.
    void check(bool ok, const std::string& what)
    {
        ++steps_;
        if (ok) {
            std::printf("  %-10s %s\n", "ok", what.c_str());
        } else {
            ++failed_;
            std::printf("  %-10s %s\n", "FAILED", what.c_str());
        }
    }

    // A program the demo cannot show here; under CI that is a failure.
    void left_out(const std::string& program)
    {
        left_out_ += (left_out_.empty() ? "" : ", ") + program;
        // A CI variable that is set but empty counts as not set. Outside CI the check passes, and
        // finish() still names the program.
        const char* ci = std::getenv("CI");
        check(ci == nullptr || *ci == '\0',
              program + " left out" + (ci == nullptr || *ci == '\0' ? "" : " (under CI)"));
    }

    // Returns the exit status for main(): 0 when no check failed, otherwise 2. Programs left out
    // are named in both cases.
    int finish()
    {
        if (!left_out_.empty())
            std::printf("\nNot shown here: %s (see above why).\n", left_out_.c_str());
        if (failed_ == 0) {
            std::printf("\nAll %d checks passed: every tool behaved as it should.\n", steps_);
            return 0;
        }
        std::printf("\n%d of %d checks failed.\n", failed_, steps_);
        return 2;
    }

private:
    int steps_ = 0;
    // Failed checks are counted in steps_ as well, so this is never larger than steps_.
    int failed_ = 0;
    // Names of the programs not shown, joined with commas; empty when there were none.
    std::string left_out_;
};

void wake_up(Demo& demo, zelk::test::DaemonStandin& daemon)
{
    demo.title("ZelkWakeUp: wake the PC an hour from now (the controller fires 10 minutes early)");
    std::time_t at = std::time(nullptr) + 3600;
    RunResult r = demo.run("ZelkWakeUp", {"--settime", std::to_string(at)});
    Bytes got = daemon.take();
    demo.daemon_received(got);
    // Only the length and the type byte are checked, because the exact delay, about 3000 seconds,
    // depends on when the tool reads the clock.
    demo.check(r.status == 0 && got.size() == 5 && got[0] == 0x04, "SetTimer sent, status 0");

    demo.title("ZelkWakeUp: a wake-up time only 10 minutes ahead is refused");
    // 600 seconds fall short of the 15 minutes the tool asks for.
    r = demo.run("ZelkWakeUp", {"-s", std::to_string(std::time(nullptr) + 600)});
    got = daemon.take();
    demo.daemon_received(got);
    demo.check(r.status == 2 && got.empty(), "nothing sent, status 2");

    demo.title("ZelkWakeUp: clear the timer");
    r = demo.run("ZelkWakeUp", {"--disable"});
    got = daemon.take();
    demo.daemon_received(got);
    demo.check(r.status == 0 && got == Bytes{0x05}, "ClearTimer sent, status 0");
}

void set_pwm(Demo& demo, zelk::test::DaemonStandin& daemon)
{
    demo.title("ZelkSetPWM: set the PWM output to 128 (success prints nothing)");
    RunResult r = demo.run("ZelkSetPWM", {"--setpwm", "128"});
    Bytes got = daemon.take();
    demo.daemon_received(got);
    // 128 is 0x80, so the record has to be 07 80.
    demo.check(r.status == 0 && r.out.empty() && got == (Bytes{0x07, 0x80}),
               "SetPWM 128 sent, status 0");
}

void get_temp(Demo& demo, zelk::test::DaemonStandin& daemon)
{
    demo.title("ZelkGetTemp: ask for the temperature; the daemon answers 42");
    // The tool waits for its answer while it runs, so the daemon's side needs a thread of its own.
    // std::launch::async ensures that: a deferred task would only start at get(), after the tool
    // had ended.
    auto answered = std::async(std::launch::async, [&] {
        return zelk::test::answer_get_temp(daemon, {{0ms, {0x06, 42}}}, 2000ms);
    });
    demo.show_command("ZelkGetTemp", {});
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    demo.show_result(r);
    Bytes got = answered.get();
    demo.daemon_received(got);
    demo.show_lines("daemon", "answered 06 2A (42)");
    demo.check(r.status == 0 && r.out == "42\n", "printed 42, status 0");
}

void syslog_mode(Demo& demo, zelk::test::DaemonStandin& daemon, zelk::test::SyslogSink& log)
{
    demo.title("ZelkWakeUp --syslog: messages go to the system log instead");
    // Empties the sink first, since entries left from earlier runs would spoil the count of
    // exactly one below.
    log.take();
    RunResult r = demo.run("ZelkWakeUp", {"--syslog", "--disable"});
    bool sent = daemon.take() == Bytes{0x05};
    auto entries = log.take();
    demo.log_received(entries);
    // Priority 13 is LOG_USER, 8, plus LOG_NOTICE, 5. Comparing the pid ties the entry to this
    // very run.
    demo.check(r.status == 0 && r.out.empty() && sent && entries.size() == 1 &&
                   entries[0].priority == 13 && entries[0].pid == r.pid,
               "ClearTimer sent, nothing on standard output, one notice in the log");
}

void power_off(Demo& demo, zelk::test::ControllerStandin& controller)
{
    demo.title("ZelkPowerOff: cut the power in 30 seconds, straight over /dev/ttyS0");
    // Read before the run, so that it can be compared with the port row printed after the frame.
    demo.show_lines("port", "before: " + zelk::test::describe_settings(controller.settings()));
    RunResult r = demo.run("ZelkPowerOff", {"--poweroff", "30"});
    // 18 bytes are a whole PowerOff frame; index 16 holds the seconds, just before the closing
    // 0x02.
    Bytes got = controller.receive(18, 1000ms);
    demo.controller_received(controller, got);
    demo.check(r.status == 0 && got.size() == 18 && got[16] == 30, "PowerOff 30 sent, status 0");

    demo.title("ZelkPowerOff: 300 seconds is out of range");
    r = demo.run("ZelkPowerOff", {"-p", "300"});
    // Nothing should come, so the wait is kept short, and a single byte is enough to fail the
    // check.
    got = controller.receive(1, 100ms);
    demo.controller_received(controller, got);
    demo.check(r.status == 2 && got.empty(), "nothing sent, status 2");
}

// The tool is stopped from outside, so it runs as a Process. The order counts: the connect frame
// is awaited before the reply goes out, and the printed reply before SIGTERM, which could
// otherwise end the tool before it had read both bytes.
void connect_test(Demo& demo, zelk::test::ControllerStandin& controller)
{
    demo.title("ZelkConnectTest: send the connect frame, print what the controller sends back");
    demo.show_command("ZelkConnectTest", {}, "stopped with SIGTERM after the reply");
    zelk::test::Process tool;
    bool started = tool.start("ZelkConnectTest", {});
    Bytes got = controller.receive(22, 1000ms);
    demo.controller_received(controller, got);
    // 0x41 is 65 and 0xC8 is 200, the two values expected below. The second one is above 127, so a
    // byte printed as a signed number would fail the check.
    controller.send({0x41, 0xC8});
    demo.show_lines("controller", "sent 41 C8");
    const std::string expected = "Gelesener Wert: 65\nGelesener Wert: 200\n";
    // Waits for as many characters as are expected instead of a fixed time, with two seconds as
    // the limit.
    if (started)
        tool.read_out_until(expected.size(), 2000ms);
    // A tool that did not start leaves an empty result, and the comparison of the output then
    // fails.
    RunResult r = started ? tool.stop(SIGTERM) : RunResult{};
    demo.show_result(r);
    demo.check(got.size() == 22 && r.out == expected, "connect frame sent, both bytes printed");
}

// The hook systemd runs last, configured as a user would in
// /etc/default/zelk-tools (a private one here).
void shutdown_hook(Demo& demo, zelk::test::ControllerStandin& controller)
{
    // The order matters, and && stops at the first failure: the file is written only once
    // /etc/default is covered, so the machine's own settings are not overwritten.
    bool ready = zelk::test::keep_tools_visible() && zelk::test::cover_directory("/etc/default") &&
                 bool(std::ofstream("/etc/default/zelk-tools") << "ZELK_POWEROFF_DELAY=10\n");
    struct Step {
        const char* verb;
        const char* title;
        // Whether a PowerOff frame is expected; it selects the wait, the bytes and the wording of
        // the check.
        bool cuts;
    };
    const Step steps[] = {
        {"poweroff", "The last step of a poweroff: the hook has the board cut the power 10 s later",
         true},
        {"reboot", "The last step of a reboot: the board keeps the power on", false},
    };
    for (const Step& step : steps) {
        demo.title(step.title);
        demo.show_lines("config", "/etc/default/zelk-tools: ZELK_POWEROFF_DELAY=10");
        demo.show_command("/lib/systemd/system-shutdown/zelk-poweroff", {step.verb},
                          "as systemd runs it");
        zelk::test::RunOptions options;
        // The shell gets the hook's path as the script to run, and the verb becomes its first
        // argument.
        options.args = {zelk::test::tool_path("zelk-poweroff"), step.verb};
        RunResult r = zelk::test::run_tool("/bin/sh", options);
        demo.show_result(r);
        // An expected frame gets up to a second; for the reboot, where nothing should come, 100 ms
        // are enough.
        Bytes got = controller.receive(18, step.cuts ? 1000ms : 100ms);
        demo.controller_received(controller, got);
        // With ready in the condition both steps fail when the private settings could not be put
        // in place, even if the hook itself did well.
        demo.check(ready && r.status == 0 &&
                       (step.cuts ? got == zelk::test::expected::power_off_frame(10) : got.empty()),
                   step.cuts ? "PowerOff 10 sent, status 0" : "nothing sent, status 0");
    }
}

// The fan control as its service runs it, against a daemon that answers
// with a temperature that rises and falls, then not at all, then again.
void fan_control(Demo& demo)
{
    demo.title("zelk-fancontrol: the fan follows the temperature, with hysteresis, and fails safe");
    // Between its two points the curve climbs 195 over 15 degrees, 13 for each: 50 gives 60 + 130
    // = 190 and 45 gives 125. Falling to 48 is looked up at 48 + 3 = 51, which gives 203.
    const std::string settings = "CURVE=\"40:60 55:255\"\nHYSTERESIS=3\nINTERVAL=1\n"
                                 "FAILSAFE_AFTER=2\nEXIT_PWM=100\n";
    const char* path = "/tmp/zelk-fancontrol.conf";
    // The temporary stream is closed at the end of this statement, so the settings are in the file
    // before the tool opens it.
    std::ofstream(path) << settings;
    // Sets the mode outright, because the one the file was created with depends on the umask.
    bool ready = chmod(path, 0644) == 0;
    demo.show_lines("settings", settings);
    const int silent = zelk::test::silent;
    const std::vector<int> temperatures = {40, 50, 55, 52, 48, silent, silent, 45};
    zelk::test::AnsweringDaemon daemon(temperatures);
    std::string answers;
    for (int t : temperatures)
        answers += t == silent ? " -" : " " + std::to_string(t);
    demo.show_lines("daemon", "answers" + answers + " (- is no answer), one a second");
    demo.show_command("zelk-fancontrol", {"--config", path}, "stopped with SIGTERM");
    zelk::test::Process fan;
    zelk::test::RunOptions options;
    options.args = {"--config", path};
    ready = ready && daemon.ok() && fan.start("zelk-fancontrol", options);
    // The wait ends with the request for the last reading. The pause gives the tool time to send
    // the value for it, and is shorter than the interval of one second, so that SIGTERM comes
    // before a further request.
    if (ready && daemon.wait_for_requests(temperatures.size(), 15s))
        std::this_thread::sleep_for(600ms);
    RunResult r = ready ? fan.stop(SIGTERM) : RunResult{};
    demo.show_result(r);
    std::vector<int> values = daemon.pwm_values();
    std::string sent;
    for (int v : values)
        sent += " " + std::to_string(v);
    demo.show_lines("daemon", "SetPWM" + sent);
    // 40 and 50 follow the curve up; 52 stays at 255 inside the band; 48
    // falls to c(51); two readings without an answer: the failsafe; 45
    // brings the curve back; SIGTERM: the exit value.
    demo.check(r.status == 0 && values == std::vector<int>{60, 190, 255, 203, 255, 125, 100},
               "SetPWM 60 190 255 203, failsafe 255, back to 125, exit 100, status 0");
}

// The planner asks systemd for its timers over the system bus.  The
// machine's is not to be touched: a bus of the demo's own in this
// namespace's /tmp, with stand-ins of systemd and logind on it serving a
// few timers, stands in for it.
#ifdef ZELK_WAKEPLAN_BUILT
void wake_plan(Demo& demo, zelk::test::DaemonStandin& daemon)
{
    demo.title("zelk-wakeplan: the wake-up for systemd's next timer, at every shutdown");
    // Without dbus-daemon the scene ends here, and left_out() decides whether that counts as a
    // failure.
    if (zelk::test::dbus_daemon_program().empty()) {
        demo.show_lines("note", "not shown: dbus-daemon is missing (Debian package dbus; "
                                "scripts/setup demo installs it),");
        demo.show_lines("note", "and the stand-in of systemd needs a bus of its own to serve on.");
        demo.left_out("zelk-wakeplan");
        return;
    }
    // Anchors both the times in the table and the bounds on the delay checked below, so it is read
    // once, before the bus starts.
    std::time_t t0 = std::time(nullptr);
    // A day after it last ran, on the clock that starts again at each boot.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Microseconds on the monotonic clock: 100 seconds after boot this is 86500 * 1000000. The
    // cast keeps the product from overflowing where long has 32 bits.
    const std::string next_day =
        std::to_string((static_cast<long long>(now.tv_sec) + 86400) * 1000000);
    // Each timer stands for another case: counted by its name, counted by WakeSystem, not counted
    // for having neither, and not counted for being inactive. The inactive one is the earliest, so
    // a planner that counted it would choose it and fail the checks.
    const std::string table = "unit zelk-wake-recording.timer\n"
                              "set zelk-wake-recording.timer NextElapseUSecRealtime @+7200\n"
                              "unit backup.timer\n"
                              "set backup.timer NextElapseUSecRealtime @+10800\n"
                              "set backup.timer WakeSystem true\n"
                              "unit fstrim.timer\n"
                              "set fstrim.timer NextElapseUSecMonotonic " +
                              next_day +
                              "\n"
                              "set fstrim.timer TimersMonotonic 1 OnUnitActiveSec 86400000000 " +
                              next_day +
                              "\n"
                              "unit zelk-wake-old.timer\n"
                              "set zelk-wake-old.timer NextElapseUSecRealtime @+3600\n"
                              "set zelk-wake-old.timer ActiveState inactive\n"
                              "set zelk-wake-old.timer SubState dead\n";
    demo.show_lines("systemd", "zelk-wake-recording.timer in 2 hours (counted by its name)");
    demo.show_lines("systemd", "backup.timer in 3 hours (WakeSystem=yes)");
    demo.show_lines("systemd", "fstrim.timer in a day on the monotonic clock (OnUnitActiveSec=1d)");
    demo.show_lines("systemd", "zelk-wake-old.timer in 1 hour, but inactive");
    // Its record of the plan, and the verdict of a boot, go to directories
    // of the demo's own, never the machine's.
    if (!zelk::test::cover_state_directories()) {
        demo.show_lines("note", std::string("no state directories of the demo's own: ") +
                                    std::strerror(errno));
        // The scene stops here, as the planner would otherwise write its record to the machine's
        // own directories.
        demo.check(false, "/var/lib and /run covered");
        return;
    }
    zelk::test::StandinBus bus;
    // An empty string means the bus is up; anything else is the reason it is not.
    std::string why = bus.start(zelk::test::at_times(table, t0, "", 1000000));
    if (!why.empty()) {
        demo.show_lines("note", "the stand-in bus did not start: " + why);
        demo.check(false, "the stand-in bus started");
        return;
    }
    zelk::test::RunOptions options;
    options.env = {bus.environment(), {"TZ", "UTC"}};
    options.args = {"--show"};
    demo.show_command("zelk-wakeplan", options.args, "every timer, whether it counts, the plan");
    RunResult r = zelk::test::run_tool("zelk-wakeplan", options);
    demo.show_result(r);
    // --show may only report, so the daemon must have received nothing.
    demo.check(r.status == 0 && daemon.take().empty() &&
                   r.out.find("4 timers, 2 counted.") != std::string::npos &&
                   r.out.find("waking for zelk-wake-recording.timer") != std::string::npos,
               "4 timers, 2 counted, zelk-wake-recording.timer planned, nothing sent, status 0");

    // The calls made so far belong to --show; the loop below starts after them and lists those of
    // the second run.
    std::size_t shown_calls = bus.calls().size();
    options.args = {};
    demo.show_command("zelk-wakeplan", options.args, "as its unit runs it at a shutdown");
    r = zelk::test::run_tool("zelk-wakeplan", options);
    demo.show_result(r);
    Bytes got = daemon.take();
    demo.daemon_received(got);
    std::vector<std::string> calls = bus.calls();
    for (std::size_t i = shown_calls; i < calls.size(); ++i)
        demo.show_lines("systemd", "received " + calls[i]);
    // The board fires 10 minutes before the time it is given.
    long delay = got.size() == 5
                     ? long{got[1]} << 24 | long{got[2]} << 16 | long{got[3]} << 8 | long{got[4]}
                     : -1;
    // The delay shrinks by the seconds gone since t0, and one more is allowed for rounding: after
    // 3 seconds it has to lie between 6596 and 6600. A record of the wrong length has set it to
    // -1.
    demo.check(r.status == 0 && got.size() == 5 && got[0] == 0x04 && delay <= 7200 - 600 &&
                   delay >= 7200 - 600 - (std::time(nullptr) - t0) - 1,
               "SetTimer for zelk-wake-recording.timer, 2 hours less 10 minutes, status 0");
    std::string record = zelk::test::file_text("/var/lib/zelk-tools/wakeplan.state");
    demo.show_lines("record", "/var/lib/zelk-tools/wakeplan.state (the demo's own): " +
                                  record.substr(0, record.find('\n')));
    // r still holds the second run here, the one that wrote the record.
    demo.check(
        r.err.empty() && record.find("TIMER=zelk-wake-recording.timer\n") != std::string::npos,
        "the plan recorded in the demo's own /var/lib/zelk-tools, nothing on standard error");
}
#else
// Takes the same parameters as the full scene, so main() calls it either way; the daemon has no
// name because nothing here uses it.
void wake_plan(Demo& demo, zelk::test::DaemonStandin&)
{
    demo.title("zelk-wakeplan: the wake-up for systemd's next timer, at every shutdown");
    demo.show_lines("note", "not shown: zelk-wakeplan was not built (libsystemd-dev and pkg-config "
                            "are missing;");
    demo.show_lines("note", "scripts/setup demo installs them).");
    demo.left_out("zelk-wakeplan");
}
#endif

// The two tools differ in how they show a missing daemon: ZelkSetPWM by its status, ZelkGetTemp by
// printing 0, so each is checked by its own sign.
void without_daemon(Demo& demo)
{
    demo.title("Without a daemon: ZelkSetPWM fails loudly, ZelkGetTemp prints 0");
    RunResult pwm = demo.run("ZelkSetPWM", {"-s", "5"});
    RunResult temp = demo.run("ZelkGetTemp", {});
    demo.check(pwm.status == 2 && temp.out == "0\n", "SetPWM status 2, GetTemp 0");
}

} // namespace

int main()
{
    // Output to a pipe or a file would otherwise be held back in blocks; this way each row appears
    // as its step happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string error = zelk::test::enter_sandbox();
    if (!error.empty()) {
        std::printf("zelk-demo: no private mount namespace to run in (%s).\n"
                    "zelk-demo: the README's \"How the tests work\" says what it needs, in a "
                    "chroot too.\n",
                    error.c_str());
        return 2;
    }
    std::printf("The Zelk tools against stand-ins: a daemon at /tmp/PAVOLD, a controller on a\n"
                "pseudo-terminal at /dev/ttyS0, a system log at /dev/log and systemd on a bus\n"
                "of its own, all in a private mount namespace; nothing on this machine is\n"
                "touched.\n");

    Demo demo;
    zelk::test::SyslogSink log;
    auto daemon = std::make_unique<zelk::test::DaemonStandin>();
    zelk::test::ControllerStandin controller;
    // The first failure skips the remaining steps; create() comes before listen() because the
    // daemon needs its place before it can read there.
    if (!log.ok() || !daemon->create() || !daemon->listen() || !controller.attach()) {
        std::printf("zelk-demo: cannot set up the stand-ins.\n");
        return 2;
    }
    wake_up(demo, *daemon);
    set_pwm(demo, *daemon);
    get_temp(demo, *daemon);
    syslog_mode(demo, *daemon, log);
    power_off(demo, controller);
    connect_test(demo, controller);
    shutdown_hook(demo, controller);
    wake_plan(demo, *daemon);
    // Ends the shared daemon early, which is why it is held by pointer: fan_control() brings a
    // daemon of its own, and without_daemon() needs there to be none.
    daemon.reset();
    fan_control(demo);
    without_daemon(demo);
    return demo.finish();
}
