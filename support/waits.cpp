// SPDX-License-Identifier: MIT
// Waits on CLOCK_MONOTONIC deadlines, cut short by a stop signal.

#include "support/waits.h"

#include <cerrno>
#include <poll.h>

namespace zelk
{

namespace
{

constexpr long ns_per_ms = 1000000L;
constexpr long ns_per_s = 1000000000L;

// What a poll that returned n says of watched; a descriptor that is not
// open fails with errno EBADF, as a read or write of it would.
Waited polled(int n, const pollfd& watched)
{
    if (n == 0)
        return Waited::timed_out;
    if ((watched.revents & POLLNVAL) != 0)
        errno = EBADF;
    return n == 1 && (watched.revents & POLLNVAL) == 0 ? Waited::ready : Waited::failed;
}

// One wait of ms milliseconds with the signal mask as it is.
Waited plain_wait(int fd, short events, long ms)
{
    if (fd < 0) {
        const timespec pause{ms / 1000, (ms % 1000) * ns_per_ms};
        return nanosleep(&pause, nullptr) == 0 ? Waited::timed_out : Waited::failed;
    }
    pollfd watched{fd, events, 0};
    return polled(poll(&watched, 1, static_cast<int>(ms)), watched);
}

} // namespace

timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

std::uint64_t monotonic_now_us()
{
    const timespec now = monotonic_now();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

timespec add_ms(const timespec& a, long ms)
{
    timespec sum{a.tv_sec + ms / 1000, a.tv_nsec + (ms % 1000) * ns_per_ms};
    if (sum.tv_nsec >= ns_per_s) {
        sum.tv_nsec -= ns_per_s;
        ++sum.tv_sec;
    }
    return sum;
}

bool reached(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

timespec time_left(const timespec& deadline)
{
    timespec now = monotonic_now();
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += ns_per_s;
        --left.tv_sec;
    }
    return left.tv_sec < 0 ? timespec{0, 0} : left;
}

Waited wait_until(int fd, short events, const timespec& deadline, const StopSignals* signals)
{
    if (signals == nullptr) {
        timespec left = time_left(deadline);
        // Rounded up: a wait never ends before its deadline.
        return plain_wait(fd, events,
                          left.tv_sec * 1000 + (left.tv_nsec + ns_per_ms - 1) / ns_per_ms);
    }
    for (;;) {
        if (*signals->stop != 0)
            return Waited::stopped;
        // Woken for the tick before the deadline, the wait goes on.
        timespec until = deadline;
        if (signals->tick != nullptr) {
            timespec due = signals->tick->run(signals->tick->context, monotonic_now());
            if (!reached(due, deadline))
                until = due;
        }
        timespec left = time_left(until);
        pollfd watched{fd, events, 0};
        int n = ppoll(fd >= 0 ? &watched : nullptr, fd >= 0 ? 1 : 0, &left, signals->open);
        if (n == 0 && !reached(until, deadline))
            continue;
        if (n >= 0)
            return fd < 0 ? Waited::timed_out : polled(n, watched);
        if (errno != EINTR)
            return Waited::failed;
    }
}

Waited wait_for(int fd, short events, int ms, const StopSignals* signals)
{
    // Without signals exactly the one call asked for.
    if (signals == nullptr)
        return plain_wait(fd, events, ms);
    return wait_until(fd, events, add_ms(monotonic_now(), ms), signals);
}

} // namespace zelk
