// SPDX-License-Identifier: MIT
// What the tools print and send, written out once for every test that
// expects it: the usage texts (without the "tool: " prefix), the --syslog
// notice, and the controller frames.
#pragma once

#include "standins/daemon.h"

#include <cstdint>
#include <string>

namespace zelk::test::expected
{

inline const std::string wakeup_usage =
    "\n"
    "Usage: ZelkWakeUp [OPTIONS]\n"
    "  -s, --settime  Set the given wakeup time (given as a time_t value).\n"
    "  -d, --disable  Disable WakeUp. Equivalent to --settime=0.\n"
    "  -l, --syslog   Log all output via syslogd instead of stdout/stderr.\n"
    "  -v, --version  Print version information.\n"
    "  -h, --help     Print this message (always to stderr, regardless of --syslog).\n"
    "\n"
    "  All specified wakeup times are times at which the PC should be up and running.\n"
    "\n";

inline const std::string setpwm_usage =
    "\n"
    "Usage: ZelkSetPWM [OPTIONS]\n"
    "  -s, --setpwm   Set the given value as PWM-value (range is 0..255).\n"
    "  -l, --syslog   Log all output via syslogd instead of stdout/stderr.\n"
    "  -v, --version  Print version information.\n"
    "  -h, --help     Print this message (always to stderr,regardless of --syslog).\n";

inline const std::string poweroff_usage =
    "\n"
    "Usage: ZelkPowerOff [OPTIONS]\n"
    "  -p, --poweroff  Set Power-Off in n seconds (range from 1..255).\n"
    "  -l, --syslog    Log all output via syslogd instead of stdout/stderr.\n"
    "  -v, --version   Print version information.\n"
    "  -h, --help      Print this message (always to stderr, regardless of --syslog).\n";

inline const std::string fancontrol_usage =
    "\n"
    "Usage: zelk-fancontrol [OPTIONS]\n"
    "  -c, --config   Read the settings from FILE instead of /etc/zelk-fancontrol.conf.\n"
    "  -t, --check    Check the settings, print the curve and exit.\n"
    "  -o, --once     Read once, set the PWM value once and exit.\n"
    "  -n, --dry-run  Read and decide as usual, but send no PWM value.\n"
    "  -s, --stopped  After the service stopped: send FAILSAFE_PWM unless it ended cleanly.\n"
    "  -l, --syslog   Log all output via syslogd instead of stdout/stderr.\n"
    "  -v, --version  Print version information.\n"
    "  -h, --help     Print this message (always to stderr, regardless of --syslog).\n";

inline const std::string wakeplan_usage =
    "\n"
    "Usage: zelk-wakeplan [OPTIONS]\n"
    "  -c, --config   Read the settings from FILE instead of /etc/zelk-wakeplan.conf.\n"
    "  -t, --check    Check the settings, print them and exit.\n"
    "  -s, --show     List every timer, whether it counts and why, and the plan; send nothing.\n"
    "  -n, --dry-run  Decide and print as for a real run, but send nothing.\n"
    "  -l, --syslog   Log all output via syslogd instead of stdout/stderr.\n"
    "  -v, --version  Print version information.\n"
    "  -h, --help     Print this message (always to stderr, regardless of --syslog).\n";

inline const std::string syslog_notice =
    "--syslog parameter specified. All output goes to the syslog\n";

inline Bytes power_off_frame(std::uint8_t seconds)
{
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    0x01,
            0x53, 0x4F, 0x45, 0x03, 0x53, 0x4F, 0x45, seconds, 0x02};
}

inline const Bytes connect_frame = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x01, 0x53, 0x4F, 0x45, 0x07, 0xFF};

} // namespace zelk::test::expected
