// SPDX-License-Identifier: MIT
// The wake-up decision, shared by ZelkWakeUp and zelk-wakeplan.
//
// A wake-up time is the moment the PC should be up and running.  The board
// takes a delay from now, a signed 32-bit number of seconds, and is told to
// switch the PC on 600 s before that moment, so that it has time to start;
// a time less than 900 s ahead is refused.  Times are 64-bit throughout:
// every time after 19 January 2038 is above the 32-bit range.
#pragma once

#include "support/fd.h"

#include <cstdint>
#include <ctime>

namespace zelk
{

constexpr int minimum_lead = 900;   // seconds; shown as 15 minutes
constexpr int wakeup_advance = 600; // seconds the PC gets to start

// The earliest wake-up time the board takes at now: now + minimum_lead,
// or the latest time there is when that is beyond it.
constexpr std::int64_t earliest_wakeup(std::int64_t now)
{
    return now > INT64_MAX - minimum_lead ? INT64_MAX : now + minimum_lead;
}

// Whether the board refuses t as a wake-up time at now: t is less than
// minimum_lead seconds after now.  No t and no now overflows: at a clock
// within minimum_lead of the latest time there is, every t is too close.
constexpr bool is_too_close(std::int64_t t, std::int64_t now)
{
    return now > INT64_MAX - minimum_lead || t < earliest_wakeup(now);
}

// t (seconds since the epoch) in local time, in *local; the time zone is
// read at the first call, for every local time of the process.  Returns
// false when t has no local time (beyond the range of a year).
bool local_time(std::int64_t t, std::tm* local);

// What the board is to be told.
struct WakeUp {
    enum Kind { clear, set, too_close };
    Kind kind;
    std::int64_t now;    // the time the decision was made for
    std::int32_t delay;  // set: seconds from now until the board switches the PC on
    std::int64_t wakeup; // set: now + delay
};

// ClearTimer: no wake-up at all.
WakeUp clear_wakeup();

// SetTimer for the wake-up time requested, or too_close when it is less
// than minimum_lead seconds after now (read once by the caller).  A delay
// beyond the record's range is sent as the longest there is; no time,
// however far or however odd the clock, overflows.
WakeUp decide_wakeup(std::int64_t requested, std::int64_t now);

// Carries the decision out on the daemon's input FIFO as ZelkWakeUp does:
// one ClearTimer or SetTimer record with a single write, the FIFO closed,
// and ZelkWakeUp's lines printed (the refusal of a time too close, the
// write's failure with its error number, or the success with the current
// time, the wake-up moment in local time and the delay).  Returns 0 when
// the record went out, else 2.
int program_wakeup(Fd& fifo, const WakeUp& wakeup);

} // namespace zelk
