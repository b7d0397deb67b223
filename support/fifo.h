// SPDX-License-Identifier: MIT
// The records exchanged with the controller daemon through its FIFOs.
//
// A command record is a code byte and its payload, numbers most significant
// byte first; a reply record is a code byte and one value byte.  The daemon
// creates both FIFOs; the tools only open them.
#pragma once

#include "support/fd.h"

#include <array>
#include <cstdint>

namespace zelk
{

// The daemon's directory and its two FIFOs in it.
constexpr char daemon_directory[] = "/tmp/PAVOLD";
constexpr const char* daemon_input_path = "/tmp/PAVOLD/pavold_in_fifo";
constexpr const char* daemon_output_path = "/tmp/PAVOLD/pavold_out_fifo";

// One of the two FIFOs, or none.
enum class DaemonFifo { none, input, output };

// The path of fifo; null for none.
constexpr const char* daemon_fifo_path(DaemonFifo fifo)
{
    return fifo == DaemonFifo::input    ? daemon_input_path
           : fifo == DaemonFifo::output ? daemon_output_path
                                        : nullptr;
}

namespace code
{
constexpr std::uint8_t SetTimer = 0x04;
constexpr std::uint8_t ClearTimer = 0x05;
constexpr std::uint8_t GetTemp = 0x06;
constexpr std::uint8_t SetPWM = 0x07;
} // namespace code

// Wake the PC delay seconds from now.
constexpr std::array<std::uint8_t, 5> SetTimer(std::int32_t delay)
{
    auto d = static_cast<std::uint32_t>(delay);
    return {code::SetTimer, static_cast<std::uint8_t>(d >> 24), static_cast<std::uint8_t>(d >> 16),
            static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)};
}

constexpr std::array<std::uint8_t, 1> ClearTimer()
{
    return {code::ClearTimer};
}

constexpr std::array<std::uint8_t, 2> GetTemp()
{
    return {code::GetTemp, 0x00};
}

constexpr std::array<std::uint8_t, 2> SetPWM(std::uint8_t value)
{
    return {code::SetPWM, value};
}

static_assert(SetTimer(360)[0] == 0x04 && SetTimer(360)[1] == 0x00 && SetTimer(360)[2] == 0x00 &&
              SetTimer(360)[3] == 0x01 && SetTimer(360)[4] == 0x68);
static_assert(ClearTimer().size() == 1 && GetTemp().size() == 2 && SetPWM(0).size() == 2);

// Opens the daemon's input FIFO for writing, non-blocking.  Returns an empty
// Fd when there is no FIFO, when no daemon holds its read side (a record
// would be lost), when /tmp/PAVOLD or the FIFO is a symlink or of the wrong
// kind, when either belongs to anyone but root or the effective user, or
// when others may write /tmp/PAVOLD and its sticky bit is not set.
Fd open_daemon_input();

// Opens the daemon's output FIFO for reading, non-blocking, with the same
// checks (a missing reader aside); read-write, so that the tool's own write end keeps it from
// reading as end-of-file while the daemon has it closed.
Fd open_daemon_output();

} // namespace zelk
