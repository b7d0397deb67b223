// SPDX-License-Identifier: MIT
// The fan control's runs in the black-box tests: its settings file, its
// command line, and a run against a stand-in daemon that answers with a
// list of temperatures.
#pragma once

#include "standins/answering.h"
#include "standins/process.h"

#include <string>
#include <vector>

namespace zelk::test
{

constexpr const char* fan_config_path = "/tmp/fan.conf";
constexpr const char* fan_in_fifo = "/tmp/PAVOLD/pavold_in_fifo";

// Each line of lines behind "zelk-fancontrol: ".
std::string fan_prefixed(const std::string& lines);

// Writes the configuration whole, by rename, mode 0600.
bool write_fan_config(const std::string& text, const char* path = fan_config_path);

// -c fan_config_path and extra, with room for a run of many readings.
RunOptions fan_options(const std::vector<std::string>& extra = {});

// The fan control against a stand-in daemon that answers with a list of
// temperatures.  The daemon is up from the start (a test may tell it to
// vanish before the program runs); start() writes the settings to
// fan_config_path and starts the program in the background, run() runs it
// to its end (--once, --check).
class FanWithDaemon
{
public:
    explicit FanWithDaemon(std::vector<int> temperatures) : daemon(std::move(temperatures)) {}

    // "" once the program runs with -c fan_config_path and extra, else
    // what failed.
    std::string start(const std::string& settings, const std::vector<std::string>& extra = {});

    // The same with the options given whole.
    std::string start_with(const std::string& settings, const RunOptions& options);

    // start(), then the first value sent: "" once it came, else what failed.
    std::string start_and_wait(const std::string& settings);

    // The run to its end; a failed preparation shows as status -1 with
    // what failed on standard error.
    RunResult run(const std::string& settings, const std::vector<std::string>& extra = {});

    AnsweringDaemon daemon;
    Process fan;

private:
    std::string prepare(const std::string& settings);
};

} // namespace zelk::test
