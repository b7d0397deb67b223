// SPDX-License-Identifier: MIT
// ZelkPowerOff: tells the power controller to cut the PC's power after
// 1..255 seconds, straight over the serial port.  Without a delay it does
// nothing.

#include "support/board.h"
#include "support/tool.h"

#include <cstdint>
#include <syslog.h>

namespace
{

constexpr zelk::OptionRow own_options[] = {
    {"poweroff", required_argument, 'p', "Set Power-Off in n seconds (range from 1..255)."},
};
constexpr auto options = zelk::make_option_table(own_options);
constexpr zelk::CommandLine command_line = zelk::make_command_line(
    "ZelkPowerOff", "delayed power-off by the ATMEL power controller", options);

constexpr zelk::ByteOption delay_option = {
    1, 255, "two different PowerOff-values specified at the same time\n",
    "PowerOff-value is out of range (1..255)\n"};

// 0 until a delay is given.
std::uint8_t SecondsToPowerOff = 0;

} // namespace

int main(int argc, char** argv)
{
    if (!zelk::start_tool(argv[0]))
        return 2;
    SecondsToPowerOff = zelk::parse_byte_option(command_line, 'p', delay_option, argc, argv);
    if (SecondsToPowerOff == 0)
        return 0;

    zelk::SerialPort port = zelk::open_serial_port();
    if (port.error != 0) {
        zelk::report_serial_failure(port.step);
        return 2;
    }
    zelk::WriteResult sent = zelk::write_once(port.fd, zelk::PowerOff(SecondsToPowerOff));
    if (!sent.complete()) {
        zelk::report_failed_write("Error during send 'PowerOff' to ATMEL-Controller.\n",
                                  sent.error);
        return 2;
    }
    port.fd.close();
    zelk::nvprintf(LOG_ERR, "Send 'Power-Off in %d seconds' to ATMEL-Controller.\n",
                   SecondsToPowerOff);
    return 0;
}
