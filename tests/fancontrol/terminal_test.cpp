// SPDX-License-Identifier: MIT
// zelk-fancontrol in the foreground, its output on a stream that stopped
// reading: a pseudo-terminal (an ssh link that stalls), a pipe, a FIFO, a
// stream socket.  The readings go on through reloads that print more than
// the stream has room for, their values go out, and SIGTERM ends the run
// at once with EXIT_PWM; the stream stays blocking.
//
// Against the answering stand-in daemon, INTERVAL 1 s; a case per kind of
// stream, so that they run side by side.

#include "standins/answering.h"
#include "standins/process.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/unread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::StreamKind;
using Clock = std::chrono::steady_clock;

class FanOnUnreadStream : public zelk::test::SandboxTest,
                          public ::testing::WithParamInterface<StreamKind>
{
};

TEST_P(FanOnUnreadStream, ReadingsGoOnAndAStopEndsTheRunAtOnce)
{
    const char* name = zelk::test::stream_name(GetParam());
    zelk::test::UnreadStream stream(GetParam());
    ASSERT_EQ(stream.open(), "") << name;
    const int flags = fcntl(stream.writer(), F_GETFL);
    // A change at every reading: a line at every reading that the stream
    // does not take.
    zelk::test::FanWithDaemon run({50, 60, 70, 80, 90});
    zelk::test::RunOptions options = zelk::test::fan_options();
    options.out_to = stream.writer();
    ASSERT_EQ(run.start_with("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n", options), "") << name;
    ASSERT_TRUE(run.daemon.wait_for_pwm(1, 5000ms)) << name;
    // Reloads of a file with 40 faults: some 8 KB of lines each, more
    // than the room the stream has left.
    std::string faulty = "INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n";
    for (int i = 0; i < 40; ++i)
        faulty += std::string(240, 'K') + "=1\n";
    ASSERT_TRUE(zelk::test::write_fan_config(faulty));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kill(run.fan.pid(), SIGHUP), 0);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(run.daemon.wait_for_requests(5, 15000ms))
        << name << ": the readings stopped at " << run.daemon.requests().size();
    EXPECT_TRUE(run.daemon.wait_for_pwm(5, 5000ms)) << name;
    auto asked = Clock::now();
    ASSERT_EQ(kill(run.fan.pid(), SIGTERM), 0);
    zelk::test::RunResult r = run.fan.finish(10000ms);
    auto took = Clock::now() - asked;
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_LT(took, 1500ms) << name << ": a stop is heard at once";
    std::vector<int> values = run.daemon.pwm_values();
    ASSERT_GE(values.size(), 6U) << name;
    EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + 5),
              (std::vector<int>{100, 120, 140, 160, 180}))
        << name;
    EXPECT_EQ(values.back(), 7) << name << ": EXIT_PWM is the last record";
    EXPECT_EQ(fcntl(stream.writer(), F_GETFL), flags) << name << ": the description's flags";
}

std::string kind_name(const ::testing::TestParamInfo<StreamKind>& info)
{
    switch (info.param) {
    case StreamKind::terminal:
        return "Terminal";
    case StreamKind::pipe:
        return "Pipe";
    case StreamKind::fifo:
        return "Fifo";
    case StreamKind::stream_socket:
        return "StreamSocket";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Streams, FanOnUnreadStream,
                         ::testing::Values(StreamKind::terminal, StreamKind::pipe, StreamKind::fifo,
                                           StreamKind::stream_socket),
                         kind_name);

} // namespace
