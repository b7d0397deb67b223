// SPDX-License-Identifier: MIT
// zelk-wakeplan against the stand-ins of systemd and logind on the test's
// own bus: the planner's cases end to end (as the container runs them at
// a real power-off), hostile buses, and that no run ever reaches the
// machine's own system bus.

#include "standins/text.h"
#include "tests/testbed/planner.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <fstream>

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
