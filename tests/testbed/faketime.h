// SPDX-License-Identifier: MIT
// A program's clock stopped at a second of the test's choosing, with
// libfaketime, so that what the program makes of now can be written out.
#pragma once

#include "standins/process.h"

#include <ctime>
#include <string>

namespace zelk::test
{

// libfaketime's library, or "" when it is not installed.
std::string faketime_library();

// options with the clock stopped at clock (seconds since 1970, UTC; it may
// lie before 1970) and the time zone set to time_zone, east_of_utc seconds
// ahead of UTC, through library.
RunOptions at_clock(RunOptions options, const std::string& library, std::time_t clock,
                    const char* time_zone, std::time_t east_of_utc);

} // namespace zelk::test
