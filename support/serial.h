// SPDX-License-Identifier: MIT
// The serial link to the controller: port set-up and controller frames.
//
// A frame is a run of zero bytes, the marker 0x01 'S' 'O' 'E', then the
// command bytes.  The zero run clears whatever half-received frame the
// controller may still hold, so that it finds the marker again whatever
// came over the line before.
#pragma once

#include "support/fd.h"
#include "support/result.h"

#include <array>
#include <cstddef>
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
    Fd fd;           // open and configured, or empty
    int error;       // 0 when fd is usable, else the errno of the failed step
    SerialStep step; // the step that failed; SerialStep::none when none did
};

// Applies the port settings to attributes read from the port: VMIN 1 and
// VTIME 1; 8 data bits, 1 stop bit, no parity, receiver on, modem lines and
// hardware flow control off; 115200 baud; no output post-processing; no
// local modes; of the input modes only IGNBRK.  The rest stays as read.
void apply_serial_settings(termios& t);

// Opens serial_device and sets it raw: 115200 baud, 8N1, receiver on, modem
// lines and hardware flow control off, no post-processing, VMIN 1 and
// VTIME 1, non-blocking.  What the settings do not name keeps its value.
// Returns the port, or the errno and the step that failed.
SerialPort open_serial_port();

// The bytes of the frames, beside the zero run and the letters S, O, E.
namespace frame
{
constexpr std::uint8_t marker = 0x01;        // begins the frame marker 0x01 'S' 'O' 'E'
constexpr std::uint8_t PowerOff = 0x03;      // followed by 'S' 'O' 'E' and the seconds
constexpr std::uint8_t PowerOff_end = 0x02;  // the closing byte after the seconds
constexpr std::uint8_t Connect = 0x07;       // the command byte of the connection test
constexpr std::uint8_t Connect_value = 0xFF; // and its value byte
} // namespace frame

// A frame: zeros zero bytes, the frame marker, then the command bytes.
template <std::size_t zeros, std::size_t N>
constexpr std::array<std::uint8_t, zeros + 4 + N>
make_frame(const std::array<std::uint8_t, N>& command)
{
    std::array<std::uint8_t, zeros + 4 + N> bytes{};
    const std::uint8_t marker[] = {frame::marker, 'S', 'O', 'E'};
    for (std::size_t i = 0; i < 4; ++i)
        bytes[zeros + i] = marker[i];
    for (std::size_t i = 0; i < N; ++i)
        bytes[zeros + 4 + i] = command[i];
    return bytes;
}

// Cut the power after seconds (1..255).
constexpr std::array<std::uint8_t, 18> PowerOff(std::uint8_t seconds)
{
    return make_frame<8>(
        std::array<std::uint8_t, 6>{frame::PowerOff, 'S', 'O', 'E', seconds, frame::PowerOff_end});
}

// Announce the connection test.
constexpr std::array<std::uint8_t, 22> Connect()
{
    return make_frame<16>(std::array<std::uint8_t, 2>{frame::Connect, frame::Connect_value});
}

static_assert(PowerOff(30)[8] == 0x01 && PowerOff(30)[9] == 0x53 && PowerOff(30)[12] == 0x03 &&
              PowerOff(30)[16] == 0x1E && PowerOff(30)[17] == 0x02);
static_assert(Connect()[16] == 0x01 && Connect()[20] == 0x07 && Connect()[21] == 0xFF);

} // namespace zelk
