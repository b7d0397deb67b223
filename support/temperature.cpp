// SPDX-License-Identifier: MIT
// The temperature request and the reading of its replies.
//
// The reply FIFO is every client's: runs at the same time take turns, each
// holding a lock on it from its request until its replies are drained, so
// that none reads the reply to another's request.  The drain is bounded:
// anyone who may write the daemon's input FIFO can make it answer for as
// long as they like, and a shutdown script must still get its number.
//
// Replies carry no request number.  A reply that comes after its run's
// window waits in the FIFO, and would be taken as the answer to the next
// request: the run that has its turn throws it away before it asks.  One
// that comes inside a later run's own window cannot be told apart, and is
// taken.

#include "support/temperature.h"

#include "support/fifo.h"

#include <cerrno>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace zelk
{

namespace
{

constexpr int answer_pause = 250;     // milliseconds before the first read
constexpr int reply_wait = 100;       // milliseconds to wait for each reply
constexpr long drain_limit_ms = 1000; // after the pause, no wait starts later
constexpr int turn_wait = 5000; // milliseconds to wait for a turn; then it goes on without one
constexpr std::size_t stale_limit = 65536; // what is thrown away before a request: one pipe's worth

long elapsed_ms(const timespec& since)
{
    timespec now = monotonic_now();
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

enum class Turn { held, not_held, stopped };

// Takes an exclusive advisory lock on fd, trying for up to limit_ms
// milliseconds while another run holds it.  Returns not_held when that run
// kept it so long, or when the lock cannot be had at all (ENOLCK on some
// file systems); stopped when a stop signal came.  Closing fd releases it.
Turn take_turn(const Fd& fd, int limit_ms, const StopSignals* signals)
{
    constexpr int retry_ms = 2;
    for (int waited = 0;; waited += retry_ms) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return Turn::held;
        if (errno != EWOULDBLOCK || waited >= limit_ms)
            return Turn::not_held;
        if (wait_for(-1, 0, retry_ms, signals) == Waited::stopped)
            return Turn::stopped;
    }
}

// Reads and drops what already waits in fd, non-blocking, up to
// stale_limit bytes.
void discard_waiting(const Fd& fd)
{
    char stale[4096];
    for (std::size_t taken = 0; taken < stale_limit;) {
        ssize_t n = read(fd.get(), stale, sizeof stale);
        if (n <= 0)
            return;
        taken += static_cast<std::size_t>(n);
    }
}

} // namespace

TemperatureReading read_temperature(const StopSignals* signals)
{
    TemperatureReading reading{DaemonFifo::none, false, 0, false};
    Fd request = open_daemon_input();
    if (!request) {
        reading.unreachable = DaemonFifo::input;
        return reading;
    }
    Fd replies = open_daemon_output();
    if (!replies) {
        reading.unreachable = DaemonFifo::output;
        return reading;
    }
    Turn turn = take_turn(replies, turn_wait, signals);
    if (turn == Turn::stopped) {
        reading.stopped = true;
        return reading;
    }
    if (turn == Turn::held)
        discard_waiting(replies);
    if (!write_once(request, GetTemp()).complete())
        return reading;
    if (wait_for(-1, 0, answer_pause, signals) == Waited::stopped) {
        reading.stopped = true;
        return reading;
    }

    const timespec drain_start = monotonic_now();
    while (elapsed_ms(drain_start) <= drain_limit_ms) {
        Waited waited = wait_for(replies.get(), POLLIN, reply_wait, signals);
        if (waited == Waited::stopped) {
            reading.stopped = true;
            break;
        }
        if (waited != Waited::ready)
            break;
        std::uint8_t reply[2];
        if (read(replies.get(), reply, sizeof reply) == 2 && reply[0] == code::GetTemp) {
            reading.answered = true;
            reading.value = reply[1];
        }
    }
    request.close();
    replies.close();
    return reading;
}

} // namespace zelk
