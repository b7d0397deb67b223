// SPDX-License-Identifier: MIT
// Every program's run under valgrind's memcheck, against the stand-ins:
// the table's run of each, and a few more paths (the log, usage, refusals,
// the fan control's loop).  Any error, or a definite leak, fails the run.

#include "standins/answering.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/programs.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Launch;
using zelk::test::Program;

// Starts programs under valgrind and judges each run by its exit status and by the error summary
// in valgrind's log. A list built when the tests are registered feeds one parameterised test,
// which wraps the table's launch in the memcheck command; a separate test drives the long-running
// fan control with its own daemon and a signal. Both read the log from this one path, and only
// after the run has ended, since valgrind writes the summary last.
constexpr const char* log_path = "/tmp/memcheck.log";

// With errors found, valgrind ends with 99 in place of the program's own status, so the status
// checks catch them too; only definite leaks count as errors. The report goes to a file so that it
// does not mix with the program's standard error.
std::vector<std::string> memcheck(const std::string& valgrind)
{
    return {valgrind,
            "--tool=memcheck",
            "--error-exitcode=99",
            "--leak-check=full",
            "--errors-for-leak-kinds=definite",
            std::string("--log-file=") + log_path};
}

// A run under memcheck: the program, its arguments ("RUN": the table's
// run) and how it ends.
struct MemcheckCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    std::string program;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const MemcheckCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<MemcheckCase> memcheck_cases()
{
    std::vector<MemcheckCase> cases;
    for (const Program* p : zelk::test::sandboxed_programs())
        cases.push_back({zelk::test::test_name(*p), p->name, {"RUN"}, p->status});
    const MemcheckCase more[] = {
        {"WakeUpToTheLog", "ZelkWakeUp", {"--syslog", "RUN"}, 0},
        {"WakeUpClear", "ZelkWakeUp", {"-d"}, 0},
        {"WakeUpNotANumberToTheLog", "ZelkWakeUp", {"--syslog", "-s", "12x"}, 2},
        {"WakeUpVersion", "ZelkWakeUp", {"--version"}, 0},
        {"SetPWMOutOfRange", "ZelkSetPWM", {"-s", "300"}, 2},
        {"PowerOffHelp", "ZelkPowerOff", {"--help"}, 2},
        {"FanControlCheck", "zelk-fancontrol", {"RUN", "--check"}, 0},
        {"FanControlRefusesAMissingFile", "zelk-fancontrol", {"-c", "/tmp/none.conf"}, 2},
        // The planner's paths that ask no systemd: its settings.
        {"WakePlanCheck", "zelk-wakeplan", {"RUN", "--check"}, 0},
        {"WakePlanRefusesAMissingFile", "zelk-wakeplan", {"--syslog", "-c", "/tmp/none.conf"}, 2},
    };
    // The test dereferences the table entry without a check, so a case with no entry must not get
    // past here.
    for (const MemcheckCase& c : more)
        if (zelk::test::program_entry(c.program) != nullptr && zelk::test::is_built(c.program))
            cases.push_back(c);
    return cases;
}

class Memcheck : public zelk::test::LinkTest, public ::testing::WithParamInterface<MemcheckCase>
{
protected:
    void prepare() override
    {
        valgrind_ = zelk::test::find_program("valgrind");
        ZELK_SKIP_UNLESS_INSTALLED(!valgrind_.empty(), "valgrind");
    }

    std::string valgrind_;
};

TEST_P(Memcheck, NoErrorAndNoLeak)
{
    const MemcheckCase& c = GetParam();
    const Program& p = *zelk::test::program_entry(c.program);
    Launch launch;
    launch.args = c.args;
    launch.wrapper = memcheck(valgrind_);
    // Memcheck slows a program many times over, hence the generous limit.
    launch.options.limit = 60s;
    zelk::test::ProgramRun run = zelk::test::run_program(p, {&daemon_, &controller_}, launch);
    std::string log = zelk::test::file_text(log_path);
    std::string what = zelk::test::describe(p, launch);
    EXPECT_FALSE(run.result.timed_out) << what;
    EXPECT_EQ(run.result.status, c.status) << what << "\n" << log;
    // The number is matched with the space before it: "10 errors" does not pass, nor does a log
    // without a summary.
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << what << "\n" << log;
    // Only the bare run is held to the table's text and bytes. {"--syslog", "RUN"} does not
    // compare equal, as its messages go to the log.
    if (c.args == std::vector<std::string>{"RUN"}) {
        EXPECT_NE((run.result.out + run.result.err).find(p.success), std::string::npos)
            << what << ": " << run.result.out << run.result.err;
        EXPECT_TRUE(zelk::test::same_bytes(run.got, p.sent, run))
            << what << ": " << zelk::test::hex_bytes(run.got);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Memcheck, ::testing::ValuesIn(memcheck_cases()),
                         [](const auto& info) { return info.param.name; });

class MemcheckFanLoop : public zelk::test::SandboxTest
{
};

// The fan control runs until SIGTERM: a few readings, then its exit value.
TEST_F(MemcheckFanLoop, ReadingsThenTheExitValue)
{
    std::string valgrind = zelk::test::find_program("valgrind");
    ZELK_SKIP_UNLESS_INSTALLED(!valgrind.empty(), "valgrind");
    if (!zelk::test::is_built("zelk-fancontrol"))
        GTEST_SKIP() << "zelk-fancontrol is not built";
    zelk::test::AnsweringDaemon daemon({37});
    ASSERT_TRUE(daemon.ok());
    FILE* f = std::fopen("/tmp/fan.conf", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("CURVE=30:60 45:120\nINTERVAL=1\nTEXTFILE=/tmp/zelk.prom\n", f);
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_EQ(chmod("/tmp/fan.conf", 0600), 0);

    zelk::test::RunOptions options;
    options.args = memcheck(valgrind);
    options.args.insert(options.args.end(),
                        {zelk::test::tool_path("zelk-fancontrol"), "-c", "/tmp/fan.conf"});
    zelk::test::Process fan;
    ASSERT_TRUE(fan.start(valgrind, options));
    // The first wait covers valgrind's slow start; the second makes sure that the loop has gone on
    // to ask again before the signal comes.
    EXPECT_TRUE(daemon.wait_for_pwm(1, 20000ms));
    EXPECT_TRUE(daemon.wait_for_requests(2, 5000ms));
    zelk::test::RunResult r = fan.stop(SIGTERM);
    std::string log = zelk::test::file_text(log_path);
    // A program killed by the signal would not end with 0: it has to catch SIGTERM and leave its
    // loop.
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    // c(37) = 60 + 60 * 7 / 15 = 88.
    EXPECT_EQ(r.out, "temperature 37: PWM 88\nstopping: PWM 255\n");
    // However often 37 is read, it may be sent only once: a repeated reading adds neither a line
    // nor a PWM value, and the stop adds 255.
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{88, 255}));
}

} // namespace
