// SPDX-License-Identifier: MIT
// The fan control's runs in the black-box tests: its settings file, its
// command line, and a run against a stand-in daemon that answers with a
// list of temperatures.
#pragma once

#include "standins/answering.h"
#include "standins/process.h"

#include <chrono>
#include <csignal>
#include <functional>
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

// What the fan control prints when the daemon's FIFO cannot be opened,
// and when it is back.
extern const std::string fan_fifo_unopened;
extern const std::string fan_fifo_back;

// The text file of the cases that ask for one.
constexpr const char* fan_metrics_file = "/tmp/metrics/zelk.prom";

// A run of the program: the temperatures the daemon answers with, how
// many readings to wait for, and what the daemon and the streams get.
struct Scenario {
    std::string config; // INTERVAL=1 and EXIT_PWM=7 come first
    std::vector<int> temperatures;
    std::size_t readings;
    std::vector<int> pwm; // the SetPWM values before EXIT_PWM's 7
    std::string out;      // before the stopping line
    std::string err;
    std::function<void(AnsweringDaemon&)> prepare = nullptr;
};

struct Outcome {
    RunResult result;
    std::vector<int> pwm;
    std::vector<AnsweringDaemon::Clock::time_point> requests;
};

// Runs the scenario and ends the program with sig once the last reading
// it waits for is done.
Outcome run_scenario(const Scenario& s, int sig = SIGTERM);

// Runs the scenario and expects status 0, its values then EXIT_PWM's 7,
// and its lines then the stopping line.
void expect_scenario(const Scenario& s, int sig = SIGTERM);

// Waits until the daemon stand-in receives record; false when limit
// passed first.
bool wait_for_record(DaemonStandin& daemon, const Bytes& record, std::chrono::milliseconds limit);

// Waits until the text file holds text; false when limit passed first.
bool wait_for_metrics(const std::string& text, std::chrono::milliseconds limit);

} // namespace zelk::test
