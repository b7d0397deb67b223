// SPDX-License-Identifier: MIT
// A writer of message lines that never holds its program up for long.
//
// A service's output may stop being read: a hung journal, a pager that was
// stopped, Ctrl-S in a terminal, a log socket that is full.  A plain write
// then blocks the program for ever.  Through this writer a line waits at
// most about 100 ms for a stream to take it (poll for POLLOUT, then one
// write of the whole line), and goes to the system log as one datagram
// sent with MSG_DONTWAIT, in the form syslog(3) gives it (priority, time
// stamp, identity with the process id, the text).  A line that cannot go
// out is dropped and counted; before the next line that goes out the same
// way, one line says how many were dropped.  It never sets O_NONBLOCK on an
// inherited descriptor: its file description is shared with other
// processes, which would find their own writes failing.
#pragma once

#include "support/waits.h"

namespace zelk
{

// Sends every message of the program (nvprintf() and print_plain_error())
// through the writer from now on.  signals: what its waits watch, or null;
// a stop ends a line's wait (the line is dropped), and once a stop was
// asked for each line goes out only if it is taken at once.
void use_bounded_output(const StopSignals* signals);

} // namespace zelk
