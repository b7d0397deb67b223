// SPDX-License-Identifier: MIT
// Sleeping until a deadline, cut short by the signals a daemon acts on.
//
// SIGTERM, SIGINT and SIGHUP are blocked but while the process sleeps, so
// that they come between two steps of the work, never inside one, and none
// slips in between the look at the flags and the sleep.
#pragma once

#include "support/waits.h"

#include <csignal>
#include <ctime>

namespace zelk
{

// Set by the handlers; the main loop reads and clears them.
extern volatile std::sig_atomic_t stop_requested;   // SIGTERM or SIGINT
extern volatile std::sig_atomic_t reload_requested; // SIGHUP

// Installs the handlers and blocks the three signals outside the sleep.
// Returns false when the system refused.
bool catch_daemon_signals();

// What the other waits of the run watch, as the sleep does: the mask it
// sleeps with and the stop flag.  Before catch_daemon_signals() nothing is
// blocked and nothing sets the flag.
const StopSignals* daemon_signals();

// Has those waits run tick (null: none) while they last.
void tick_while_waiting(const WaitTick* tick);

// a + seconds.
timespec add_seconds(const timespec& a, long seconds);

// Whole seconds from a to b, rounded down (b at or after a).
long seconds_between(const timespec& a, const timespec& b);

// Sleeps until deadline on CLOCK_MONOTONIC with the signals open.  Returns
// true at the deadline, false when a signal came first.
bool sleep_until(const timespec& deadline);

} // namespace zelk
