// SPDX-License-Identifier: MIT
// A moment as the planner's lines give it: in local time with the zone,
// and in UTC, so that a journal read later, or elsewhere, says the same.
#pragma once

#include <cstdint>
#include <string>

namespace zelk
{

// "2026-12-19 06:00:00 CET (05:00:00 UTC)"; the UTC date too when it is
// not the local one.
std::string moment_text(std::int64_t t);

} // namespace zelk
