// SPDX-License-Identifier: MIT
// Bounded waits that a service's stop signals cut short.
//
// A service blocks its signals while it works and lets them in only while
// it waits, so that none comes inside a step of the work and none slips in
// between a look at its flags and the wait.  These waits take the mask to
// let them in with and the flag that the stop signals set.  The tools pass
// none: their waits keep the signal mask as it is, as plain poll(2) and
// nanosleep(2).
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

namespace zelk
{

// Work a service does at times of its own while any of its waits lasts
// (a watchdog's ping): run() does what is due at now and returns when it
// is due next.
struct WaitTick {
    timespec (*run)(void* context, const timespec& now);
    void* context;
};

// What the waits of a service watch.
struct StopSignals {
    const sigset_t* open = nullptr;                   // the signal mask in force while waiting
    const volatile std::sig_atomic_t* stop = nullptr; // non-zero once a stop signal came
    const WaitTick* tick = nullptr;                   // run when due while waiting, or null
};

enum class Waited { ready, timed_out, stopped, failed };

// The current time on CLOCK_MONOTONIC.
timespec monotonic_now();

// The same in microseconds, as systemd gives its MONOTONIC_USEC.
std::uint64_t monotonic_now_us();

// a + ms milliseconds.
timespec add_ms(const timespec& a, long ms);

// Whether a is at or after b.
bool reached(const timespec& a, const timespec& b);

// The time from now until deadline; zero once it has passed.
timespec time_left(const timespec& deadline);

// Waits until deadline (CLOCK_MONOTONIC) for events (POLLIN or POLLOUT) on
// fd, or with fd < 0 sleeps until then.  Returns ready when fd is ready,
// also when it hung up or has an error (the read or write that follows
// tells which), never when it is not open.  With signals, a signal that
// finds the stop flag set ends the wait with stopped, as does a flag set
// before the wait; any other signal is handled and the wait goes on until
// the deadline, as it does across their tick, run at the start and
// whenever due.  Without them an interrupted or failed wait is failed.
// After failed, errno says why.
Waited wait_until(int fd, short events, const timespec& deadline, const StopSignals* signals);

// wait_until() for ms milliseconds from now.
Waited wait_for(int fd, short events, int ms, const StopSignals* signals);

} // namespace zelk
