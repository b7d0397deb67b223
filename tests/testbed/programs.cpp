// SPDX-License-Identifier: MIT
// The table of programs, and a run of one against its peer.

#include "tests/testbed/programs.h"

#include "standins/expected.h"
#include "standins/sandbox.h"
#include "tests/built_programs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelk::test
{

namespace
{

using namespace std::chrono_literals;

// Made on first use: it copies texts and frames that other files define.
const std::vector<Program>& entries()
{
    // The table is built once, on the first call, and is not changed afterwards, so references and
    // pointers to its entries stay valid for the rest of the run.
    static const std::vector<Program> table = [] {
        std::vector<Program> t;
        Program* p = &t.emplace_back();
        p->name = "ZelkWakeUp";
        p->args = {"-s", "T"};
        p->peer = Peer::daemon;
        // A lone 0x04 is not the whole record: same_bytes takes it as a mark and compares the five
        // bytes received with a SetTimer for T.
        p->sent = {0x04};
        p->success = "Send 'SetTimer' to ATMEL-Controller successful.\n";
        p->failed_send = "Error during write of wakeup-time to ATMEL-Controller.\n";
        p->usage = &expected::wakeup_usage;
        p->banner = "ZelkWakeUp - program the wake-up timer of the ATMEL power controller";

        // Growing the vector may move the entries, so p is taken anew from each emplace_back and
        // the old pointer must not be used after it.
        p = &t.emplace_back();
        p->name = "ZelkPowerOff";
        p->args = {"-p", "30"};
        p->peer = Peer::port;
        p->sent = expected::power_off_frame(30);
        p->success = "Send 'Power-Off in 30 seconds' to ATMEL-Controller.\n";
        p->failed_send = "Error during send 'PowerOff' to ATMEL-Controller.\n";
        p->usage = &expected::poweroff_usage;
        p->banner = "ZelkPowerOff - delayed power-off by the ATMEL power controller";

        p = &t.emplace_back();
        p->name = "ZelkSetPWM";
        p->args = {"-s", "9"};
        p->peer = Peer::daemon;
        p->sent = {0x07, 0x09};
        p->failed_send = "Error during send 'SetPWM' to ATMEL-Controller.\n";
        p->usage = &expected::setpwm_usage;
        p->banner = "ZelkSetPWM - set the PWM output of the ATMEL power controller";

        p = &t.emplace_back();
        p->name = "ZelkGetTemp";
        p->peer = Peer::reading;
        p->sent = {0x06, 0x00};
        p->success = "42\n";
        p->always_zero = true;

        p = &t.emplace_back();
        p->name = "ZelkConnectTest";
        p->peer = Peer::line;
        p->sent = expected::connect_frame;
        // The run is ended by the SIGTERM of stop_line, hence a status in the shell's manner, 128
        // + 15 = 143.
        p->status = 128 + SIGTERM;
        p->success = "Gelesener Wert: 65\n";
        p->failed_send = "Error during send 'Connect' to ATMEL-Controller.\n";

        // c(42) = 84: the request, then the record; the text file is
        // written as well.
        p = &t.emplace_back();
        p->name = "zelk-fancontrol";
        p->args = {"-c", settings_path, "--once"};
        p->settings = "CURVE=0:0 100:200\nTEXTFILE=/tmp/zelk.prom\n";
        p->peer = Peer::reading;
        // The first two bytes are collected by serve_reading while the program runs, the other two
        // by take() after its end; run_program joins them in this order.
        p->sent = {0x06, 0x00, 0x07, 84};
        p->success = "temperature 42: PWM 84\n";
        p->failed_send = "Error during send 'SetPWM' to ATMEL-Controller.\n";
        p->usage = &expected::fancontrol_usage;
        p->banner = "zelk-fancontrol - let a fan follow the temperature of the ATMEL power "
                    "controller";

        // Its plan for a timer two hours ahead: on the stand-in bus, a timer
        // whose next elapse is T.
        p = &t.emplace_back();
        p->name = "zelk-wakeplan";
        p->nothing = "zelk-nothing-bus";
        p->bus_table = "unit zelk-wake-backup.timer\n";
        p->bus_at_t = "set zelk-wake-backup.timer NextElapseUSecRealtime T\n";
        p->args = {"-c", settings_path};
        p->settings = "EARLY=0\n";
        p->peer = Peer::daemon;
        // The same mark as ZelkWakeUp's, so the plan has to end in the same record that tool sends
        // for T.
        p->sent = {0x04};
        p->success = "Send 'SetTimer' to ATMEL-Controller successful.\n";
        p->failed_send = "Error during write of wakeup-time to ATMEL-Controller.\n";
        p->usage = &expected::wakeplan_usage;
        p->banner = "zelk-wakeplan - wake the PC for its next systemd timer with the ATMEL power "
                    "controller";
        // A text here keeps the entry out of sandboxed_programs(), while program_table() and
        // program_entry() still give it.
        p->not_in_sandbox = "it asks systemd for its timers over the system bus, which the "
                            "sandbox has not; its own cases run it through stand-ins on a bus "
                            "of the test's own (Plans/WakePlanThroughTheBus.*, Buses/*, "
                            "Plans/MemcheckPlanner.*, and the fault sweep, "
                            "MainPaths/FaultSweep.*/zelk_wakeplan and WakePlanSyslog), and the "
                            "booted container under a real systemd (Container.Plans/*, "
                            "Container.WakePlanService.*)";
        return t;
    }();
    return table;
}

// Does nothing and succeeds for a program without settings. A uid of -1 leaves the file with the
// user who runs the test.
bool write_settings(const Program& p, uid_t uid)
{
    if (p.settings.empty())
        return true;
    FILE* f = std::fopen(settings_path, "w");
    if (f == nullptr)
        return false;
    bool written = std::fputs(p.settings.c_str(), f) >= 0;
    // fclose comes first in the condition so that the file is closed even after a failed fputs;
    // buffered text may also fail to reach the disk only here.
    written = std::fclose(f) == 0 && written;
    // With mode 0600 a program run under another uid could not read the file, so it is handed to
    // that uid, which serves as the group too.
    return written && chmod(settings_path, 0600) == 0 &&
           (uid == static_cast<uid_t>(-1) || chown(settings_path, uid, uid) == 0);
}

// WNOWAIT leaves the ended child to be reaped later, so its status is not lost to process.finish.
// With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then stays 0, which is why
// info is zeroed and the pid compared.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Stops a line's program: under a wrapper its child, else itself.
void stop_line(const Process& process)
{
    std::vector<pid_t> children = children_of(process.pid());
    if (children.empty())
        kill(process.pid(), SIGTERM);
    for (pid_t child : children)
        kill(child, SIGTERM);
}

// The line's run: the frame, one byte back, the printed line.
RunResult serve_line(const Program& p, Process& process, ControllerStandin& controller, Bytes& got,
                     std::chrono::milliseconds limit)
{
    // This deadline covers the wait for the frame only; finish is given the whole limit again, so
    // a run may take longer than limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::size_t frame = p.sent.size();
    // Short waits of 20 ms let the loop notice a program that ended early, instead of sitting out
    // the limit for a frame that will not come.
    while (got.size() < frame && std::chrono::steady_clock::now() < deadline &&
           !has_ended(process.pid())) {
        Bytes bytes = controller.receive(frame - got.size(), 20ms);
        got.insert(got.end(), bytes.begin(), bytes.end());
    }
    // The answer goes out only after a complete frame. After a short one the program is stopped at
    // once, and got keeps what came for the caller to compare.
    if (got.size() == frame) {
        controller.send({line_byte});
        // Without its line on standard output (closed, say), whatever it
        // might write to the line instead comes within a while.
        bool printed = process.read_out_until(p.success.size(), 1500ms).size() >= p.success.size();
        // Bytes beyond the frame are added to got, so a program that writes too much to the line
        // does not match its entry's sent.
        Bytes more = controller.receive(4096, printed ? 20ms : 300ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    stop_line(process);
    return process.finish(limit);
}

// A reading's daemon side: the request, answered, until the run is done.
Bytes serve_reading(DaemonStandin& daemon, const std::atomic<bool>& done)
{
    // Runs on a thread of its own. The waits are short so that done is seen soon when a program
    // ends without asking; a request of fewer than two bytes gets no answer.
    Bytes asked;
    while (!done && asked.size() < 2) {
        Bytes bytes = daemon.receive(5ms);
        asked.insert(asked.end(), bytes.begin(), bytes.end());
    }
    if (asked.size() >= 2)
        daemon.reply({0x06, reading_answer});
    return asked;
}

// args with "RUN" as the entry's own arguments.
std::vector<std::string> with_run(const Program& p, const std::vector<std::string>& args)
{
    // RUN may stand anywhere and becomes any number of arguments: for ZelkPowerOff {"RUN", "x"}
    // gives -p 30 x, for ZelkGetTemp just x. A T is left as it is, for run_arguments to replace.
    std::vector<std::string> expanded;
    for (const std::string& arg : args) {
        if (arg == "RUN")
            expanded.insert(expanded.end(), p.args.begin(), p.args.end());
        else
            expanded.push_back(arg);
    }
    return expanded;
}

} // namespace

const std::vector<Program>& program_table()
{
    return entries();
}

// The pointer is into the static table and need not be freed; an unknown name gives nullptr.
const Program* program_entry(const std::string& name)
{
    for (const Program& p : entries())
        if (name == p.name)
            return &p;
    return nullptr;
}

bool is_built(const std::string& name)
{
    for (const BuiltProgram& built : built_programs)
        if (name == built.name)
            return true;
    return false;
}

// Keeps the table's order. An entry that was not built is left out silently, not reported as a
// failure.
std::vector<const Program*> sandboxed_programs()
{
    std::vector<const Program*> programs;
    for (const Program& p : entries())
        if (p.not_in_sandbox == nullptr && is_built(p.name))
            programs.push_back(&p);
    return programs;
}

// Having a usage text is what counts as having options here, so ZelkGetTemp and ZelkConnectTest
// drop out.
std::vector<const Program*> sandboxed_programs_with_options()
{
    std::vector<const Program*> programs;
    for (const Program* p : sandboxed_programs())
        if (p->usage != nullptr)
            programs.push_back(p);
    return programs;
}

std::vector<std::string> run_arguments(const Program& p, const std::vector<std::string>& args,
                                       std::time_t wake_at)
{
    // RUN has to be expanded first, since an entry's own arguments may hold T: for ZelkWakeUp, RUN
    // becomes -s T and then -s with the time. Only an argument that is exactly T is replaced.
    std::vector<std::string> expanded = with_run(p, args);
    for (std::string& arg : expanded)
        if (arg == "T")
            arg = std::to_string(wake_at);
    return expanded;
}

ProgramRun run_program(const Program& p, const Peers& peers, const Launch& launch)
{
    ProgramRun run;
    const bool on_port = p.peer == Peer::port || p.peer == Peer::line;
    if ((on_port && peers.controller == nullptr) || (!on_port && peers.daemon == nullptr)) {
        run.result.err = std::string(p.name) + " needs the stand-in of its peer";
        return run;
    }
    if (!write_settings(p, launch.options.uid)) {
        run.result.err =
            std::string("could not write ") + settings_path + ": " + std::strerror(errno);
        return run;
    }
    RunOptions options = launch.options;
    std::string command = p.name;
    // same_bytes counts back by the same 7200 s to find when the run was made; the two must change
    // together.
    run.wake_at = std::time(nullptr) + 7200;
    options.args = run_arguments(p, launch.args, run.wake_at);
    // Called with T already fixed but nothing started, so a test can prepare what the program will
    // find at its start.
    if (launch.before_start)
        launch.before_start(run.wake_at);
    // The wrapper becomes the command, and the program's path follows the wrapper's own arguments:
    // {"valgrind", "-q"} runs valgrind -q, the path, then the program's arguments.
    if (!launch.wrapper.empty()) {
        command = launch.wrapper[0];
        std::vector<std::string> args(launch.wrapper.begin() + 1, launch.wrapper.end());
        args.push_back(tool_path(p.name));
        args.insert(args.end(), options.args.begin(), options.args.end());
        options.args = args;
    }

    std::atomic<bool> done{false};
    std::future<Bytes> asked;
    // The program waits for its answer while this thread sits in finish, so the daemon's side
    // needs a real thread, started beforehand. A deferred task would run only at get(), after the
    // program's end.
    if (p.peer == Peer::reading)
        asked = std::async(std::launch::async, [&] { return serve_reading(*peers.daemon, done); });
    // before and after enclose the moment the program reads the clock; same_bytes tries each
    // second between them.
    run.before = std::time(nullptr);
    Process process;
    bool started = process.start(command, options);
    if (started && launch.while_running)
        launch.while_running(process.pid());
    if (!started) {
        run.result.err = "could not start " + command;
    } else if (p.peer == Peer::line) {
        run.result = serve_line(p, process, *peers.controller, run.got, options.limit);
    } else {
        run.result = process.finish(options.limit);
    }
    run.after = std::time(nullptr);
    // Set after a failed start too: otherwise serve_reading would go on waiting for a request and
    // get() below would not return.
    done = true;
    if (asked.valid())
        run.got = asked.get();
    // A port's bytes are first read here, with 50 ms to arrive; serve_line has already waited for
    // a line's, so only what is there now is added.
    Bytes rest = p.peer == Peer::port   ? peers.controller->receive(4096, 50ms)
                 : p.peer == Peer::line ? peers.controller->receive(4096, 0ms)
                                        : peers.daemon->take();
    run.got.insert(run.got.end(), rest.begin(), rest.end());
    return run;
}

// Any wanted other than the lone 0x04 must match byte for byte, and run is then not looked at.
bool same_bytes(const Bytes& got, const Bytes& wanted, const ProgramRun& run)
{
    if (wanted != Bytes{0x04})
        return got == wanted;
    // SetTimer for T, two hours ahead of the clock the run was made at: it
    // asks for two hours less the ten minutes' advance, 6600 s, or a second
    // less for each second the clock moved on before the tool read it.
    const Bytes for_t = {0x04, 0x00, 0x00, 0x19, 0xC8};
    const std::time_t made_at = run.wake_at - 7200;
    for (std::time_t now = run.before; now <= run.after; ++now) {
        std::time_t moved = now - made_at;
        // moved stays within 0 to 199, so the last byte, 0xC8 = 200, goes down to 1 at the lowest
        // and nothing is borrowed from the byte before it. A clock set back, or a run that took
        // longer, counts as no match.
        if (moved < 0 || moved >= for_t[4])
            return false;
        Bytes record = for_t;
        // With the clock moved on by 2 s, 6600 becomes 6598 and the last byte 0xC6.
        record[4] = static_cast<std::uint8_t>(for_t[4] - moved);
        if (got == record)
            return true;
    }
    return false;
}

// A test's name in GoogleTest may hold only letters, digits and underscores, so zelk-wakeplan
// becomes zelk_wakeplan.
std::string test_name(const Program& p)
{
    std::string name = p.name;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

std::string describe(const Program& p, const Launch& launch)
{
    std::string what = p.name;
    // T is shown as T, not as the time, so the text is the same from run to run. An argument over
    // 40 characters is cut to its first 20.
    for (const std::string& arg : with_run(p, launch.args))
        what += " " + (arg.size() > 40 ? arg.substr(0, 20) + "..." : arg);
    for (int fd : launch.options.closed)
        what += " " + std::to_string(fd) + "<&-";
    if (launch.options.inherited > 0)
        what += " (" + std::to_string(launch.options.inherited) + " inherited)";
    // Only the wrapper's base name is shown. Without a slash rfind gives npos, and npos + 1 wraps
    // to 0, which keeps the whole name.
    if (!launch.wrapper.empty())
        what += " under " + launch.wrapper[0].substr(launch.wrapper[0].rfind('/') + 1);
    return what;
}

} // namespace zelk::test
