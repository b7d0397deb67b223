// SPDX-License-Identifier: MIT
// The temperature request and the reading of its replies.
//
// The reply FIFO is every client's: runs at the same time take turns, each
// holding a lock on it from its request until its replies are drained, so
// that none reads the reply to another's request.  The drain is bounded:
// anyone who may write the daemon's input FIFO can make it answer for as
// long as they like, and a shutdown script must still get its number.

#include "temperature.h"

#include "fifo.h"
#include "ready.h"

#include <cerrno>
#include <ctime>
#include <sys/file.h>
#include <unistd.h>

namespace zelk
{

namespace
{

constexpr useconds_t answer_pause = 250000; // microseconds before the first read
constexpr int reply_wait = 100;             // milliseconds to wait for each reply
constexpr long drain_limit_ms = 1000;       // after the pause, no wait starts later
constexpr int turn_wait = 5000; // milliseconds to wait for a turn; then it goes on without one

long elapsed_ms(const timespec& since)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Takes an exclusive advisory lock on fd, trying for up to limit_ms
// milliseconds while another run holds it.  Returns false when that run
// kept it so long, or when the lock cannot be had at all (ENOLCK on some
// file systems): the lock is then not held.  Closing fd releases it.
bool take_turn(const Fd& fd, int limit_ms)
{
    constexpr int retry_ms = 2;
    for (int waited = 0;; waited += retry_ms) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK || waited >= limit_ms)
            return false;
        const timespec pause{0, retry_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

TemperatureReading read_temperature()
{
    TemperatureReading reading{DaemonFifo::none, false, 0};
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
    (void)take_turn(replies, turn_wait);
    if (!write_once(request, GetTemp()).complete)
        return reading;
    usleep(answer_pause);

    timespec drain_start{};
    clock_gettime(CLOCK_MONOTONIC, &drain_start);
    while (elapsed_ms(drain_start) <= drain_limit_ms && FileReady(replies.get(), 1, reply_wait)) {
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
