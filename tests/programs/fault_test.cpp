// SPDX-License-Identifier: MIT
// A failure at every system call of each tool's main path, put in by strace.
//
// One traced run of the path gives the calls the tool makes after start-up
// (start-up being what a run that does nothing calls); then each occurrence
// of each of those calls is failed in turn, with each error that fits it,
// one run each.  The table follows the code: a new call shows up by itself,
// and one that nobody has said the errors of fails the test.  The planner
// runs on a stand-in bus of the test's own (standins/bus.h), its timer due
// at T, where it is built.

#include "standins/bus.h"
#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/planner.h"
#include "tests/testbed/programs.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::Launch;
using zelk::test::Peer;
using zelk::test::Program;
using zelk::test::ProgramRun;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using zelk::test::TracedCall;

// A path through a program: the table's run of each program, and a few
// more of ZelkWakeUp's (the log, the clear) and of the planner's (the
// log).  "RUN" stands for the table's run, "T" for a time two hours ahead.
struct MainPath {
    std::string name;
    const Program* program;
    std::vector<std::string> args;
    Bytes sent;          // the record or frame the peer must get whole (SetTimer: its code)
    std::string success; // what reports success, "" for a program that says nothing
};

const std::vector<MainPath>& main_paths()
{
    static const std::vector<MainPath> paths = [] {
        std::vector<MainPath> all;
        for (const Program* p : zelk::test::sandboxed_programs())
            all.push_back({zelk::test::test_name(*p), p, {"RUN"}, p->sent, p->success});
        const std::string cleared =
            "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n";
        if (const Program* wakeup = zelk::test::program_entry("ZelkWakeUp")) {
            all.push_back(
                {"WakeUpSetSyslog", wakeup, {"--syslog", "RUN"}, wakeup->sent, wakeup->success});
            all.push_back({"WakeUpClear", wakeup, {"-d"}, {0x05}, cleared});
            all.push_back({"WakeUpClearSyslog", wakeup, {"--syslog", "-d"}, {0x05}, cleared});
        }
        // Left out of the sandboxed programs for its bus, which the test
        // brings here.
        const Program* planner = zelk::test::program_entry("zelk-wakeplan");
        if (planner != nullptr && zelk::test::is_built(planner->name)) {
            all.push_back({zelk::test::test_name(*planner),
                           planner,
                           {"RUN"},
                           planner->sent,
                           planner->success});
            all.push_back(
                {"WakePlanSyslog", planner, {"--syslog", "RUN"}, planner->sent, planner->success});
        }
        return all;
    }();
    return paths;
}

// What a path's peer is, as the checks below tell them apart.
bool on_line(const MainPath& path)
{
    return path.program->peer == Peer::line;
}

bool on_serial_port(const MainPath& path)
{
    return path.program->peer == Peer::port || on_line(path);
}

// A reading that always ends with 0 (ZelkGetTemp), or one whose record
// follows (the fan control).
bool reads_only(const MainPath& path)
{
    return path.program->peer == Peer::reading && path.program->always_zero;
}

bool reads_then_sends(const MainPath& path)
{
    return path.program->peer == Peer::reading && !path.program->always_zero;
}

// A program that asks systemd before it sends (the planner).
bool asks_the_bus(const Program& program)
{
    return !program.bus_table.empty();
}

bool logs(const MainPath& path)
{
    for (const std::string& arg : path.args)
        if (arg == "--syslog")
            return true;
    return false;
}

// text with each token "T" as the µs of t.
std::string at_t_us(const std::string& text, std::time_t t)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool token = text[i] == 'T' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n') &&
                     (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n');
        out += token ? std::to_string(t) + "000000" : std::string(1, text[i]);
    }
    return out;
}

struct Errno {
    const char* name;
    int value;
};
#define ERR(e)                                                                                     \
    Errno                                                                                          \
    {                                                                                              \
#e, e                                                                                      \
    }

// The errors each call may really return.  An empty list: it cannot fail.
struct CallErrors {
    const char* call;
    std::vector<Errno> errors;
};
const CallErrors errors_that_fit[] = {
    {"openat", {ERR(ENOENT), ERR(EACCES), ERR(EMFILE)}},
    {"write", {ERR(EIO), ERR(EINTR), ERR(EAGAIN), ERR(EPIPE), ERR(ENOSPC)}},
    {"read", {ERR(EIO), ERR(EINTR), ERR(EAGAIN)}},
    {"close", {ERR(EIO), ERR(EINTR)}},
    {"newfstatat", {ERR(EIO), ERR(EOVERFLOW)}},
    {"fstat", {ERR(EIO), ERR(EOVERFLOW)}},
    {"ioctl", {ERR(EIO), ERR(EINTR), ERR(ENOTTY)}},
    {"fcntl", {ERR(EBADF), ERR(EINVAL)}},
    {"poll", {ERR(EINTR), ERR(ENOMEM)}},
    {"ppoll", {ERR(EINTR), ERR(ENOMEM)}},
    {"clock_nanosleep", {ERR(EINTR)}},
    {"nanosleep", {ERR(EINTR)}},
    {"rt_sigaction", {ERR(EINVAL)}},
    {"rt_sigprocmask", {ERR(EINVAL)}},
    {"flock", {ERR(EINTR), ERR(ENOLCK), ERR(EAGAIN)}}, // EAGAIN is EWOULDBLOCK
    {"setitimer", {ERR(EINVAL)}},
    {"timer_create", {ERR(EAGAIN), ERR(ENOMEM)}},
    {"timer_settime", {ERR(EINVAL)}},
    {"socket", {ERR(EMFILE), ERR(EACCES)}},
    {"connect", {ERR(ECONNREFUSED), ERR(ENOENT), ERR(EACCES)}},
    {"sendto", {ERR(ENOBUFS), ERR(ECONNREFUSED), ERR(EAGAIN)}},
    // brk fails by returning the old break, never an error number.
    {"brk", {}},
    {"mmap", {ERR(ENOMEM)}},
    {"munmap", {ERR(EINVAL)}},
    {"lseek", {ERR(EINVAL)}},
    {"getrandom", {ERR(EAGAIN), ERR(EINTR), ERR(ENOSYS)}},
    {"fchmod", {ERR(EIO), ERR(EPERM)}},
    {"rename", {ERR(EIO), ERR(ENOSPC), ERR(EACCES)}},
    {"fsync", {ERR(EIO), ERR(ENOSPC)}},
    // The return from the write timer's handler.
    {"rt_sigreturn", {}},
    {"getpid", {}},
    {"geteuid", {}},
    {"getuid", {}},
    {"alarm", {}},
    {"exit_group", {}},
};

const std::vector<Errno>* errors_of(const std::string& call)
{
    for (const CallErrors& entry : errors_that_fit)
        if (call == entry.call)
            return &entry.errors;
    return nullptr;
}

// The serial set-up: the call of each step that can fail, and its message.
struct SerialStep {
    const char* call;
    const char* marker; // what its line holds
    int nth;            // among the calls of that name with the marker
    const char* message;
};
const SerialStep serial_steps[] = {
    {"openat", "/dev/ttyS0", 1, "Could not open device \"/dev/ttyS0\"!"},
    {"ioctl", "TCGETS", 1, "Device \"/dev/ttyS0\" is not a TTY!"},
    {"ioctl", "TCGETS", 2, "Can't get PORTATTR for device \"/dev/ttyS0\"!"},
    {"fcntl", "F_GETFL", 1, "Can't get PORTFLAGS for device \"/dev/ttyS0\"!"},
    {"ioctl", "TCSETS", 1, "Can't set PORTATTR for device \"/dev/ttyS0\"!"},
    {"fcntl", "F_SETFL", 1, "Can't set PORTFLAGS for device \"/dev/ttyS0\"!"},
};

// The message of the serial step whose call this is, or null.
const char* expected_step_message(const std::vector<TracedCall>& calls, std::size_t index)
{
    const TracedCall& call = calls[index];
    for (const SerialStep& step : serial_steps) {
        if (call.name != step.call || call.line.find(step.marker) == std::string::npos)
            continue;
        int nth = 0;
        for (std::size_t i = 0; i <= index; ++i)
            nth +=
                calls[i].name == step.call && calls[i].line.find(step.marker) != std::string::npos;
        if (nth == step.nth)
            return step.message;
    }
    return nullptr;
}

// What a call returned ("4" of "... = 4"), or "".
std::string returned(const TracedCall& call)
{
    std::size_t at = call.line.rfind(" = ");
    if (at == std::string::npos)
        return "";
    std::size_t end = call.line.find(' ', at + 3);
    return call.line.substr(at + 3, end == std::string::npos ? end : end - at - 3);
}

// The first index from `from` on of a call of name with first argument fd,
// or calls.size().
std::size_t next_on(const std::vector<TracedCall>& calls, std::size_t from, const char* name,
                    const std::string& fd)
{
    while (from < calls.size() &&
           !(calls[from].name == name && zelk::test::first_argument(calls[from]) == fd))
        ++from;
    return from;
}

// The calls sd-bus makes of its own on the connection to the bus, between
// its socket's connect() and close(): how many reads and waits there are
// depends on how soon the bus answers (a read that finds nothing yet,
// then a wait), so that a failure put into the n-th of them would hit
// another call from run to run.  The connection's socket(), connect() and
// close() are the same in every run, and fail as any other call does.
std::vector<bool> inside_the_exchange(const std::vector<TracedCall>& calls,
                                      const std::string& socket_path)
{
    std::vector<bool> inside(calls.size(), false);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name != "connect" || calls[i].line.find(socket_path) == std::string::npos)
            continue;
        const std::string fd = zelk::test::first_argument(calls[i]);
        std::size_t socket = i;
        while (socket > 0 && !(calls[socket].name == "socket" && returned(calls[socket]) == fd))
            --socket;
        for (std::size_t j = socket + 1; j < i; ++j)
            inside[j] = true;
        for (std::size_t j = i + 1; j < next_on(calls, i + 1, "close", fd); ++j)
            inside[j] = true;
    }
    return inside;
}

// Whether calls[index] is on the settings file: its open, or a call on the
// descriptor that open returned, up to its close.
bool on_settings_file(const std::vector<TracedCall>& calls, std::size_t index)
{
    const std::string path = std::string("\"") + zelk::test::settings_path + "\"";
    for (std::size_t open = 0; open <= index; ++open) {
        if (calls[open].name != "openat" || calls[open].line.find(path) == std::string::npos)
            continue;
        if (open == index)
            return true;
        const std::string fd = returned(calls[open]);
        std::size_t close = next_on(calls, open + 1, "close", fd);
        if (index <= close && zelk::test::first_argument(calls[index]) == fd)
            return true;
    }
    return false;
}

// Whether a write goes to the daemon's input FIFO: its descriptor is the
// one the FIFO's open returned last.
bool to_daemon(const std::vector<TracedCall>& calls, std::size_t index)
{
    const std::string fd = zelk::test::first_argument(calls[index]);
    for (std::size_t i = index; i-- > 0;)
        if (calls[i].name == "openat" && returned(calls[i]) == fd)
            return calls[i].line.find("\"pavold_in_fifo\"") != std::string::npos;
    return false;
}

// The planner's record of its plan, written after the send: a file made
// beside it, then renamed over it, and its directory synced.
constexpr const char* record_file = "/var/lib/zelk-tools/wakeplan.state";

// Whether calls[index] is one of the record's writing, from the open of
// the file made beside it to the directory's sync.
bool on_record(const std::vector<TracedCall>& calls, std::size_t index)
{
    std::size_t open = 0;
    while (open < calls.size() &&
           !(calls[open].name == "openat" &&
             calls[open].line.find("\"/var/lib/zelk-tools/.wakeplan.state.") != std::string::npos))
        ++open;
    std::size_t directory = open;
    while (directory < calls.size() &&
           !(calls[directory].name == "openat" &&
             calls[directory].line.find("\"/var/lib/zelk-tools/\"") != std::string::npos))
        ++directory;
    std::size_t sync = next_on(calls, directory, "fsync", returned(calls[directory]));
    return open <= index && index <= sync && sync < calls.size();
}

struct Outcome {
    RunResult result;
    Bytes got; // all the peer received
    std::vector<zelk::test::LogEntry> log;
    std::string trace;
    ProgramRun run;
};

class FaultSweep : public zelk::test::LinkTest, public ::testing::WithParamInterface<std::size_t>
{
protected:
    void prepare() override
    {
        strace_ = zelk::test::strace_program();
        ZELK_SKIP_UNLESS_INSTALLED(!strace_.empty(), "strace");
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
        const Program& program = *main_paths()[GetParam()].program;
        if (asks_the_bus(program)) {
            ZELK_SKIP_UNLESS_INSTALLED(!zelk::test::dbus_daemon_program().empty(),
                                       "dbus-daemon (Debian package dbus)");
            ASSERT_TRUE(zelk::test::cover_state_directories()) << std::strerror(errno);
            ASSERT_EQ(bus_.start(program.bus_table), "") << "the test's own bus";
        }
    }

    // Runs the path's program under strace with its extra arguments.
    Outcome run(const Program& program, const std::vector<std::string>& args,
                const std::vector<std::string>& strace_args)
    {
        Launch launch;
        launch.args = args;
        launch.wrapper = {strace_, "-qq", "-o", "/tmp/trace"};
        launch.wrapper.insert(launch.wrapper.end(), strace_args.begin(), strace_args.end());
        launch.options.env = {{"TZ", "UTC0"}, zelk::test::sanitizer_options("detect_leaks=0")};
        if (asks_the_bus(program)) {
            launch.options.env.push_back(bus_.environment());
            launch.before_start = [this, &program](std::time_t t) {
                EXPECT_EQ(bus_.change(at_t_us(program.bus_at_t, t)), "") << "the bus set for T";
            };
        }
        Outcome outcome;
        outcome.run = zelk::test::run_program(program, {&daemon_, &controller_}, launch);
        outcome.result = outcome.run.result;
        outcome.got = outcome.run.got;
        outcome.log = sink_->take();
        outcome.trace = zelk::test::file_text("/tmp/trace");
        return outcome;
    }

    Outcome run(const MainPath& path, const std::vector<std::string>& strace_args)
    {
        return run(*path.program, path.args, strace_args);
    }

    std::string strace_;
    std::optional<zelk::test::SyslogSink> sink_; // made inside the sandbox
    zelk::test::StandinBus bus_;                 // for a program that asks the bus
};

bool whole(const MainPath& path, const Bytes& got, const Outcome& outcome)
{
    return zelk::test::same_bytes(got, path.sent, outcome.run);
}

std::string logged_text(const Outcome& outcome)
{
    std::string text;
    for (const auto& entry : outcome.log)
        text += entry.text;
    return text;
}

TEST_P(FaultSweep, EveryCallFailsCleanly)
{
    const MainPath& path = main_paths()[GetParam()];
    const bool is_serial = on_serial_port(path);

    // Start-up: what a program that does nothing calls.
    Program nothing;
    nothing.name = path.program->nothing;
    std::vector<TracedCall> startup = zelk::test::parse_trace(run(nothing, {}, {}).trace);
    ASSERT_FALSE(startup.empty());
    ASSERT_EQ(startup.back().name, "exit_group");
    startup.pop_back();

    Outcome plain = run(path, {});
    const Bytes& plain_got = plain.got;
    ASSERT_TRUE(whole(path, plain_got, plain))
        << path.name << ": " << zelk::test::hex_bytes(plain_got);
    std::vector<TracedCall> calls = zelk::test::parse_trace(plain.trace);
    ASSERT_GT(calls.size(), startup.size()) << plain.trace;
    for (std::size_t i = 0; i < startup.size(); ++i)
        ASSERT_EQ(calls[i].name, startup[i].name) << "start-up differs at call " << i;
    if (on_line(path)) {
        // Up to and including the write of the first line.
        std::size_t end = startup.size();
        while (end < calls.size() &&
               !(calls[end].name == "write" && zelk::test::first_argument(calls[end]) == "1"))
            ++end;
        ASSERT_LT(end, calls.size()) << "no line was printed:\n" << plain.trace;
        calls.resize(end + 1);
    }

    const bool asks = asks_the_bus(*path.program);
    const std::vector<bool> exchange =
        asks ? inside_the_exchange(calls, bus_.socket_path()) : std::vector<bool>(calls.size());

    int runs = 0;
    for (std::size_t index = startup.size(); index < calls.size(); ++index) {
        if (exchange[index])
            continue;
        const TracedCall& call = calls[index];
        const std::vector<Errno>* errors = errors_of(call.name);
        ASSERT_NE(errors, nullptr) << "no errors are listed for " << call.name << ": " << call.line;
        const std::string fd = zelk::test::first_argument(call);
        // The planner writes its record as well as the board's.
        const bool peer_write = call.name == "write" && fd != "1" && fd != "2" &&
                                (!asks_the_bus(*path.program) || to_daemon(calls, index));
        const bool own_print = call.name == "write" && (fd == "1" || fd == "2");
        const char* step = is_serial ? expected_step_message(calls, index) : nullptr;

        for (const Errno& error : *errors) {
            ++runs;
            std::string what = std::string(path.name) + ": " + call.line.substr(0, 60) + " #" +
                               std::to_string(call.occurrence) + " fails with " + error.name;
            std::string inject = "inject=" + call.name + ":error=" + error.name +
                                 ":when=" + std::to_string(call.occurrence);
            Outcome o = run(path, {"-e", "trace=" + call.name, "-e", inject});
            const Bytes& got = o.got;
            const RunResult& r = o.result;
            const std::string said = r.out + r.err + logged_text(o);

            EXPECT_NE(o.trace.find("(INJECTED)"), std::string::npos) << what << ": not injected";
            EXPECT_FALSE(r.timed_out) << what;
            bool killed_by_us = on_line(path) && r.status == 128 + SIGTERM;
            ASSERT_TRUE(r.status == 0 || r.status == 2 || killed_by_us)
                << what << ": status " << r.status << "\n"
                << r.err;
            if (!path.success.empty() && said.find(path.success) != std::string::npos) {
                EXPECT_TRUE(whole(path, got, o))
                    << what << ": success printed for " << zelk::test::hex_bytes(got);
            }

            // A port read that fails for good is a line that is gone: the
            // frame went out, and the tool ends saying so.
            if (on_line(path) && call.name == "read" && error.value != EAGAIN &&
                error.value != EINTR) {
                EXPECT_EQ(r.status, 2) << what;
                EXPECT_TRUE(whole(path, got, o)) << what << ": " << zelk::test::hex_bytes(got);
                EXPECT_EQ(r.err, "ZelkConnectTest: Connection to device \"/dev/ttyS0\" lost!\n"
                                 "ZelkConnectTest: errorcode is " +
                                     std::to_string(error.value) + ".\n")
                    << what;
                ASSERT_EQ(o.log.size(), 1u) << what << ": " << said;
                EXPECT_EQ(o.log[0].text, "Connection to device \"/dev/ttyS0\" lost!") << what;
                continue;
            }
            // One reading and one record: the record counts as sent, and
            // the run as good, only when the daemon got it whole.
            if (reads_then_sends(path)) {
                bool sent = got == path.sent;
                if (r.status == 0) {
                    EXPECT_TRUE(sent) << what << ": 0 for " << zelk::test::hex_bytes(got);
                }
                if (!sent) {
                    EXPECT_EQ(r.status, 2) << what << ": " << zelk::test::hex_bytes(got);
                }
                if (r.status == 2) {
                    EXPECT_FALSE(r.err.empty() && o.log.empty()) << what << ": not reported";
                }
                if (peer_write && call.line.find("\"\\7") != std::string::npos) {
                    EXPECT_EQ(r.status, 2) << what;
                    EXPECT_NE(said.find("errorcode is " + std::to_string(error.value) + ".\n"),
                              std::string::npos)
                        << what << ": " << said;
                }
                continue;
            }
            if (reads_only(path)) {
                EXPECT_EQ(r.status, 0) << what;
                if (own_print) {
                    EXPECT_EQ(r.out, "") << what;
                } else if (peer_write) {
                    EXPECT_EQ(r.out, "0\n") << what;
                } else {
                    EXPECT_TRUE(r.out == "0\n" || r.out == "42\n") << what << ": " << r.out;
                }
                continue;
            }
            // The planner: settings that cannot be had are refused, never
            // taken for none (a read or write cut short by a signal is made
            // again; the file's close changes nothing of what was read); a
            // run that ends with 2 says why at level 3, error.
            if (asks) {
                const bool again =
                    (call.name == "read" || call.name == "write") && error.value == EINTR;
                if (on_settings_file(calls, index) && call.name != "close" && !again) {
                    EXPECT_EQ(r.status, 2) << what;
                    EXPECT_NE(said.find(std::string(zelk::test::settings_path) + ": cannot be " +
                                        (call.name == "openat" ? "opened: " : "read: ") +
                                        std::strerror(error.value)),
                              std::string::npos)
                        << what << ": " << said;
                }
                // The board has its time: the run succeeded, but for the
                // record, which it says it could not write.
                if (on_record(calls, index) && !again) {
                    EXPECT_EQ(r.status, 0) << what;
                    EXPECT_NE(said.find(std::string("cannot record the plan in ") + record_file +
                                        ": " + std::strerror(error.value)),
                              std::string::npos)
                        << what << ": " << said;
                }
                if (r.status == 2 && logs(path)) {
                    bool error_line = false;
                    for (const auto& entry : o.log)
                        error_line = error_line || entry.priority == 8 + 3;
                    EXPECT_TRUE(error_line) << what << ": no line at level 3: " << said;
                }
            }
            if (r.status == 0 || killed_by_us) {
                EXPECT_TRUE(whole(path, got, o)) << what << ": " << zelk::test::hex_bytes(got);
            }
            if (killed_by_us && !own_print) {
                EXPECT_EQ(r.out, path.success) << what;
            }
            if (r.status == 2) {
                EXPECT_EQ(got, Bytes{}) << what << ": a failure sent something";
                EXPECT_TRUE(r.err.find(std::string(path.program->name) + ": ") !=
                                std::string::npos ||
                            !o.log.empty())
                    << what << ": the failure is not reported";
            }
            if (peer_write) {
                EXPECT_EQ(r.status, 2) << what;
                EXPECT_NE(said.find("errorcode is " + std::to_string(error.value) + ".\n"),
                          std::string::npos)
                    << what << ": " << said;
            }
            if (step != nullptr) {
                EXPECT_EQ(r.status, 2) << what;
                ASSERT_EQ(o.log.size(), 1u) << what << ": " << said;
                EXPECT_EQ(o.log[0].text, step) << what;
                EXPECT_EQ(o.log[0].priority, 11) << what;
                EXPECT_EQ(r.out + r.err, "") << what;
            }
        }
    }
    std::printf("%s: %d injected runs over %zu calls after start-up\n", path.name.c_str(), runs,
                calls.size() - startup.size());
}

INSTANTIATE_TEST_SUITE_P(MainPaths, FaultSweep,
                         ::testing::Range<std::size_t>(0, main_paths().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return main_paths()[info.param].name;
                         });

} // namespace
