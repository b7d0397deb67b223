// SPDX-License-Identifier: MIT
// zelk-fancontrol as a black box: what it sends and when.  The curve with
// its hysteresis on deadlines, REFRESH, the failsafe and the way back, the
// first value, a daemon that goes away, stops reading or is made anew,
// replies that come too late, a reading that overruns, and GetTemp runs
// beside it.
//
// Against the answering stand-in daemon; INTERVAL is 1 s unless a case
// says otherwise, and each case is a test of its own, so that they run
// side by side.

#include "standins/answering.h"
#include "standins/daemon.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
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

const std::string in_fifo = fan_in_fifo;

class FanValues : public SandboxTest
{
};

TEST_F(FanValues, FollowsTheCurveWithHysteresisOnDeadlines)
{
    Scenario s{"CURVE=0:0 100:200\nHYSTERESIS=3\n",
               {50, 52, 50, 45, 45},
               5,
               {100, 104, 96},
               "temperature 50: PWM 100\ntemperature 52: PWM 104\ntemperature 45: PWM 96\n",
               ""};
    Outcome o = run_scenario(s);
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.pwm, (std::vector<int>{100, 104, 96, 7}));
    EXPECT_EQ(o.result.out, s.out + "stopping: PWM 7\n");
    EXPECT_EQ(o.result.err, "");
    // Start to start on deadlines 1 s apart: never sooner, and no drift.
    ASSERT_GE(o.requests.size(), 5U);
    for (std::size_t i = 1; i < o.requests.size(); ++i)
        EXPECT_GE(o.requests[i] - o.requests[i - 1], 900ms) << "reading " << i;
    auto span = o.requests[4] - o.requests[0];
    EXPECT_GE(span, 3900ms);
    EXPECT_LT(span, 4500ms) << "start to start, not end to start";
}

TEST_F(FanValues, RefreshSendsAnUnchangedValueAgain)
{
    Scenario s{"CURVE=0:0 100:200\nREFRESH=2\n", {50}, 5, {100, 100, 100},
               "temperature 50: PWM 100\n",      ""};
    Outcome o = run_scenario(s);
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.pwm, (std::vector<int>{100, 100, 100, 7}));
    EXPECT_EQ(o.result.out, s.out + "stopping: PWM 7\n") << "a refresh is not a change";
}

// An unchanged value goes out again REFRESH seconds after the last send,
// not a reading later: counted in readings, INTERVAL apart.
TEST_F(FanValues, AnUnchangedValueIsSentAgainWhenRefreshIsDue)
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
            if (record.bytes != Bytes{0x07, 100})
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

TEST_F(FanValues, FailsafeWithoutRepliesAndTheWayBack)
{
    expect_scenario({"CURVE=0:0 100:200\nFAILSAFE_AFTER=2\nFAILSAFE_PWM=222\n",
                     {50, silent, silent, silent, 60},
                     5,
                     {100, 222, 120},
                     "temperature 50: PWM 100\ntemperature readings are back\n"
                     "temperature 60: PWM 120\n",
                     fan_prefixed("no valid temperature in 2 readings: PWM 222\n")});
}

TEST_F(FanValues, FailsafeOnReadingsOutsideValid)
{
    expect_scenario({"CURVE=0:0 100:200\nVALID=10:90\nFAILSAFE_PWM=222\n",
                     {50, 0, 255, 9, 91, 50},
                     6,
                     {100, 222, 100},
                     "temperature 50: PWM 100\ntemperature readings are back\n"
                     "temperature 50: PWM 100\n",
                     fan_prefixed("no valid temperature in 3 readings: PWM 222\n")});
}

// The first valid reading after the failsafe brings the curve back, and
// says so, also when the curve's value is the failsafe value in force.
TEST_F(FanValues, TheWayBackFromAFailsafeOfTheSameValueIsPrintedAndSent)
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

TEST_F(FanValues, NothingIsSentBeforeTheFirstValidReadingOrTheFailsafe)
{
    expect_scenario({"CURVE=0:0 100:200\nFAILSAFE_AFTER=4\n",
                     {silent, silent, silent, 40},
                     4,
                     {80},
                     "temperature 40: PWM 80\n",
                     ""});
}

// A first value that could not go out is sent, and printed, at the next
// reading: also a value of 0, which nothing sent before would equal.
TEST_F(FanValues, AFirstValueThatCouldNotGoOutIsSentAtTheNextReading)
{
    DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    ASSERT_TRUE(write_fan_config(
        "INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0\nTEXTFILE=" + std::string(fan_metrics_file) + "\n"));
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
    EXPECT_EQ(r.out, fan_fifo_back + "temperature 50: PWM 0\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed("Error during send 'SetPWM' to ATMEL-Controller.\n"
                                  "errorcode is 11.\n"));
}

TEST_F(FanValues, DaemonGoneAndBackTheValueIsSentAtTheNextReading)
{
    // The daemon answers the first request and is gone before the value
    // can go out; two readings find no daemon; the fourth finds it back.
    expect_scenario({"CURVE=0:0 100:200\n",
                     {50},
                     2,
                     {100},
                     std::string("FIFO \"") + in_fifo + "\" is back.\ntemperature 50: PWM 100\n",
                     fan_prefixed(std::string("Could not open FIFO \"") + in_fifo + "\"!\n"),
                     [](AnsweringDaemon& d) { d.vanish_after(1, 2300ms); }});
}

// The value owed after an outage is paid once: the daemon had PWM 100,
// is gone for two readings or so and comes back; it gets 100 at the
// reading that finds it back, then nothing more while the temperature
// stays as it was, for the five readings after (REFRESH far off, the
// failsafe further than the outage).
TEST_F(FanValues, TheValueOwedAfterAnOutageIsSentOnceThenNotAgain)
{
    expect_scenario(
        {"CURVE=0:0 100:200\nREFRESH=600\nFAILSAFE_AFTER=10\n",
         {50},
         7,
         {100, 100},
         "temperature 50: PWM 100\nFIFO \"" + in_fifo + "\" is back.\ntemperature 50: PWM 100\n",
         fan_prefixed(std::string("Could not open FIFO \"") + in_fifo + "\"!\n"),
         [](AnsweringDaemon& d) { d.vanish_after(2, 2300ms); }});
}

// Records the daemon does not take: reported when it starts, not again
// while it goes on, and its end is told.
TEST_F(FanValues, ADaemonThatStopsReadingIsReportedOnceAndWhenItReadsAgain)
{
    DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    ASSERT_TRUE(daemon.fill_input());
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    ASSERT_TRUE(write_fan_config("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nFAILSAFE_AFTER=1\n"
                                 "FAILSAFE_PWM=222\nTEXTFILE=" +
                                 std::string(fan_metrics_file) + "\n"));
    Process fan;
    ASSERT_TRUE(fan.start("zelk-fancontrol", fan_options()));
    // Two readings whose failsafe value could not go out.
    ASSERT_TRUE(wait_for_metrics("zelk_temperature_readings_missed_total 2\n", 5000ms));
    daemon.take();
    EXPECT_TRUE(wait_for_record(daemon, {0x07, 222}, 3000ms))
        << "the failsafe value once the daemon reads again";
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fan_fifo_back + "stopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed("no valid temperature in 1 readings: PWM 222\n"
                                  "Error during send 'SetPWM' to ATMEL-Controller.\n"
                                  "errorcode is 11.\n"));
}

// The daemon goes and comes back with new FIFOs, a restart that forgot
// the value: it goes out at the reading that finds the daemon back, not a
// REFRESH later.
TEST_F(FanValues, ADaemonMadeAnewGetsTheValueAtOnce)
{
    ASSERT_TRUE(write_fan_config("INTERVAL=1\nCURVE=0:0 100:200\nREFRESH=600\nEXIT_PWM=7\n"));
    Process fan;
    {
        AnsweringDaemon daemon({50});
        ASSERT_TRUE(daemon.ok());
        ASSERT_TRUE(fan.start("zelk-fancontrol", fan_options()));
        ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    } // gone, and its FIFOs with it
    std::this_thread::sleep_for(1500ms);
    AnsweringDaemon back({50});
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back.wait_for_requests(1, 3000ms));
    EXPECT_TRUE(back.wait_for_pwm(1, 900ms)) << "not sent at the reading that found it";
    std::this_thread::sleep_for(300ms);
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(back.pwm_values(), (std::vector<int>{100, 7}));
    EXPECT_EQ(r.out, "temperature 50: PWM 100\nFIFO \"" + in_fifo +
                         "\" is back.\ntemperature 50: PWM 100\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed("Could not open FIFO \"" + in_fifo + "\"!\n"));
}

// A daemon that answers 1.6 s after each request: every answer comes after
// its reading's window and before the next reading, and answers nothing
// the fan control asked.
TEST_F(FanValues, RepliesThatComeTooLateAreNoReading)
{
    FanWithDaemon run({30, 40, 50, 60, 70});
    AnsweringDaemon& daemon = run.daemon;
    daemon.answer_late(1600ms);
    ASSERT_EQ(
        run.start(
            "INTERVAL=1\nCURVE=0:0 100:200\nFAILSAFE_AFTER=3\nFAILSAFE_PWM=222\nEXIT_PWM=7\n"),
        "");
    ASSERT_TRUE(daemon.wait_for_requests(5, 9000ms));
    std::this_thread::sleep_for(600ms);
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{222, 7}))
        << "nothing that a late answer would give";
    EXPECT_EQ(r.out, "stopping: PWM 7\n");
    EXPECT_EQ(r.err, fan_prefixed("no valid temperature in 3 readings: PWM 222\n"));
    EXPECT_GE(daemon.answered().size(), 4U) << "the daemon did answer, late";
}

TEST_F(FanValues, AReadingThatOverrunsSkipsToTheNextDeadlineAhead)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    ASSERT_TRUE(daemon.wait_for_requests(1, 3000ms));
    // Another client holds the reply FIFO's turn for 1.7 s from just
    // after the first reading: the second waits, and ends after the third
    // deadline has passed.
    std::this_thread::sleep_for(500ms);
    int replies = ::open("/tmp/PAVOLD/pavold_out_fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(replies, 0);
    ASSERT_EQ(flock(replies, LOCK_EX), 0);
    std::this_thread::sleep_for(2200ms);
    ::close(replies);
    ASSERT_TRUE(daemon.wait_for_requests(3, 4000ms));
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    std::vector<AnsweringDaemon::Clock::time_point> t = daemon.requests();
    ASSERT_GE(t.size(), 3U);
    // The second request went out when the turn came, 2.7 s in; its
    // reading ended about 3.05 s in, after the deadline at 3 s: the third
    // starts at 4 s, not back to back.
    EXPECT_GE(t[1] - t[0], 2500ms);
    EXPECT_GE(t[2] - t[1], 900ms);
    auto third = t[2] - t[0];
    EXPECT_GE(third, 3900ms);
    EXPECT_LT(third, 4500ms);
}

TEST_F(FanValues, GetTempRunsAtTheSameTimeEachGetTheirOwnAnswer)
{
    std::vector<int> values;
    for (int t = 1; t <= 60; ++t)
        values.push_back(t);
    FanWithDaemon run(values);
    // c(t) = t and no hysteresis: every reading is a change, printed.
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 255:255\nHYSTERESIS=0\nEXIT_PWM=0\n"), "");
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(std::async(std::launch::async, [] {
            std::vector<std::string> outs;
            for (int k = 0; k < 3; ++k)
                outs.push_back(run_tool("ZelkGetTemp").out);
            return outs;
        }));
    std::vector<int> seen;
    for (auto& run : runs)
        for (const std::string& out : run.get())
            seen.push_back(std::atoi(out.c_str()));
    // Stopped just after a reading printed its line: a stop cuts a reading
    // in progress short, and its answer would be nobody's.
    std::size_t printed = run.fan.read_out_until(SIZE_MAX, 100ms).size();
    run.fan.read_out_until(printed + 1, 3000ms);
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    for (const std::string& line : split_lines(r.out)) {
        int t = 0;
        int pwm = 0;
        if (std::sscanf(line.c_str(), "temperature %d: PWM %d", &t, &pwm) == 2) {
            EXPECT_EQ(t, pwm) << line;
            seen.push_back(t);
        }
    }
    std::vector<int> answered = run.daemon.answered();
    std::sort(seen.begin(), seen.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_GE(seen.size(), 10U);
    EXPECT_EQ(seen, answered) << "each answer read once, by the one who asked";
}

} // namespace
} // namespace zelk::test
