// SPDX-License-Identifier: MIT
// The curve, the hysteresis and the failsafe count.

#include "fancontrol/fancurve.h"

namespace zelk
{

// Turns readings into the PWM value in force by pure calculation: the caller keeps the state and
// hands back what the last call returned. A valid reading goes from decide() through next_value(),
// which looks up the curve for a rise and then for a fall. An invalid one moves the miss count
// towards the failsafe.
int curve_value(const FanSettings& settings, int t)
{
    const CurvePoint* curve = settings.curve;
    int points = settings.points;
    if (points == 0)
        return 0;
    if (t <= curve[0].temp)
        return curve[0].pwm;
    for (int i = 1; i < points; ++i) {
        const CurvePoint& a = curve[i - 1];
        const CurvePoint& b = curve[i];
        if (t <= b.temp) {
            // Both differences are >= 0 here, so the halves go up.
            int rise = (b.pwm - a.pwm) * (t - a.temp);
            int run = b.temp - a.temp;
            // The earlier tests ruled out t <= a.temp, so run is positive. From (40, 100) to (50,
            // 125), t = 45 gives rise 125 and 100 + 260 / 20 = 113 for 112.5.
            return a.pwm + (2 * rise + run) / (2 * run);
        }
    }
    return curve[points - 1].pwm;
}

int next_value(const FanSettings& settings, int t, bool has_value, int v)
{
    int up = curve_value(settings, t);
    if (!has_value || up > v)
        return up;
    int down = curve_value(settings, t + settings.hysteresis);
    return down < v ? down : v;
}

FanStep decide(const FanSettings& settings, const FanState& state, bool answered,
               std::uint8_t reading)
{
    FanStep step{state, FanEvent::none, false};
    FanState& next = step.state;
    step.valid = answered && reading >= settings.valid_low && reading <= settings.valid_high;
    if (step.valid) {
        if (state.failsafe) {
            step.event = FanEvent::readings_back;
            next.failsafe = false;
            // The failsafe value is dropped so that next_value() takes c(t) at once, with no
            // hysteresis holding the fan up.
            next.has_value = false;
        }
        next.value = next_value(settings, reading, next.has_value, next.value);
        next.has_value = true;
        next.missed = 0;
        return step;
    }
    // Stopping at the limit keeps a long outage from overflowing the count.
    if (next.missed < settings.failsafe_after)
        ++next.missed;
    if (!state.failsafe && next.missed >= settings.failsafe_after) {
        step.event = FanEvent::failsafe_started;
        next.failsafe = true;
    }
    if (next.failsafe) {
        next.value = settings.failsafe_pwm;
        next.has_value = true;
    }
    return step;
}

FanState reload_state(const FanSettings& settings, const FanState& state)
{
    FanState next;
    next.missed = state.missed;
    if (state.failsafe) {
        next.failsafe = true;
        next.has_value = true;
        next.value = settings.failsafe_pwm;
    }
    return next;
}

} // namespace zelk
