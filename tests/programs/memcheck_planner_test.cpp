// SPDX-License-Identifier: MIT
// The planner's cases through the test's own bus (tests/testbed/planner.cpp)
// under valgrind's memcheck: the query of systemd, the plan and the send.
// Any error, or a definite leak, fails the run.

#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Each planner case becomes one test: the fixture locates valgrind, the test hands a memcheck
// command line to the case runner, then judges both the log and the run's own results.
constexpr const char* log_path = "/tmp/memcheck.log";

class MemcheckPlanner : public zelk::test::BusTest,
                        public ::testing::WithParamInterface<zelk::test::PlannerCase>
{
protected:
    void prepare() override
    {
        // A skip in the base is not a fatal failure, so it passes this assertion and needs the
        // check below.
        ASSERT_NO_FATAL_FAILURE(BusTest::prepare());
        if (IsSkipped())
            return;
        valgrind_ = zelk::test::find_program("valgrind");
        ZELK_SKIP_UNLESS_INSTALLED(!valgrind_.empty(), "valgrind");
    }

    std::string valgrind_;
};

TEST_P(MemcheckPlanner, NoErrorAndNoLeak)
{
    // Valgrind otherwise exits with the program's own status; 99 marks memcheck errors. Only
    // definite leaks count as errors, and the log file keeps the report off standard error.
    const std::vector<std::string> memcheck = {valgrind_,
                                               "--tool=memcheck",
                                               "--error-exitcode=99",
                                               "--leak-check=full",
                                               "--errors-for-leak-kinds=definite",
                                               std::string("--log-file=") + log_path};
    zelk::test::PlannerRun run;
    ASSERT_NO_FATAL_FAILURE(
        zelk::test::run_planner_case(GetParam(), bus_, daemon_, memcheck, &run));
    std::string log = zelk::test::file_text(log_path);
    // An empty log fails too, and "10 errors" cannot match.
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    zelk::test::check_planner_case(GetParam(), run);
}

// GoogleTest needs these names unique, using only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Plans, MemcheckPlanner, ::testing::ValuesIn(zelk::test::planner_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
