// SPDX-License-Identifier: MIT
// The fan control's runs in the black-box tests.

#include "tests/testbed/fanrun.h"

#include "standins/text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace zelk::test
{

using namespace std::chrono_literals;

std::string fan_prefixed(const std::string& lines)
{
    return prefixed("zelk-fancontrol", lines);
}

bool write_fan_config(const std::string& text, const char* path)
{
    std::string temporary = std::string(path) + ".new";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr)
        return false;
    bool written = std::fputs(text.c_str(), f) >= 0;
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

} // namespace zelk::test
