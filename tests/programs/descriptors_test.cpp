// SPDX-License-Identifier: MIT
// The programs started with odd descriptors: standard ones closed (a
// daemon's child, `cmd <&- 2>&-`), or a thousand and more inherited from a
// parent that leaks them.  Every program of the table of programs, each
// with its run; a few refusals besides.

#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/programs.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace
{

using zelk::test::Bytes;
using zelk::test::Launch;
using zelk::test::Peer;
using zelk::test::Program;
using zelk::test::ProgramRun;

class OddDescriptors : public zelk::test::LinkTest
{
protected:
    ProgramRun run(const Program& p, const Launch& launch)
    {
        return zelk::test::run_program(p, {&daemon_, &controller_}, launch);
    }
};

// A command of a program and what it comes to: its status and exactly
// what its peer receives (sent as the table writes it).
struct CommandCase {
    const Program* program;
    std::vector<std::string> args; // "RUN": the table's run
    int status;
    Bytes sent;
};

// Each program's run, then refusals made once a channel is open.
std::vector<CommandCase> commands()
{
    std::vector<CommandCase> cases;
    for (const Program* p : zelk::test::sandboxed_programs())
        cases.push_back({p, {"RUN"}, p->status, p->sent});
    struct Refusal {
        const char* program;
        std::vector<std::string> args;
    };
    const Refusal refusals[] = {
        {"ZelkWakeUp", {"-s", "5"}}, // refused once the FIFO is open
        {"ZelkSetPWM", {"-s", "300"}},
        {"ZelkPowerOff", {"-p", "0"}},
    };
    for (const Refusal& r : refusals)
        if (const Program* p = zelk::test::program_entry(r.program);
            p && zelk::test::is_built(p->name))
            cases.push_back({p, r.args, 2, {}});
    return cases;
}

Launch launch_of(const CommandCase& c, const std::vector<int>& closed)
{
    Launch launch;
    launch.args = c.args;
    launch.options.closed = closed;
    return launch;
}

// Nothing a program prints may reach the daemon or the controller,
// whichever of its standard descriptors it was started without; its
// status is what the command came to.
TEST_F(OddDescriptors, StandardDescriptorsAreNeverLentToAChannel)
{
    const std::vector<std::vector<int>> closings = {{1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const CommandCase& c : commands()) {
        for (const std::vector<int>& closed : closings) {
            Launch launch = launch_of(c, closed);
            ProgramRun r = run(*c.program, launch);
            // A connect test with its output closed writes its lines to
            // /dev/null, which never fails: it runs until stopped.
            EXPECT_EQ(r.result.status, c.status) << describe(*c.program, launch);
            EXPECT_TRUE(zelk::test::same_bytes(r.got, c.sent, r))
                << describe(*c.program, launch) << ": " << zelk::test::hex_bytes(r.got);
        }
    }
}

// Standard input is read by none of the programs: closed, it changes
// nothing.
TEST_F(OddDescriptors, OnlyStandardInputClosedChangesNothing)
{
    for (const CommandCase& c : commands()) {
        Launch open_in = launch_of(c, {});
        Launch closed_in = launch_of(c, {0});
        ProgramRun plain = run(*c.program, open_in);
        ProgramRun r = run(*c.program, closed_in);
        const std::string what = describe(*c.program, closed_in);
        EXPECT_EQ(r.result.status, plain.result.status) << what;
        EXPECT_TRUE(zelk::test::same_bytes(r.got, c.sent, r)) << what;
        EXPECT_TRUE(zelk::test::same_bytes(plain.got, c.sent, plain)) << what;
        // A run for T names the moment it ran at.
        if (c.sent == Bytes{0x04})
            continue;
        EXPECT_EQ(r.result.out, plain.result.out) << what;
        EXPECT_EQ(r.result.err, plain.result.err) << what;
        EXPECT_EQ(r.got, plain.got) << what;
    }
}

// With 1100 descriptors inherited, the FIFOs and the port are numbered
// above 1100, where no select set reaches: each program's run is served,
// and the answer it waits for is seen.
TEST_F(OddDescriptors, ProgramsWithManyInheritedDescriptorsAreServed)
{
    constexpr int inherited = 1100;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t needed = inherited + 64;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
        GTEST_SKIP() << "the hard limit of open files, " << files.rlim_max << ", is below "
                     << needed;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
        files.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    for (const Program* p : zelk::test::sandboxed_programs()) {
        Launch launch;
        launch.options.inherited = inherited;
        ProgramRun r = run(*p, launch);
        const std::string what = describe(*p, launch);
        EXPECT_EQ(r.result.status, p->status) << what << ": " << r.result.err;
        EXPECT_NE((r.result.out + r.result.err).find(p->success), std::string::npos)
            << what << ": the answer was never seen: " << r.result.out << r.result.err;
        EXPECT_TRUE(zelk::test::same_bytes(r.got, p->sent, r))
            << what << ": " << zelk::test::hex_bytes(r.got);
    }
}

// The standard descriptors' numbers the program starts without: for
// each, what its stand-in must keep from a channel.
const std::vector<std::vector<int>> strace_closings = {{0}, {2}, {1, 2}, {0, 2}};

std::vector<std::string> strace_wrapper(const std::string& strace,
                                        const std::vector<std::string>& args)
{
    std::vector<std::string> wrapper = {strace, "-qq", "-o", "/tmp/trace"};
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    return wrapper;
}

// When not even /dev/null can be had in place of a closed descriptor, the
// program ends before it touches a channel: with 2, or with 0 for the one
// that always does (and prints 0 where it can).
TEST_F(OddDescriptors, NoStandInForAClosedDescriptorEndsTheProgram)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    for (const Program* p : zelk::test::sandboxed_programs()) {
        for (const std::vector<int>& closed : strace_closings) {
            Launch launch;
            // Only the calls on /dev/null are traced, and so failed.
            launch.wrapper = strace_wrapper(strace, {"-P", "/dev/null", "-e", "trace=openat", "-e",
                                                     "inject=openat:error=EMFILE"});
            launch.options.closed = closed;
            launch.options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
            ProgramRun r = run(*p, launch);
            const std::string what = describe(*p, launch);
            const bool out_open = closed != std::vector<int>{1, 2};
            EXPECT_NE(zelk::test::file_text("/tmp/trace").find("(INJECTED)"), std::string::npos)
                << what << ": not injected";
            EXPECT_EQ(r.result.status, p->always_zero ? 0 : 2) << what;
            EXPECT_EQ(r.result.out, p->always_zero && out_open ? "0\n" : "") << what;
            EXPECT_EQ(r.got, Bytes{}) << what << ": " << zelk::test::hex_bytes(r.got);
        }
    }
}

// A record or frame that does not go out is reported, on the program's
// standard error or in the log, and never into the channel that refused
// it: the one moment a program writes its error text with the channel
// open.  strace fails the write of the record (the last the channel gets
// in the run) with EIO.
TEST_F(OddDescriptors, AFailedSendIsNeverReportedIntoTheChannel)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    for (const Program* p : zelk::test::sandboxed_programs()) {
        const bool on_port = p->peer == Peer::port || p->peer == Peer::line;
        const char* channel = on_port ? "/dev/ttyS0" : "/tmp/PAVOLD/pavold_in_fifo";
        // One write per record or frame; what came before the last stays.
        std::vector<Bytes> records =
            on_port ? std::vector<Bytes>{p->sent} : zelk::test::split_records(p->sent);
        Bytes before;
        for (std::size_t i = 0; i + 1 < records.size(); ++i)
            before.insert(before.end(), records[i].begin(), records[i].end());
        for (const std::vector<int>& closed : {std::vector<int>{}, {2}, {1}, {1, 2}, {0, 1, 2}}) {
            Launch launch;
            // Only the calls on the channel are traced: the record's write
            // fails, and a report written into the channel would show.
            launch.wrapper = strace_wrapper(
                strace, {"-P", channel, "-e", "trace=write", "-e",
                         "inject=write:error=EIO:when=" + std::to_string(records.size())});
            launch.options.closed = closed;
            launch.options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
            ProgramRun r = run(*p, launch);
            const std::string what = describe(*p, launch);
            EXPECT_NE(zelk::test::file_text("/tmp/trace").find("(INJECTED)"), std::string::npos)
                << what << ": not injected";
            EXPECT_EQ(r.got, before) << what << ": " << zelk::test::hex_bytes(r.got);
            EXPECT_EQ(r.result.status, p->always_zero ? 0 : 2) << what;
            if (closed.empty() && !p->failed_send.empty()) {
                EXPECT_EQ(r.result.err,
                          zelk::test::prefixed(p->name, p->failed_send + "errorcode is 5.\n"))
                    << what;
            }
        }
    }
}

} // namespace
