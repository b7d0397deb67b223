// SPDX-License-Identifier: MIT
// systemd's timer units, asked for over the system bus (sd-bus).
//
// The manager lists its timer units with their states; each timer's next
// elapse on both clocks, WakeSystem= and Persistent= come from its Timer
// interface.  The system bus is systemd's public way in for every user:
// its private socket is for systemd's own tools.
#pragma once

#include "wakeplan/plan.h"

#include <string>
#include <vector>

namespace zelk
{

// A timer that systemd listed but whose unit was gone when its properties
// were asked for.
struct GoneTimer {
    std::string name;
    std::string error; // what systemd answered
};

struct TimerQuery {
    std::vector<TimerUnit> timers;
    std::vector<GoneTimer> gone; // left out of timers
    std::string error;           // empty when every timer and its properties were read
};

// Every timer unit systemd has loaded, as it lists them, or what went
// wrong: the bus could not be reached, a call failed or its answer could
// not be read.  The whole conversation (connecting, authentication,
// Hello and every call) takes at most limit_ms.
constexpr int query_limit_ms = 10000;
TimerQuery query_timers(int limit_ms = query_limit_ms);

} // namespace zelk
