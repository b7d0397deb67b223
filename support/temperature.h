// SPDX-License-Identifier: MIT
// Asking the controller, through the daemon, for its temperature.
#pragma once

#include "fifo.h"

#include <cstdint>

namespace zelk
{

// The outcome of one request.
struct TemperatureReading {
    DaemonFifo unreachable;  // the FIFO that could not be opened, if any
    bool answered;           // whether a temperature reply was read
    std::uint8_t value;      // the last such reply's value; 0 without one
};

// Sends a GetTemp request, pauses 250 ms and reads the replies until none
// comes for 100 ms, or at the latest until a wait would start 1 s after the
// pause.  Runs at the same time take turns on the reply FIFO: each waits up
// to 5 s for the one before it, then goes on without its turn.
TemperatureReading read_temperature();

} // namespace zelk
