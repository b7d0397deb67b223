// SPDX-License-Identifier: MIT
// The reports worded once for every program: a way to the controller
// that could not be had (a daemon FIFO that did not open, a serial set-up
// step that failed), and the faults of a settings file.
//
// Inline, so that a program links only the links it uses: a report kept
// with the other in one object would bring the serial set-up, and its
// imports of the C library, into the tools that use the FIFOs alone, and
// each import costs their start-up.
#pragma once

#include "support/example.h"
#include "support/fifo.h"
#include "support/message.h"
#include "support/serial.h"
#include "support/settings.h"

#include <cerrno>
#include <sys/stat.h>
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

// Reads a service's settings with read(sink), its reader, which hands
// each fault to sink as it is found and returns how many it found: prints
// each fault line at LOG_ERR, then "N more faults" for those beyond
// settings_shown_faults.  Returns whether there was none.
template <typename Read> bool load_settings(Read read)
{
    const FaultSink print{[](void*, const char* line) { nvprintf(LOG_ERR, "%s\n", line); },
                          nullptr};
    const int faults = read(print);
    if (faults > settings_shown_faults)
        nvprintf(LOG_ERR, "%d more faults\n", faults - settings_shown_faults);
    return faults == 0;
}

// After settings that could not be loaded from config because there is no
// such file: where the example installed with the program is (example, a
// path from the program's directory), as a line of its own after the fault,
// "an example to start from: PATH".  Nothing when either is not there.
inline void report_example(const char* config, const char* example)
{
    struct stat st {
    };
    char path[PATH_MAX];
    if (lstat(config, &st) != 0 && errno == ENOENT && installed_file(example, path))
        nvprintf(LOG_ERR, "an example to start from: %s\n", path);
}

} // namespace zelk
