// SPDX-License-Identifier: MIT
// zelk-wakeplan: the PC wakes up for its next systemd timer, from power-off.
//
// Run when the system goes down, it asks systemd for its timers over the
// system bus, takes the earliest that counts, and programs the power
// controller's wake-up timer for it as ZelkWakeUp does; with no timer
// that counts it clears the board's timer.  When systemd cannot be asked
// or the settings are refused, the board's timer is left as it is.

#include "support/tool.h"
#include "wakeplan/cycle.h"
#include "wakeplan/wakeplan.h"
#include "wakeplan/watch.h"

#include <syslog.h>

namespace
{

constexpr auto config_help =
    zelk::join_text("Read the settings from FILE instead of ", zelk::wakeplan_config_path, ".");

constexpr zelk::OptionRow own_options[] = {
    {"config", required_argument, 'c', config_help.data()},
    {"check", no_argument, 't', "Check the settings, print them and exit."},
    {"show", no_argument, 's',
     "List every timer, whether it counts and why, the plan, the last record and this boot's "
     "verdict; send nothing."},
    {"dry-run", no_argument, 'n', "Decide and print as for a real run, but send nothing."},
    {"boot", no_argument, 'b',
     "Check the settings and judge this boot once: did the board's timer switch the PC on?"},
    {"watch", no_argument, 'W',
     "In a boot woken by the board's timer, power the PC off once its jobs are done and nobody "
     "uses it."},
    {"woken", no_argument, 'w',
     "Print this boot's verdict; exit with 0 when the board's timer woke it, 1 when not."},
};
constexpr auto options = zelk::make_option_table(own_options);
constexpr zelk::CommandLine command_line = zelk::make_command_line(
    "zelk-wakeplan", "wake the PC for its next systemd timer with the ATMEL power controller",
    options);

struct Request {
    const char* config = zelk::wakeplan_config_path;
    bool named = false; // -c given: the file must be there
    bool check = false;
    bool boot = false;
    bool woken = false;
    bool watch = false;
    zelk::PlanMode mode = zelk::PlanMode::send;
};

Request parse_options(int argc, char** argv)
{
    Request request;
    int c;
    while ((c = zelk::next_option(command_line, argc, argv)) != -1) {
        switch (c) {
        case 'c':
            request.config = optarg;
            request.named = true;
            break;
        case 't':
            request.check = true;
            break;
        case 's':
            request.mode = zelk::PlanMode::show;
            break;
        case 'b':
            request.boot = true;
            break;
        case 'w':
            request.woken = true;
            break;
        case 'W':
            request.watch = true;
            break;
        case 'n':
            if (request.mode != zelk::PlanMode::show)
                request.mode = zelk::PlanMode::dry_run;
            break;
        default:
            zelk::print_usage(command_line);
        }
    }
    zelk::check_leftovers(command_line, argc, argv);
    return request;
}

} // namespace

int main(int argc, char** argv)
{
    if (!zelk::start_tool(argv[0]))
        return 2;
    // At a power-off its lines go to the journal: one that is not read
    // must not hold the power-off up.
    zelk::use_bounded_output(nullptr);
    Request request = parse_options(argc, argv);
    // For every user, whatever the settings file.
    if (request.woken)
        return zelk::print_woken();

    // Static: the text of TIMERS is larger than a tool's stack should carry.
    static zelk::WakePlanSettings settings;
    if (!zelk::load_wakeplan_settings(request.config, request.named, &settings)) {
        if (request.boot) {
            zelk::judge_this_boot(nullptr);
        } else if (request.watch) {
            zelk::nvprintf(LOG_ERR, "the settings are refused: the PC stays on.\n");
        } else if (!request.check) {
            zelk::nvprintf(LOG_ERR,
                           "the settings are refused: the board's timer is left as it is.\n");
            if (request.mode == zelk::PlanMode::send)
                zelk::say_record_kept();
        }
        return 2;
    }
    if (request.check) {
        zelk::print_wakeplan_settings(settings);
        return 0;
    }
    if (request.boot) {
        zelk::judge_this_boot(&settings);
        return 0;
    }
    if (request.watch)
        return zelk::run_watch(settings);
    return zelk::run_wakeplan(settings, request.mode);
}
