// SPDX-License-Identifier: MIT
// The readiness wait, on a real pipe.  Times are asserted as bounds that
// hold on a loaded machine: at least the wait asked for, well below twice
// it, counting the upper bound without the time the thread then waited for
// a CPU.

#include "support/fd.h"
#include "support/ready.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time this thread has spent ready to run without a CPU (the second
// figure of /proc/thread-self/schedstat); zero where the kernel keeps none.
std::chrono::nanoseconds run_queue_wait()
{
    std::ifstream stat("/proc/thread-self/schedstat");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (!(stat >> running >> waiting))
        return {};
    return std::chrono::nanoseconds(waiting);
}

// The wall time since start, and the part of it the thread was left
// waiting for a CPU since queued (run_queue_wait() at start).
struct Took {
    Clock::duration wall;
    Clock::duration own; // wall less the run-queue wait
};
Took took_since(Clock::time_point start, std::chrono::nanoseconds queued)
{
    Clock::duration wall = Clock::now() - start;
    return {wall, wall - std::chrono::duration_cast<Clock::duration>(run_queue_wait() - queued)};
}

class FileReadyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        read_end_ = zelk::Fd(fds[0]);
        write_end_ = zelk::Fd(fds[1]);
    }
    zelk::Fd read_end_;
    zelk::Fd write_end_;
};

struct WaitCase {
    int limit;
    int floor;
    std::chrono::milliseconds waits;
};

TEST_F(FileReadyTest, WaitsTheLimitOrTheFloorWhenNothingComes)
{
    const WaitCase cases[] = {
        {1, 100, 100ms},  {250, 100, 250ms}, {50, -1, 50ms},
        {30, 100, 100ms}, {0, -1, 0ms},      {1500, 0, 1500ms},
    };
    for (const WaitCase& c : cases) {
        auto queued = run_queue_wait();
        auto start = Clock::now();
        EXPECT_FALSE(zelk::FileReady(read_end_.get(), c.limit, c.floor)) << c.limit;
        Took took = took_since(start, queued);
        EXPECT_GE(took.wall, c.waits - 1ms) << c.limit << ", " << c.floor;
        EXPECT_LT(took.own, c.waits * 2 + 50ms) << c.limit << ", " << c.floor;
    }
}

TEST_F(FileReadyTest, DataWaitingIsReadyAtOnce)
{
    ASSERT_EQ(write(write_end_.get(), "x", 1), 1);
    auto queued = run_queue_wait();
    auto start = Clock::now();
    EXPECT_TRUE(zelk::FileReady(read_end_.get(), 1, 100));
    EXPECT_LT(took_since(start, queued).own, 50ms);
}

TEST_F(FileReadyTest, NoLimitWaitsUntilDataComes)
{
    std::thread writer([this] {
        std::this_thread::sleep_for(300ms);
        (void)!write(write_end_.get(), "x", 1);
    });
    auto start = Clock::now();
    EXPECT_TRUE(zelk::FileReady(read_end_.get(), -1, 100));
    EXPECT_GE(Clock::now() - start, 290ms);
    writer.join();
}

// A tool started with many inherited descriptors gets its FIFO or port
// numbered 1024 or more, past what a select set can hold.
TEST_F(FileReadyTest, DescriptorsAbove1024AreServed)
{
    // Descriptors up to 4000 are needed; the common soft limit is 1024.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 4000)
        GTEST_SKIP() << "the hard limit of open files, " << files.rlim_max << ", is below 4001";
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur <= 4000) {
        files.rlim_cur = files.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    for (int high : {1024, 1500, 4000}) {
        ASSERT_EQ(dup2(read_end_.get(), high), high);
        auto start = Clock::now();
        EXPECT_FALSE(zelk::FileReady(high, 1, 100)) << high << ": nothing has come";
        EXPECT_GE(Clock::now() - start, 99ms) << high << ": it waits";
        ASSERT_EQ(write(write_end_.get(), "x", 1), 1);
        EXPECT_TRUE(zelk::FileReady(high, 1, 100)) << high;
        char c;
        ASSERT_EQ(read(high, &c, 1), 1);
        close(high);
    }
}

// What select counts as readable, a hang-up or an error to read, is ready;
// a descriptor that is not open is not.
TEST_F(FileReadyTest, HangUpIsReadyAClosedDescriptorIsNot)
{
    int gone = dup(read_end_.get());
    ASSERT_GE(gone, 0);
    close(gone);
    EXPECT_FALSE(zelk::FileReady(gone, 1, 100));
    EXPECT_FALSE(zelk::FileReady(-1, 1, 100));

    write_end_.close();
    auto queued = run_queue_wait();
    auto start = Clock::now();
    EXPECT_TRUE(zelk::FileReady(read_end_.get(), 1, 100)) << "the writer has gone";
    EXPECT_LT(took_since(start, queued).own, 50ms);
}

} // namespace
