// SPDX-License-Identifier: MIT
// Deadlines on CLOCK_MONOTONIC and the signals that cut a sleep short.

#include "fancontrol/deadline.h"

#include <cerrno>
#include <initializer_list>
#include <poll.h>

namespace zelk
{

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

namespace
{

// The mask in force while the process sleeps: the one it started with.
sigset_t open_mask;

// Holds the mask's address, so what catch_daemon_signals() later stores in open_mask is seen here
// as well.
StopSignals signals{&open_mask, &stop_requested, nullptr};

extern "C" void on_signal(int sig)
{
    if (sig == SIGHUP)
        reload_requested = 1;
    else
        stop_requested = 1;
}

} // namespace

bool catch_daemon_signals()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&blocked, sig);
    if (sigprocmask(SIG_BLOCK, &blocked, &open_mask) != 0)
        return false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal the process inherited as blocked would stay blocked even during the sleep, so
        // each is taken out of the saved mask.
        sigdelset(&open_mask, sig);
        struct sigaction action {
        };
        action.sa_handler = on_signal;
        action.sa_mask = blocked;
        if (sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    return true;
}

const StopSignals* daemon_signals()
{
    return &signals;
}

void tick_while_waiting(const WaitTick* tick)
{
    signals.tick = tick;
}

timespec add_seconds(const timespec& a, long seconds)
{
    timespec sum = a;
    sum.tv_sec += seconds;
    return sum;
}

long seconds_between(const timespec& a, const timespec& b)
{
    // A started second is not counted: from 10.9 s to 13.1 s the second fields differ by 3, but 2
    // is returned.
    long seconds = static_cast<long>(b.tv_sec - a.tv_sec);
    return b.tv_nsec < a.tv_nsec ? seconds - 1 : seconds;
}

bool sleep_until(const timespec& deadline)
{
    for (;;) {
        if (reached(monotonic_now(), deadline))
            return true;
        timespec left = time_left(deadline);
        // ppoll swaps the mask in and sleeps as one step, so a signal already pending ends the
        // wait with EINTR. After a timeout the loop looks at the clock again before reporting the
        // deadline.
        if (ppoll(nullptr, 0, &left, &open_mask) < 0 && errno == EINTR)
            return false;
    }
}

} // namespace zelk
