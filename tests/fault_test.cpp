// SPDX-License-Identifier: MIT
// A failure at every system call of each tool's main path, put in by strace.
//
// One traced run of the path gives the calls the tool makes after start-up
// (start-up being what a run that does nothing calls); then each occurrence
// of each of those calls is failed in turn, with each error that fits it,
// one run each.  The table follows the code: a new call shows up by itself,
// and one that nobody has said the errors of fails the test.

#include "controller.h"
#include "daemon.h"
#include "expected.h"
#include "process.h"
#include "sandbox_test.h"
#include "syslog_sink.h"
#include "text.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using zelk::test::TracedCall;

enum class Peer { daemon, answering_daemon, fan_daemon, controller, connect };

struct MainPath {
    const char* name;
    const char* tool;
    std::vector<std::string> args; // "T" stands for a time two hours ahead
    Peer peer;
    Bytes sent;          // the record or frame the peer must get whole (SetTimer: its code)
    std::string success; // what reports success, "" for a tool that says nothing
};

// The table is built on first use, so it is there for the function that names the tests as well as
// for the tests. Its indices are the test parameters: the range at the end of the file must cover
// as many rows as stand here.
const std::vector<MainPath>& main_paths()
{
    static const std::vector<MainPath> paths = {
        {"WakeUpSet", "ZelkWakeUp", {"-s", "T"}, Peer::daemon, {0x04},
         "Send 'SetTimer' to ATMEL-Controller successful.\n"},
        {"WakeUpSetSyslog", "ZelkWakeUp", {"--syslog", "-s", "T"}, Peer::daemon, {0x04},
         "Send 'SetTimer' to ATMEL-Controller successful.\n"},
        {"WakeUpClear", "ZelkWakeUp", {"-d"}, Peer::daemon, {0x05},
         "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n"},
        {"WakeUpClearSyslog", "ZelkWakeUp", {"--syslog", "-d"}, Peer::daemon, {0x05},
         "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n"},
        {"SetPWM", "ZelkSetPWM", {"-s", "9"}, Peer::daemon, {0x07, 0x09}, ""},
        {"GetTemp", "ZelkGetTemp", {}, Peer::answering_daemon, {0x06, 0x00}, "42\n"},
        {"PowerOff", "ZelkPowerOff", {"-p", "30"}, Peer::controller,
         zelk::test::expected::power_off_frame(30),
         "Send 'Power-Off in 30 seconds' to ATMEL-Controller.\n"},
        {"ConnectTest", "ZelkConnectTest", {}, Peer::connect, zelk::test::expected::connect_frame,
         "Gelesener Wert: 65\n"},
        // c(42) = 84: the request, then the record.
        {"FanControlOnce", "zelk-fancontrol", {"-c", "/tmp/fan.conf", "--once"}, Peer::fan_daemon,
         {0x06, 0x00, 0x07, 84}, "temperature 42: PWM 84\n"},
    };
    return paths;
}

// The name goes to strace, the number is compared with the error code that the tool reports.
struct Errno {
    const char* name;
    int value;
};
// The # operator takes its argument before macro expansion, so ERR(EIO) yields the text "EIO" and
// its number. Passed through another macro first, the name would already be a number.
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
// Looked up by the name of the call, whatever file it works on. A call with an empty list is
// passed over without a run, while a call that is not in the table fails the test.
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
    {"getpid", {}},
    {"geteuid", {}},
    {"getuid", {}},
    {"alarm", {}},
    {"exit_group", {}},
};

// Returns null for a call that is not in the table, which the caller must tell apart from an empty
// list. The pointer leads into the constant table and stays valid.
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
// The markers are looked for in the line as strace prints it. TCGETS stands here twice because the
// same request serves two steps with different messages, so only its position among the matching
// calls tells them apart.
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
        // Counts the matching calls up to and including this one. For the second TCGETS that gives
        // 2, so the row with nth 1 is passed over and the next one supplies the message.
        for (std::size_t i = 0; i <= index; ++i)
            nth += calls[i].name == step.call &&
                   calls[i].line.find(step.marker) != std::string::npos;
        if (nth == step.nth)
            return step.message;
    }
    // Not a step of the set-up: the test then leaves out its check for one exact message.
    return nullptr;
}

struct Outcome {
    RunResult result;
    // What was left at the peer after the run. For the peers that answer, serve() has already read
    // the beginning; peer_got() puts the two together.
    Bytes got;
    std::vector<zelk::test::LogEntry> log;
    std::string trace;
    std::time_t before = 0; // the clock around the run
    std::time_t after = 0;
};

class FaultSweep : public zelk::test::DaemonTest, public ::testing::WithParamInterface<std::size_t>
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip or a fatal failure in the base class returns from that function alone, so it has
        // to be looked for here before anything else is set up.
        if (IsSkipped() || HasFatalFailure())
            return;
        strace_ = zelk::test::strace_program();
        ZELK_SKIP_UNLESS_INSTALLED(!strace_.empty(), "strace");
        ASSERT_TRUE(controller_.attach());
        // A plain member would be built together with the fixture, before DaemonTest::SetUp() has
        // run.
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
    }

    // Runs the path's tool under strace with its extra arguments.
    Outcome run(const MainPath& path, const std::vector<std::string>& strace_args)
    {
        Outcome outcome;
        RunOptions options;
        // With -qq strace leaves out its lines about the exit, so a trace ends with the exit_group
        // call. The output file keeps the trace out of the tool's stderr, which the test compares.
        options.args = {"-qq", "-o", "/tmp/trace"};
        options.args.insert(options.args.end(), strace_args.begin(), strace_args.end());
        options.args.push_back(zelk::test::tool_path(path.tool));
        for (const std::string& arg : path.args)
            options.args.push_back(arg == "T" ? std::to_string(wake_at_) : arg);
        // The leak check of the sanitizer does not work in a traced process and would fail the run
        // by itself. The fixed time zone keeps the runs independent of the machine's setting.
        options.env = {{"TZ", "UTC0"}, zelk::test::sanitizer_options("detect_leaks=0")};

        std::atomic<bool> done{false};
        // The peer has to run beside the tool, which waits for its answer. done is declared before
        // the future, so it outlives the thread that reads it.
        auto peer = std::async(std::launch::async, [&] { serve(path.peer, done); });
        outcome.before = std::time(nullptr);
        zelk::test::Process tool;
        if (!tool.start(strace_, options)) {
            // The future's destructor waits for the thread, and serve() may loop until done is
            // set: without this line the return would hang.
            done = true;
            return outcome;
        }
        if (path.peer == Peer::connect) {
            // It never ends by itself: stopped once its first line is out.
            tool.read_out_until(path.success.size(), 1500ms);
            // The signal goes to the children of strace, not to strace itself, which can then
            // finish the trace and pass on how the tool ended.
            for (pid_t child : zelk::test::children_of(tool.pid()))
                kill(child, SIGTERM);
        }
        outcome.result = tool.finish(10s);
        outcome.after = std::time(nullptr);
        done = true;
        peer.get();
        outcome.got = path.peer == Peer::controller || path.peer == Peer::connect
                          ? controller_.receive(4096, 20ms)
                          : daemon_.take();
        outcome.log = sink_->take();
        outcome.trace = zelk::test::file_text("/tmp/trace");
        return outcome;
    }

    // The peer's side of a run: it answers GetTemp, or sends a byte after
    // the connect frame, until the run is done.
    void serve(Peer peer, const std::atomic<bool>& done)
    {
        if (peer == Peer::answering_daemon || peer == Peer::fan_daemon) {
            Bytes asked;
            // If the request fails, its two bytes never come, so done must also end the loop.
            while (!done && asked.size() < 2) {
                Bytes bytes = daemon_.receive(5ms);
                asked.insert(asked.end(), bytes.begin(), bytes.end());
            }
            // The 42 is the temperature that the expected outputs of GetTemp and FanControlOnce
            // are built on.
            if (asked.size() >= 2)
                daemon_.reply({0x06, 42});
            // Kept even when it is short, so that a request sent in part is seen by the checks.
            pending_ = asked;
        } else if (peer == Peer::connect) {
            Bytes frame;
            while (!done && frame.size() < 22) {
                // Asks for no more than is missing from the 22 bytes. Whatever the tool sends
                // beyond them is left for the last receive in run() and makes the comparison fail.
                Bytes bytes = controller_.receive(22 - frame.size(), 5ms);
                frame.insert(frame.end(), bytes.begin(), bytes.end());
            }
            // The answer follows a complete frame only. 0x41 is 65, the number in the expected
            // line.
            if (frame.size() == 22)
                controller_.send({0x41});
            pending_ = frame;
        }
    }

    // What the peer got: the record or frame it read, and whatever followed.
    Bytes peer_got(const MainPath& path, const Outcome& outcome)
    {
        // The bytes read during the run come before those read after it, which keeps the order of
        // sending: for the fan control the request, then the record.
        Bytes got = path.peer == Peer::answering_daemon || path.peer == Peer::fan_daemon ||
                            path.peer == Peer::connect
                        ? pending_
                        : Bytes{};
        got.insert(got.end(), outcome.got.begin(), outcome.got.end());
        // Cleared so that the next run does not start with old bytes. This makes a second call for
        // the same run return less, so the test calls it once per run.
        pending_.clear();
        return got;
    }

    // The comparison is exact, so missing, changed or additional bytes all count as not whole.
    bool whole(const MainPath& path, const Bytes& got, const Outcome& outcome) const
    {
        if (path.sent != Bytes{0x04})
            return got == path.sent;
        // SetTimer: the delay is the time ahead less ten minutes.
        for (std::time_t now = outcome.before; now <= outcome.after; ++now) {
            // The tool reads the clock at an unknown moment of the run, so each second from before
            // to after is tried. The delay follows the code in four bytes, highest first: 7200
            // seconds ahead leaves 6600, which is 04 00 00 19 c8.
            auto delay = static_cast<std::uint32_t>(wake_at_ - 600 - now);
            Bytes record = {0x04, static_cast<std::uint8_t>(delay >> 24),
                            static_cast<std::uint8_t>(delay >> 16),
                            static_cast<std::uint8_t>(delay >> 8),
                            static_cast<std::uint8_t>(delay)};
            if (got == record)
                return true;
        }
        return false;
    }

    std::string strace_;
    // Taken once per test, so the runs share one wake-up time and the delay shrinks as the sweep
    // goes on. The sweep has 6600 seconds before the delay would reach zero.
    std::time_t wake_at_ = std::time(nullptr) + 7200;
    zelk::test::ControllerStandin controller_;
    std::optional<zelk::test::SyslogSink> sink_; // made inside the sandbox
    // Written by the thread in serve() and read after run() has waited for that thread, so it
    // needs no lock.
    Bytes pending_;
};

bool write_file(const char* path, const std::string& text)
{
    FILE* f = std::fopen(path, "w");
    if (f == nullptr)
        return false;
    bool written = std::fputs(text.c_str(), f) >= 0;
    // Closing comes first, so the file is closed even if the write failed; a buffered write may
    // also report its error only here.
    return std::fclose(f) == 0 && written;
}

std::string logged_text(const Outcome& outcome)
{
    std::string text;
    for (const auto& entry : outcome.log)
        text += entry.text;
    return text;
}

// A run of a program that does nothing gives the start-up calls, and a run without a fault proves
// that tool, peer and expectations fit together. The calls after the start-up are then failed one
// by one, and each result is checked by the rules for its peer.
TEST_P(FaultSweep, EveryCallFailsCleanly)
{
    const MainPath& path = main_paths()[GetParam()];
    const bool is_serial = path.peer == Peer::controller || path.peer == Peer::connect;

    if (path.peer == Peer::fan_daemon) {
        ASSERT_TRUE(write_file("/tmp/fan.conf", "CURVE=0:0 100:200\nTEXTFILE=/tmp/zelk.prom\n"));
        ASSERT_EQ(chmod("/tmp/fan.conf", 0600), 0);
    }

    // Start-up: what a program that does nothing calls.
    std::vector<TracedCall> startup =
        zelk::test::parse_trace(run({"", "zelk-nothing", {}, Peer::daemon, {}, ""}, {}).trace);
    ASSERT_FALSE(startup.empty());
    ASSERT_EQ(startup.back().name, "exit_group");
    // Without its exit the list is the part that both programs share, so its size is the index of
    // the tool's first own call.
    startup.pop_back();

    Outcome plain = run(path, {});
    Bytes plain_got = peer_got(path, plain);
    ASSERT_TRUE(whole(path, plain_got, plain)) << path.name << ": " << zelk::test::hex_bytes(plain_got);
    std::vector<TracedCall> calls = zelk::test::parse_trace(plain.trace);
    // The start-up must also agree call by call, checked next. If it did not, the sweep would pass
    // over calls of the tool or fail calls made before its own code runs.
    ASSERT_GT(calls.size(), startup.size()) << plain.trace;
    for (std::size_t i = 0; i < startup.size(); ++i)
        ASSERT_EQ(calls[i].name, startup[i].name) << "start-up differs at call " << i;
    if (path.peer == Peer::connect) {
        // Up to and including the write of the first line.
        std::size_t end = startup.size();
        while (end < calls.size() &&
               !(calls[end].name == "write" && zelk::test::first_argument(calls[end]) == "1"))
            ++end;
        ASSERT_LT(end, calls.size()) << "no line was printed:\n" << plain.trace;
        // After this line the tool runs until it is stopped, so the number of later calls depends
        // on timing. The write itself is kept and gets its faults too.
        calls.resize(end + 1);
    }

    int runs = 0;
    for (std::size_t index = startup.size(); index < calls.size(); ++index) {
        const TracedCall& call = calls[index];
        const std::vector<Errno>* errors = errors_of(call.name);
        ASSERT_NE(errors, nullptr) << "no errors are listed for " << call.name << ": " << call.line;
        const std::string fd = zelk::test::first_argument(call);
        // Every descriptor other than stdout and stderr counts as the peer here. For the fan
        // control that is too wide, so its branch also looks at the data written.
        const bool peer_write = call.name == "write" && fd != "1" && fd != "2";
        const bool own_print = call.name == "write" && (fd == "1" || fd == "2");
        const char* step = is_serial ? expected_step_message(calls, index) : nullptr;

        for (const Errno& error : *errors) {
            ++runs;
            std::string what = std::string(path.name) + ": " + call.line.substr(0, 60) + " #" +
                               std::to_string(call.occurrence) + " fails with " + error.name;
            // An example is inject=write:error=EIO:when=2. strace counts the calls of that name
            // from the start of the program, start-up included. That one call fails and later ones
            // go through, so a retry can succeed.
            std::string inject = "inject=" + call.name + ":error=" + error.name +
                                 ":when=" + std::to_string(call.occurrence);
            Outcome o = run(path, {"-e", "trace=" + call.name, "-e", inject});
            Bytes got = peer_got(path, o);
            const RunResult& r = o.result;
            // Depending on the tool and its options a message goes to stdout, stderr or the
            // syslog, so the text is searched for in all three together.
            const std::string said = r.out + r.err + logged_text(o);

            // Without strace's mark the fault did not happen, and the checks below would pass
            // without having tested anything.
            EXPECT_NE(o.trace.find("(INJECTED)"), std::string::npos) << what << ": not injected";
            EXPECT_FALSE(r.timed_out) << what;
            bool killed_by_us = path.peer == Peer::connect && r.status == 128 + SIGTERM;
            // Ends the sweep of this path on any other status, such as that of a crash. The
            // connect tool may also end by the SIGTERM that run() sends, seen as 128 + 15 = 143.
            ASSERT_TRUE(r.status == 0 || r.status == 2 || killed_by_us)
                << what << ": status " << r.status << "\n" << r.err;
            // This holds in one direction: a printed success requires a whole record, but a whole
            // record does not require the message, since printing it may be what failed.
            if (!path.success.empty() && said.find(path.success) != std::string::npos) {
                EXPECT_TRUE(whole(path, got, o))
                    << what << ": success printed for " << zelk::test::hex_bytes(got);
            }

            // A port read that fails for good is a line that is gone: the
            // frame went out, and the tool ends saying so.
            if (path.peer == Peer::connect && call.name == "read" && error.value != EAGAIN &&
                error.value != EINTR) {
                EXPECT_EQ(r.status, 2) << what;
                EXPECT_TRUE(whole(path, got, o)) << what << ": " << zelk::test::hex_bytes(got);
                EXPECT_EQ(r.err, "ZelkConnectTest: Connection to device \"/dev/ttyS0\" lost!\n"
                                 "ZelkConnectTest: errorcode is " +
                                     std::to_string(error.value) + ".\n")
                    << what;
                ASSERT_EQ(o.log.size(), 1u) << what << ": " << said;
                EXPECT_EQ(o.log[0].text, "Connection to device \"/dev/ttyS0\" lost!") << what;
                // The general rules further down want a failed run to have sent nothing, which
                // cannot hold here because the frame went out before the read.
                continue;
            }
            // One reading and one record: the record counts as sent, and
            // the run as good, only when the daemon got it whole.
            if (path.peer == Peer::fan_daemon) {
                // The request goes out before the record, so a failed run may have sent something.
                // Status 0 requires both whole, and anything less requires status 2; both whole
                // with status 2 is allowed, but has to be reported.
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
                // Picks the write of the record by its first byte as strace prints it: {0x07, 84}
                // appears as "\7T", the request begins with \6. When the record fails, the message
                // must carry the error number.
                if (peer_write && call.line.find("\"\\7") != std::string::npos) {
                    EXPECT_EQ(r.status, 2) << what;
                    EXPECT_NE(said.find("errorcode is " + std::to_string(error.value) + ".\n"),
                              std::string::npos)
                        << what << ": " << said;
                }
                continue;
            }
            if (path.peer == Peer::answering_daemon) {
                // This tool ends with 0 even when the reading fails and shows the failure as a
                // printed 0. A failed request must give that 0, a failed print gives no output,
                // and after another fault either number is accepted.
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
            if (r.status == 0 || killed_by_us) {
                EXPECT_TRUE(whole(path, got, o)) << what << ": " << zelk::test::hex_bytes(got);
            }
            // The tool was stopped from outside, so its fault was not fatal and the line must have
            // come out complete, unless printing was the call that failed.
            if (killed_by_us && !own_print) {
                EXPECT_EQ(r.out, path.success) << what;
            }
            if (r.status == 2) {
                // For the paths that reach this point, status 2 promises that the peer got nothing
                // at all, not even part of a record.
                EXPECT_EQ(got, Bytes{}) << what << ": a failure sent something";
                EXPECT_TRUE(r.err.find(std::string(path.tool) + ": ") != std::string::npos ||
                            !o.log.empty())
                    << what << ": the failure is not reported";
            }
            // Holds for EINTR and EAGAIN as well: a write to the peer that fails once ends the run
            // with that error number.
            if (peer_write) {
                EXPECT_EQ(r.status, 2) << what;
                EXPECT_NE(said.find("errorcode is " + std::to_string(error.value) + ".\n"),
                          std::string::npos)
                    << what << ": " << said;
            }
            if (step != nullptr) {
                EXPECT_EQ(r.status, 2) << what;
                // Fatal, because the next lines read the first entry and there may be none. A
                // failed set-up step has to give one log entry and no other output.
                ASSERT_EQ(o.log.size(), 1u) << what << ": " << said;
                EXPECT_EQ(o.log[0].text, step) << what;
                EXPECT_EQ(o.log[0].priority, 11) << what;
                EXPECT_EQ(r.out + r.err, "") << what;
            }
        }
    }
    std::printf("%s: %d injected runs over %zu calls after start-up\n", path.name, runs,
                calls.size() - startup.size());
}

// The upper bound is not included, so this covers indices 0 to 8, the nine rows of main_paths(). A
// row added there is not run until the bound is raised.
INSTANTIATE_TEST_SUITE_P(MainPaths, FaultSweep, ::testing::Range<std::size_t>(0, 9),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique and made of letters, digits and underscores.
                             return std::string(main_paths()[info.param].name);
                         });

} // namespace
