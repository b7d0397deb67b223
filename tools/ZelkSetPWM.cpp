// SPDX-License-Identifier: MIT
// ZelkSetPWM: sets the power controller's PWM output, 0..255, through the
// daemon.  Without a value it sends 0.  It reports failures only.

#include "support/board.h"
#include "support/tool.h"

#include <cstdint>

namespace
{

constexpr zelk::OptionRow own_options[] = {
    {"setpwm", required_argument, 's', "Set the given value as PWM-value (range is 0..255)."},
};
// This tool's help row has always read without a blank after the comma.
constexpr auto options = zelk::make_option_table(
    own_options, "Print this message (always to stderr,regardless of --syslog).");
constexpr zelk::CommandLine command_line = zelk::make_command_line(
    "ZelkSetPWM", "set the PWM output of the ATMEL power controller", options);

constexpr zelk::ByteOption pwm_option = {0, 255,
                                         "two different PWM-values specified at the same time\n",
                                         "PWM-value is out of range (0..255)\n"};

// 0 until a value is given, and the value sent without one.
std::uint8_t PWMValue = 0;

} // namespace

int main(int argc, char** argv)
{
    if (!zelk::start_tool(argv[0]))
        return 2;
    PWMValue = zelk::parse_byte_option(command_line, 's', pwm_option, argc, argv);

    zelk::Fd fifo = zelk::open_daemon_input();
    if (!fifo) {
        zelk::report_unopened(zelk::DaemonFifo::input);
        return 2;
    }
    zelk::WriteResult sent = zelk::write_once(fifo, zelk::SetPWM(PWMValue));
    if (!sent.complete()) {
        zelk::report_failed_write("Error during send 'SetPWM' to ATMEL-Controller.\n", sent.error);
        return 2;
    }
    return 0;
}
