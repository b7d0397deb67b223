// SPDX-License-Identifier: MIT
// The reports of a way to the controller that could not be had.

#include "report.h"

#include "message.h"

#include <syslog.h>

namespace zelk
{

void report_unopened(DaemonFifo fifo)
{
    nvprintf(LOG_ERR, "Could not open FIFO \"%s\"!\n", daemon_fifo_path(fifo));
}

void report_serial_failure(SerialStep step)
{
    // The format's one %s is the device, and it carries no line end.
    syslog(LOG_ERR, serial_step_message(step), serial_device);
}

} // namespace zelk
