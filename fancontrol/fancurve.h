// SPDX-License-Identifier: MIT
// The fan's decision: which PWM value a reading calls for.
//
// Pure functions of the settings, the reading and what is in force, apart
// from the loop that reads the clock and the daemon, so that the curve, the
// hysteresis and the failsafe count can be checked case by case.
#pragma once

#include "fancontrol/fanconfig.h"

#include <cstdint>

namespace zelk
{

// The curve's value at temperature t (any t, also beyond 255): linear
// between its points, rounded to the nearest integer with halves up; the
// first point's value below it, the last's above.
int curve_value(const FanSettings& settings, int t);

// The value for reading t with the value in force v: c(t) when that is
// above v; c(t + hysteresis) when that is below v; else v.  has_value false
// (no value in force) gives c(t).
int next_value(const FanSettings& settings, int t, bool has_value, int v);

// What the decision keeps between readings.
struct FanState {
    bool has_value = false; // false at start, after a failsafe and after a reload
    int value = 0;          // the value in force
    int missed = 0;         // readings in a row without a valid one
    bool failsafe = false;
};

// What a reading changed besides the value.
enum class FanEvent { none, failsafe_started, readings_back };

struct FanStep {
    FanState state;
    FanEvent event = FanEvent::none;
    bool valid = false; // whether the reading counted: answered, and within VALID
};

// One reading: answered tells whether the daemon gave a value at all; a
// value outside VALID counts as none.  After failsafe_after readings in a
// row without a valid one the value is FAILSAFE_PWM, until the next valid
// reading brings the curve back.
FanStep decide(const FanSettings& settings, const FanState& state, bool answered,
               std::uint8_t reading);

// The state a reload leaves: no value in force for the curve; the count of
// readings in a row without a valid one goes on, since a reload is no
// reading (the next invalid one brings the failsafe when the count reaches
// the new FAILSAFE_AFTER); an outage that holds the failsafe goes on, now
// with the new file's FAILSAFE_PWM.
FanState reload_state(const FanSettings& settings, const FanState& state);

} // namespace zelk
