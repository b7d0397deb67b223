// SPDX-License-Identifier: MIT
// The tools in a world that misbehaves: a daemon that goes away between the
// open and the write, standard streams nobody reads, a /tmp/PAVOLD that
// another user planted, a controller that sends at line rate.

#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/text.h"
#include "support/fifo.h"
#include "tests/testbed/programs.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::DaemonStandin;
using zelk::test::Launch;
using zelk::test::Peer;
using zelk::test::Program;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using Clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;

class DaemonGoesAway : public zelk::test::SandboxTest
{
};

// The program's first write is held back by strace for half a second; the
// daemon closes its read side as soon as the program has the FIFO open.
// A record is then a failed write; a reading gets no answer.
TEST_F(DaemonGoesAway, BetweenOpenAndWriteIsAFailedWrite)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    struct LeaveCase {
        const Program* program;
        std::vector<std::string> args; // "RUN": the table's run
        std::string failed_send;
    };
    std::vector<LeaveCase> cases;
    for (const Program* p : zelk::test::sandboxed_programs())
        if (p->peer == Peer::daemon || p->peer == Peer::reading)
            cases.push_back({p, {"RUN"}, p->failed_send});
    if (const Program* wakeup = zelk::test::program_entry("ZelkWakeUp"))
        cases.push_back({wakeup, {"-d"}, "Error during send 'ClearTimer' to ATMEL-Controller.\n"});
    for (const LeaveCase& c : cases) {
        DaemonStandin daemon;
        ASSERT_TRUE(daemon.create());
        ASSERT_TRUE(daemon.listen());
        // Nobody is left to answer a reading: the daemon is served as for a record.
        Program program = *c.program;
        program.peer = Peer::daemon;
        Launch launch;
        launch.args = c.args;
        launch.wrapper = {strace, "-qq",         "-o", "/dev/null",
                          "-e",   "trace=write", "-e", "inject=write:delay_enter=500000:when=1"};
        launch.options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
        bool opened = false;
        launch.while_running = [&](pid_t pid) {
            auto deadline = Clock::now() + 5s;
            while (!opened && Clock::now() < deadline) {
                opened = zelk::test::child_holds_open(pid, zelk::daemon_input_path);
                std::this_thread::sleep_for(1ms);
            }
            daemon.close_input();
        };
        zelk::test::ProgramRun run = zelk::test::run_program(program, {&daemon, nullptr}, launch);
        const RunResult& r = run.result;
        const std::string what = zelk::test::describe(program, launch);
        EXPECT_TRUE(opened) << what << ": never saw the FIFO open";
        EXPECT_EQ(run.got, Bytes{}) << what;
        if (c.program->always_zero) {
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.out, "0\n") << what;
            EXPECT_EQ(r.err, "") << what;
            continue;
        }
        EXPECT_EQ(r.status, 2) << what;
        if (c.program->peer == Peer::reading) {
            // Without an answer its record is not sent either, and it says so.
            EXPECT_NE(r.err.find("Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!\n"),
                      std::string::npos)
                << what << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err,
                  zelk::test::prefixed(c.program->name, c.failed_send + "errorcode is 32.\n"))
            << what;
    }
}

class ClosedStreams : public zelk::test::LinkTest
{
};

// Standard output and error lead to pipes whose reader has gone: the
// messages are lost, the status is what the command came to.  Each
// program's run (a connection test aside, a filter: below), and more.
TEST_F(ClosedStreams, StatusIsTheOutcomeOfTheCommand)
{
    struct StreamCase {
        const char* program;
        std::vector<std::string> args; // "RUN": the table's run
        int status;
        Bytes sent; // what the daemon or the controller receives
    };
    std::vector<StreamCase> cases;
    for (const Program* p : zelk::test::sandboxed_programs())
        if (p->peer != Peer::line)
            cases.push_back({p->name, {"RUN"}, p->status, p->sent});
    const StreamCase more[] = {
        {"ZelkWakeUp", {"-d"}, 0, {0x05}},    {"ZelkWakeUp", {"--version"}, 0, {}},
        {"ZelkWakeUp", {"--help"}, 2, {}},    {"ZelkWakeUp", {"-s", "5"}, 2, {}},
        {"ZelkSetPWM", {"-s", "300"}, 2, {}}, {"ZelkPowerOff", {"-p", "0"}, 2, {}},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const StreamCase& c : cases) {
        const Program* p = zelk::test::program_entry(c.program);
        ASSERT_NE(p, nullptr) << c.program;
        Launch launch;
        launch.args = c.args;
        launch.options.closed_streams = true;
        zelk::test::ProgramRun run = zelk::test::run_program(*p, {&daemon_, &controller_}, launch);
        const std::string what = zelk::test::describe(*p, launch);
        EXPECT_EQ(run.result.status, c.status) << what;
        EXPECT_TRUE(zelk::test::same_bytes(run.got, c.sent, run))
            << what << ": " << zelk::test::hex_bytes(run.got);
    }
}

// A filter ends once the reader of its output has gone.
TEST_F(ClosedStreams, ConnectTestEndsOnceItsReaderHasGone)
{
    std::string bash = zelk::test::find_program("bash");
    ASSERT_FALSE(bash.empty());
    zelk::test::Process pipeline;
    RunOptions options;
    options.args = {"-c", "'" + zelk::test::tool_path("ZelkConnectTest") +
                              "' | head -3; echo \"${PIPESTATUS[0]}\" >&2"};
    ASSERT_TRUE(pipeline.start(bash, options));
    ASSERT_EQ(controller_.receive(22, 2000ms).size(), 22u);
    // The controller goes on sending, as one does.
    auto sent = std::async(std::launch::async, [&] {
        auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline && kill(pipeline.pid(), 0) == 0 && controller_.send({0x41}))
            std::this_thread::sleep_for(20ms);
    });
    RunResult r = pipeline.finish(10s);
    sent.get();
    EXPECT_FALSE(r.timed_out) << "ZelkConnectTest went on after head had gone";
    EXPECT_EQ(r.out, "Gelesener Wert: 65\nGelesener Wert: 65\nGelesener Wert: 65\n");
    EXPECT_EQ(r.err, std::to_string(128 + SIGPIPE) + "\n");
}

// A layout of /tmp/PAVOLD that someone else may have made.
struct Layout {
    const char* name;
    bool trusted; // whether a tool run as tool_uid may use it
    uid_t tool_uid;
    bool others;                // made with another user than the test's
    std::function<bool()> make; // from the stand-in's root-owned layout
};

bool chown_path(const char* path, uid_t uid)
{
    return lchown(path, uid, uid) == 0;
}

class Planted : public zelk::test::SandboxTest
{
};

// The programs that talk to the daemon.
std::vector<const Program*> daemon_programs()
{
    std::vector<const Program*> programs;
    for (const Program* p : zelk::test::sandboxed_programs())
        if (p->peer == Peer::daemon || p->peer == Peer::reading)
            programs.push_back(p);
    return programs;
}

// A program's run with /tmp/PAVOLD trusted: as the table says.  Refused:
// nothing sent, nothing believed, and the FIFO reported (or 0 printed).
void expect_trusted(const Program& p, const zelk::test::ProgramRun& run, bool trusted,
                    const std::string& what)
{
    const RunResult& r = run.result;
    const std::string said = r.out + r.err;
    if (trusted) {
        EXPECT_EQ(r.status, p.status) << what << ": " << r.err;
        EXPECT_NE(said.find(p.success), std::string::npos) << what << ": " << said;
        EXPECT_TRUE(zelk::test::same_bytes(run.got, p.sent, run))
            << what << ": " << zelk::test::hex_bytes(run.got);
        return;
    }
    EXPECT_EQ(run.got, Bytes{}) << what << ": " << zelk::test::hex_bytes(run.got);
    EXPECT_TRUE(p.success.empty() || said.find(p.success) == std::string::npos) << what;
    if (p.always_zero) {
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, "0\n") << what;
    } else {
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.err.find(zelk::test::prefixed(
                      p.name, "Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!\n")),
                  0U)
            << what << ": " << r.err;
    }
}

// As root every layout is built.  An ordinary user's sandbox maps that
// user alone (as root, uid 0 inside): the layouts without another user
// run, the others are skipped, and the test says which.
TEST_F(Planted, DaemonDirectoryMustBeRootsOrTheUsers)
{
    const bool others = !zelk::test::only_the_user_is_mapped();
    const char* in = zelk::daemon_input_path;
    const char* out = zelk::daemon_output_path;
    const Layout layouts[] = {
        {"the daemon's own, as root", true, 0, false, [] { return true; }},
        {"a symlink to a directory with FIFOs and a reader", false, 0, false,
         [] {
             return rename("/tmp/PAVOLD", "/tmp/elsewhere") == 0 &&
                    symlink("/tmp/elsewhere", "/tmp/PAVOLD") == 0;
         }},
        {"a directory of another user", false, 0, true,
         [=] {
             return chown_path("/tmp/PAVOLD", nobody) && chown_path(in, nobody) &&
                    chown_path(out, nobody);
         }},
        {"FIFOs of another user in root's directory", false, 0, true,
         [=] { return chown_path(in, nobody) && chown_path(out, nobody); }},
        {"only the input FIFO of another user", false, 0, true,
         [=] { return chown_path(in, nobody); }},
        {"a root daemon, the tool run by another user", true, nobody, true, [] { return true; }},
        {"a daemon of the same user", true, nobody, true,
         [=] {
             return chown_path("/tmp/PAVOLD", nobody) && chown_path(in, nobody) &&
                    chown_path(out, nobody);
         }},
        {"the user's FIFOs in a directory of a third user", false, nobody, true,
         [=] { return chown_path("/tmp/PAVOLD", nobody - 1); }},
    };
    std::string not_built;
    for (const Layout& layout : layouts) {
        if (layout.others && !others) {
            not_built += std::string(not_built.empty() ? "" : "; ") + layout.name;
            continue;
        }
        for (const Program* p : daemon_programs()) {
            std::string what = std::string(layout.name) + ", " + p->name;
            DaemonStandin daemon;
            ASSERT_TRUE(daemon.create()) << what;
            ASSERT_TRUE(daemon.listen()) << what;
            ASSERT_TRUE(layout.make()) << what;

            Launch launch;
            if (others)
                launch.options.uid = layout.tool_uid; // else the child stays the user, uid 0 inside
            zelk::test::ProgramRun run = zelk::test::run_program(*p, {&daemon, nullptr}, launch);
            expect_trusted(*p, run, layout.trusted, what);
            unlink("/tmp/PAVOLD");
            unlink("/tmp/elsewhere/pavold_in_fifo");
            unlink("/tmp/elsewhere/pavold_out_fifo");
            rmdir("/tmp/elsewhere");
        }
    }
    if (!not_built.empty()) {
        std::string why = "as an ordinary user the sandbox maps only that user: no file can be "
                          "given to another user and no tool run as one, so these layouts need "
                          "root: " +
                          not_built;
        if (std::getenv("CI") != nullptr)
            FAIL() << why << " (and CI may not skip)";
        GTEST_SKIP() << why;
    }
}

// Who may rename entries in /tmp/PAVOLD may swap the two FIFOs, or put
// their own in place: a directory that group or others may write is
// trusted only with its sticky bit set, as /tmp itself is.
TEST_F(Planted, DirectoryOthersMayRenameInIsRefused)
{
    struct ModeCase {
        mode_t mode;
        bool trusted;
    };
    const ModeCase modes[] = {
        {0755, true},  {0700, true},  {01777, true}, {01775, true},
        {0777, false}, {0775, false}, {0757, false}, {0733, false},
    };
    for (const ModeCase& m : modes) {
        for (const Program* p : daemon_programs()) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(m.mode));
            std::string what = std::string(octal) + ", " + p->name;
            DaemonStandin daemon;
            ASSERT_TRUE(daemon.create()) << what;
            ASSERT_TRUE(daemon.listen()) << what;
            ASSERT_EQ(chmod("/tmp/PAVOLD", m.mode), 0) << what;
            zelk::test::ProgramRun run = zelk::test::run_program(*p, {&daemon, nullptr});
            expect_trusted(*p, run, m.trusted, what);
        }
    }
}

class LineRate : public zelk::test::SandboxTest
{
};

// 115200 baud 8N1 is 11,520 bytes a second.  The controller sends at that
// rate, paced every 10 ms, for three seconds; the pseudo-terminal takes a
// write only while the tool keeps its buffer drained.
TEST_F(LineRate, ConnectTestKeepsPaceAt115200Baud)
{
    zelk::test::ControllerStandin controller;
    ASSERT_TRUE(controller.attach());
    zelk::test::Process tool;
    ASSERT_TRUE(tool.start("ZelkConnectTest", {}));
    ASSERT_EQ(controller.receive(22, 2000ms).size(), 22u);

    constexpr int passes = 300;
    constexpr int per_second = 11520;
    Bytes bytes;
    for (int i = 0; i < passes * per_second / 100; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 31 + i / 256));
    struct Sent {
        std::size_t refused = 0;
        Clock::time_point last;
    };
    auto sender = std::async(std::launch::async, [&] {
        Sent sent;
        auto start = Clock::now();
        std::size_t at = 0;
        for (int pass = 1; pass <= passes; ++pass) {
            std::size_t until = bytes.size() * static_cast<std::size_t>(pass) / passes;
            ssize_t n = write(controller.master(), bytes.data() + at, until - at);
            sent.refused += until - at - static_cast<std::size_t>(n > 0 ? n : 0);
            at = until;
            std::this_thread::sleep_until(start + pass * 10ms);
        }
        sent.last = Clock::now();
        return sent;
    });
    std::string expected;
    for (std::uint8_t b : bytes)
        expected += "Gelesener Wert: " + std::to_string(b) + "\n";
    std::size_t printed = tool.read_out_until(expected.size(), 15s).size();
    auto done = Clock::now();
    Sent sent = sender.get();
    RunResult r = tool.stop(SIGTERM);
    EXPECT_EQ(sent.refused, 0u) << "bytes the line could not take";
    EXPECT_TRUE(r.out == expected)
        << r.out.size() << " of " << expected.size() << " characters, or out of order";
    EXPECT_LT(done - sent.last, 500ms) << "the last line came late";
    EXPECT_EQ(printed, expected.size());
}

class PrivateDev : public zelk::test::SandboxTest
{
};

TEST_F(PrivateDev, HasTheLinksScriptsUse)
{
    std::string bash = zelk::test::find_program("bash");
    ASSERT_FALSE(bash.empty());
    RunOptions options;
    options.args = {"-c", "cat <(echo through /dev/fd); echo to stderr > /dev/stderr; "
                          "echo to stdout > /dev/stdout; cat /dev/stdin"};
    RunResult r = zelk::test::run_tool(bash, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "through /dev/fd\nto stdout\n");
    EXPECT_EQ(r.err, "to stderr\n");
    for (const char* link : {"/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
        struct stat st {
        };
        EXPECT_EQ(lstat(link, &st), 0) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is no longer a link";
    }
}

} // namespace
