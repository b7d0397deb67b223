// SPDX-License-Identifier: MIT
// The reports of a way to the controller that could not be had, worded
// once for every program: a daemon FIFO that did not open, a serial
// set-up step that failed.
#pragma once

#include "fifo.h"
#include "serial.h"

namespace zelk
{

// Reports that fifo could not be opened, at LOG_ERR: "Could not open FIFO
// "PATH"!".
void report_unopened(DaemonFifo fifo);

// Reports the failed step of the serial set-up with its message: to the
// system log alone, at LOG_ERR, --syslog or not.
void report_serial_failure(SerialStep step);

} // namespace zelk
