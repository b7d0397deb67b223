// SPDX-License-Identifier: MIT
// zelk-wakeplan against the stand-ins of systemd and logind on the test's
// own bus: the planner's cases end to end (as the container runs them at
// a real power-off), hostile buses, that no run ever reaches the
// machine's own system bus, and what the booted container shows of it
// (an ordinary user's --show, a boot whose settings are refused).

#include "standins/process.h"
#include "standins/sandbox.h"
#include "standins/text.h"
#include "tests/testbed/planner.h"
#include "tests/testbed/trace.h"
#include "wakeplan/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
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

namespace
{

using namespace std::chrono_literals;

// What the planner does in a booted system, on the test's own bus: an
// ordinary user's --show, and a boot whose settings are refused.
class WakePlanBooted : public zelk::test::BusTest
{
protected:
    // The settings file, root's, mode 0644, as shipped.
    void write_settings(const std::string& text)
    {
        ASSERT_TRUE(std::ofstream("/tmp/plan.conf") << text);
        ASSERT_EQ(chmod("/tmp/plan.conf", 0644), 0);
    }
};

// Whether a line of text starts with start and holds part.
bool has_line(const std::string& text, const std::string& start, const std::string& part)
{
    for (const std::string& line : zelk::test::split_lines(text))
        if (line.compare(0, start.size(), start) == 0 && line.find(part) != std::string::npos)
            return true;
    return false;
}

// An ordinary user (65534) asks what the planner would do: every timer
// listed and why, with systemd's own words for one not loaded, the plan,
// and nothing sent.
TEST_F(WakePlanBooted, ShowWorksForAnOrdinaryUser)
{
    ZELK_SKIP_UNLESS_OTHER_USERS("the planner cannot be run as another one");
    std::time_t t0 = std::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(start_bus(zelk::test::at_times_us(
        "unit zelk-wake-backup.timer\n"
        "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200\n"
        "unit other-job.timer\n"
        "set other-job.timer NextElapseUSecRealtime @+3600\n"
        "unit zelk-wake-mono.timer\n"
        "set zelk-wake-mono.timer NextElapseUSecMonotonic 900000000000000\n"
        "unit zelk-wake-bad.timer\n"
        "set zelk-wake-bad.timer LoadState bad-setting\n"
        "set zelk-wake-bad.timer ActiveState inactive\n"
        "set zelk-wake-bad.timer SubState dead\n"
        "set zelk-wake-bad.timer LoadError org.freedesktop.systemd1.BadUnitSetting "
        "\"Unit zelk-wake-bad.timer has a bad unit file setting.\"\n",
        t0)));
    ASSERT_NO_FATAL_FAILURE(write_settings("EARLY=0\n"));
    zelk::test::RunOptions options = planner_options({"-c", "/tmp/plan.conf", "--show"});
    options.uid = 65534;
    zelk::test::RunResult r = zelk::test::run_tool("zelk-wakeplan", options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_line(r.out, "zelk-wake-mono.timer: next in ",
                         " s on the monotonic clock; not counted: its next elapse is on the "
                         "monotonic clock alone, which starts again at the next boot"))
        << r.out;
    EXPECT_TRUE(
        has_line(r.out, "zelk-wake-backup.timer: next ", "; counts: its name matches TIMERS"))
        << r.out;
    EXPECT_TRUE(
        has_line(r.out, "other-job.timer: next ", "; not counted: its name matches no glob"))
        << r.out;
    EXPECT_TRUE(has_line(r.out,
                         "zelk-wake-bad.timer: no next elapse; not counted: it is bad-setting, "
                         "not loaded: ",
                         "Unit zelk-wake-bad.timer has a bad unit file setting."))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "4 timers, 1 counted.", "")) << r.out;
    EXPECT_TRUE(has_line(r.out, "waking for zelk-wake-backup.timer, due ", "")) << r.out;
    EXPECT_TRUE(has_line(r.out, "would send 'SetTimer': the board would switch the PC on in ", ""))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "last record: none (/var/lib/zelk-tools/wakeplan.state)", ""))
        << r.out;
    EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "") << "--show sent a record";
}

// Settings refused at boot fail the boot's run, which fails the unit:
// status 2, the fault said, this boot judged "not woken" for that reason
// (its time from systemd's KernelTimestamp), and nothing sent.  --woken
// says so after.
TEST_F(WakePlanBooted, ARefusedFileFailsTheBootsRunAndItsVerdictSaysWhy)
{
    ASSERT_NO_FATAL_FAILURE(start_bus("set manager KernelTimestamp 1797310000000000\n"));
    ASSERT_NO_FATAL_FAILURE(write_settings("EARLY=86401\n"));
    zelk::test::RunResult r =
        zelk::test::run_tool("zelk-wakeplan", planner_options({"-c", "/tmp/plan.conf", "--boot"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zelk-wakeplan: /tmp/plan.conf:1: EARLY must be a number in 0..86400: "
                     "\"86401\"\n");
    EXPECT_EQ(r.out, "not woken by the board's timer (the settings are refused)\n");
    const std::string boot_id = zelk::current_boot_id();
    ASSERT_EQ(boot_id.size(), 32u) << "this boot's ID";
    EXPECT_EQ(zelk::test::file_text(zelk::verdict_path),
              "WOKEN=no\nBOOT_ID=" + boot_id +
                  "\nTIMER=\nDUE=\nBOOT=1797310000\nSWITCH_ON=\nWHY='the settings are "
                  "refused'\n");
    EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "");
    r = zelk::test::run_tool("zelk-wakeplan", planner_options({"--woken"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "not woken by the board's timer (the settings are refused)\n");
}

} // namespace
