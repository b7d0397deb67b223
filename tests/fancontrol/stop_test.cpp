// SPDX-License-Identifier: MIT
// zelk-fancontrol as a black box at its stop: SIGTERM and SIGINT send the
// exit value, one that cannot go out ends with 2 and says so, a stop
// while the turn is held ends the run at once, and signals blocked at the
// start still work.
//
// Against the answering stand-in daemon; INTERVAL is 1 s unless a case
// says otherwise, and each case is a test of its own, so that they run
// side by side.

#include "standins/answering.h"
#include "standins/daemon.h"
#include "standins/process.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelk::test
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string in_fifo = fan_in_fifo;

class FanStop : public SandboxTest
{
};

TEST_F(FanStop, SigtermAndSigintSendTheExitValue)
{
    for (int sig : {SIGTERM, SIGINT})
        expect_scenario({"CURVE=0:0 100:200\n", {50}, 1, {100}, "temperature 50: PWM 100\n", ""},
                        sig);
}

TEST_F(FanStop, AnExitValueThatCannotBeSentEndsWith2)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=9\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    daemon.go_away();
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "temperature 50: PWM 100\nstopping: PWM 9\n");
    EXPECT_EQ(r.err, fan_prefixed(std::string("Could not open FIFO \"") + in_fifo + "\"!\n"));
    EXPECT_EQ(daemon.pwm_values(), std::vector<int>{100});
}

// The exit value is the last word: its failure is reported even when the
// same failure was reported during the run, and the run ends with 2.
TEST_F(FanStop, AnExitValueThatCannotBeSentIsReportedThoughTheOutageWas)
{
    const std::string write_failed =
        "Error during send 'SetPWM' to ATMEL-Controller.\nerrorcode is 11.\n";
    struct Case {
        const char* name;
        bool daemon_holds_input; // else there is no daemon at all
        std::string err;
    };
    const Case cases[] = {
        {"the daemon gone", false,
         fan_fifo_unopened + "no valid temperature in 1 readings: PWM 222\n" + fan_fifo_unopened},
        {"a daemon that no longer reads", true,
         "no valid temperature in 1 readings: PWM 222\n" + write_failed + write_failed},
    };
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    for (const Case& c : cases) {
        DaemonStandin daemon;
        if (c.daemon_holds_input) {
            ASSERT_TRUE(daemon.create());
            ASSERT_TRUE(daemon.listen());
            ASSERT_TRUE(daemon.fill_input());
        }
        std::remove(fan_metrics_file);
        ASSERT_TRUE(write_fan_config("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nFAILSAFE_AFTER=1\n"
                                     "FAILSAFE_PWM=222\nTEXTFILE=" +
                                     std::string(fan_metrics_file) + "\n"));
        Process fan;
        ASSERT_TRUE(fan.start("zelk-fancontrol", fan_options()));
        // The failsafe value was due, and could not go out.
        EXPECT_TRUE(wait_for_metrics("zelk_failsafe 1\n", 5000ms)) << c.name;
        RunResult r = fan.stop(SIGTERM);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out, "stopping: PWM 7\n") << c.name;
        EXPECT_EQ(r.err, fan_prefixed(c.err)) << c.name;
    }
}

TEST_F(FanStop, AStopWhileTheTurnIsHeldEndsTheRunAtOnce)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start_and_wait("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    // Another client takes the reply FIFO's turn and keeps it: the second
    // reading, at 1 s, waits for it (for 5 s at most).
    int replies = ::open("/tmp/PAVOLD/pavold_out_fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(replies, 0);
    ASSERT_EQ(flock(replies, LOCK_EX), 0);
    std::this_thread::sleep_for(1500ms);
    auto asked = Clock::now();
    ASSERT_EQ(kill(fan.pid(), SIGTERM), 0);
    EXPECT_TRUE(daemon.wait_for_pwm(2, 3000ms)) << "no EXIT_PWM";
    auto took = Clock::now() - asked;
    RunResult r = fan.finish(6000ms);
    ::close(replies);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, 1500ms) << "the turn was waited for";
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 7}));
    EXPECT_EQ(daemon.requests().size(), 1U) << "the reading cut short asked nothing";
    EXPECT_EQ(r.out, "temperature 50: PWM 100\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, "");
}

// A supervisor or a shell may start it with the signals blocked: they
// work all the same.
TEST_F(FanStop, SignalsBlockedAtTheStartStillWork)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        FanWithDaemon run({50});
        AnsweringDaemon& daemon = run.daemon;
        Process& fan = run.fan;
        sigset_t blocked;
        sigset_t old;
        sigemptyset(&blocked);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&blocked, s);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
        std::string started = run.start("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\n");
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
        ASSERT_EQ(started, "");
        ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms)) << sig;
        std::vector<int> pwm = {100, 7};
        std::string out = "temperature 50: PWM 100\nstopping: PWM 7\n";
        if (sig == SIGHUP) {
            ASSERT_TRUE(write_fan_config("INTERVAL=1\nEXIT_PWM=5\nCURVE=0:0 100:100\n"));
            ASSERT_EQ(kill(fan.pid(), SIGHUP), 0);
            EXPECT_TRUE(daemon.wait_for_pwm(2, 3000ms)) << "no reload";
            std::this_thread::sleep_for(300ms);
            sig = SIGTERM;
            pwm = {100, 50, 5};
            out = std::string("temperature 50: PWM 100\nsettings read from ") + fan_config_path +
                  "\ntemperature 50: PWM 50\nstopping: PWM 5\n";
        }
        RunResult r = fan.stop(sig);
        EXPECT_FALSE(r.timed_out) << sig;
        EXPECT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.out, out) << sig;
        EXPECT_EQ(daemon.pwm_values(), pwm) << sig;
    }
}

} // namespace
} // namespace zelk::test
