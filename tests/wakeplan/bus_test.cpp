// SPDX-License-Identifier: MIT
// zelk-wakeplan against the stand-ins of systemd and logind on the test's
// own bus: the planner's cases end to end (as the container runs them at
// a real power-off), hostile buses, and that no run ever reaches the
// machine's own system bus.

#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/planner.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace
{

class WakePlanThroughTheBus : public zelk::test::BusTest,
                              public ::testing::WithParamInterface<zelk::test::PlannerCase>
{
};

TEST_P(WakePlanThroughTheBus, TheBoardGetsWhatThePlanCallsFor)
{
    zelk::test::PlannerRun run;
    ASSERT_NO_FATAL_FAILURE(zelk::test::run_planner_case(GetParam(), bus_, daemon_, {}, &run));
    zelk::test::check_planner_case(GetParam(), run);
}

INSTANTIATE_TEST_SUITE_P(Plans, WakePlanThroughTheBus,
                         ::testing::ValuesIn(zelk::test::planner_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace
{

class WakePlanBusOfItsOwn : public zelk::test::BusTest
{
};

// The stand-ins never touch the machine's system bus: every connect() of
// a run, as strace sees them, goes to the test's own bus (or the log).
TEST_F(WakePlanBusOfItsOwn, NoRunConnectsToTheMachinesSystemBus)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    std::time_t t0 = std::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(start_bus(
        zelk::test::at_times_us("unit zelk-wake-backup.timer\n"
                                "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200\n",
                                t0)));
    {
        std::ofstream settings("/tmp/plan.conf");
    }
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--show"}, std::vector<std::string>{"--syslog"}}) {
        SCOPED_TRACE(mode[0]);
        zelk::test::RunOptions options = planner_options({"-o", "/tmp/trace", "-e", "trace=connect",
                                                          zelk::test::tool_path("zelk-wakeplan"),
                                                          "-c", "/tmp/plan.conf", mode[0]});
        options.env.push_back(zelk::test::sanitizer_options("detect_leaks=0"));
        zelk::test::RunResult r = zelk::test::run_tool(strace, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<zelk::test::TracedCall> calls =
            zelk::test::parse_trace(zelk::test::file_text("/tmp/trace"));
        int to_ours = 0;
        for (const zelk::test::TracedCall& call : calls) {
            EXPECT_EQ(call.line.find("/run/dbus/system_bus_socket"), std::string::npos)
                << call.line;
            to_ours += call.line.find(bus_.socket_path()) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(to_ours, 1) << zelk::test::file_text("/tmp/trace");
    }
    EXPECT_EQ(zelk::test::split_records(daemon_.take()).size(), 1u)
        << "the --syslog run's SetTimer";
}

} // namespace

namespace
{

using namespace std::chrono_literals;

class WakePlanRunningJobOnTheBus : public zelk::test::BusTest
{
};

// The timer of a job still running is armed again while the planner
// waits, as systemd does once the job's service has stopped: the plan is
// for its new next elapse, beside a later timer and with no warning.
TEST_F(WakePlanRunningJobOnTheBus, ThePlanWaitsForTheTimerToBeArmedAgain)
{
    std::time_t t0 = std::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(start_bus(zelk::test::at_times_us(
        "unit zelk-wake-backup.timer\n"
        "set zelk-wake-backup.timer SubState running\n"
        "set zelk-wake-backup.timer NextElapseUSecRealtime infinity\n"
        "set zelk-wake-backup.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" "
        "1797310780000000\n"
        "unit zelk-wake-later.timer\n"
        "set zelk-wake-later.timer NextElapseUSecRealtime @+10800\n",
        t0)));
    {
        std::ofstream settings("/tmp/plan.conf");
    }
    zelk::test::RunOptions options = planner_options({"-c", "/tmp/plan.conf"});
    options.limit = 60000ms;
    zelk::test::Process planner;
    ASSERT_TRUE(planner.start("zelk-wakeplan", options));
    // Asked twice: the planner is waiting.
    auto lists = [&] {
        int n = 0;
        for (const std::string& call : bus_.calls())
            n += call.rfind("systemd1 ListUnitsByPatterns", 0) == 0 ? 1 : 0;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + 12s;
    while (lists() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(lists(), 2) << "the planner did not ask again";
    EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "") << "a record before the timer was armed";
    ASSERT_EQ(bus_.change(zelk::test::at_times_us(
                  "set zelk-wake-backup.timer SubState waiting\n"
                  "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200\n"
                  "set zelk-wake-backup.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" "
                  "@+7200\n",
                  t0)),
              "");
    zelk::test::RunResult r = planner.finish(60s);
    std::time_t ended = std::time(nullptr);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "a warning or worse";
    EXPECT_NE(r.out.find("zelk-wake-backup.timer is running its job: waiting for systemd to set "
                         "its next elapse once the job has ended, 15 s at most\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("waking for zelk-wake-backup.timer, due "), std::string::npos) << r.out;
    zelk::test::Bytes got = daemon_.take();
    ASSERT_EQ(got.size(), 5u) << zelk::test::hex_bytes(got);
    ASSERT_EQ(got[0], 0x04);
    auto delay =
        static_cast<std::int32_t>(std::uint32_t{got[1]} << 24 | std::uint32_t{got[2]} << 16 |
                                  std::uint32_t{got[3]} << 8 | std::uint32_t{got[4]});
    EXPECT_LE(delay, 7200 - 600);
    EXPECT_GE(delay, 7200 - 600 - (ended - t0) - 1);
}

} // namespace
