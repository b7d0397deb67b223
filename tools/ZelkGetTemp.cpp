// SPDX-License-Identifier: MIT
// ZelkGetTemp: prints the power controller's temperature value for scripts.
//
// It asks the daemon, waits for its replies, and prints the value of the
// last temperature reply as a number, or 0 when none came.  It takes no
// options, prints nothing else and always exits with 0.
//
// The reply FIFO is every client's: runs at the same time take turns, each
// holding a lock on it from its request until its replies are drained, so
// that none reads the reply to another's request.

#include "link.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace
{

constexpr useconds_t answer_pause = 250000; // microseconds before the first read
constexpr int reply_wait = 100;             // milliseconds to wait for each reply
constexpr int turn_wait = 5000; // milliseconds to wait for a turn; then it goes on without one

std::uint8_t ask_temperature()
{
    zelk::Fd request = zelk::open_daemon_input();
    zelk::Fd replies = zelk::open_daemon_output();
    if (!request || !replies)
        return 0;
    (void)zelk::take_turn(replies, turn_wait);
    if (!zelk::write_once(request, zelk::GetTemp()).complete)
        return 0;
    usleep(answer_pause);

    std::uint8_t value = 0;
    while (zelk::FileReady(replies.get(), 1, reply_wait)) {
        std::uint8_t reply[2];
        if (read(replies.get(), reply, sizeof reply) == 2 && reply[0] == zelk::code::GetTemp)
            value = reply[1];
    }
    request.close();
    replies.close();
    return value;
}

} // namespace

int main()
{
    zelk::ignore_sigpipe();
    std::printf("%d\n", ask_temperature());
    return 0;
}
