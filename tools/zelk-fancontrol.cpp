// SPDX-License-Identifier: MIT
// zelk-fancontrol: the fan on the power controller's PWM output follows
// the board's temperature, and fails safe.
//
// It reads the temperature through the daemon every INTERVAL seconds,
// sets the PWM value from a curve with hysteresis, sends FAILSAFE_PWM when
// the readings stop, and EXIT_PWM when it is stopped.  It runs in the
// foreground under the service manager until SIGTERM or SIGINT; SIGHUP
// reads the settings again.  After the service ended in any other way,
// --stopped sends FAILSAFE_PWM.

#include "fancontrol/deadline.h"
#include "fancontrol/fancontrol.h"
#include "support/board.h"
#include "support/tool.h"

#include <cstdlib>

namespace
{

constexpr auto config_help =
    zelk::join_text("Read the settings from FILE instead of ", zelk::fan_config_path, ".");
constexpr zelk::OptionRow own_options[] = {
    {"config", required_argument, 'c', config_help.data()},
    {"check", no_argument, 't', "Check the settings, print the curve and exit."},
    {"once", no_argument, 'o', "Read once, set the PWM value once and exit."},
    {"dry-run", no_argument, 'n', "Read and decide as usual, but send no PWM value."},
    {"stopped", no_argument, 's',
     "After the service stopped: send FAILSAFE_PWM unless it ended cleanly."},
};
constexpr auto options = zelk::make_option_table(own_options);
constexpr zelk::CommandLine command_line = zelk::make_command_line(
    "zelk-fancontrol", "let a fan follow the temperature of the ATMEL power controller", options);

struct Request {
    const char* config = zelk::fan_config_path;
    bool check = false;
    bool once = false;
    bool dry_run = false;
    bool stopped = false;
};

Request parse_options(int argc, char** argv)
{
    Request request;
    int c;
    while ((c = zelk::next_option(command_line, argc, argv)) != -1) {
        switch (c) {
        case 'c':
            request.config = optarg;
            break;
        case 't':
            request.check = true;
            break;
        case 'o':
            request.once = true;
            break;
        case 'n':
            request.dry_run = true;
            break;
        case 's':
            request.stopped = true;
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
    // A journal or a terminal that stops reading must never stop the fan:
    // each line goes out whole when it is printed, or is dropped and
    // counted, and no wait for one outlasts a stop signal.
    zelk::use_bounded_output(zelk::daemon_signals());
    Request request = parse_options(argc, argv);
    // systemd's ExecStopPost=: says how the service ended, and needs no
    // good settings file to send the failsafe value.
    if (request.stopped)
        return zelk::run_stopped({request.config, request.dry_run}, std::getenv("SERVICE_RESULT"),
                                 std::getenv("EXIT_STATUS"));

    zelk::FanSettings settings;
    if (!zelk::load_fan_settings(request.config, &settings)) {
        zelk::report_example(request.config, ZELK_EXAMPLE);
        return 2;
    }
    if (request.check) {
        zelk::print_curve(settings);
        return 0;
    }
    const zelk::FanRun run{request.config, request.dry_run};
    if (request.once)
        return zelk::run_once(run, settings);
    return zelk::run_fan_control(run, settings);
}
