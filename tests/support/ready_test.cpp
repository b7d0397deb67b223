// SPDX-License-Identifier: MIT
// The readiness wait, on a real pipe.  Times are asserted as bounds that
// hold on a loaded machine: at least the wait asked for, well below twice it.

#include "support/fd.h"
#include "support/ready.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
        auto start = Clock::now();
        EXPECT_FALSE(zelk::FileReady(read_end_.get(), c.limit, c.floor)) << c.limit;
        auto took = Clock::now() - start;
        EXPECT_GE(took, c.waits - 1ms) << c.limit << ", " << c.floor;
        EXPECT_LT(took, c.waits * 2 + 50ms) << c.limit << ", " << c.floor;
    }
}

TEST_F(FileReadyTest, DataWaitingIsReadyAtOnce)
{
    ASSERT_EQ(write(write_end_.get(), "x", 1), 1);
    auto start = Clock::now();
    EXPECT_TRUE(zelk::FileReady(read_end_.get(), 1, 100));
    EXPECT_LT(Clock::now() - start, 50ms);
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
    auto start = Clock::now();
    EXPECT_TRUE(zelk::FileReady(read_end_.get(), 1, 100)) << "the writer has gone";
    EXPECT_LT(Clock::now() - start, 50ms);
}

} // namespace
