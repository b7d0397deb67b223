// SPDX-License-Identifier: MIT
// The serial link to the controller: port set-up and controller frames.
//
// A frame is a run of zero bytes, the marker 0x01 'S' 'O' 'E', then the
// command bytes.  The zero run clears whatever half-received frame the
// controller may still hold, so that it finds the marker again whatever
// came over the line before.
#pragma once

#include "fd.h"

#include <array>
#include <cstdint>
#include <termios.h>

namespace zelk
{

constexpr const char* serial_device = "/dev/ttyS0";

// The set-up steps that can fail, in the order they run.
enum class SerialStep { none, open, is_tty, get_attributes, get_flags, set_attributes, set_flags };

// The system-log message for a failed step: a format with one %s for the
// device path, without line end.
const char* serial_step_message(SerialStep step);

struct SerialPort {
    Fd fd;             // open and configured, or empty
    SerialStep failed; // SerialStep::none when fd is usable
};

// Applies the port settings to attributes read from the port: VMIN 1 and
// VTIME 1; 8 data bits, 1 stop bit, no parity, receiver on, modem lines and
// hardware flow control off; 115200 baud; no output post-processing; no
// local modes; of the input modes only IGNBRK.  The rest stays as read.
void apply_serial_settings(termios& t);

// Opens serial_device and sets it raw: 115200 baud, 8N1, receiver on, modem
// lines and hardware flow control off, no post-processing, VMIN 1 and
// VTIME 1, non-blocking.  What the settings do not name keeps its value.
// Returns the port, or the step that failed.
SerialPort open_serial_port();

// Cut the power after seconds (1..255).
constexpr std::array<std::uint8_t, 18> PowerOff(std::uint8_t seconds)
{
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    0x01,
            'S',  'O',  'E',  0x03, 'S',  'O',  'E',  seconds, 0x02};
}

// Announce the connection test.
constexpr std::array<std::uint8_t, 22> Connect()
{
    return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'S',  'O',  'E',  0x07, 0xFF};
}

static_assert(PowerOff(30)[8] == 0x01 && PowerOff(30)[9] == 0x53 && PowerOff(30)[12] == 0x03 &&
              PowerOff(30)[16] == 0x1E && PowerOff(30)[17] == 0x02);
static_assert(Connect()[16] == 0x01 && Connect()[20] == 0x07 && Connect()[21] == 0xFF);

} // namespace zelk
