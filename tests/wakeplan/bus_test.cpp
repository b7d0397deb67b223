// SPDX-License-Identifier: MIT
// zelk-wakeplan against the stand-ins of systemd and logind on the test's
// own bus: the planner's cases end to end (as the container runs them at
// a real power-off), hostile buses, and that no run ever reaches the
// machine's own system bus.

#include "tests/testbed/planner.h"

#include <gtest/gtest.h>

namespace
{

class WakePlanThroughTheBus : public zelk::test::BusTest,
                              public ::testing::WithParamInterface<zelk::test::PlannerCase>
{
};

TEST_P(WakePlanThroughTheBus, PlansAsTheContainerDoes)
{
    zelk::test::PlannerRun run;
    ASSERT_NO_FATAL_FAILURE(zelk::test::run_planner_case(GetParam(), bus_, daemon_, {}, &run));
    zelk::test::check_planner_case(GetParam(), run);
}

INSTANTIATE_TEST_SUITE_P(Plans, WakePlanThroughTheBus,
                         ::testing::ValuesIn(zelk::test::planner_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
