// SPDX-License-Identifier: MIT
// zelk-wakeplan through the test's own system bus: the fixture that puts
// the stand-ins of systemd and logind on a real dbus-daemon, and the
// planner's cases that run through it (tests/wakeplan/bus_test.cpp, and
// under memcheck tests/programs/memcheck_planner_test.cpp).
#pragma once

#include "standins/bus.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "tests/testbed/sandbox_test.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace zelk::test
{

// A daemon test with a bus of its own: bus_.start() puts it up, with the
// table the test writes; the planner's state directories are the
// sandbox's own.  Without dbus-daemon it skips and
// says why (a failure under CI).
class BusTest : public DaemonTest
{
protected:
    void prepare() override;

    // Starts the bus serving table: a fatal failure when it cannot.
    void start_bus(const std::string& table);

    // The options that run the planner against this test's bus, in UTC.
    RunOptions planner_options(const std::vector<std::string>& args) const;

    StandinBus bus_;
};

// A case of the planner run end to end through the stand-in.
struct PlannerCase {
    const char* name;
    std::vector<std::string> table; // the stand-in's lines; "@+N" is N s from now, in µs
    const char* settings;           // the settings file's text
    std::vector<std::string> args;  // besides -c FILE; --syslog: the lines are read from the log
    bool daemon;                    // the daemon's stand-in is there
    enum Sent { set_timer, clear_timer, nothing } sent;
    int delay; // set_timer: SetTimer's delay, less the seconds the run took
    int status;
    // Lines the run must print: the level and a part of the line.
    std::vector<std::pair<int, std::string>> lines;
};

void PrintTo(const PlannerCase& c, std::ostream* os);

// The planner's cases through the bus, as the container runs them at a
// real power-off and for --show, and more rows of the choice table.
const std::vector<PlannerCase>& planner_cases();

// "@+N" in text replaced by the µs of t0 + N seconds.
std::string at_times_us(const std::string& text, std::time_t t0);

struct PlannerRun {
    RunResult result;
    std::vector<LogEntry> log;
    Bytes received; // by the daemon
    std::time_t t0 = 0;
    std::time_t ended = 0;
};

// Serves c's table on bus (not yet started), writes its settings and runs
// the planner, under wrapper (valgrind, say) when it is not empty.
void run_planner_case(const PlannerCase& c, StandinBus& bus, DaemonStandin& daemon,
                      const std::vector<std::string>& wrapper, PlannerRun* run);

// Checks a run against its case: the status, what the daemon received
// and the lines.
void check_planner_case(const PlannerCase& c, const PlannerRun& run);

} // namespace zelk::test
