// SPDX-License-Identifier: MIT
// A writer of message lines that never holds its program up for long.
//
// A service's output may stop being read: a hung journal, a pager that was
// stopped, Ctrl-S in a terminal, an ssh link that stalls, a log socket that
// is full.  A plain write then blocks the program for ever.  Through this
// writer a line waits at most about 100 ms for a stream to take it, and
// goes to the system log as syslog(3) sends it (priority, time stamp,
// identity with the process id, the text): one datagram sent with
// MSG_DONTWAIT, or, where /dev/log is a stream socket, the text and one NUL
// byte, bounded as a stream is.  A line that cannot go out is dropped and
// counted; before the next line that goes out the same way, one line says
// how many were dropped.  It never sets O_NONBLOCK on an inherited
// descriptor: its file description is shared with other processes, which
// would find their own writes failing; a timer's SIGALRM, the writer's
// own signal from its first line on, ends a write that blocks instead.
#pragma once

#include "support/result.h"
#include "support/waits.h"

#include <cstddef>
#include <ctime>

namespace zelk
{

// Sends every message of the program (nvprintf() and print_plain_error())
// through the writer from now on.  signals: what its waits watch, or null;
// a stop ends a line's wait (the line is dropped), and once a stop was
// asked for each line goes out only if it is taken at once.
void use_bounded_output(const StopSignals* signals);

// How a bounded write ended.
struct Written {
    std::size_t bytes; // written, all of the text or fewer
    int error;         // 0: all went out; else why it ended early
};

// Writes length bytes of text to fd, a stream (terminal, pipe, FIFO,
// stream socket), by deadline on CLOCK_MONOTONIC, with fd left as it is.
// It ends early at the deadline (error_timed_out), at a stop of signals
// (error_stopped, as wait_until() stops; with signals null there is none),
// or when a wait or a write fails (its errno; error_nothing_taken for a
// write that took nothing without one).  A write blocks about 10 ms past
// the deadline at most.
Written write_bounded(int fd, const char* text, std::size_t length, const timespec& deadline,
                      const StopSignals* signals);

} // namespace zelk
