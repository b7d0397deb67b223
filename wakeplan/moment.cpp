// SPDX-License-Identifier: MIT
// The planner's moments in local time and in UTC.

#include "wakeplan/moment.h"

#include "support/wakeup.h"

#include <ctime>

namespace zelk
{

// Each half starts as "?" and keeps it if its conversion fails. The UTC date is added when year or
// day of year differ: 00:30 CET on 19 December is "2026-12-18 23:30:00 UTC".
std::string moment_text(std::int64_t t)
{
    std::time_t when = t;
    std::tm local{};
    std::tm utc{};
    char local_text[64] = "?";
    char utc_text[32] = "?";
    if (local_time(t, &local))
        std::strftime(local_text, sizeof local_text, "%Y-%m-%d %H:%M:%S %Z", &local);
    if (gmtime_r(&when, &utc) != nullptr) {
        bool same_day = utc.tm_year == local.tm_year && utc.tm_yday == local.tm_yday;
        std::strftime(utc_text, sizeof utc_text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &utc);
    }
    return std::string(local_text) + " (" + utc_text + " UTC)";
}

} // namespace zelk
