// SPDX-License-Identifier: MIT
// zelk-fancontrol as a black box at a reload (SIGHUP): a good file starts
// the curve again and sends its first value, a bad or too large one keeps
// the settings in force, reloads that come often leave the failsafe to
// come, and a shorter INTERVAL takes effect soon.
//
// Against the answering stand-in daemon; INTERVAL is 1 s unless a case
// says otherwise, and each case is a test of its own, so that they run
// side by side.

#include "standins/answering.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FanReload : public SandboxTest
{
};

TEST_F(FanReload, SighupWithAGoodFileStartsTheCurveAgain)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\nHYSTERESIS=3\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    // Standard output is a pipe here, as under systemd: each line comes
    // when it is printed.
    EXPECT_EQ(fan.read_out_until(24, 2000ms), "temperature 50: PWM 100\n");
    // With the old v of 100 the hysteresis would give c(53) = 53; after a
    // reload there is no v, so c(50) = 50.
    ASSERT_TRUE(write_fan_config("INTERVAL=1\nCURVE=0:0 100:100\nHYSTERESIS=3\nEXIT_PWM=5\n"));
    ASSERT_EQ(kill(fan.pid(), SIGHUP), 0);
    ASSERT_TRUE(daemon.wait_for_pwm(2, 3000ms));
    std::this_thread::sleep_for(300ms);
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("temperature 50: PWM 100\nsettings read from ") + fan_config_path +
                         "\ntemperature 50: PWM 50\nstopping: PWM 5\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 50, 5}));
}

// A SIGHUP with a file that is refused: its faults (behind the file's
// name), and the settings in force go on.
void expect_reload_refused(const std::string& text, const std::string& faults)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    ASSERT_TRUE(write_fan_config(text));
    ASSERT_EQ(kill(fan.pid(), SIGHUP), 0);
    // It goes on reading as before.
    ASSERT_TRUE(daemon.wait_for_requests(3, 4000ms));
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "temperature 50: PWM 100\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed(std::string(fan_config_path) + faults +
                                  "keeping the settings in force\n"));
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 7}));
}

TEST_F(FanReload, SighupWithABadFileKeepsTheSettingsInForce)
{
    expect_reload_refused("CURVE=0:0\nINTERVAL=0\nEXIT_PWM=1\n",
                          ":2: INTERVAL must be a number in 1..3600: \"0\"\n");
}

TEST_F(FanReload, SighupWithAFileLargerThan64KiBKeepsTheSettingsInForce)
{
    expect_reload_refused("INTERVAL=1\nCURVE=0:0\nEXIT_PWM=1\n#" + std::string(65536, 'x') + "\n",
                          ": larger than 65536 bytes\n");
}

// A reload starts the curve again: its first value goes out and is
// printed, also when it is the value sent last.
TEST_F(FanReload, AReloadSendsItsFirstValueThoughItIsUnchanged)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    ASSERT_EQ(kill(fan.pid(), SIGHUP), 0);
    EXPECT_TRUE(daemon.wait_for_pwm(2, 3000ms));
    std::this_thread::sleep_for(300ms);
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("temperature 50: PWM 100\nsettings read from ") + fan_config_path +
                         "\ntemperature 50: PWM 100\nstopping: PWM 7\n");
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 100, 7}));
}

// A reload is no reading: reloads more often than readings, against a
// daemon that never answers, still end in the failsafe.
TEST_F(FanReload, ReloadsEvery700MsLeaveTheFailsafeToCome)
{
    FanWithDaemon run({silent});
    ASSERT_EQ(
        run.start(
            "INTERVAL=1\nCURVE=0:0 100:200\nFAILSAFE_AFTER=3\nFAILSAFE_PWM=222\nEXIT_PWM=7\n"),
        "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    std::atomic<bool> done{false};
    auto reloads = std::async(std::launch::async, [&] {
        int sent = 0;
        for (auto next = Clock::now() + 700ms; !done; next += 700ms) {
            std::this_thread::sleep_until(next);
            sent += kill(fan.pid(), SIGHUP) == 0;
        }
        return sent;
    });
    bool failsafe = daemon.wait_for_pwm(1, 6000ms);
    done = true;
    int sent = reloads.get();
    RunResult r = fan.stop(SIGTERM);
    EXPECT_TRUE(failsafe) << "no failsafe in " << daemon.requests().size() << " readings";
    EXPECT_GE(sent, 3);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{222, 7}));
    EXPECT_EQ(r.err, fan_prefixed("no valid temperature in 3 readings: PWM 222\n"));
    for (const std::string& l : split_lines(r.out))
        EXPECT_TRUE(l == std::string("settings read from ") + fan_config_path + "\n" ||
                    l == "stopping: PWM 7\n")
            << l;
}

TEST_F(FanReload, AReloadThatShortensTheIntervalTakesEffectSoon)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start_and_wait("INTERVAL=20\nCURVE=0:0 100:200\nEXIT_PWM=7\n"), "");
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(write_fan_config("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n"));
    auto reloaded = Clock::now();
    ASSERT_EQ(kill(run.fan.pid(), SIGHUP), 0);
    bool soon = run.daemon.wait_for_requests(3, 4000ms);
    RunResult r = run.fan.stop(SIGTERM);
    ASSERT_TRUE(soon) << "the next reading waits for the old INTERVAL";
    std::vector<AnsweringDaemon::Clock::time_point> t = run.daemon.requests();
    ASSERT_GE(t.size(), 3U);
    EXPECT_GE(t[1] - reloaded, 900ms) << "one new INTERVAL after the reload, not at once";
    EXPECT_LT(t[1] - reloaded, 2500ms);
    EXPECT_GE(t[2] - t[1], 900ms) << "never two readings back to back";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("temperature 50: PWM 100\nsettings read from ") + fan_config_path +
                         "\ntemperature 50: PWM 100\nstopping: PWM 7\n");
}

} // namespace
} // namespace zelk::test
