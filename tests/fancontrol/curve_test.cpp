// SPDX-License-Identifier: MIT
// The fan control's decision: the curve, the hysteresis, the failsafe
// count and what a reload starts again, each a pure function of the
// settings and the readings.

#include "fancontrol/fancurve.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using zelk::FanSettings;

// Checks the fan decision with tables of cases, without a daemon, a clock or a file. The helper
// turns a list of points into settings, and the tests pass these to curve_value, next_value,
// decide and reload_state. The first two tests take single values, the third feeds the state
// returned by one step into the next, and the last carries a state across a change of settings.
// Expected numbers come mostly from a curve of 2t, so they can be worked out by hand.
FanSettings curve_of(const std::vector<zelk::CurvePoint>& points)
{
    FanSettings s;
    for (const zelk::CurvePoint& p : points)
        s.curve[s.points++] = p;
    return s;
}

struct CurveCase {
    const char* name;
    int t;
    int value;
};

TEST(FanDecision, CurveIsLinearRoundedHalfUpAndFlatOutside)
{
    const FanSettings curve = curve_of({{30, 60}, {45, 120}, {60, 255}, {70, 255}});
    const CurveCase cases[] = {
        {"below the first point", 0, 60},
        {"just below", 29, 60},
        {"the first point", 30, 60},
        {"between: 60 + 60/15", 31, 64},
        {"between: 60 + 4*60/15 = 76", 34, 76},
        {"the second point", 45, 120},
        {"between: 120 + 135/15 = 129", 46, 129},
        {"between: 120 + 135*7/15 = 183", 52, 183},
        {"the third point", 60, 255},
        {"a flat segment", 65, 255},
        {"above the last point", 200, 255},
        {"beyond a byte (t + HYSTERESIS)", 510, 255},
    };
    for (const CurveCase& c : cases)
        EXPECT_EQ(zelk::curve_value(curve, c.t), c.value) << c.name;

    // Halves: 0..1 over two steps is 0.5 at 1, 10..11 over 4 is 10.25, 10.5, 10.75.
    const FanSettings halves = curve_of({{0, 0}, {2, 1}, {4, 1}, {8, 2}});
    const CurveCase half_cases[] = {
        {"0.5 goes up", 1, 1},
        {"1.25 goes down", 5, 1},
        {"1.5 goes up", 6, 2},
        {"1.75 goes up", 7, 2},
    };
    for (const CurveCase& c : half_cases)
        EXPECT_EQ(zelk::curve_value(halves, c.t), c.value) << c.name;

    // With a single point there is no segment to interpolate, so its value holds at, below and
    // above it.
    const FanSettings one = curve_of({{40, 100}});
    EXPECT_EQ(zelk::curve_value(one, 0), 100);
    EXPECT_EQ(zelk::curve_value(one, 40), 100);
    EXPECT_EQ(zelk::curve_value(one, 255), 100);
}

// has_value says whether v counts. When it is false, v must have no influence, which is why the
// second row pairs v = 150 with an expected 20.
struct HysteresisCase {
    const char* name;
    int t;
    bool has_value;
    int v;
    int value;
};

// The rows amount to this: a c(t) above v is taken at once, otherwise the result is the smaller of
// v and c(t + 3). At 46 with v = 100, c(46) is 92 and c(49) is 98, so the value falls to 98 and
// not to 92.
TEST(FanDecision, HysteresisBothWays)
{
    // c(t) = 2t between 0:0 and 100:200; HYSTERESIS 3.
    FanSettings s = curve_of({{0, 0}, {100, 200}});
    s.hysteresis = 3;
    const HysteresisCase cases[] = {
        {"first value: c(t)", 50, false, 0, 100},
        {"first value, even above", 10, false, 150, 20},
        {"rising: c(t) above v", 51, true, 100, 102},
        {"rising by one unit", 41, true, 80, 82},
        {"falling within the band: v stays", 49, true, 100, 100},
        {"falling to the band's edge: c(t+3) = v stays", 47, true, 100, 100},
        {"falling past the band: c(t+3)", 46, true, 100, 98},
        {"falling far: c(t+3)", 10, true, 100, 26},
        {"unchanged", 50, true, 100, 100},
        {"c(t) below v, but c(t+3) above v: v", 48, true, 97, 97},
    };
    for (const HysteresisCase& c : cases)
        EXPECT_EQ(zelk::next_value(s, c.t, c.has_value, c.v), c.value) << c.name;

    // With a band of 0 the two curves coincide, so at 49 the value drops straight to c(49) = 98.
    FanSettings none = curve_of({{0, 0}, {100, 200}});
    none.hysteresis = 0;
    EXPECT_EQ(zelk::next_value(none, 49, true, 100), 98) << "no hysteresis follows the curve down";
}

// The first fields are the input of one step, the rest the state and event expected after it.
// value is compared only when has_value is true; the 0 in the first row is a filler.
struct StepCase {
    const char* name;
    bool answered;
    std::uint8_t reading;
    bool has_value;
    int value;
    int missed;
    bool failsafe;
    zelk::FanEvent event;
};

TEST(FanDecision, FailsafeCountAndTheWayBack)
{
    using E = zelk::FanEvent;
    // The hysteresis is left at its default. The row at 19 degrees needs it to be at least 1,
    // since c(19) = 38 and the value is expected to stay at 40.
    FanSettings s = curve_of({{0, 0}, {100, 200}});
    s.valid_low = 10;
    s.valid_high = 90;
    s.failsafe_after = 3;
    s.failsafe_pwm = 222;
    // One run of readings, each row the state after it.
    const StepCase steps[] = {
        {"no reply at start: nothing yet", false, 0, false, 0, 1, false, E::none},
        {"first valid: c(t)", true, 50, true, 100, 0, false, E::none},
        {"no reply: the value stays", false, 0, true, 100, 1, false, E::none},
        {"below VALID", true, 9, true, 100, 2, false, E::none},
        {"valid again resets the count", true, 50, true, 100, 0, false, E::none},
        {"above VALID", true, 91, true, 100, 1, false, E::none},
        {"a reply of 0", true, 0, true, 100, 2, false, E::none},
        {"third in a row: failsafe", false, 0, true, 222, 3, true, E::failsafe_started},
        {"still none: failsafe holds", false, 0, true, 222, 3, true, E::none},
        {"back: c(t) with no v, though below", true, 20, true, 40, 0, false, E::readings_back},
        {"then the hysteresis again", true, 19, true, 40, 0, false, E::none},
        {"VALID's edges are valid", true, 90, true, 180, 0, false, E::none},
    };
    // One state runs through the whole table, so the order of the rows matters: a row added or
    // removed changes what the later ones start from. The count stops at failsafe_after, which is
    // why the fourth miss in a row still shows 3.
    zelk::FanState state;
    for (const StepCase& c : steps) {
        zelk::FanStep step = zelk::decide(s, state, c.answered, c.reading);
        state = step.state;
        EXPECT_EQ(state.has_value, c.has_value) << c.name;
        if (c.has_value) {
            EXPECT_EQ(state.value, c.value) << c.name;
        }
        EXPECT_EQ(state.missed, c.missed) << c.name;
        EXPECT_EQ(state.failsafe, c.failsafe) << c.name;
        EXPECT_EQ(step.event, c.event) << c.name;
    }

    // The smallest limit with a failsafe value of 0: the very first miss starts the failsafe, and
    // 0 must count as a real value, told from "none yet" by has_value alone.
    FanSettings at_once = curve_of({{0, 0}});
    at_once.failsafe_after = 1;
    at_once.failsafe_pwm = 0;
    zelk::FanStep first = zelk::decide(at_once, zelk::FanState{}, false, 0);
    EXPECT_EQ(first.event, E::failsafe_started);
    EXPECT_TRUE(first.state.has_value);
    EXPECT_EQ(first.state.value, 0);
}

TEST(FanDecision, AReloadStartsTheCurveAgainAndKeepsTheCount)
{
    FanSettings s = curve_of({{0, 0}, {100, 200}});
    s.failsafe_pwm = 250;
    // In order: a value is held, the value, the readings missed in a row, the failsafe in force.
    zelk::FanState running{true, 100, 2, false};
    zelk::FanState after = zelk::reload_state(s, running);
    EXPECT_FALSE(after.has_value);
    EXPECT_EQ(after.missed, 2) << "a reload is no reading";
    EXPECT_FALSE(after.failsafe);
    EXPECT_EQ(zelk::decide(s, after, true, 40).state.value, 80) << "c(t), though below v";
    // Decided from the same state as the line above, as decide returns a new state and leaves its
    // argument alone. Two misses before the reload and one after it make three, the default limit
    // this test relies on.
    zelk::FanStep third = zelk::decide(s, after, false, 0);
    EXPECT_EQ(third.event, zelk::FanEvent::failsafe_started) << "the third in a row, reload or not";
    EXPECT_EQ(third.state.value, 250);

    // A count already at the new FAILSAFE_AFTER: the next reading without
    // a valid one brings the failsafe, a valid one ends the count.
    FanSettings sooner = curve_of({{0, 0}, {100, 200}});
    sooner.failsafe_after = 2;
    zelk::FanState counted = zelk::reload_state(sooner, running);
    EXPECT_FALSE(counted.failsafe) << "the reload itself is no reading";
    EXPECT_EQ(zelk::decide(sooner, counted, false, 0).event, zelk::FanEvent::failsafe_started);
    EXPECT_EQ(zelk::decide(sooner, counted, true, 40).state.missed, 0);

    // A reload during the failsafe does not end it: the state keeps its count and takes over the
    // value from the new settings, 222 becoming 250. The next valid reading must still be
    // announced as the way back.
    zelk::FanState failing{true, 222, 3, true};
    zelk::FanState kept = zelk::reload_state(s, failing);
    EXPECT_TRUE(kept.failsafe);
    EXPECT_EQ(kept.value, 250) << "the new FAILSAFE_PWM";
    EXPECT_EQ(kept.missed, 3);
    EXPECT_EQ(zelk::decide(s, kept, true, 40).event, zelk::FanEvent::readings_back);
}

} // namespace
