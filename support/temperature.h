// SPDX-License-Identifier: MIT
// Asking the controller, through the daemon, for its temperature.
#pragma once

#include "support/fifo.h"
#include "support/waits.h"

#include <cstdint>

namespace zelk
{

// The outcome of one request.
struct TemperatureReading {
    DaemonFifo unreachable; // the FIFO that could not be opened, if any
    bool answered;          // whether a temperature reply was read
    std::uint8_t value;     // the last such reply's value; 0 without one
    bool stopped;           // a stop signal cut the reading short
};

// Sends a GetTemp request, pauses 250 ms and reads the replies until none
// comes for 100 ms, or at the latest until a wait would start 1 s after the
// pause.  Runs at the same time take turns on the reply FIFO: each waits up
// to 5 s for the one before it, then goes on without its turn.  A run that
// has its turn first throws away what already waits in the reply FIFO (up
// to 64 KiB, without waiting): a reply that came after an earlier run's
// window answers no request of this one.  Without the turn it throws away
// nothing, since what waits may be the answer of the run that holds it.
// With signals (a service's), every wait watches them, and a stop ends the
// reading at once with stopped set.
TemperatureReading read_temperature(const StopSignals* signals = nullptr);

} // namespace zelk
