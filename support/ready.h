// SPDX-License-Identifier: MIT
// Waiting, for a bounded time, until a descriptor has data to read.
#pragma once

namespace zelk
{

// Returns true when fd becomes readable within limit_ms milliseconds
// (negative: no limit).  A limit below floor_ms is raised to it (negative
// floor: none).  Time-out, error and interruption give false, and so does a
// descriptor that does not fit a select set (1024 and above).
bool FileReady(int fd, int limit_ms, int floor_ms);

} // namespace zelk
