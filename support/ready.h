// SPDX-License-Identifier: MIT
// Waiting, for a bounded time, until a descriptor has data to read.
#pragma once

namespace zelk
{

// Returns true when fd becomes readable (data, a hang-up or an error to
// read) within limit_ms milliseconds (negative: no limit).  A limit below
// floor_ms is raised to it (negative floor: none).  Time-out, a failed or
// interrupted wait and a descriptor that is not open give false.
bool FileReady(int fd, int limit_ms, int floor_ms);

} // namespace zelk
