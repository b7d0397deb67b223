// SPDX-License-Identifier: MIT
// The table of programs: one entry per program of the suite, for the
// tests that cover every program.  An entry gives the run that makes the
// program take one reading or send one record (its arguments and settings
// file), the peer it talks to and what that peer must receive, and what
// the run says.  The build's rows (zelk_program in CMakeLists.txt) say
// which programs there are: a test fails for a program without an entry,
// and the cross-cutting tests loop over the entries, so that a new
// program is covered once it has its row and its entry.
#pragma once

#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/process.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelk::test
{

// Whom a program talks to in its run.
enum class Peer {
    daemon,  // one record, into the daemon's input FIFO
    reading, // a GetTemp request, answered with reading_answer; a record may follow
    port,    // one frame, on the serial port
    line,    // a frame on the port, then a line printed for each byte the controller
             // sends (line_byte), until the program is stopped
};

// What the daemon answers a reading with, and what the controller sends
// on a line.
constexpr std::uint8_t reading_answer = 42;
constexpr std::uint8_t line_byte = 0x41;

// The settings file of a program's run, written before each run.
constexpr const char* settings_path = "/tmp/zelk-settings.conf";

struct Program {
    const char* name = "";
    // The run.  "T" stands for a time two hours ahead.
    std::vector<std::string> args;
    // Written to settings_path (mode 0600, owned by whoever runs it)
    // before each run; "" for none.
    std::string settings;
    Peer peer = Peer::daemon;
    // What the peer receives in the run, whole.  A SetTimer record for T
    // is written as its code alone: its delay follows from the clock.
    Bytes sent;
    int status = 0; // how the run ends (a line: stopped by SIGTERM)
    // A line the run prints or logs when it worked, and only then ("" for
    // a program that says nothing).
    std::string success;
    // The report of a record or frame that did not go out, "" for none.
    std::string failed_send;
    // The program ends with 0 whatever happens, printing 0 without an
    // answer.
    bool always_zero = false;
    // For a program with options: its usage text without the "NAME: "
    // prefix, and the first line --version prints; null for one without.
    const std::string* usage = nullptr;
    const char* banner = nullptr;
    // The program that does nothing, built as this one is: what it calls
    // is this one's start-up.
    const char* nothing = "zelk-nothing";
    // For a program that asks systemd over the system bus: the table of
    // the stand-in bus (standins/bus.h) that its run is served, "" for a
    // program that asks none; and the lines of that table set again
    // before each run, "T" in them as the time T in µs.
    std::string bus_table;
    std::string bus_at_t;
    // Why the program cannot run in the namespace sandbox and where it is
    // tested instead; null when it can.  The sandboxed tests leave such a
    // program out, and the table's own test names it and the reason.
    const char* not_in_sandbox = nullptr;
};

// Every entry.
const std::vector<Program>& program_table();

// The entry of a program, or null.
const Program* program_entry(const std::string& name);

// Whether this build makes the program (it has a row here).
bool is_built(const std::string& name);

// The entries of the programs this build makes that run in the sandbox,
// in the table's order.
std::vector<const Program*> sandboxed_programs();

// The same, those with options.
std::vector<const Program*> sandboxed_programs_with_options();

// The stand-ins a run may need; the test's own.
struct Peers {
    DaemonStandin* daemon = nullptr;
    ControllerStandin* controller = nullptr;
};

// How a run is made, beyond its entry.
struct Launch {
    // The program's arguments; "RUN" stands for the entry's own.
    std::vector<std::string> args = {"RUN"};
    // A program that runs it (strace, valgrind) and its arguments; the
    // program's path and its arguments follow them.
    std::vector<std::string> wrapper;
    // Everything else of the run; its args are made from the above.
    RunOptions options;
    // What the test does once the program has started, before its peer
    // is served (the daemon going away, say); given the process id.
    std::function<void(pid_t)> while_running;
    // What the test does once T is known, before the program starts (the
    // stand-in bus's timer set for T, say); given T.
    std::function<void(std::time_t)> before_start;
};

// What a run came to.
struct ProgramRun {
    RunResult result;
    Bytes got;             // what the peer received
    std::time_t wake_at{}; // what "T" stood for
    std::time_t before{};  // the clock around the run
    std::time_t after{};
};

// The program's arguments for a launch: "RUN" as the entry's own, "T" as
// wake_at.
std::vector<std::string> run_arguments(const Program& p, const std::vector<std::string>& args,
                                       std::time_t wake_at);

// Runs the program as launch says, its settings written first, against
// its peer: the daemon answers a reading; on a line the controller sends
// line_byte once the frame is in, and the program is stopped with SIGTERM
// once its line is printed (or a while later).  A peer's stand-in the
// test lacks shows as an empty result with the reason on its err.
ProgramRun run_program(const Program& p, const Peers& peers, const Launch& launch = {});

// Whether got is wanted, whole; wanted as the entry's sent is written.
bool same_bytes(const Bytes& got, const Bytes& wanted, const ProgramRun& run);

// The program's name as a test's name takes it: '-' as '_'.
std::string test_name(const Program& p);

// A run's description for a failure message: program, arguments and the
// standard descriptors it started without.
std::string describe(const Program& p, const Launch& launch);

} // namespace zelk::test
