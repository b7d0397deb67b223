// SPDX-License-Identifier: MIT
// The readiness wait of the tools that read replies.

#include "ready.h"

#include <sys/select.h>

namespace zelk
{

bool FileReady(int fd, int limit_ms, int floor_ms)
{
    // FD_SET on a descriptor past the set would write beyond it.
    if (fd < 0 || fd >= FD_SETSIZE)
        return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);

    timeval limit{};
    timeval* wait = nullptr;
    if (limit_ms >= 0) {
        int ms = floor_ms >= 0 && limit_ms < floor_ms ? floor_ms : limit_ms;
        limit.tv_sec = ms / 1000;
        limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
        wait = &limit;
    }
    return select(FD_SETSIZE, &readable, nullptr, nullptr, wait) > 0 && FD_ISSET(fd, &readable);
}

} // namespace zelk
