// SPDX-License-Identifier: MIT
// zelk-fancontrol as a black box at the edges of what it sends, writes and
// reports: the way back from a failsafe of the curve's own value, the exit
// value that cannot go out, the text file while the daemon is away, a
// start with the signals blocked, the count of faults not shown.
//
// INTERVAL is 1 s throughout; each case is a test of its own, so that the
// cases run side by side.

#include "standins/daemon.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::AnsweringDaemon;
using zelk::test::fan_config_path;
using zelk::test::fan_options;
using zelk::test::fan_prefixed;
using zelk::test::FanWithDaemon;
using zelk::test::Process;
using zelk::test::RunResult;
using zelk::test::silent;
using zelk::test::write_fan_config;

constexpr const char* metrics_file = "/tmp/metrics/zelk.prom";
const std::string could_not_open =
    std::string("Could not open FIFO \"") + zelk::test::fan_in_fifo + "\"!\n";
const std::string is_back = std::string("FIFO \"") + zelk::test::fan_in_fifo + "\" is back.\n";

// Waits until the text file holds text; false when limit passed first.
bool wait_for_metrics(const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (zelk::test::file_text(metrics_file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the daemon stand-in receives record; false when limit
// passed first.
bool wait_for_record(zelk::test::DaemonStandin& daemon, const zelk::test::Bytes& record,
                     std::chrono::milliseconds limit)
{
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline;) {
        for (const zelk::test::Bytes& got : zelk::test::split_records(daemon.receive(20ms)))
            if (got == record)
                return true;
    }
    return false;
}

class FanEdges : public zelk::test::SandboxTest
{
};

// The first valid reading after the failsafe brings the curve back, and
// says so, also when the curve's value is the failsafe value in force.
TEST_F(FanEdges, TheWayBackFromAFailsafeOfTheSameValueIsPrintedAndSent)
{
    FanWithDaemon run({50, silent, silent, silent, 50});
    ASSERT_EQ(
        run.start(
            "INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nFAILSAFE_AFTER=2\nFAILSAFE_PWM=100\n"),
        "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_requests(5, 10000ms));
    EXPECT_TRUE(daemon.wait_for_pwm(2, 3000ms));
    std::this_thread::sleep_for(600ms);
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "temperature 50: PWM 100\ntemperature readings are back\n"
                     "temperature 50: PWM 100\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed("no valid temperature in 2 readings: PWM 100\n"));
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 100, 7}));
}

// The exit value is the last word: its failure is reported even when the
// same failure was reported during the run, and the run ends with 2.
TEST_F(FanEdges, AnExitValueThatCannotBeSentIsReportedThoughTheOutageWas)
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
         could_not_open + "no valid temperature in 1 readings: PWM 222\n" + could_not_open},
        {"a daemon that no longer reads", true,
         "no valid temperature in 1 readings: PWM 222\n" + write_failed + write_failed},
    };
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    for (const Case& c : cases) {
        zelk::test::DaemonStandin daemon;
        if (c.daemon_holds_input) {
            ASSERT_TRUE(daemon.create());
            ASSERT_TRUE(daemon.listen());
            ASSERT_TRUE(daemon.fill_input());
        }
        std::remove(metrics_file);
        ASSERT_TRUE(write_fan_config("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nFAILSAFE_AFTER=1\n"
                                     "FAILSAFE_PWM=222\nTEXTFILE=" +
                                     std::string(metrics_file) + "\n"));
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

// zelk_pwm is what the daemon was sent last, not what is due: with the
// daemon away the failsafe value is decided, and never sent.
TEST_F(FanEdges, TheTextFileShowsTheValueLastSentWhileTheDaemonIsAway)
{
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nFAILSAFE_AFTER=1\n"
                        "FAILSAFE_PWM=222\nTEXTFILE=" +
                        std::string(metrics_file) + "\n"),
              "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    ASSERT_TRUE(wait_for_metrics("zelk_pwm 100\n", 3000ms));
    daemon.go_away();
    ASSERT_TRUE(wait_for_metrics("zelk_failsafe 1\n", 5000ms));
    std::string away = zelk::test::file_text(metrics_file);
    EXPECT_NE(away.find("\nzelk_pwm 100\n"), std::string::npos) << away;
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(daemon.pwm_values(), std::vector<int>{100});
    std::string stopped = zelk::test::file_text(metrics_file);
    EXPECT_NE(stopped.find("\nzelk_pwm 100\n"), std::string::npos) << stopped;
}

// An unchanged value goes out again REFRESH seconds after the last send,
// not a reading later: counted in readings, INTERVAL apart.
TEST_F(FanEdges, AnUnchangedValueIsSentAgainWhenRefreshIsDue)
{
    for (int refresh : {1, 2}) {
        FanWithDaemon run({50});
        ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nREFRESH=" +
                            std::to_string(refresh) + "\n"),
                  "");
        AnsweringDaemon& daemon = run.daemon;
        Process& fan = run.fan;
        ASSERT_TRUE(daemon.wait_for_pwm(3, 8000ms)) << refresh;
        RunResult r = fan.stop(SIGTERM);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "temperature 50: PWM 100\nstopping: PWM 7\n") << refresh;
        // The reading each record followed.
        std::vector<AnsweringDaemon::Clock::time_point> requests = daemon.requests();
        std::vector<std::size_t> readings;
        for (const AnsweringDaemon::Record& record : daemon.records()) {
            if (record.bytes != zelk::test::Bytes{0x07, 100})
                continue;
            std::size_t n = 0;
            while (n < requests.size() && requests[n] < record.at)
                ++n;
            readings.push_back(n);
        }
        ASSERT_GE(readings.size(), 3U) << refresh;
        for (std::size_t i = 1; i < readings.size(); ++i)
            EXPECT_EQ(readings[i] - readings[i - 1], static_cast<std::size_t>(refresh))
                << "REFRESH " << refresh << ", record " << i;
    }
}

// A first value that could not go out is sent, and printed, at the next
// reading: also a value of 0, which nothing sent before would equal.
TEST_F(FanEdges, AFirstValueThatCouldNotGoOutIsSentAtTheNextReading)
{
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    ASSERT_TRUE(write_fan_config(
        "INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0\nTEXTFILE=" + std::string(metrics_file) + "\n"));
    Process fan;
    ASSERT_TRUE(fan.start("zelk-fancontrol", fan_options()));
    // Answers the next request; true once it came.
    auto answer = [&daemon] {
        return wait_for_record(daemon, {0x06, 0x00}, 3000ms) && daemon.reply({0x06, 50});
    };
    // The first reading is answered with a full input pipe: the value
    // cannot go out.
    ASSERT_TRUE(answer());
    ASSERT_TRUE(daemon.fill_input());
    ASSERT_TRUE(wait_for_metrics("zelk_temperature 50\n", 3000ms));
    daemon.take();
    ASSERT_TRUE(answer());
    EXPECT_TRUE(wait_for_record(daemon, {0x07, 0}, 3000ms))
        << "the first value at the second reading";
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, is_back + "temperature 50: PWM 0\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed("Error during send 'SetPWM' to ATMEL-Controller.\n"
                                  "errorcode is 11.\n"));
}

// A reload starts the curve again: its first value goes out and is
// printed, also when it is the value sent last.
TEST_F(FanEdges, AReloadSendsItsFirstValueThoughItIsUnchanged)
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

// Records the daemon does not take: reported when it starts, not again
// while it goes on, and its end is told.
TEST_F(FanEdges, ADaemonThatStopsReadingIsReportedOnceAndWhenItReadsAgain)
{
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    ASSERT_TRUE(daemon.fill_input());
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    ASSERT_TRUE(write_fan_config("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nFAILSAFE_AFTER=1\n"
                                 "FAILSAFE_PWM=222\nTEXTFILE=" +
                                 std::string(metrics_file) + "\n"));
    Process fan;
    ASSERT_TRUE(fan.start("zelk-fancontrol", fan_options()));
    // Two readings whose failsafe value could not go out.
    ASSERT_TRUE(wait_for_metrics("zelk_temperature_readings_missed_total 2\n", 5000ms));
    daemon.take();
    EXPECT_TRUE(wait_for_record(daemon, {0x07, 222}, 3000ms))
        << "the failsafe value once the daemon reads again";
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, is_back + "stopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed("no valid temperature in 1 readings: PWM 222\n"
                                  "Error during send 'SetPWM' to ATMEL-Controller.\n"
                                  "errorcode is 11.\n"));
}

// A text file that cannot be written: reported when it starts, not again
// while it goes on, and its end is told.
TEST_F(FanEdges, ATextFileThatCannotBeWrittenIsReportedOnceAndWhenItIsWrittenAgain)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nTEXTFILE=" +
                        std::string(metrics_file) + "\n"),
              "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    // The third reading starts after the second one's text file failed.
    ASSERT_TRUE(daemon.wait_for_requests(3, 5000ms));
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    EXPECT_TRUE(wait_for_metrics("zelk_pwm 100\n", 3000ms));
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("temperature 50: PWM 100\ntext file \"") + metrics_file +
                         "\" is written again.\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed(std::string("text file \"") + metrics_file +
                                  "\" could not be written: No such file or directory\n"));
}

// A supervisor or a shell may start it with the signals blocked: they
// work all the same.
TEST_F(FanEdges, SignalsBlockedAtTheStartStillWork)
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

// The faults beyond the 32 shown are counted in one line, and only they.
TEST_F(FanEdges, OnlyTheFaultsNotShownAreCountedInTheLastLine)
{
    struct Case {
        int faults;
        const char* last; // the line after the 32 shown, if any
    };
    const Case cases[] = {{31, ""}, {32, ""}, {33, "1 more faults\n"}, {100, "68 more faults\n"}};
    for (const Case& c : cases) {
        std::string text = "CURVE=1:1\n";
        std::string shown;
        for (int line = 2; line < c.faults + 2; ++line) {
            text += "X=1\n";
            if (line <= 33)
                shown += std::string(fan_config_path) + ":" + std::to_string(line) +
                         ": unknown key \"X\"\n";
        }
        ASSERT_TRUE(write_fan_config(text));
        zelk::test::RunResult r =
            zelk::test::run_tool("zelk-fancontrol", {"--check", "-c", fan_config_path});
        EXPECT_EQ(r.status, 2) << c.faults;
        EXPECT_EQ(r.out, "") << c.faults;
        EXPECT_EQ(r.err, fan_prefixed(shown + c.last)) << c.faults;
    }
}

} // namespace
