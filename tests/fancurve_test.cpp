// SPDX-License-Identifier: MIT
// The fan control's pure parts: the configuration text and the decision.

#include "fanconfig.h"
#include "fancurve.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using zelk::FanConfig;
using zelk::FanSettings;

// Ends each line with a newline, the same form parse() gives its error text, so the two compare as
// plain strings and a wrong number or order of faults shows up as well. An empty vector gives "".
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The settings and the fault lines of a text.
struct Parsed {
    FanSettings settings;
    std::string errors;
};

// Runs the parser on a whole text under the name "f.conf", which is why the expected messages
// start with it. Pointer and size are passed, so a text with a NUL byte inside reaches the parser
// at its full length.
Parsed parse(const std::string& text)
{
    auto config = std::make_unique<FanConfig>();
    zelk::parse_fan_config("f.conf", text.data(), text.size(), config.get());
    Parsed parsed{config->settings, ""};
    // error_count also counts the faults that were not stored, so the loop needs the second bound:
    // with 40 faults it would otherwise read past the end of errors.
    for (int i = 0; i < config->error_count && i < FanConfig::max_errors; ++i)
        parsed.errors += std::string(config->errors[i]) + "\n";
    return parsed;
}

// For texts that must hold no fault. A fault fails the test and shows the text, but EXPECT_EQ does
// not stop it, so the caller still gets settings to compare.
FanSettings settings_of(const std::string& text)
{
    Parsed parsed = parse(text);
    EXPECT_EQ(parsed.errors, "") << text;
    return parsed.settings;
}

// Fills the curve without the parser, so the curve tests do not depend on the text format. Nothing
// is checked here: the caller must give rising temperatures and no more points than the array
// holds. It relies on points being 0 in new FanSettings.
FanSettings curve_of(const std::vector<zelk::CurvePoint>& points)
{
    FanSettings s;
    for (const zelk::CurvePoint& p : points)
        s.curve[s.points++] = p;
    return s;
}

// Three texts: CURVE alone shows the defaults, the second sets most keys away from them, and the
// third gives the keys that otherwise follow another key a value of their own.
TEST(FanConfig, DefaultsAndEveryKey)
{
    FanSettings d = settings_of("CURVE=30:60 45:120 60:255\n");
    ASSERT_EQ(d.points, 3);
    EXPECT_EQ(d.curve[1].temp, 45);
    EXPECT_EQ(d.curve[1].pwm, 120);
    EXPECT_EQ(d.hysteresis, 3);
    EXPECT_EQ(d.interval, 10);
    EXPECT_EQ(d.refresh, 60);
    EXPECT_EQ(d.valid_low, 0);
    EXPECT_EQ(d.valid_high, 255);
    EXPECT_EQ(d.failsafe_after, 3);
    EXPECT_EQ(d.failsafe_pwm, 255);
    EXPECT_EQ(d.exit_pwm, 255);
    EXPECT_STREQ(d.textfile, "");

    // Besides the values, this text mixes the forms that must be accepted without a fault:
    // comments, blank lines, both kinds of quotes, a carriage return before the newline and a last
    // line that has no newline.
    FanSettings s = settings_of("# a comment\n"
                                "\n"
                                "   \t\n"
                                "  # an indented comment\n"
                                "CURVE=\"0:0\"\r\n"
                                "HYSTERESIS=0\n"
                                "INTERVAL=120\n"
                                "VALID='5:250'\n"
                                "FAILSAFE_AFTER=1000\n"
                                "FAILSAFE_PWM=200\n"
                                "TEXTFILE=/var/lib/prometheus/node-exporter/zelk.prom");
    ASSERT_EQ(s.points, 1);
    EXPECT_EQ(s.hysteresis, 0);
    EXPECT_EQ(s.interval, 120);
    // REFRESH is not given, so it depends on INTERVAL: 120 here, while the first text, with an
    // interval of 10, got 60.
    EXPECT_EQ(s.refresh, 120) << "the larger of 60 and INTERVAL";
    EXPECT_EQ(s.valid_low, 5);
    EXPECT_EQ(s.valid_high, 250);
    EXPECT_EQ(s.failsafe_after, 1000);
    EXPECT_EQ(s.failsafe_pwm, 200);
    EXPECT_EQ(s.exit_pwm, 200) << "EXIT_PWM follows FAILSAFE_PWM";
    EXPECT_STREQ(s.textfile, "/var/lib/prometheus/node-exporter/zelk.prom");

    // The dependent keys stand before the ones they follow by default. A value that was given must
    // survive the later line: EXIT_PWM stays 0 and does not become 7, and REFRESH stays 10, the
    // lowest that an INTERVAL of 10 allows.
    FanSettings e = settings_of("CURVE=1:1\nEXIT_PWM=0\nFAILSAFE_PWM=7\nREFRESH=10\nINTERVAL=10\n");
    EXPECT_EQ(e.exit_pwm, 0);
    EXPECT_EQ(e.refresh, 10);
}

// A text and the complete list of its faults in the order of reporting, without newlines; joined()
// adds those.
struct ConfigCase {
    const char* text;
    std::vector<std::string> errors;
};

// The whole error text is compared, so a follow-on fault fails a case too: a CURVE line that is
// present but wrong must not also be reported as missing.
TEST(FanConfig, EveryFaultIsALineOfItsOwn)
{
    const ConfigCase cases[] = {
        {"", {"f.conf: CURVE is missing"}},
        {"# only a comment\nINTERVAL=5\n", {"f.conf: CURVE is missing"}},
        {"CURVE=1:1\nSPEED=3\n", {"f.conf:2: unknown key \"SPEED\""}},
        {"CURVE=1:1\ncurve=1:1\n", {"f.conf:2: unknown key \"curve\""}},
        {"CURVE=1:1\nCURVE=2:2\n", {"f.conf:2: CURVE given twice (first on line 1)"}},
        {"CURVE=1:1\nINTERVAL\n", {"f.conf:2: not a KEY=VALUE line"}},
        {"CURVE=1:1\nINTERVAL =5\n",
         {"f.conf:2: no blanks are allowed before the key or around \"=\""}},
        {"CURVE=1:1\nINTERVAL= 5\n",
         {"f.conf:2: no blanks are allowed before the key or around \"=\""}},
        {"CURVE=1:1\n INTERVAL=5\n",
         {"f.conf:2: no blanks are allowed before the key or around \"=\""}},
        {"CURVE=1:1\nINTERVAL=0\n", {"f.conf:2: INTERVAL must be a number in 1..3600: \"0\""}},
        {"CURVE=1:1\nINTERVAL=3601\n",
         {"f.conf:2: INTERVAL must be a number in 1..3600: \"3601\""}},
        {"CURVE=1:1\nINTERVAL=99999999999999999999\n",
         {"f.conf:2: INTERVAL must be a number in 1..3600: \"99999999999999999999\""}},
        {"CURVE=1:1\nINTERVAL=\n", {"f.conf:2: INTERVAL must be a number in 1..3600: \"\""}},
        {"CURVE=1:1\nINTERVAL=0x10\n",
         {"f.conf:2: INTERVAL must be a number in 1..3600: \"0x10\""}},
        {"CURVE=1:1\nINTERVAL=+5\n", {"f.conf:2: INTERVAL must be a number in 1..3600: \"+5\""}},
        {"CURVE=1:1\nINTERVAL=5 # seconds\n",
         {"f.conf:2: INTERVAL must be a number in 1..3600: \"5 # seconds\""}},
        {"CURVE=1:1\nHYSTERESIS=256\n",
         {"f.conf:2: HYSTERESIS must be a number in 0..255: \"256\""}},
        {"CURVE=1:1\nFAILSAFE_AFTER=0\n",
         {"f.conf:2: FAILSAFE_AFTER must be a number in 1..1000: \"0\""}},
        {"CURVE=1:1\nFAILSAFE_AFTER=1001\n",
         {"f.conf:2: FAILSAFE_AFTER must be a number in 1..1000: \"1001\""}},
        {"CURVE=1:1\nFAILSAFE_PWM=-1\n",
         {"f.conf:2: FAILSAFE_PWM must be a number in 0..255: \"-1\""}},
        {"CURVE=1:1\nEXIT_PWM=256\n", {"f.conf:2: EXIT_PWM must be a number in 0..255: \"256\""}},
        {"CURVE=1:1\nREFRESH=86401\n",
         {"f.conf:2: REFRESH must be a number in 1..86400: \"86401\""}},
        {"CURVE=1:1\nREFRESH=30\nINTERVAL=31\n",
         {"f.conf:2: REFRESH must be a number in INTERVAL..86400, here 31..86400: \"30\""}},
        {"CURVE=1:1\nVALID=10:5\n",
         {"f.conf:2: VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"10:5\""}},
        {"CURVE=1:1\nVALID=10\n",
         {"f.conf:2: VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"10\""}},
        {"CURVE=1:1\nVALID=0:256\n",
         {"f.conf:2: VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"0:256\""}},
        {"CURVE=\n", {"f.conf:1: CURVE has no points"}},
        {"CURVE='  '\n", {"f.conf:1: CURVE has no points"}},
        {"CURVE= 1:1\n", {"f.conf:1: no blanks are allowed before the key or around \"=\""}},
        {"CURVE=30:60 30:70\n", {"f.conf:1: CURVE temperatures must rise: 30 after 30"}},
        {"CURVE=30:60 20:70\n", {"f.conf:1: CURVE temperatures must rise: 20 after 30"}},
        {"CURVE=30:60 40:50\n", {"f.conf:1: CURVE PWM values must not fall: 50 after 60"}},
        {"CURVE=30:60 40\n", {"f.conf:1: CURVE point \"40\" is not TEMP:PWM, each in 0..255"}},
        {"CURVE=30:256\n", {"f.conf:1: CURVE point \"30:256\" is not TEMP:PWM, each in 0..255"}},
        {"CURVE=30:60,40:70\n",
         {"f.conf:1: CURVE point \"30:60,40:70\" is not TEMP:PWM, each in 0..255"}},
        {"CURVE=\"30:60\n", {"f.conf:1: the quote that opens the value of CURVE is not closed"}},
        {"CURVE='30:60\"\n", {"f.conf:1: the quote that opens the value of CURVE is not closed"}},
        {"CURVE=\"\n", {"f.conf:1: the quote that opens the value of CURVE is not closed"}},
        {"CURVE=1:1\nTEXTFILE=zelk.prom\n",
         {"f.conf:2: TEXTFILE must be an absolute path: \"zelk.prom\""}},
        {"CURVE=1:1\nTEXTFILE=\n", {"f.conf:2: TEXTFILE must be an absolute path: \"\""}},
        {"CURVE=1:1\nTEXTFILE=/var/lib/\n",
         {"f.conf:2: TEXTFILE must name a file, not a directory: \"/var/lib/\""}},
        {"INTERVAL=0\nFOO=1\nHYSTERESIS=x\n",
         {"f.conf:1: INTERVAL must be a number in 1..3600: \"0\"", "f.conf:2: unknown key \"FOO\"",
          "f.conf:3: HYSTERESIS must be a number in 0..255: \"x\"", "f.conf: CURVE is missing"}},
    };
    for (const ConfigCase& c : cases)
        EXPECT_EQ(parse(c.text).errors, joined(c.errors)) << c.text;
    // The length is given because a string built from the literal alone would end at the NUL. It
    // is 10 characters for the first line and 14 for the second, with the NUL and the newline.
    EXPECT_EQ(parse(std::string("CURVE=1:1\nTEXTFILE=/a\0b\n", 24)).errors,
              "f.conf:2: holds a NUL byte\n");

    // Every fault is counted; the first ones are kept, whole.
    std::string many = "CURVE=1:1\n";
    for (int i = 0; i < 40; ++i)
        many += "X=1\n";
    auto config = std::make_unique<FanConfig>();
    zelk::parse_fan_config("f.conf", many.data(), many.size(), config.get());
    EXPECT_EQ(config->error_count, 40);
    EXPECT_STREQ(config->errors[FanConfig::max_errors - 1], "f.conf:33: unknown key \"X\"");

    // A long line is shown in part, never cut in the middle of the prefix.
    std::string longer = "CURVE=1:1\n" + std::string(3000, 'K') + "=1\n";
    std::string error = parse(longer).errors;
    // The 25 characters are the 23 up to and including the opening quote and the first two of the
    // key.
    EXPECT_EQ(error.substr(0, 25), "f.conf:2: unknown key \"KK");
    // The size includes the newline that parse() adds, so the stored line is at least two
    // characters shorter than max_error_length, which leaves room for its closing NUL.
    EXPECT_LT(error.size(), FanConfig::max_error_length);
}

struct CurveCase {
    const char* name;
    // An int and not a byte, because the hysteresis asks the curve at t + HYSTERESIS. Both go up
    // to 255, so 510 is the largest temperature asked for.
    int t;
    int value;
};

TEST(FanDecision, CurveIsLinearRoundedHalfUpAndFlatOutside)
{
    // The slopes are 60/15 = 4 and 135/15 = 9 per degree, so these values are whole and test the
    // interpolation apart from the rounding. For example, 52 lies 7 above 45: 120 + 7 * 9 = 183.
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
    // From 4 to 8 the curve rises from 1 to 2, a quarter per degree: 1.25 at 5 gives 1, 1.5 at 6
    // gives 2. Cutting off the fraction would give 1 at 6 and at 7, and 0 at 1.
    const CurveCase half_cases[] = {
        {"0.5 goes up", 1, 1},
        {"1.25 goes down", 5, 1},
        {"1.5 goes up", 6, 2},
        {"1.75 goes up", 7, 2},
    };
    for (const CurveCase& c : half_cases)
        EXPECT_EQ(zelk::curve_value(halves, c.t), c.value) << c.name;

    // With one point there is no segment to interpolate on, so its value must hold below, at and
    // above its temperature.
    const FanSettings one = curve_of({{40, 100}});
    EXPECT_EQ(zelk::curve_value(one, 0), 100);
    EXPECT_EQ(zelk::curve_value(one, 40), 100);
    EXPECT_EQ(zelk::curve_value(one, 255), 100);
}

// The temperature t and the value v in force go in, value is what must come out. Without
// has_value, v must be ignored, as the row with v = 150 shows: it gives c(10) = 20.
struct HysteresisCase {
    const char* name;
    int t;
    bool has_value;
    int v;
    int value;
};

// A rise is followed at once. On the way down the curve is read 3 degrees higher, and v changes
// only if that result is below it: from v = 100, t = 47 gives c(50) = 100 and stays, t = 46 gives
// c(49) = 98.
TEST(FanDecision, HysteresisBothWays)
{
    // c(t) = 2t between 0:0 and 100:200; HYSTERESIS 3.
    FanSettings s = settings_of("CURVE=0:0 100:200\nHYSTERESIS=3\n");
    // In the last row c(48) = 96 is below v = 97 but c(51) = 102 is above it. The result must be
    // 97: the rule for falling must not raise the value.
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

    FanSettings none = settings_of("CURVE=0:0 100:200\nHYSTERESIS=0\n");
    EXPECT_EQ(zelk::next_value(none, 49, true, 100), 98) << "no hysteresis follows the curve down";
}

// One call of decide(): answered and reading go in, the other fields are the state and the event
// that must come out. The state that goes in is the result of the row before.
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
    // The highest valid reading, 90, gives 180 on this curve, so a value of 222 can come from the
    // failsafe alone.
    FanSettings s =
        settings_of("CURVE=0:0 100:200\nVALID=10:90\nFAILSAFE_AFTER=3\nFAILSAFE_PWM=222\n");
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
    zelk::FanState state;
    for (const StepCase& c : steps) {
        zelk::FanStep step = zelk::decide(s, state, c.answered, c.reading);
        // The state is carried on, so the order of the rows matters. After the failsafe, 20 gives
        // c(20) = 40 at once, where the hysteresis would give c(23) = 46; then 19 gives c(22) =
        // 44, not below 40, and 40 stays. The count also stops at 3 while the failsafe holds.
        state = step.state;
        EXPECT_EQ(state.has_value, c.has_value) << c.name;
        // Until has_value is set there is no value in force, and the number in the field means
        // nothing.
        if (c.has_value) {
            EXPECT_EQ(state.value, c.value) << c.name;
        }
        EXPECT_EQ(state.missed, c.missed) << c.name;
        EXPECT_EQ(state.failsafe, c.failsafe) << c.name;
        EXPECT_EQ(step.event, c.event) << c.name;
    }

    // The limit can be reached before there was a valid reading. The failsafe value must then
    // count as a value although it is 0, which is why has_value is kept apart from the number.
    FanSettings at_once = settings_of("CURVE=0:0\nFAILSAFE_AFTER=1\nFAILSAFE_PWM=0\n");
    zelk::FanStep first = zelk::decide(at_once, zelk::FanState{}, false, 0);
    EXPECT_EQ(first.event, E::failsafe_started);
    EXPECT_TRUE(first.state.has_value);
    EXPECT_EQ(first.state.value, 0);
}

TEST(FanDecision, AReloadStartsTheCurveAgainAndKeepsTheCount)
{
    FanSettings s = settings_of("CURVE=0:0 100:200\nFAILSAFE_PWM=250\n");
    // In order: has_value, value, missed, failsafe. The fan runs at 100 and two readings in a row
    // have failed, one short of the default FAILSAFE_AFTER of 3.
    zelk::FanState running{true, 100, 2, false};
    zelk::FanState after = zelk::reload_state(s, running);
    EXPECT_FALSE(after.has_value);
    EXPECT_EQ(after.missed, 2) << "a reload is no reading";
    EXPECT_FALSE(after.failsafe);
    // If the old value of 100 had survived the reload, the hysteresis would give c(43) = 86 here.
    EXPECT_EQ(zelk::decide(s, after, true, 40).state.value, 80) << "c(t), though below v";
    // This starts from the same state as the line before, not from its result, so the valid
    // reading there has not reset the count of 2.
    zelk::FanStep third = zelk::decide(s, after, false, 0);
    EXPECT_EQ(third.event, zelk::FanEvent::failsafe_started) << "the third in a row, reload or not";
    EXPECT_EQ(third.state.value, 250);

    // A count already at the new FAILSAFE_AFTER: the next reading without
    // a valid one brings the failsafe, a valid one ends the count.
    FanSettings sooner = settings_of("CURVE=0:0 100:200\nFAILSAFE_AFTER=2\n");
    // The count of 2 already equals the new limit while the failsafe is off. decide() must
    // therefore start the failsafe when the limit is reached or passed, and must not expect the
    // count to begin below it.
    zelk::FanState counted = zelk::reload_state(sooner, running);
    EXPECT_FALSE(counted.failsafe) << "the reload itself is no reading";
    EXPECT_EQ(zelk::decide(sooner, counted, false, 0).event, zelk::FanEvent::failsafe_started);
    EXPECT_EQ(zelk::decide(sooner, counted, true, 40).state.missed, 0);

    // In failsafe the value comes from the settings and not from the curve, so a reload replaces
    // 222 by the new 250 at once and keeps the failsafe on until a valid reading.
    zelk::FanState failing{true, 222, 3, true};
    zelk::FanState kept = zelk::reload_state(s, failing);
    EXPECT_TRUE(kept.failsafe);
    EXPECT_EQ(kept.value, 250) << "the new FAILSAFE_PWM";
    EXPECT_EQ(kept.missed, 3);
    EXPECT_EQ(zelk::decide(s, kept, true, 40).event, zelk::FanEvent::readings_back);
}

} // namespace
