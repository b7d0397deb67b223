// SPDX-License-Identifier: MIT
// The planner's runs through the test's own bus.

#include "tests/testbed/planner.h"

#include "standins/sandbox.h"
#include "standins/text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zelk::test
{

namespace
{

using namespace std::chrono_literals;

constexpr const char* settings_file = "/tmp/zelk-wakeplan.conf";

// Expected at level 3 when the query to systemd fails. planner_cases() copies it into its table at
// the first call, so that call must come after this file's statics are initialised, not from
// another file's static initialiser.
const std::string left_alone = "the board's timer is left as it is.";

} // namespace

// Looks for dbus-daemon first and only then covers the state directories. ASSERT_TRUE leaves this
// function alone, not the test that called it, so a caller that must not go on after a failure has
// to ask HasFatalFailure().
void BusTest::prepare()
{
    ZELK_SKIP_UNLESS_INSTALLED(!dbus_daemon_program().empty(), "dbus-daemon (Debian package dbus)");
    ASSERT_TRUE(cover_state_directories()) << std::strerror(errno);
}

// Takes a finished table: times written as @+seconds have to go through at_times_us() beforehand,
// as nothing here converts them.
void BusTest::start_bus(const std::string& table)
{
    // start() answers with an error text, empty when the bus is up; comparing it with "" puts that
    // text into the failure message.
    std::string error = bus_.start(table);
    ASSERT_EQ(error, "") << "the test's own bus";
}

// For a test that starts the planner itself. The arguments are passed on as they are, with no -c
// added, and the time limit stays at the default of RunOptions. run_planner_case() does not use
// this, as it is handed its bus as an argument.
RunOptions BusTest::planner_options(const std::vector<std::string>& args) const
{
    RunOptions options;
    options.args = args;
    // UTC0 is a POSIX zone with no offset and no summer time, so local times in the planner's
    // output do not depend on the zone of the machine.
    options.env = {bus_.environment(), {"TZ", "UTC0"}};
    return options;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlannerCase; without it a parameterised test would show a case as raw bytes.
void PrintTo(const PlannerCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string at_times_us(const std::string& text, std::time_t t0)
{
    // The tables count in seconds after t0 while systemd's USec properties count in microseconds,
    // hence the factor of 1000000.
    return at_times(text, t0, "", 1000000);
}

// Where a random delay is drawn anew at every start, the rows expect the earliest calendar time,
// not the next elapse: of +8000, +3000 and +5000 it is 3000, ahead of the other timer's +4000, so
// 2400 is sent although the next elapse is +9000. With FixedRandomDelay the next elapse counts:
// 13620 - 600 = 13020. The delay of a row is looked at only when it expects set_timer; elsewhere
// the 0 is a filler.
const std::vector<PlannerCase>& planner_cases()
{
    using C = PlannerCase;
    // A row gives, in order, its name, bus table, settings, arguments, whether the daemon listens,
    // the record expected, its delay, the exit status and the parts of lines expected. The delay
    // is 600 s less than the time the PC is to be up: a job at +7200 gives 6600, and with
    // EARLY=1800 it is 7200 - 1800 - 600 = 4800. The least is 900 - 600 = 300, which a job due at
    // +300 gets too, with a warning that it is missed.
    static const std::vector<PlannerCase> cases = {
        {"TheCountedTimerInTwoHours",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
          "set zelk-wake-backup.timer Persistent true", "unit other-job.timer",
          "set other-job.timer NextElapseUSecRealtime @+3600"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         7200 - 600,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "},
          {5, "Send 'SetTimer' to ATMEL-Controller successful."}}},
        {"AJobTooSoonGetsTheEarliestTheBoardTakes",
         {"unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600",
          "unit zelk-wake-recording.timer",
          "set zelk-wake-recording.timer NextElapseUSecRealtime @+300"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         300,
         0,
         {{4, "zelk-wake-recording.timer is due "}, {4, "the job is missed"}}},
        {"NoCountedTimerClearsTheBoard",
         {"unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600"},
         "",
         {"--syslog"},
         true,
         C::clear_timer,
         0,
         0,
         {{5, "no timer to wake for: the board's timer is cleared"}}},
        {"NoCountedTimerWithClearWhenNoneNo",
         {"unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600"},
         "CLEAR_WHEN_NONE=no\n",
         {"--syslog"},
         true,
         C::nothing,
         0,
         0,
         {{5, "(CLEAR_WHEN_NONE=no)"}}},
        {"TheDaemonGone",
         {"unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"},
         "",
         {"--syslog"},
         false,
         C::nothing,
         0,
         2,
         {{3, "Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!"}}},
        {"WakeSystemCountsWhateverTheName",
         {"unit fstrim.timer", "set fstrim.timer NextElapseUSecRealtime @+4000",
          "set fstrim.timer WakeSystem true", "unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+5000"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         4000 - 600,
         0,
         {{5, "waking for fstrim.timer, due "}}},
        {"InactiveFailedAndElapsedTimersDoNotCount",
         {"unit zelk-wake-a.timer", "set zelk-wake-a.timer NextElapseUSecRealtime @+1000",
          "set zelk-wake-a.timer ActiveState inactive", "set zelk-wake-a.timer SubState dead",
          "unit zelk-wake-b.timer", "set zelk-wake-b.timer NextElapseUSecRealtime @+2000",
          "set zelk-wake-b.timer ActiveState failed", "set zelk-wake-b.timer SubState failed",
          "unit zelk-wake-c.timer", "set zelk-wake-c.timer NextElapseUSecRealtime @+3000",
          "set zelk-wake-c.timer SubState elapsed", "unit zelk-wake-e.timer",
          "set zelk-wake-e.timer NextElapseUSecRealtime @+9000"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         9000 - 600,
         0,
         {{5, "waking for zelk-wake-e.timer, due "}}},
        {"ARunningTimerCounts",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
          "set zelk-wake-backup.timer SubState running"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         7200 - 600,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "}}},
        {"AMonotonicTimerNeverCounts",
         {"unit zelk-wake-boot.timer", "set zelk-wake-boot.timer NextElapseUSecMonotonic 5000000",
          "set zelk-wake-boot.timer TimersMonotonic 1 OnBootSec 5000000 5000000",
          "unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
          "set zelk-wake-backup.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" @+7200"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         7200 - 600,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "}}},
        {"EarlyComesOffTheEarliest",
         {"unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"},
         "EARLY=1800\n",
         {"--syslog"},
         true,
         C::set_timer,
         7200 - 1800 - 600,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "}, {5, "(EARLY=1800)"}}},
        {"ATieGoesToTheNameThatSortsFirst",
         {"unit zelk-wake-z.timer", "set zelk-wake-z.timer NextElapseUSecRealtime @+3000",
          "unit zelk-wake-a.timer", "set zelk-wake-a.timer NextElapseUSecRealtime @+3000"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         3000 - 600,
         0,
         {{5, "waking for zelk-wake-a.timer, due "}}},
        {"AUnitGoneAfterTheListIsLeftOut",
         {"unit zelk-wake-gone.timer", "set zelk-wake-gone.timer NextElapseUSecRealtime @+1000",
          "gone zelk-wake-gone.timer nosuchunit", "unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         7200 - 600,
         0,
         {{4, "zelk-wake-gone.timer is left out: its unit was gone when its settings were asked "
              "for (Unit zelk-wake-gone.timer not loaded.)"},
          {5, "waking for zelk-wake-backup.timer, due "}}},
        {"AnObjectGoneAfterTheListIsLeftOut",
         {"unit zelk-wake-gone.timer", "set zelk-wake-gone.timer NextElapseUSecRealtime @+1000",
          "gone zelk-wake-gone.timer unknownobject", "unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         7200 - 600,
         0,
         {{4, "zelk-wake-gone.timer is left out: its unit was gone when its settings were asked "
              "for (Unknown object '/org/freedesktop/systemd1/unit/zelk_2dwake_2dgone_2etimer'.)"},
          {5, "waking for zelk-wake-backup.timer, due "}}},
        {"AnyOtherErrorOfOneTimerFailsTheQuery",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
          "answer GetAll error org.freedesktop.DBus.Error.AccessDenied \"Access denied\""},
         "",
         {"--syslog"},
         true,
         C::nothing,
         0,
         2,
         {{3, "cannot ask systemd for its timers: the properties of zelk-wake-backup.timer cannot "
              "be had: Access denied"},
          {3, left_alone}}},
        {"ShowListsEveryTimerAndWhy",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
          "unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600",
          "unit zelk-wake-mono.timer", "set zelk-wake-mono.timer NextElapseUSecMonotonic infinity",
          "set zelk-wake-mono.timer NextElapseUSecRealtime 0"},
         "",
         {"--show"},
         true,
         C::nothing,
         0,
         0,
         {{5, "other-job.timer: next "},
          {5, "; not counted: its name matches no glob of TIMERS and it is not WakeSystem=yes"},
          {5, "zelk-wake-backup.timer: next "},
          {5, "; counts: its name matches TIMERS"},
          {5, "zelk-wake-mono.timer: no next elapse; not counted: it has no next elapse"},
          {5, "3 timers, 1 counted."},
          {5, "waking for zelk-wake-backup.timer, due "},
          {5, "would send 'SetTimer': the board would switch the PC on in "}}},
        {"ARandomDelayDrawnAtEveryStartIsPlannedForItsCalendarTime",
         {"unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+13620",
          "set zelk-wake-backup.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" @+7200",
          "set zelk-wake-backup.timer RandomizedDelayUSec 21600000000"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         7200 - 600,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "}}},
        {"AFixedRandomDelayIsPlannedForItsNextElapse",
         {"unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+13620",
          "set zelk-wake-backup.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" @+7200",
          "set zelk-wake-backup.timer RandomizedDelayUSec 21600000000",
          "set zelk-wake-backup.timer FixedRandomDelay true"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         13620 - 600,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "}}},
        {"ARandomDelayOfTheEarliestCalendarEntry",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+9000",
          "set zelk-wake-backup.timer TimersCalendar 3 OnCalendar \"*-*-* 08:00:00\" @+8000 "
          "OnCalendar \"*-*-* 06:00:00\" @+3000 OnCalendar \"*-*-* 07:00:00\" @+5000",
          "set zelk-wake-backup.timer RandomizedDelayUSec 7200000000", "unit zelk-wake-rec.timer",
          "set zelk-wake-rec.timer NextElapseUSecRealtime @+4000"},
         "",
         {"--syslog"},
         true,
         C::set_timer,
         3000 - 600,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "}}},
        {"ShowSaysWhichTimeARandomDelayIsPlannedFor",
         {"unit zelk-wake-drawn.timer", "set zelk-wake-drawn.timer NextElapseUSecRealtime @+13620",
          "set zelk-wake-drawn.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" @+7200",
          "set zelk-wake-drawn.timer RandomizedDelayUSec 21600000000", "unit zelk-wake-fixed.timer",
          "set zelk-wake-fixed.timer NextElapseUSecRealtime @+9000",
          "set zelk-wake-fixed.timer TimersCalendar 1 OnCalendar \"*-*-* 05:00:00\" @+8000",
          "set zelk-wake-fixed.timer RandomizedDelayUSec 3600000000",
          "set zelk-wake-fixed.timer FixedRandomDelay true"},
         "",
         {"--show"},
         true,
         C::nothing,
         0,
         0,
         {{5, "; counts: its name matches TIMERS; planned for its calendar time, "},
          {5, ", not its next elapse: RandomizedDelaySec= draws a new delay at every start "
              "(FixedRandomDelay=no), so after a boot the job runs at that time or later"},
          {5, "zelk-wake-fixed.timer: next "},
          {5, "; counts: its name matches TIMERS; planned for its next elapse, random delay "
              "included: FixedRandomDelay=yes keeps the delay the same across boots"},
          {5, "waking for zelk-wake-drawn.timer, due "}}},
        {"EarlyInsideTheBoardsLeadSaysSo",
         {"unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"},
         "EARLY=86400\n",
         {"--syslog"},
         true,
         C::set_timer,
         900 - 600,
         0,
         {{4, "waking for zelk-wake-backup.timer, due "},
          {4, ": EARLY=86400 would have the PC up by "},
          {4, ", less than the board's 15 minutes ahead; it switches the PC on at "},
          {4, " instead, the earliest it can, still before the job"}}},
        {"ShowGivesTheLoadStateAndSystemdsErrorOfATimerThatFailedToLoad",
         {"unit zelk-wake-bad.timer", "set zelk-wake-bad.timer LoadState bad-setting",
          "set zelk-wake-bad.timer ActiveState inactive", "set zelk-wake-bad.timer SubState dead",
          "set zelk-wake-bad.timer LoadError org.freedesktop.systemd1.BadUnitSetting "
          "\"Unit zelk-wake-bad.timer has a bad unit file setting.\"",
          "unit zelk-wake-gone.timer", "set zelk-wake-gone.timer LoadState not-found",
          "set zelk-wake-gone.timer ActiveState inactive", "set zelk-wake-gone.timer SubState dead",
          "set zelk-wake-gone.timer LoadError org.freedesktop.systemd1.NoSuchUnit \"\"",
          "unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"},
         "",
         {"--show"},
         true,
         C::nothing,
         0,
         0,
         {{5, "zelk-wake-bad.timer: no next elapse; not counted: it is bad-setting, not loaded: "
              "Unit zelk-wake-bad.timer has a bad unit file setting."},
          {5, "zelk-wake-gone.timer: no next elapse; not counted: it is not-found, not loaded: "
              "org.freedesktop.systemd1.NoSuchUnit"},
          {5, "3 timers, 1 counted."},
          {5, "while zelk-wakeplan.service is enabled it sets the board's timer at every "
              "shutdown, and a time set by hand with ZelkWakeUp is replaced then: give such a job "
              "a timer unit file whose name TIMERS matches (a systemd-run timer lasts only until "
              "the next boot)"},
          {5, "waking for zelk-wake-backup.timer, due "}}},
        {"ShowDoesNotWaitForAJobStillRunning",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer SubState running",
          "set zelk-wake-backup.timer NextElapseUSecRealtime infinity",
          "set zelk-wake-backup.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" "
          "1797310780000000",
          "unit zelk-wake-later.timer", "set zelk-wake-later.timer NextElapseUSecRealtime @+10800"},
         "",
         {"--show"},
         true,
         C::nothing,
         0,
         0,
         {{5, "zelk-wake-backup.timer: no next elapse; not counted yet: it is running its job, "
              "and systemd sets its next elapse once the job has ended (at a shutdown the "
              "planner waits 15 s at most for that)"},
          {4, "zelk-wake-backup.timer is still running its job: its next run is not known, and "
              "the PC is woken for the earliest of the other timers"},
          {5, "waking for zelk-wake-later.timer, due "}}},
        {"AJobStillRunningAfterTheWaitAloneSendsNothing",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer SubState running",
          "set zelk-wake-backup.timer NextElapseUSecRealtime infinity",
          "set zelk-wake-backup.timer TimersCalendar 1 OnCalendar \"*-*-* 06:00:00\" "
          "1797310780000000"},
         "",
         {"--syslog"},
         true,
         C::nothing,
         0,
         0,
         {{5, "zelk-wake-backup.timer is running its job: waiting for systemd to set its next "
              "elapse once the job has ended, 15 s at most"},
          {4, "zelk-wake-backup.timer is still running its job after 15 s: its next run is not "
              "known, and the PC will not wake for it"},
          {5, "no timer to wake for that is known: the board's timer is left as it is"}}},
        // --show and --dry-run together, in either order: the list of
        // --show stays (the timer that does not count is named in it alone)
        // and the daemon, listening, receives nothing.
        {"ShowWithDryRunKeepsTheList",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
          "unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600"},
         "",
         {"--show", "--dry-run"},
         true,
         C::nothing,
         0,
         0,
         {{5, "other-job.timer"}, {5, "waking for zelk-wake-backup.timer, due "}}},
        {"DryRunWithShowKeepsTheList",
         {"unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
          "unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600"},
         "",
         {"--dry-run", "--show"},
         true,
         C::nothing,
         0,
         0,
         {{5, "other-job.timer"}, {5, "waking for zelk-wake-backup.timer, due "}}},
        // --dry-run alone, with the daemon listening: the plans that would
        // set and clear the board's timer send nothing.
        {"DryRunOfASetTimerSendsNothing",
         {"unit zelk-wake-backup.timer",
          "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"},
         "",
         {"--dry-run"},
         true,
         C::nothing,
         0,
         0,
         {{5, "waking for zelk-wake-backup.timer, due "}, {5, "would send 'SetTimer'"}}},
        {"DryRunOfAClearTimerSendsNothing",
         {"unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600"},
         "",
         {"--dry-run"},
         true,
         C::nothing,
         0,
         0,
         {{5, "no timer to wake for: the board's timer is cleared"},
          {5, "would send 'ClearTimer'"}}},
        // The plan that leaves the board as it is, on standard output as at
        // a power-off run by hand: nothing sent, status 0, no error.
        {"TheLeavePlanSendsNothingAndSucceeds",
         {"unit other-job.timer", "set other-job.timer NextElapseUSecRealtime @+3600"},
         "CLEAR_WHEN_NONE=no\n",
         {},
         true,
         C::nothing,
         0,
         0,
         {{5, "(CLEAR_WHEN_NONE=no)"}}},
    };
    // The table is a local static, built once, so the reference stays good until the program exits
    // and each call gives the same rows.
    return cases;
}

void run_planner_case(const PlannerCase& c, StandinBus& bus, DaemonStandin& daemon,
                      const std::vector<std::string>& wrapper, PlannerRun* run)
{
    // One reading of the clock serves the whole table. Read anew for each line, two timers at
    // @+3000 could land in different seconds, and the case of a tie would no longer be one.
    run->t0 = std::time(nullptr);
    std::string table;
    for (const std::string& line : c.table)
        table += at_times_us(line, run->t0) + "\n";
    // The bus has to be up before its environment is handed to the program further down; an error
    // text here ends the case.
    ASSERT_EQ(bus.start(table), "") << "the test's own bus";
    {
        // The block closes the stream, and so flushes it, before the planner reads the file.
        // Opening it truncates, so a case with no settings gets an empty file and not the lines of
        // the case before.
        std::ofstream settings(settings_file);
        settings << c.settings;
    }
    // The mode of a new file depends on the umask, and an existing file keeps the one it had;
    // setting it outright makes the runs alike.
    ASSERT_EQ(chmod(settings_file, 0600), 0);
    if (!c.daemon)
        daemon.close_input();
    // The sink has to exist before the program starts, or its first entries would have nowhere to
    // go, and it lives until this function returns, after its entries are taken.
    SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    RunOptions options;
    options.env = {bus.environment(), {"TZ", "UTC0"}};
    // These are the wrapper's words for now, its program included; that first word is taken off
    // below. With no wrapper the list starts out empty.
    options.args = wrapper;
    // The planner asks for 10 s at most and waits 15 s for a job still
    // running.
    options.limit = 60000ms;
    std::string program = "zelk-wakeplan";
    // A wrapper {"w", "-x"} turns the run into w -x <path of zelk-wakeplan> -c <settings file> and
    // then the case's arguments. Without one, zelk-wakeplan is run directly with -c and those
    // arguments.
    if (!wrapper.empty()) {
        program = wrapper[0];
        options.args.erase(options.args.begin());
        // The wrapper starts the planner itself, so it needs the path as an argument. It has to be
        // added after the wrapper's own options and before -c, or the planner's options would go
        // to the wrapper.
        options.args.push_back(tool_path("zelk-wakeplan"));
        options.limit = 120000ms;
    }
    options.args.insert(options.args.end(), {"-c", settings_file});
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    // A run that goes over the limit is not caught here; it comes back with timed_out set, which
    // check_planner_case() looks at first.
    run->result = run_tool(program, options);
    // Read once the program is over, so that ended - t0 covers the moment at which the planner
    // worked out its delay. Read before the run, it would make the lower bound in
    // check_planner_case() too tight.
    run->ended = std::time(nullptr);
    // The log and the daemon's bytes are taken only after the program has ended, so that what it
    // sent last is among them.
    run->log = sink.take();
    run->received = daemon.take();
}

// Most checks are EXPECTs, so one run shows all that differs. The two ASSERTs on the SetTimer
// record are the exception: when one fails, the function ends there and the expected lines are not
// looked for.
void check_planner_case(const PlannerCase& c, const PlannerRun& run)
{
    const RunResult& r = run.result;
    // Both streams go into the messages, since a wrong status is mostly explained by what the
    // planner printed.
    std::string shown = "stdout:\n" + r.out + "stderr:\n" + r.err;
    EXPECT_FALSE(r.timed_out) << shown;
    EXPECT_EQ(r.status, c.status) << shown;
    switch (c.sent) {
    case PlannerCase::nothing:
        // Compared as hex, so a record that should not have come is shown byte by byte in the
        // failure.
        EXPECT_EQ(hex_bytes(run.received), "") << "the daemon received a record";
        break;
    case PlannerCase::clear_timer:
        // The whole of what was received is compared, so a second record behind the 05 fails as
        // well.
        EXPECT_EQ(hex_bytes(run.received), "05");
        break;
    case PlannerCase::set_timer: {
        // The size has to be asserted before bytes 0 to 4 are read, as a shorter record would be
        // read past its end. Exactly five also rules out a second record.
        ASSERT_EQ(run.received.size(), 5u) << hex_bytes(run.received);
        ASSERT_EQ(run.received[0], 0x04) << hex_bytes(run.received);
        // The delay follows the command byte, highest byte first: 04 00 00 19 c8 is 0x19c8 = 6600.
        // Each byte is widened to 32 unsigned bits before its shift, because as an int a byte of
        // 0x80 or more shifted by 24 would reach the sign bit.
        auto delay = static_cast<std::int32_t>(
            std::uint32_t{run.received[1]} << 24 | std::uint32_t{run.received[2]} << 16 |
            std::uint32_t{run.received[3]} << 8 | std::uint32_t{run.received[4]});
        // The timers were made at t0, the plan a moment later.
        EXPECT_LE(delay, c.delay) << hex_bytes(run.received);
        // Time spent since t0 comes off the delay, and the extra 1 allows for the clock being read
        // in whole seconds. With a delay of 6600, t0 at 100 and ended at 103, values from 6596 to
        // 6600 pass.
        EXPECT_GE(delay, c.delay - (run.ended - run.t0) - 1) << hex_bytes(run.received);
        break;
    }
    }
    // Decides for the whole case where its lines are looked for: in the log when --syslog is among
    // the arguments, else on the two streams.
    bool to_log = false;
    for (const std::string& a : c.args)
        to_log = to_log || a == "--syslog";
    // Each part is searched for on its own from the top, so neither the order of lines nor extra
    // lines are checked, and several parts may be found in one line, as with a timer's name and
    // the reason it is not counted.
    for (const auto& [level, part] : c.lines) {
        bool found = false;
        if (to_log) {
            // Priority is facility * 8 + level, and the user facility is 1: level 5 is looked for
            // as 13, level 3 as 11. The level has to match exactly here, whereas on the streams
            // levels 3 and 4 both go to standard error and are not told apart.
            for (const LogEntry& e : run.log)
                found =
                    found || (e.priority == 8 + level && e.text.find(part) != std::string::npos);
        } else {
            // At level 4 and below on standard error, behind the name.
            const std::string& stream = level <= 4 ? r.err : r.out;
            // A part has to lie within a single line, and may stand anywhere in it, so the
            // program's name in front does no harm.
            for (const std::string& line : split_lines(stream))
                found = found || line.find(part) != std::string::npos;
        }
        // The log is shown with its priorities, so that a line with the right text at the wrong
        // level can be recognised in the failure.
        std::string logged;
        for (const LogEntry& e : run.log)
            logged += "<" + std::to_string(e.priority) + "> " + e.text + "\n";
        EXPECT_TRUE(found) << "no line at level " << level << " with \"" << part << "\"\n"
                           << shown << "log:\n"
                           << logged;
    }
}

} // namespace zelk::test
