// SPDX-License-Identifier: MIT
// The planner's messages, written so that they never hold a shutdown up.
//
// At a power-off its standard streams lead to the journal, and a journal
// that does not read must not keep the PC from going down.  A line goes
// to its stream as nvprintf would put it (levels 0..4 behind "progname: "
// on standard error, 5 and 6 on standard output, anything else dropped),
// but only once poll() says the stream takes it, within about 100 ms, and
// with one write; with --syslog it goes to /dev/log as one datagram in
// syslog(3)'s format, sent without waiting.  A line that cannot go out
// then is dropped.
#pragma once

namespace zelk
{

constexpr int line_wait_ms = 100;

// Prints one message; the format carries its own line end.
void say(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace zelk
