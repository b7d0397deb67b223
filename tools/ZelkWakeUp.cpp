// SPDX-License-Identifier: MIT
// ZelkWakeUp: programs the power controller's wake-up timer.
//
// The time given is when the PC should be up and running; the controller is
// told to switch it on 10 minutes earlier, through the daemon.  0 or
// --disable clears the timer; no option at all does nothing.

#include "board.h"
#include "tool.h"

#include <cinttypes>
#include <cstdint>
#include <ctime>

namespace
{

constexpr int minimum_lead = 900;   // seconds; shown as 15 minutes
constexpr int wakeup_advance = 600; // seconds the PC gets to start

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

void print_moment(const char* label, const std::tm& t)
{
    zelk::nvprintf(LOG_NOTICE, "%s : %02d.%02d.%04d, %02d:%02d:%02d\n", label, t.tm_mday,
                   t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min,
                   t.tm_sec > 59 ? 59 : t.tm_sec);
}

int clear_timer(const zelk::Fd& fifo)
{
    zelk::WriteResult sent = zelk::write_once(fifo, zelk::ClearTimer());
    if (!sent.complete) {
        zelk::report_failed_write("Error during send 'ClearTimer' to ATMEL-Controller.\n",
                                  sent.error);
        return 2;
    }
    zelk::nvprintf(LOG_NOTICE, "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n");
    return 0;
}

int set_timer(zelk::Fd& fifo)
{
    std::time_t now = std::time(nullptr);
    // A clock before 1970 must not overflow the lead of the largest time.
    std::int64_t lead = now < 0 && vdr_abs_time_t > INT64_MAX + now ? INT64_MAX
                                                                     : vdr_abs_time_t - now;
    if (lead < minimum_lead) {
        zelk::nvprintf(LOG_ERR,
                       "No wakeup-time written to ATMEL-Controller. Wake Up time must be\n");
        zelk::nvprintf(LOG_ERR, "at least %d minutes in the future.\n", minimum_lead / 60);
        return 2;
    }
    // The record carries a signed 32-bit delay, 68 years from any moment;
    // a time further ahead is sent as the longest delay there is.
    std::int64_t ahead = lead - wakeup_advance;
    auto delay = static_cast<std::int32_t>(ahead > INT32_MAX ? INT32_MAX : ahead);
    std::time_t wakeup = now + delay;
    std::tm now_tm{};
    std::tm wakeup_tm{};
    tzset();
    localtime_r(&now, &now_tm);
    localtime_r(&wakeup, &wakeup_tm);

    zelk::WriteResult sent = zelk::write_once(fifo, zelk::SetTimer(delay));
    if (!sent.complete) {
        zelk::report_failed_write("Error during write of wakeup-time to ATMEL-Controller.\n",
                                  sent.error);
        return 2;
    }
    fifo.close();
    zelk::nvprintf(LOG_NOTICE, "Send 'SetTimer' to ATMEL-Controller successful.\n");
    print_moment("Actual time is", now_tm);
    print_moment("Wakeup time is", wakeup_tm);
    zelk::nvprintf(LOG_NOTICE, "System is reactivated in %d seconds.\n", delay);
    return 0;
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
    return vdr_abs_time_t == 0 ? clear_timer(fifo) : set_timer(fifo);
}
