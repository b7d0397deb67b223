// SPDX-License-Identifier: MIT
// The readiness wait of the tools that read replies.
//
// poll, not select: a tool started with many inherited descriptors gets a
// FIFO or port numbered 1024 or more, which no select set can hold.

#include "support/ready.h"

#include <poll.h>

namespace zelk
{

bool FileReady(int fd, int limit_ms, int floor_ms)
{
    int ms = limit_ms;
    if (limit_ms >= 0 && floor_ms >= 0 && limit_ms < floor_ms)
        ms = floor_ms;
    pollfd watched{fd, POLLIN, 0};
    // A hang-up and an error count as readable, as select counts them: the
    // read that follows tells which.  A failed or interrupted wait, and a
    // descriptor that is not open, are never ready.
    return poll(&watched, 1, ms < 0 ? -1 : ms) == 1 &&
           (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
           (watched.revents & POLLNVAL) == 0;
}

} // namespace zelk
