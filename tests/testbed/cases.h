// SPDX-License-Identifier: MIT
// A tool's command line and what it must come to, as a row of a table,
// and the one loop that runs such a table: a failure names its case.
#pragma once

#include "standins/daemon.h"
#include "standins/process.h"

#include <functional>
#include <string>
#include <vector>

namespace zelk::test
{

// One run of a tool: its arguments, how it ends, what it prints and what
// its peer (the daemon or the controller) receives, whole.  Every value
// is written out by hand.
struct ToolCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    Bytes sent;
};

// How the cases of a table are run.
struct CaseRun {
    std::string tool;
    // The run's options; each case's arguments take the place of its args.
    RunOptions options;
    // What the peer received in the run.
    std::function<Bytes(const ToolCase&)> received;
    // What the table does before each run (a port made cooked again), and
    // what it checks after it beyond the above (the port's settings), given
    // the case's description; both may be empty.
    std::function<void(const ToolCase&)> before;
    std::function<void(const ToolCase&, const std::string&)> after;
};

// The case as a failure message shows it: its name and its command line.
std::string describe_case(const std::string& tool, const ToolCase& c);

// Runs every case in turn and expects each to come to what it says.
void run_cases(const CaseRun& how, const std::vector<ToolCase>& cases);

} // namespace zelk::test
