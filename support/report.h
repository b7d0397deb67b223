// SPDX-License-Identifier: MIT
// The reports of a way to the controller that could not be had, worded
// once for every program: a daemon FIFO that did not open, a serial
// set-up step that failed.
//
// Inline, so that a program links only the links it uses: a report kept
// with the other in one object would bring the serial set-up, and its
// imports of the C library, into the tools that use the FIFOs alone, and
// each import costs their start-up.
#pragma once

#include "support/fifo.h"
#include "support/message.h"
#include "support/serial.h"

#include <syslog.h>

namespace zelk
{

// Reports that fifo could not be opened, at LOG_ERR: "Could not open FIFO
// "PATH"!".
inline void report_unopened(DaemonFifo fifo)
{
    nvprintf(LOG_ERR, "Could not open FIFO \"%s\"!\n", daemon_fifo_path(fifo));
}

// Reports the failed step of the serial set-up with its message: to the
// system log alone, at LOG_ERR, --syslog or not.
inline void report_serial_failure(SerialStep step)
{
    // The format's one %s is the device, and it carries no line end.
    syslog(LOG_ERR, serial_step_message(step), serial_device);
}

} // namespace zelk
