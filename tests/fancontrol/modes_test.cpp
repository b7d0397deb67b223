// SPDX-License-Identifier: MIT
// zelk-fancontrol's modes as a black box: --check, --once, --dry-run and
// --syslog.
//
// Against the answering stand-in daemon; INTERVAL is 1 s unless a case
// says otherwise, and each case is a test of its own, so that they run
// side by side.

#include "standins/answering.h"
#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelk::test
{
namespace
{

using namespace std::chrono_literals;

const std::string in_fifo = fan_in_fifo;

class FanModes : public SandboxTest
{
};

TEST_F(FanModes, CheckPrintsTheCurveAndSendsNothing)
{
    DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    // The table has a row for each degree from the first curve point to the last, interpolated
    // between them: 31 lies half-way from 30:60 to 32:70, so 65. Past the last point the value
    // stays at 71, which fills the last column at 33.
    ASSERT_TRUE(write_fan_config("CURVE='30:60 32:70 33:71'\nHYSTERESIS=1\n"));
    RunResult r = run_tool("zelk-fancontrol", fan_options({"--check"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "temperature  PWM  PWM at temperature+1\n"
                     "         30   60   65\n"
                     "         31   65   70\n"
                     "         32   70   71\n"
                     "         33   71   71\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(daemon.take(), Bytes{});
}

struct OnceCase {
    const char* name;
    std::vector<int> temperatures;
    // 0 when a reading gave the value, 2 when the failsafe value had to stand in for it.
    int status;
    std::vector<int> pwm;
    std::string out;
    std::string err;
};

TEST_F(FanModes, OnceReadsSetsAndEnds)
{
    const OnceCase cases[] = {
        {"a valid reading", {50}, 0, {100}, "temperature 50: PWM 100\n", ""},
        {"no reply: the failsafe value",
         {silent},
         2,
         {222},
         "",
         fan_prefixed("no valid temperature in 1 readings: PWM 222\n")},
        {"outside VALID: the failsafe value",
         {5},
         2,
         {222},
         "",
         fan_prefixed("no valid temperature in 1 readings: PWM 222\n")},
    };
    // Each number leaves its own trace: the curve would give 10 for temperature 5, the failsafe
    // gives 222, and a 7 would betray an exit value sent after the single reading.
    const std::string settings = "CURVE=0:0 100:200\nVALID=10:90\nFAILSAFE_PWM=222\nEXIT_PWM=7\n";
    for (const OnceCase& c : cases) {
        FanWithDaemon fan(c.temperatures);
        AnsweringDaemon& daemon = fan.daemon;
        RunResult r = fan.run(settings, {"--once"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(daemon.pwm_values(), c.pwm) << c.name << ": one record, no EXIT_PWM";
        EXPECT_EQ(daemon.requests().size(), 1U) << c.name;
    }
    // The loop's daemons are destroyed by now, but the configuration they ran with remains, hence
    // 222 again. Failing to open the FIFO counts as the one invalid reading.
    RunResult gone = run_tool("zelk-fancontrol", fan_options({"--once"}));
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, fan_prefixed(std::string("Could not open FIFO \"") + in_fifo +
                                     "\"!\nno valid temperature in 1 readings: PWM 222\n"));
}

TEST_F(FanModes, DryRunReadsAndDecidesButSendsNoValue)
{
    // The directory must exist, or the text file's absence below would prove nothing about the dry
    // run.
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    Scenario s{"CURVE=0:0 100:200\nTEXTFILE=/tmp/metrics/zelk.prom\n", {50, 60}, 2, {}, "", ""};
    {
        FanWithDaemon run(s.temperatures);
        ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\n" + s.config, {"--dry-run"}), "");
        AnsweringDaemon& daemon = run.daemon;
        ASSERT_TRUE(daemon.wait_for_requests(2, 4000ms));
        // A request is seen before its reading is finished. The pause lets the second line be
        // printed, yet stays under the 1 s interval.
        std::this_thread::sleep_for(600ms);
        RunResult r = run.fan.stop(SIGTERM);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "temperature 50: PWM 100 (not sent)\ntemperature 60: PWM 120 (not sent)\n"
                         "stopping: PWM 7 (not sent)\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(daemon.pwm_values(), std::vector<int>{});
        EXPECT_GE(daemon.requests().size(), 2U) << "the readings are made";
        EXPECT_NE(access("/tmp/metrics/zelk.prom", F_OK), 0) << "no text file";
    }

    // The first daemon went with its block, so this one has the FIFOs to itself. A single reading
    // has no stopping line, even with EXIT_PWM set.
    FanWithDaemon once({50});
    RunResult o = once.run("INTERVAL=1\nEXIT_PWM=7\n" + s.config, {"--once", "-n"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "temperature 50: PWM 100 (not sent)\n");
    EXPECT_EQ(once.daemon.pwm_values(), std::vector<int>{});
}

TEST_F(FanModes, SyslogTakesEveryMessage)
{
    SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    // 0 falls just below VALID=1:255 and so takes the failsafe path; with no FAILSAFE_PWM set, the
    // value is 255.
    for (int t : {50, 0}) {
        FanWithDaemon fan({t});
        RunResult r = fan.run("CURVE=0:0 100:200\nVALID=1:255\n", {"--syslog", "--once"});
        EXPECT_EQ(r.out, "") << t;
        EXPECT_EQ(r.err, expected::syslog_notice) << t;
        // One sink serves both runs, so taking the entries must empty it for the second count to
        // be 1 again.
        std::vector<LogEntry> entries = sink.take();
        ASSERT_EQ(entries.size(), 1U) << t;
        EXPECT_EQ(entries[0].ident, "zelk-fancontrol");
        EXPECT_EQ(entries[0].pid, r.pid);
        if (t == 50) {
            EXPECT_EQ(r.status, 0);
            // A syslog priority is facility times 8 plus severity: user (1) with notice (5) gives
            // 13, and with error (3) gives 11 below.
            EXPECT_EQ(entries[0].priority, 13);
            EXPECT_EQ(entries[0].text, "temperature 50: PWM 100\n");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(entries[0].priority, 11);
            EXPECT_EQ(entries[0].text, "no valid temperature in 1 readings: PWM 255\n");
        }
    }
}

} // namespace
} // namespace zelk::test
