// SPDX-License-Identifier: MIT
// The fan control's runs in the black-box tests.

#include "tests/testbed/fanrun.h"

#include "standins/text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace zelk::test
{

using namespace std::chrono_literals;

std::string fan_prefixed(const std::string& lines)
{
    return prefixed("zelk-fancontrol", lines);
}

bool write_fan_config(const std::string& text, const char* path)
{
    // The text goes to a neighbour of path first; rename then replaces path in one step, so a
    // program that opens it meets the old text or the new, never half of one.
    std::string temporary = std::string(path) + ".new";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr)
        return false;
    bool written = std::fputs(text.c_str(), f) >= 0;
    // fclose stands before the && so that the file is closed even when fputs failed; its result
    // counts because buffered text may be written only here.
    written = std::fclose(f) == 0 && written;
    return written && chmod(temporary.c_str(), 0600) == 0 && rename(temporary.c_str(), path) == 0;
}

RunOptions fan_options(const std::vector<std::string>& extra)
{
    RunOptions options;
    options.args = {"-c", fan_config_path};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.limit = 30000ms;
    return options;
}

std::string FanWithDaemon::start(const std::string& settings, const std::vector<std::string>& extra)
{
    return start_with(settings, fan_options(extra));
}

std::string FanWithDaemon::start_with(const std::string& settings, const RunOptions& options)
{
    std::string failed = prepare(settings);
    if (failed.empty() && !fan.start("zelk-fancontrol", options))
        failed = "zelk-fancontrol did not start";
    return failed;
}

std::string FanWithDaemon::start_and_wait(const std::string& settings)
{
    std::string failed = start(settings);
    if (failed.empty() && !daemon.wait_for_pwm(1, 3000ms))
        failed = "no first value in 3 s";
    return failed;
}

RunResult FanWithDaemon::run(const std::string& settings, const std::vector<std::string>& extra)
{
    std::string failed = prepare(settings);
    if (!failed.empty()) {
        RunResult r;
        r.err = failed;
        return r;
    }
    return run_tool("zelk-fancontrol", fan_options(extra));
}

std::string FanWithDaemon::prepare(const std::string& settings)
{
    if (!daemon.ok())
        return "the stand-in daemon could not start: " + std::string(std::strerror(errno));
    if (!write_fan_config(settings))
        return std::string("could not write ") + fan_config_path + ": " + std::strerror(errno);
    return "";
}

const std::string fan_fifo_unopened = std::string("Could not open FIFO \"") + fan_in_fifo + "\"!\n";
const std::string fan_fifo_back = std::string("FIFO \"") + fan_in_fifo + "\" is back.\n";

Outcome run_scenario(const Scenario& s, int sig)
{
    Outcome outcome;
    FanWithDaemon run(s.temperatures);
    if (s.prepare)
        s.prepare(run.daemon);
    EXPECT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\n" + s.config), "");
    // Each reading is allowed 1.5 s, with 3 s on top: four readings give 4 * 1500 + 3000 = 9000
    // ms.
    EXPECT_TRUE(run.daemon.wait_for_requests(s.readings, s.readings * 1500ms + 3000ms));
    EXPECT_TRUE(run.daemon.wait_for_pwm(s.pwm.size(), 3000ms));
    // The last reading's pause, drain and send are over well before the
    // next deadline; a reading after it answers the same and changes nothing.
    std::this_thread::sleep_for(600ms);
    outcome.result = run.fan.stop(sig);
    outcome.pwm = run.daemon.pwm_values();
    outcome.requests = run.daemon.requests();
    return outcome;
}

void expect_scenario(const Scenario& s, int sig)
{
    Outcome o = run_scenario(s, sig);
    std::vector<int> pwm = s.pwm;
    // run_scenario() sets EXIT_PWM=7, so the value sent at the stop follows the scenario's own.
    pwm.push_back(7);
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.pwm, pwm);
    EXPECT_EQ(o.result.out, s.out + "stopping: PWM 7\n");
    EXPECT_EQ(o.result.err, s.err);
}

bool wait_for_record(DaemonStandin& daemon, const Bytes& record, std::chrono::milliseconds limit)
{
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline;) {
        // On a match the rest of the batch is dropped, so a later wait does not see the records
        // behind this one.
        for (const Bytes& got : split_records(daemon.receive(20ms)))
            if (got == record)
                return true;
    }
    return false;
}

bool wait_for_metrics(const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The file is looked at before the clock, so even a limit of zero gets one look.
    while (file_text(fan_metrics_file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace zelk::test
