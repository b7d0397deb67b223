// SPDX-License-Identifier: MIT
// ZelkGetTemp as a black box, against a stand-in daemon that answers.

#include "daemon.h"
#include "process.h"
#include "sandbox_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <sys/stat.h>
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

// Plays both sides of one exchange: a second thread answers as the daemon while this thread runs
// the tool to its end. The daemon must be listening before the tool starts, or the run would look
// like one without a daemon.
Timed get_temp(const std::vector<Reply>& replies, const std::vector<std::string>& args = {},
               Replies mode = Replies::held)
{
    zelk::test::DaemonStandin daemon;
    // gtest's ASSERT macros need a function that returns void, so a failed set-up is handed back
    // as an empty Timed.
    if (!daemon.create() || !daemon.listen(mode))
        return {};
    // The thread borrows daemon and replies by reference. Both outlive it: get() waits for it
    // below, and answered is declared after daemon, so it is destroyed first.
    auto answered = std::async(
        std::launch::async, [&] { return zelk::test::answer_get_temp(daemon, replies, 2000ms); });
    // The clock starts after the daemon is set up, so took holds the tool's run and not the
    // preparation.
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
    // The expected output is the byte after 0x06 in decimal: 0x2A gives 42. In 06 20 07 10 the
    // second pair has code 0x07, so 0x20 = 32 stands. 0xC8 must print 200, where a signed byte
    // would give -56. In 06 2A 06 the odd last byte has no value and leaves 42 in place.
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
        // The request is the same two bytes whatever the daemon replies.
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
    // The reply is there at 0ms, yet the tool may not return early: it keeps waiting in case a
    // later reply replaces this one.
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
    // Even --help is no option here: the tool still asks the daemon and prints 0x07 as 7.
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

    // The FIFOs exist but nobody listens, which must end like the missing ones above: zero, with
    // no wait.
    zelk::test::DaemonStandin unread;
    ASSERT_TRUE(unread.create());
    RunResult nobody = zelk::test::run_tool("ZelkGetTemp");
    EXPECT_EQ(nobody.status, 0);
    EXPECT_EQ(nobody.out, "0\n");
    // One clock spans both runs. Together they must stay below 200ms, less than the 345ms that a
    // single run with a daemon takes at least.
    EXPECT_LT(Clock::now() - start, 200ms);
}

TEST_F(GetTemp, PlantedReplyFileIsRefused)
{
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    // The daemon is listening before its reply FIFO is swapped for a symlink. The link leads to a
    // real FIFO, so a tool that followed it would find a usable file: only the link itself can be
    // the ground for refusing.
    ASSERT_EQ(unlink("/tmp/PAVOLD/pavold_out_fifo"), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/PAVOLD/pavold_out_fifo"), 0);
    ASSERT_EQ(mkfifo("/tmp/elsewhere", 0666), 0);
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    EXPECT_EQ(r.out, "0\n");
    // The refusal has to come before the request is sent, so the daemon has read nothing.
    EXPECT_EQ(daemon.take(), Bytes{});
    unlink("/tmp/PAVOLD/pavold_out_fifo");
}

} // namespace
