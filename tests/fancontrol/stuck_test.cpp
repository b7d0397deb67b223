// SPDX-License-Identifier: MIT
// zelk-fancontrol is never stuck: output that nobody reads, a stop in the
// middle of a reading, reloads that come often, replies that come late, a
// daemon made anew, the text file after a stop and a reload that shortens
// INTERVAL.
//
// Against the answering stand-in daemon; INTERVAL is 1 s unless a case
// says otherwise, and each case is a test of its own, so that they run
// side by side.

#include "standins/expected.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::AnsweringDaemon;
using zelk::test::Process;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using zelk::test::silent;
using Clock = std::chrono::steady_clock;

using zelk::test::fan_config_path;
using zelk::test::fan_options;
using zelk::test::fan_prefixed;
using zelk::test::FanWithDaemon;
using zelk::test::write_fan_config;

const std::string in_fifo = zelk::test::fan_in_fifo;

// Whether descriptor fd of process pid has O_NONBLOCK set, as
// /proc/PID/fdinfo shows its flags (in octal).
bool nonblocking(pid_t pid, int fd)
{
    std::string info =
        zelk::test::file_text("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::size_t at = info.find("flags:");
    return at == std::string::npos ||
           (std::strtoul(info.c_str() + at + 6, nullptr, 8) & O_NONBLOCK) != 0;
}

class FanNeverStuck : public zelk::test::SandboxTest
{
};

// Output that nobody reads: the first line that does not fit would block a
// plain write for ever.
struct Unread {
    const char* name;
    bool to_log; // --syslog into a full log socket, else standard output a full pipe
};
const Unread unread_outputs[] = {
    {"a pipe that nobody reads", false},
    {"a log socket that does not read", true},
};

// Starts the fan control with its output unread from the start: "" once
// it runs, else what failed.
std::string start_unread(FanWithDaemon& run, zelk::test::SyslogSink& sink, const Unread& output)
{
    if (output.to_log && !sink.fill())
        return "the log socket could not be filled";
    RunOptions options = fan_options(output.to_log ? std::vector<std::string>{"--syslog"}
                                                   : std::vector<std::string>{});
    options.full_out = !output.to_log;
    return run.start_with("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n", options);
}

TEST_F(FanNeverStuck, OutputThatNobodyReadsHoldsNeitherTheValuesNorTheStop)
{
    for (const Unread& output : unread_outputs) {
        zelk::test::SyslogSink sink;
        ASSERT_TRUE(sink.ok());
        FanWithDaemon run({50, 50, 60});
        ASSERT_EQ(start_unread(run, sink, output), "") << output.name;
        AnsweringDaemon& daemon = run.daemon;
        Process& fan = run.fan;
        // A change goes out though the line that tells of it cannot.
        ASSERT_TRUE(daemon.wait_for_pwm(2, 6000ms)) << output.name;
        for (int fd : {1, 2})
            EXPECT_FALSE(nonblocking(fan.pid(), fd))
                << output.name << ": O_NONBLOCK on inherited descriptor " << fd;
        // The stop comes while the line of the change waits for the output.
        auto asked = Clock::now();
        ASSERT_EQ(kill(fan.pid(), SIGTERM), 0);
        EXPECT_TRUE(daemon.wait_for_pwm(3, 3000ms)) << output.name << ": no EXIT_PWM";
        auto took = Clock::now() - asked;
        RunResult r = fan.finish(5000ms);
        EXPECT_FALSE(r.timed_out) << output.name;
        EXPECT_EQ(r.status, 0) << output.name;
        EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 120, 7}))
            << output.name << ": EXIT_PWM is the last record";
        EXPECT_LT(took, 1500ms) << output.name << ": a stop is heard within about a second";
        EXPECT_EQ(r.out, "") << output.name << ": every line dropped whole";
        EXPECT_EQ(r.err, output.to_log ? zelk::test::expected::syslog_notice : "") << output.name;
        if (output.to_log) {
            EXPECT_TRUE(sink.take().empty()) << output.name << ": the log never had room";
        }
    }
}

TEST_F(FanNeverStuck, OutputThatIsReadAgainSaysHowManyLinesWereDropped)
{
    for (const Unread& output : unread_outputs) {
        zelk::test::SyslogSink sink;
        ASSERT_TRUE(sink.ok());
        // Two changes while nobody reads; the third a second and more after
        // the output is read again.
        FanWithDaemon run({50, 50, 60, 60, 70});
        ASSERT_EQ(start_unread(run, sink, output), "") << output.name;
        AnsweringDaemon& daemon = run.daemon;
        Process& fan = run.fan;
        ASSERT_TRUE(daemon.wait_for_pwm(2, 6000ms)) << output.name;
        std::this_thread::sleep_for(300ms); // the second line's 100 ms are over
        if (output.to_log)
            EXPECT_TRUE(sink.take().empty()) << output.name;
        else
            EXPECT_EQ(fan.read_out_until(1, 300ms), "") << output.name;
        ASSERT_TRUE(daemon.wait_for_pwm(3, 4000ms)) << output.name;
        const std::string note = "2 lines dropped: the output did not take them\n";
        const std::string line = "temperature 70: PWM 140\n";
        if (output.to_log) {
            std::this_thread::sleep_for(300ms);
            std::vector<zelk::test::LogEntry> entries = sink.take();
            ASSERT_EQ(entries.size(), 2U) << output.name;
            EXPECT_EQ(entries[0].priority, 12) << output.name << ": user.warning";
            EXPECT_EQ(entries[0].text, note) << output.name;
            EXPECT_EQ(entries[1].priority, 13) << output.name;
            EXPECT_EQ(entries[1].text, line) << output.name;
            for (const zelk::test::LogEntry& entry : entries) {
                EXPECT_EQ(entry.ident, "zelk-fancontrol") << output.name;
                EXPECT_EQ(entry.pid, fan.pid()) << output.name;
            }
        } else {
            EXPECT_EQ(fan.read_out_until(note.size() + line.size(), 2000ms), note + line)
                << output.name;
        }
        RunResult r = fan.stop(SIGTERM);
        EXPECT_EQ(r.status, 0) << output.name;
        EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 120, 140, 7})) << output.name;
    }
}

TEST_F(FanNeverStuck, AStopWhileTheTurnIsHeldEndsTheRunAtOnce)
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

// A reload is no reading: reloads more often than readings, against a
// daemon that never answers, still end in the failsafe.
TEST_F(FanNeverStuck, ReloadsEvery700MsLeaveTheFailsafeToCome)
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
    for (const std::string& l : zelk::test::split_lines(r.out))
        EXPECT_TRUE(l == std::string("settings read from ") + fan_config_path + "\n" ||
                    l == "stopping: PWM 7\n")
            << l;
}

// A daemon that answers 1.6 s after each request: every answer comes after
// its reading's window and before the next reading, and answers nothing
// the fan control asked.
TEST_F(FanNeverStuck, RepliesThatComeTooLateAreNoReading)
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

// The daemon goes and comes back with new FIFOs, a restart that forgot
// the value: it goes out at the reading that finds the daemon back, not a
// REFRESH later.
TEST_F(FanNeverStuck, ADaemonMadeAnewGetsTheValueAtOnce)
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

struct StopCase {
    const char* name;
    bool daemon_gone; // before the stop: EXIT_PWM cannot go out
    int status;
    const char* pwm_line; // what the text file says after the stop
};

TEST_F(FanNeverStuck, TheTextFileAfterAStopSaysWhatWasSentLast)
{
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    const StopCase cases[] = {
        {"EXIT_PWM sent", false, 0, "\nzelk_pwm 7\n"},
        {"EXIT_PWM not sent", true, 2, "\nzelk_pwm 100\n"},
    };
    for (const StopCase& c : cases) {
        FanWithDaemon run({50});
        ASSERT_EQ(run.start_and_wait("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n"
                                     "TEXTFILE=/tmp/metrics/zelk.prom\n"),
                  "")
            << c.name;
        std::this_thread::sleep_for(300ms);
        std::string running = zelk::test::file_text("/tmp/metrics/zelk.prom");
        EXPECT_NE(running.find("\nzelk_pwm 100\n"), std::string::npos) << c.name << running;
        if (c.daemon_gone)
            run.daemon.go_away();
        RunResult r = run.fan.stop(SIGTERM);
        EXPECT_EQ(r.status, c.status) << c.name;
        std::string stopped = zelk::test::file_text("/tmp/metrics/zelk.prom");
        EXPECT_NE(stopped.find(c.pwm_line), std::string::npos) << c.name << ":\n" << stopped;
    }
}

TEST_F(FanNeverStuck, AReloadThatShortensTheIntervalTakesEffectSoon)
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
