// SPDX-License-Identifier: MIT
// zelk-fancontrol's lines into output that nobody reads: neither the
// values nor the stop wait for it, and output read again says how many
// lines were dropped.
//
// Against the answering stand-in daemon; INTERVAL is 1 s unless a case
// says otherwise, and each case is a test of its own, so that they run
// side by side.

#include "standins/answering.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelk::test
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FanOutput : public SandboxTest
{
};

// Whether descriptor fd of process pid has O_NONBLOCK set, as
// /proc/PID/fdinfo shows its flags (in octal).
bool nonblocking(pid_t pid, int fd)
{
    std::string info = file_text("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::size_t at = info.find("flags:");
    return at == std::string::npos ||
           (std::strtoul(info.c_str() + at + 6, nullptr, 8) & O_NONBLOCK) != 0;
}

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
std::string start_unread(FanWithDaemon& run, SyslogSink& sink, const Unread& output)
{
    if (output.to_log && !sink.fill())
        return "the log socket could not be filled";
    RunOptions options = fan_options(output.to_log ? std::vector<std::string>{"--syslog"}
                                                   : std::vector<std::string>{});
    options.full_out = !output.to_log;
    return run.start_with("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n", options);
}

TEST_F(FanOutput, OutputThatNobodyReadsHoldsNeitherTheValuesNorTheStop)
{
    for (const Unread& output : unread_outputs) {
        SyslogSink sink;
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
        EXPECT_EQ(r.err, output.to_log ? expected::syslog_notice : "") << output.name;
        if (output.to_log) {
            EXPECT_TRUE(sink.take().empty()) << output.name << ": the log never had room";
        }
    }
}

TEST_F(FanOutput, OutputThatIsReadAgainSaysHowManyLinesWereDropped)
{
    for (const Unread& output : unread_outputs) {
        SyslogSink sink;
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
            std::vector<LogEntry> entries = sink.take();
            ASSERT_EQ(entries.size(), 2U) << output.name;
            EXPECT_EQ(entries[0].priority, 12) << output.name << ": user.warning";
            EXPECT_EQ(entries[0].text, note) << output.name;
            EXPECT_EQ(entries[1].priority, 13) << output.name;
            EXPECT_EQ(entries[1].text, line) << output.name;
            for (const LogEntry& entry : entries) {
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

} // namespace
} // namespace zelk::test
