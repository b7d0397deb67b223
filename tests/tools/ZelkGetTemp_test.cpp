// SPDX-License-Identifier: MIT
// ZelkGetTemp as a black box, against a stand-in daemon that answers.

#include "standins/answering.h"
#include "standins/daemon.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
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
using zelk::test::Reply;
using zelk::test::RunResult;
using Clock = std::chrono::steady_clock;

struct Timed {
    RunResult result;
    std::chrono::milliseconds took;
    Bytes received;
};

using Replies = zelk::test::DaemonStandin::Replies;

Timed get_temp(const std::vector<Reply>& replies, const std::vector<std::string>& args = {},
               Replies mode = Replies::held)
{
    zelk::test::DaemonStandin daemon;
    if (!daemon.create() || !daemon.listen(mode))
        return {};
    auto answered = std::async(
        std::launch::async, [&] { return zelk::test::answer_get_temp(daemon, replies, 2000ms); });
    auto start = Clock::now();
    zelk::test::RunOptions options;
    options.args = args;
    options.limit = 3000ms;
    Timed run{zelk::test::run_tool("ZelkGetTemp", options), {}, {}};
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    run.received = answered.get();
    return run;
}

class GetTemp : public zelk::test::SandboxTest
{
};

struct Case {
    const char* name;
    std::vector<Reply> replies;
    const char* out;
};

TEST_F(GetTemp, PrintsTheLastTemperatureReply)
{
    const Case cases[] = {
        {"one reply", {{0ms, {0x06, 0x2A}}}, "42\n"},
        {"another code is skipped", {{0ms, {0x06, 0x20, 0x07, 0x10}}}, "32\n"},
        {"the last of two wins", {{0ms, {0x06, 0x14}}, {10ms, {0x06, 0x15}}}, "21\n"},
        {"unsigned value", {{0ms, {0x06, 0xC8}}}, "200\n"},
        {"a reply late in the first wait", {{270ms, {0x06, 0x11}}}, "17\n"},
        {"replies keep the wait going",
         {{0ms, {0x06, 0x01}}, {260ms, {0x06, 0x02}}, {40ms, {0x06, 0x03}}},
         "3\n"},
        {"a short read is skipped", {{0ms, {0x06, 0x2A, 0x06}}}, "42\n"},
        {"a lone byte is no reply", {{0ms, {0x06}}}, "0\n"},
    };
    for (const Case& c : cases) {
        Timed run = get_temp(c.replies);
        EXPECT_EQ(run.result.status, 0) << c.name;
        EXPECT_EQ(run.result.out, c.out) << c.name;
        EXPECT_EQ(run.result.err, "") << c.name;
        EXPECT_EQ(run.received, (Bytes{0x06, 0x00})) << c.name;
    }
}

// A daemon that holds no descriptor on the reply FIFO: it opens it, writes
// its reply and closes it.  The tool's own write side keeps the FIFO from
// reading as end-of-file ever after.
TEST_F(GetTemp, ReplyFromAWriterThatComesAndGoes)
{
    Timed run = get_temp({{0ms, {0x06, 0x2A}}}, {}, Replies::short_lived);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "42\n");
    EXPECT_EQ(run.received, (Bytes{0x06, 0x00}));
    EXPECT_GE(run.took, 345ms);
    EXPECT_LT(run.took, 700ms) << "about the pause and one wait";
}

TEST_F(GetTemp, NoAnswerPrintsZeroAfterPauseAndOneWait)
{
    Timed run = get_temp({});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "0\n");
    EXPECT_EQ(run.received, (Bytes{0x06, 0x00}));
    EXPECT_GE(run.took, 345ms);
    EXPECT_LT(run.took, 2000ms);
}

TEST_F(GetTemp, ArgumentsAreIgnored)
{
    Timed run = get_temp({{0ms, {0x06, 0x07}}}, {"--help", "-x", "extra"});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "7\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.received, (Bytes{0x06, 0x00}));
}

TEST_F(GetTemp, WithoutDaemonPrintsZeroAtOnce)
{
    auto start = Clock::now();
    RunResult missing = zelk::test::run_tool("ZelkGetTemp");
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "0\n");
    EXPECT_EQ(missing.err, "");

    zelk::test::DaemonStandin unread;
    ASSERT_TRUE(unread.create());
    RunResult nobody = zelk::test::run_tool("ZelkGetTemp");
    EXPECT_EQ(nobody.status, 0);
    EXPECT_EQ(nobody.out, "0\n");
    EXPECT_LT(Clock::now() - start, 200ms);
}

TEST_F(GetTemp, PlantedReplyFileIsRefused)
{
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    ASSERT_EQ(unlink("/tmp/PAVOLD/pavold_out_fifo"), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/PAVOLD/pavold_out_fifo"), 0);
    ASSERT_EQ(mkfifo("/tmp/elsewhere", 0666), 0);
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(daemon.take(), Bytes{});
    unlink("/tmp/PAVOLD/pavold_out_fifo");
}

// Anyone who may write the daemon's input FIFO can ask again every 50 ms,
// and the daemon answers every request: the run still ends in bounded time,
// and prints the last answer it read.
TEST_F(GetTemp, EndsInBoundedTimeWhileSomeoneKeepsAsking)
{
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    auto asker = std::async(std::launch::async, [&] {
        int in = open("/tmp/PAVOLD/pavold_in_fifo", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        auto deadline = Clock::now() + 5s;
        while (!done && Clock::now() < deadline) {
            (void)!write(in, "\x06\x00", 2);
            std::this_thread::sleep_for(50ms);
            for (const Bytes& record : zelk::test::split_records(daemon.take()))
                if (record == Bytes{0x06, 0x00})
                    daemon.reply({0x06, static_cast<std::uint8_t>(++answers)});
        }
        close(in);
    });
    auto start = Clock::now();
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    auto took = Clock::now() - start;
    int answered = answers;
    done = true;
    asker.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, 1500ms) << "no wait starts later than 1 s after the pause";
    int printed = std::stoi(r.out);
    EXPECT_GE(answered, 2) << "the writer never asked";
    EXPECT_LE(printed, answered);
    // Answers after the last wait began, up to 100 ms and the exit, are
    // not read: a few at 50 ms apart.
    EXPECT_GE(printed, answered - 5) << "the last answer read wins, of " << answered;
}

// ZelkGetTemp under strace with every call of one kind failing.
struct Injected {
    RunResult result;
    std::chrono::milliseconds took;
    int calls; // of that kind
};

// error "": nothing fails, the calls are only counted.  waiting: a reply
// already in the reply FIFO before the run; replies: the daemon's answers
// to the request.
Injected get_temp_failing(const std::string& call, const std::string& error,
                          const Bytes& waiting = {},
                          const std::vector<Reply>& replies = {{0ms, {0x06, 0x2A}}})
{
    zelk::test::DaemonStandin daemon;
    if (!daemon.create() || !daemon.listen() || (!waiting.empty() && !daemon.reply(waiting)))
        return {};
    auto answered = std::async(
        std::launch::async, [&] { return zelk::test::answer_get_temp(daemon, replies, 2000ms); });
    zelk::test::RunOptions options;
    options.args = {"-qq", "-o", "/tmp/trace", "-e", "trace=" + call};
    if (!error.empty())
        options.args.insert(options.args.end(), {"-e", "inject=" + call + ":error=" + error});
    options.args.push_back(zelk::test::tool_path("ZelkGetTemp"));
    options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
    auto start = Clock::now();
    Injected run{zelk::test::run_tool(zelk::test::strace_program(), options), {}, 0};
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    answered.get();
    for (const auto& traced : zelk::test::parse_trace(zelk::test::file_text("/tmp/trace")))
        run.calls += traced.name == call;
    return run;
}

// A wait that fails (no memory, a signal) is nothing ready: counted as
// ready, the loop would read on and on.
TEST_F(GetTemp, AFailedWaitIsNothingReady)
{
    ZELK_SKIP_UNLESS_INSTALLED(!zelk::test::strace_program().empty(), "strace");
    for (const char* error : {"ENOMEM", "EINTR"}) {
        Injected run = get_temp_failing("poll", error);
        EXPECT_EQ(run.result.status, 0) << error;
        EXPECT_EQ(run.result.out, "0\n") << error << ": the reply was read after a failed wait";
        EXPECT_EQ(run.calls, 1) << error << ": the loop goes on after a failed wait";
    }
}

// A reply that waits in the reply FIFO before the run answers no request
// of this one: with the turn held it is thrown away before the request.
// Without the turn (the lock fails) nothing is thrown away, since it may
// be the answer of the run that holds the turn: read in the window, as
// before.  The daemon itself stays silent.
TEST_F(GetTemp, AReplyWaitingBeforeTheRequestIsThrownAwayOnlyWithTheTurn)
{
    ZELK_SKIP_UNLESS_INSTALLED(!zelk::test::strace_program().empty(), "strace");
    struct WaitingCase {
        const char* name;
        const char* lock_error; // what flock fails with, "" for nothing
        const char* out;
    };
    const WaitingCase cases[] = {
        {"the turn held", "", "0\n"},
        {"no turn: the lock failed", "ENOLCK", "99\n"},
    };
    for (const WaitingCase& c : cases) {
        Injected run = get_temp_failing("flock", c.lock_error, {0x06, 0x63}, {});
        EXPECT_EQ(run.result.status, 0) << c.name;
        EXPECT_EQ(run.result.out, c.out) << c.name;
        EXPECT_EQ(run.calls, 1) << c.name;
    }
}

// Replies that keep coming before the request (whoever may write the
// reply FIFO floods it) are thrown away up to 64 KiB, one pipe's worth,
// and the request goes out all the same.  strace makes every read of the
// reply FIFO find 4096 bytes, as a flood that never lets up would: 16
// reads, then the request; the replies' window after it ends at its own
// bound, with no reply of two bytes read.
TEST_F(GetTemp, RepliesThatKeepComingBeforeTheRequestAreThrownAwayUpTo64KiB)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    const std::string replies = "/tmp/PAVOLD/pavold_out_fifo";
    const std::string requests = "/tmp/PAVOLD/pavold_in_fifo";
    zelk::test::RunOptions options;
    // Only the calls on the two FIFOs are traced, the reads of the reply
    // FIFO made to return 4096 without being made.
    options.args = {"-qq",
                    "-o",
                    "/tmp/trace",
                    "-P",
                    replies,
                    "-P",
                    requests,
                    "-e",
                    "trace=read,write",
                    "-e",
                    "inject=read:retval=4096",
                    zelk::test::tool_path("ZelkGetTemp")};
    options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
    options.limit = 10000ms;
    RunResult r = zelk::test::run_tool(strace, options);
    EXPECT_FALSE(r.timed_out) << "the drain before the request never ended";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(zelk::test::hex_bytes(daemon.take()), "06 00") << "the request";
    int before = 0;
    bool requested = false;
    for (const zelk::test::TracedCall& call :
         zelk::test::parse_trace(zelk::test::file_text("/tmp/trace"))) {
        requested = requested || call.name == "write";
        before += !requested && call.name == "read" ? 1 : 0;
    }
    EXPECT_TRUE(requested) << zelk::test::file_text("/tmp/trace");
    EXPECT_EQ(before, 16) << "reads of the reply FIFO before the request";
}

// A daemon that answers 1.6 s after each request, and runs a second apart:
// each answer comes after its own run and before the next one starts.
TEST_F(GetTemp, ALateReplyIsNotTakenByTheNextRun)
{
    zelk::test::AnsweringDaemon daemon({30, 40, 50});
    ASSERT_TRUE(daemon.ok());
    daemon.answer_late(1600ms);
    auto start = Clock::now();
    std::vector<std::string> outs;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_until(start + i * 1s);
        outs.push_back(zelk::test::run_tool("ZelkGetTemp").out);
    }
    EXPECT_EQ(outs, (std::vector<std::string>{"0\n", "0\n", "0\n"}));
    EXPECT_EQ(daemon.answered(), (std::vector<int>{30, 40, 50})) << "answered, late";
}

// Only another run holding the turn is waited for; a lock that fails for
// any other reason (ENOLCK on some file systems) is no turn to wait for.
TEST_F(GetTemp, ALockThatFailsIsNoTurnToWaitFor)
{
    ZELK_SKIP_UNLESS_INSTALLED(!zelk::test::strace_program().empty(), "strace");
    Injected run = get_temp_failing("flock", "ENOLCK");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "42\n");
    EXPECT_EQ(run.calls, 1) << "the lock was tried again";
    EXPECT_LT(run.took, 3000ms) << "it waited out the turn of 5 s";
}

} // namespace
