// SPDX-License-Identifier: MIT
// ZelkWakeUp: programs the power controller's wake-up timer.
//
// The time given is when the PC should be up and running; the controller is
// told to switch it on 10 minutes earlier, through the daemon.  0 or
// --disable clears the timer; no option at all does nothing.

#include "support/board.h"
#include "support/tool.h"
#include "support/wakeup.h"

#include <cinttypes>
#include <cstdint>
#include <ctime>

namespace
{

constexpr zelk::OptionRow own_options[] = {
    {"settime", required_argument, 's', "Set the given wakeup time (given as a time_t value)."},
    {"disable", no_argument, 'd', "Disable WakeUp. Equivalent to --settime=0."},
};
constexpr auto options = zelk::make_option_table(own_options);
constexpr const char* usage_trailer[] = {
    "\n",
    "  All specified wakeup times are times at which the PC should be up and running.\n",
    "\n",
    nullptr,
};
constexpr zelk::CommandLine command_line =
    zelk::make_command_line("ZelkWakeUp", "program the wake-up timer of the ATMEL power controller",
                            options, usage_trailer);

// -1: nothing requested, 0: clear the timer, otherwise the wake-up time.
// 64 bits: every time after 19 January 2038 is above the 32-bit range.
std::int64_t vdr_abs_time_t = -1;

void parse_options(int argc, char** argv)
{
    int c;
    while ((c = zelk::next_option(command_line, argc, argv)) != -1) {
        switch (c) {
        case 's': {
            std::int64_t value = zelk::number_value(command_line, optarg);
            if (vdr_abs_time_t >= 0 && value != vdr_abs_time_t) {
                zelk::nvprintf(LOG_ERR, "two different times specified at the same time\n");
                zelk::print_usage(command_line);
            }
            vdr_abs_time_t = value;
            break;
        }
        case 'd':
            if (vdr_abs_time_t > 0) {
                zelk::nvprintf(LOG_ERR, "-s %" PRId64 " and -d specified at the same time\n",
                               vdr_abs_time_t);
                zelk::print_usage(command_line);
            }
            vdr_abs_time_t = 0;
            break;
        default:
            zelk::print_usage(command_line);
        }
    }
    zelk::check_leftovers(command_line, argc, argv);
}

} // namespace

int main(int argc, char** argv)
{
    if (!zelk::start_tool(argv[0]))
        return 2;
    parse_options(argc, argv);
    if (vdr_abs_time_t == -1)
        return 0;

    zelk::Fd fifo = zelk::open_daemon_input();
    if (!fifo) {
        zelk::report_unopened(zelk::DaemonFifo::input);
        return 2;
    }
    const zelk::WakeUp wakeup = vdr_abs_time_t == 0
                                    ? zelk::clear_wakeup()
                                    : zelk::decide_wakeup(vdr_abs_time_t, std::time(nullptr));
    return zelk::program_wakeup(fifo, wakeup);
}
