// SPDX-License-Identifier: MIT
// zelk-wakeplan --watch through the stand-in systemd and logind on a bus
// of the test's own: in a boot woken for a job that is done it announces
// the power-off with ScheduleShutdown; a user's session makes it give up
// for the boot; a refusal keeps the PC on.  The verdict is written in the
// sandbox's own /run for this boot.

#include "standins/bus.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/planner.h"
#include "wakeplan/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

class WatchThroughTheBus : public zelk::test::BusTest
{
protected:
    void prepare() override
    {
        ASSERT_NO_FATAL_FAILURE(BusTest::prepare());
        t0_ = std::time(nullptr);
        zelk::BootVerdict v;
        v.woken = true;
        v.boot_id = zelk::current_boot_id();
        v.timer = "zelk-wake-job.timer";
        v.switch_on = t0_ - 600;
        v.due = t0_ - 60;
        v.boot = t0_ - 590;
        ASSERT_EQ(zelk::write_state_file(zelk::verdict_path, zelk::verdict_text(v)), 0);
        ASSERT_TRUE(std::ofstream("/tmp/plan.conf")
                    << "POWER_OFF_WHEN_DONE=yes\nQUIET=10\nGRACE=0\n");
    }

    // The job woken for ran 30 s ago and is done; its timer is next due
    // tomorrow; nothing else.
    std::string done_table() const
    {
        return zelk::test::BusTable()
            .unit("zelk-wake-job.timer",
                  {{"LastTriggerUSec", us(t0_ - 30)}, {"NextElapseUSecRealtime", us(t0_ + 86400)}})
            .set("manager", "SystemState", "running")
            .text();
    }

    static std::string us(std::time_t t)
    {
        return std::to_string(static_cast<long long>(t) * 1000000);
    }

    // The stand-in's login1 calls so far.
    std::vector<std::string> logind_calls() const
    {
        std::vector<std::string> found;
        for (const std::string& call : bus_.calls())
            if (call.rfind("login1 ScheduleShutdown", 0) == 0 ||
                call.rfind("login1 CancelScheduledShutdown", 0) == 0)
                found.push_back(call);
        return found;
    }

    // Waits until a ScheduleShutdown call came, limit at most.
    bool wait_for_schedule(std::chrono::seconds limit) const
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!logind_calls().empty())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::time_t t0_ = 0;
};

TEST_F(WatchThroughTheBus, TheJobDoneItSchedulesThePowerOffAfterTheQuietTime)
{
    ASSERT_NO_FATAL_FAILURE(start_bus(done_table()));
    zelk::test::Process watch;
    ASSERT_TRUE(watch.start("zelk-wakeplan", planner_options({"-c", "/tmp/plan.conf", "--watch"})));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_schedule(40s)) << "no ScheduleShutdown";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s) << "before QUIET=10 s of quiet";
    std::vector<std::string> calls = logind_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("login1 ScheduleShutdown poweroff ", 0), 0u) << calls[0];
    zelk::test::RunResult r = watch.stop(SIGTERM);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"woken for zelk-wake-job.timer, due ",
          "the jobs are done and nothing holds the PC on: it powers off after QUIET=10 s of "
          "quiet\n",
          "the PC was quiet for 10 s: powering off in GRACE=0 s\n", "powering off\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " is not in\n" << r.out;
    EXPECT_EQ(logind_calls().size(), 1u) << "the stop cancelled the power-off under way";
}

TEST_F(WatchThroughTheBus, AUsersSessionMakesItGiveUpForTheBoot)
{
    ASSERT_NO_FATAL_FAILURE(start_bus(done_table() + "session 3\n"));
    zelk::test::RunOptions options = planner_options({"-c", "/tmp/plan.conf", "--watch"});
    options.limit = 30000ms;
    zelk::test::RunResult r = zelk::test::run_tool("zelk-wakeplan", options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a person uses the PC (session 3 of user): this boot is never powered "
                         "off automatically\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(logind_calls(), std::vector<std::string>{});
}

TEST_F(WatchThroughTheBus, ARefusalKeepsThePCOnAndSaysWhy)
{
    ASSERT_NO_FATAL_FAILURE(start_bus(done_table() +
                                      "answer ScheduleShutdown error org.freedesktop.DBus.Error."
                                      "AccessDenied \"Access denied\"\n"));
    zelk::test::RunOptions options = planner_options({"-c", "/tmp/plan.conf", "--watch"});
    options.limit = 40000ms;
    zelk::test::RunResult r = zelk::test::run_tool("zelk-wakeplan", options);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("logind refuses the power-off (ScheduleShutdown failed: Access denied): "
                         "the PC stays on\n"),
              std::string::npos)
        << r.err;
}

} // namespace
