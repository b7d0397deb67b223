// SPDX-License-Identifier: MIT
// The settings reader: the fan control's keys and faults, a table of the
// other kinds of key, the size limit, and mutated files by the thousand.

#include "fancontrol/fanconfig.h"
#include "standins/process.h"
#include "standins/text.h"
#include "support/settings.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using zelk::FanSettings;

// Checks the settings reader from single values up to whole files. Texts go to the parser with a
// sink that collects its fault lines, and the tests compare those lines and their count with the
// stored values. The same helpers serve the tables of hand-written cases, a table of keys declared
// here to exercise the reader without the fan control, and a loop of mutated files that must be
// either parsed within bounds or refused line by line. The last tests run the program itself to
// see how it meets the size limit.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// A sink that keeps every line it is handed.
struct Collected {
    // Kept apart rather than joined, so that a test can compare the number of lines as well as
    // their text.
    std::vector<std::string> lines;

    // The sink points back at this object, which must outlive the parse that uses it.
    zelk::FaultSink sink()
    {
        return {[](void* self, const char* line) {
                    static_cast<Collected*>(self)->lines.emplace_back(line);
                },
                this};
    }
};

// The settings, the fault lines of a text and their count.
struct Parsed {
    FanSettings settings;
    std::string errors;
    // What the parser returned. It can exceed the number of lines in errors, since only the first
    // faults are handed out.
    int count = 0;
};

// The text goes to the parser in a buffer of exactly its size, so that
// AddressSanitizer sees a read a byte before or after it.
Parsed parse(const std::string& text, const char* name = "f.conf")
{
    std::unique_ptr<char[]> own(new char[text.size() + 1]);
    std::memcpy(own.get(), text.data(), text.size());
    Parsed parsed;
    Collected faults;
    // The length goes along with the pointer, so a NUL inside the text reaches the parser instead
    // of ending it.
    parsed.count = zelk::parse_fan_config(name, std::string_view(own.get(), text.size()),
                                          &parsed.settings, faults.sink());
    parsed.errors = joined(faults.lines);
    return parsed;
}

// For texts that should have no fault. It uses EXPECT because ASSERT needs a function that returns
// nothing; after a fault the caller still gets the settings, left at their defaults.
FanSettings settings_of(const std::string& text)
{
    Parsed parsed = parse(text);
    EXPECT_EQ(parsed.errors, "") << text;
    return parsed.settings;
}

TEST(FanConfig, DefaultsAndEveryKey)
{
    FanSettings d = settings_of("CURVE=30:60 45:120 60:255\n");
    // An assertion that stops the test, because the next lines read the second point.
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

    // Packs the permitted forms into one text: comments, blank lines, both kinds of quote, a line
    // ending in CR LF and a last line without a newline.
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
    // REFRESH is not given here, so it is derived: the larger of 60 and 120.
    EXPECT_EQ(s.refresh, 120) << "the larger of 60 and INTERVAL";
    EXPECT_EQ(s.valid_low, 5);
    EXPECT_EQ(s.valid_high, 250);
    EXPECT_EQ(s.failsafe_after, 1000);
    EXPECT_EQ(s.failsafe_pwm, 200);
    EXPECT_EQ(s.exit_pwm, 200) << "EXIT_PWM follows FAILSAFE_PWM";
    EXPECT_STREQ(s.textfile, "/var/lib/prometheus/node-exporter/zelk.prom");

    // EXIT_PWM=0 must count as given. If 0 were taken for "not set", the later FAILSAFE_PWM=7
    // would replace it. REFRESH=10 likewise stays at 10, equal to INTERVAL, and is not raised to
    // 60.
    FanSettings e = settings_of("CURVE=1:1\nEXIT_PWM=0\nFAILSAFE_PWM=7\nREFRESH=10\nINTERVAL=10\n");
    EXPECT_EQ(e.exit_pwm, 0);
    EXPECT_EQ(e.refresh, 10);
}

// The text is a C string, so it ends at its first NUL. Cases with a NUL are built outside the
// tables, with an explicit length.
struct ConfigCase {
    const char* text;
    std::vector<std::string> errors;
};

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
        {"CURVE=1:1\nREFRESH=0\n", {"f.conf:2: REFRESH must be a number in 1..86400: \"0\""}},
        {"CURVE=1:1\nINTERVAL=2\nREFRESH=1\n",
         {"f.conf:3: REFRESH must be a number in INTERVAL..86400, here 2..86400: \"1\""}},
        {"CURVE=1:1\nFAILSAFE_PWM=256\n",
         {"f.conf:2: FAILSAFE_PWM must be a number in 0..255: \"256\""}},
        {"CURVE=1:1\nVALID=6:5\n",
         {"f.conf:2: VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"6:5\""}},
        {"CURVE=1:1\nVALID=256:256\n",
         {"f.conf:2: VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"256:256\""}},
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
        {"CURVE=256:30\n", {"f.conf:1: CURVE point \"256:30\" is not TEMP:PWM, each in 0..255"}},
        {"CURVE=30:80 40:80 50:79\n", {"f.conf:1: CURVE PWM values must not fall: 79 after 80"}},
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
    // The lines are compared joined, so an extra, absent or reordered fault fails.
    for (const ConfigCase& c : cases)
        EXPECT_EQ(parse(c.text).errors, joined(c.errors)) << c.text;
    // The 24 bytes are the 10 of the first line and 14 of the second, its NUL and newline
    // included. Without the length the text would stop after "/a".
    EXPECT_EQ(parse(std::string("CURVE=1:1\nTEXTFILE=/a\0b\n", 24)).errors,
              "f.conf:2: holds a NUL byte\n");

    // Every fault is counted; the first ones are handed out, whole.
    std::string many = "CURVE=1:1\n";
    for (int i = 0; i < 40; ++i)
        many += "X=1\n";
    Parsed counted = parse(many);
    EXPECT_EQ(counted.count, 40);
    std::vector<std::string> shown = zelk::test::split_lines(counted.errors);
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(zelk::settings_shown_faults));
    EXPECT_EQ(shown.back(), "f.conf:33: unknown key \"X\"\n");

    // A long line is shown in part, never cut in the middle of the prefix.
    std::string longer = "CURVE=1:1\n" + std::string(3000, 'K') + "=1\n";
    std::string error = parse(longer).errors;
    // The 25 characters are the file name, the line number, the wording, the opening quote and the
    // first two letters of the key.
    EXPECT_EQ(error.substr(0, 25), "f.conf:2: unknown key \"KK");
    // The key alone has 3000 characters, so this holds only if the quoted piece is shortened.
    EXPECT_LT(error.size(), zelk::settings_fault_length);
}

// Each range at both ends, and equal values where the rules allow them:
// what a sound file keeps.  The values just beyond are refused in the
// table of faults above.
TEST(FanConfig, EveryRangeKeepsItsLowestAndHighestValue)
{
    struct KeptCase {
        const char* text;
        // A pointer to a member, so that one table can check different int fields.
        int FanSettings::*field;
        int value;
    };
    // A row checks one field, so a text that sets two is listed twice, as with VALID=0:0 for both
    // its ends.
    const KeptCase cases[] = {
        {"CURVE=1:1\nHYSTERESIS=0\n", &FanSettings::hysteresis, 0},
        {"CURVE=1:1\nHYSTERESIS=255\n", &FanSettings::hysteresis, 255},
        {"CURVE=1:1\nINTERVAL=1\n", &FanSettings::interval, 1},
        {"CURVE=1:1\nINTERVAL=3600\n", &FanSettings::interval, 3600},
        // REFRESH's floor is INTERVAL, given before or after it.
        {"CURVE=1:1\nINTERVAL=1\nREFRESH=1\n", &FanSettings::refresh, 1},
        {"CURVE=1:1\nREFRESH=3600\nINTERVAL=3600\n", &FanSettings::refresh, 3600},
        {"CURVE=1:1\nREFRESH=86400\n", &FanSettings::refresh, 86400},
        // Not given: the larger of 60 and INTERVAL.
        {"CURVE=1:1\nINTERVAL=59\n", &FanSettings::refresh, 60},
        {"CURVE=1:1\nINTERVAL=60\n", &FanSettings::refresh, 60},
        {"CURVE=1:1\nINTERVAL=61\n", &FanSettings::refresh, 61},
        {"CURVE=1:1\nINTERVAL=3600\n", &FanSettings::refresh, 3600},
        // LOW may equal HIGH, at either end.
        {"CURVE=1:1\nVALID=0:0\n", &FanSettings::valid_low, 0},
        {"CURVE=1:1\nVALID=0:0\n", &FanSettings::valid_high, 0},
        {"CURVE=1:1\nVALID=255:255\n", &FanSettings::valid_low, 255},
        {"CURVE=1:1\nVALID=255:255\n", &FanSettings::valid_high, 255},
        {"CURVE=1:1\nFAILSAFE_AFTER=1\n", &FanSettings::failsafe_after, 1},
        {"CURVE=1:1\nFAILSAFE_AFTER=1000\n", &FanSettings::failsafe_after, 1000},
        {"CURVE=1:1\nFAILSAFE_PWM=0\n", &FanSettings::failsafe_pwm, 0},
        {"CURVE=1:1\nFAILSAFE_PWM=0\n", &FanSettings::exit_pwm, 0},
        {"CURVE=1:1\nFAILSAFE_PWM=255\nEXIT_PWM=0\n", &FanSettings::failsafe_pwm, 255},
        {"CURVE=1:1\nFAILSAFE_PWM=255\nEXIT_PWM=0\n", &FanSettings::exit_pwm, 0},
        {"CURVE=1:1\nFAILSAFE_PWM=0\nEXIT_PWM=255\n", &FanSettings::exit_pwm, 255},
    };
    for (const KeptCase& c : cases)
        EXPECT_EQ(settings_of(c.text).*c.field, c.value) << c.text;

    // A curve: each number 0..255, temperatures rising, and PWM values
    // that may stay level for a while.
    std::string every_temperature = "CURVE=";
    std::vector<std::pair<int, int>> rising;
    for (int t = 0; t <= 255; ++t) {
        // Halving makes every PWM value appear twice: 0 and 1 give 0, 2 and 3 give 1, up to 127
        // for 254 and 255. The curve is therefore level and rising by turns. The value also ends
        // in a blank, which adds no point.
        every_temperature += std::to_string(t) + ":" + std::to_string(t / 2) + " ";
        // The expected points are built in the same loop as the text, so the two cannot drift
        // apart.
        rising.emplace_back(t, t / 2);
    }
    struct CurveCase {
        std::string text;
        std::vector<std::pair<int, int>> points;
    };
    // The single steps from 0 to 255 and the flat curves at PWM 0 and 255 take both numbers to
    // their limits, and the last row uses all 256 temperatures at once.
    const CurveCase curves[] = {
        {"CURVE=30:80 40:80 60:255\n", {{30, 80}, {40, 80}, {60, 255}}},
        {"CURVE=0:0 255:255\n", {{0, 0}, {255, 255}}},
        {"CURVE=0:0 255:0\n", {{0, 0}, {255, 0}}},
        {"CURVE=0:255 255:255\n", {{0, 255}, {255, 255}}},
        {"CURVE=255:0\n", {{255, 0}}},
        {every_temperature + "\n", rising},
    };
    for (const CurveCase& c : curves) {
        FanSettings s = settings_of(c.text);
        std::vector<std::pair<int, int>> points;
        // Only the first s.points entries are copied, so the vectors also differ when the number
        // of points does.
        for (int i = 0; i < s.points; ++i)
            points.emplace_back(s.curve[i].temp, s.curve[i].pwm);
        // The message is cut to 40 characters because the longest text holds 256 points.
        EXPECT_EQ(points, c.points) << c.text.substr(0, 40);
    }

    // TEXTFILE fills its array to the last byte but the NUL, and no further.
    const std::string longest = "/" + std::string(zelk::max_textfile_path - 2, 'x');
    // A slash and two fewer letters than the array's size leave one byte for the NUL: 4095
    // characters in 4096 bytes.
    EXPECT_STREQ(settings_of("CURVE=1:1\nTEXTFILE=" + longest + "\n").textfile, longest.c_str());
    // One letter more makes 4096 characters, for which the NUL has no room.
    Parsed longer = parse("CURVE=1:1\nTEXTFILE=" + longest + "x\n");
    EXPECT_EQ(longer.errors, "f.conf:2: TEXTFILE is longer than 4095 bytes\n");
    // Too long a path is one fault, with no second one about its form.
    EXPECT_EQ(longer.count, 1);
}

TEST(FanConfig, FaultySettingsLeaveTheOnesGivenAsTheyWere)
{
    FanSettings in_force;
    // Neither the default 10 nor the 5 in the text, so a reset to defaults shows as clearly as a
    // stored value.
    in_force.interval = 77;
    Collected faults;
    EXPECT_EQ(zelk::parse_fan_config("f.conf", "CURVE=1:1\nINTERVAL=5\nHYSTERESIS=x\n", &in_force,
                                     faults.sink()),
              1);
    EXPECT_EQ(in_force.interval, 77) << "a faulty file changed the settings in force";
    EXPECT_EQ(in_force.points, 0);
}

// Lines at the edges of the form, for the fan control's keys.
TEST(SettingsFile, LinesAtTheEdges)
{
    // The first "=" divides a line, so "CURVE==1:1" gives the value "=1:1", and a line that begins
    // with "=" has an empty key. One CR at the end belongs to the line ending; of two, the first
    // stays in the value and is quoted as \x0d. A faulty CURVE=x still counts as the first one,
    // which makes the next CURVE a repeat.
    const ConfigCase cases[] = {
        {"=x\n", {"f.conf:1: unknown key \"\"", "f.conf: CURVE is missing"}},
        {"=", {"f.conf:1: unknown key \"\"", "f.conf: CURVE is missing"}},
        {"CURVE=1:1\n=1:1\n", {"f.conf:2: unknown key \"\""}},
        {" =x\n",
         {"f.conf:1: no blanks are allowed before the key or around \"=\"",
          "f.conf: CURVE is missing"}},
        {"==\n", {"f.conf:1: unknown key \"\"", "f.conf: CURVE is missing"}},
        {"CURVE==1:1\n", {"f.conf:1: CURVE point \"=1:1\" is not TEMP:PWM, each in 0..255"}},
        {"\r", {"f.conf: CURVE is missing"}},
        {"CURVE=1:1\r\r\n", {"f.conf:1: CURVE point \"1:1\\x0d\" is not TEMP:PWM, each in 0..255"}},
        {"CURVE=1:1", {}},
        {"\n\nCURVE=1:1\n\n", {}},
        // A key written with blanks is there, not missing, and a second one
        // is given twice.
        {"CURVE =1:1\nCURVE=2:2\n",
         {"f.conf:1: no blanks are allowed before the key or around \"=\"",
          "f.conf:2: CURVE given twice (first on line 1)"}},
        {"CURVE=1:1\nCURVE=1:1\nCURVE=1:1\n",
         {"f.conf:2: CURVE given twice (first on line 1)",
          "f.conf:3: CURVE given twice (first on line 1)"}},
        {"CURVE=x\nCURVE=1:1\n",
         {"f.conf:1: CURVE point \"x\" is not TEMP:PWM, each in 0..255",
          "f.conf:2: CURVE given twice (first on line 1)"}},
    };
    // A row with an empty list demands that there be no fault.
    for (const ConfigCase& c : cases)
        EXPECT_EQ(parse(c.text).errors, joined(c.errors)) << c.text;
    // Only the text that is there: a NUL after the last line ends none.
    EXPECT_EQ(parse(std::string("CURVE=1:1\n\0", 11)).errors, "f.conf:2: holds a NUL byte\n");
}

// A table with a key of each kind the reader stores itself, as a service
// declares it.
struct PlanSettings {
    // These initial values are what the table below expects wherever a key is absent or refused.
    char timers[zelk::settings_text_size] = "zelk-wake-*.timer";
    bool wake = true;
    int early = 0;
    // Outside the 1..99 that parse_odd accepts, so it can only mean that nothing was stored.
    int odd = -1; // of its own parser: an odd number
};

// The parser for a key with a rule of its own. It reports through the line, which supplies the
// file name and number, and stores only after both tests pass, so a refused value leaves the field
// alone.
void parse_odd(PlanSettings& s, std::string_view value, const zelk::SettingsLine& line)
{
    int n = 0;
    // The range test comes first, so n % 2 is only looked at for a number that was parsed. The
    // value 8 passes the range and fails here as even.
    if (!zelk::parse_decimal(value, 1, 99, &n) || n % 2 == 0) {
        line.fault("ODD must be odd: \"%s\"", zelk::shown(value).text);
        return;
    }
    s.odd = n;
}

// A check on a text before it is stored. Returning false keeps the old text, and the fault must be
// reported here: the reader adds none, as the single expected line for "/etc/x.timer" shows.
bool check_no_slash(std::string_view value, const zelk::SettingsLine& line)
{
    if (value.find('/') == std::string_view::npos)
        return true;
    line.fault("TIMERS names units, not paths");
    return false;
}

// The order of the rows matters: the array of line numbers has the same order, so moving a row
// means reordering the numbers in every PlanCase.
constexpr zelk::SettingsKey<PlanSettings> plan_keys[] = {
    zelk::text_key("TIMERS", &PlanSettings::timers, check_no_slash),
    zelk::yes_no_key("WAKE", &PlanSettings::wake),
    zelk::number_key("EARLY", &PlanSettings::early, 0, 86400),
    zelk::own_key("ODD", parse_odd),
};
// Taken from the table, so the arrays grow with it.
constexpr std::size_t plan_key_count = std::size(plan_keys);

struct PlanCase {
    const char* text;
    std::vector<std::string> errors;
    const char* timers;
    bool wake;
    int early;
    int odd;
    // The line on which each key was first given, in the order of plan_keys, and 0 for a key that
    // is absent.
    int lines[plan_key_count];
};

TEST(SettingsFile, EachKindOfKeyStoresWhereItsRowSays)
{
    const std::string long_text(4095, 'x');
    const std::string too_long(4096, 'x');
    // Unlike the fan control's parser, this one stores each sound value as it goes, faults or not:
    // after WAKE=no and a second WAKE=yes the field is false and its line is 1. A refused value
    // still records its line, even with a blank before the "=", as EARLY has in the last row.
    const PlanCase cases[] = {
        {"", {}, "zelk-wake-*.timer", true, 0, -1, {0, 0, 0, 0}},
        {"# defaults\n\n", {}, "zelk-wake-*.timer", true, 0, -1, {0, 0, 0, 0}},
        {"TIMERS='a-*.timer b.timer'\nWAKE=no\nEARLY=86400\nODD=7\n",
         {},
         "a-*.timer b.timer",
         false,
         86400,
         7,
         {1, 2, 3, 4}},
        {"EARLY=\"0\"\nWAKE=yes\nTIMERS=\n", {}, "", true, 0, -1, {3, 2, 1, 0}},
        {"WAKE=Yes\n",
         {"p.conf:1: WAKE must be yes or no: \"Yes\""},
         "zelk-wake-*.timer",
         true,
         0,
         -1,
         {0, 1, 0, 0}},
        {"WAKE=\n",
         {"p.conf:1: WAKE must be yes or no: \"\""},
         "zelk-wake-*.timer",
         true,
         0,
         -1,
         {0, 1, 0, 0}},
        {"WAKE=no\nWAKE=yes\n",
         {"p.conf:2: WAKE given twice (first on line 1)"},
         "zelk-wake-*.timer",
         false,
         0,
         -1,
         {0, 1, 0, 0}},
        {"EARLY=86401\n",
         {"p.conf:1: EARLY must be a number in 0..86400: \"86401\""},
         "zelk-wake-*.timer",
         true,
         0,
         -1,
         {0, 0, 1, 0}},
        {"ODD=8\n",
         {"p.conf:1: ODD must be odd: \"8\""},
         "zelk-wake-*.timer",
         true,
         0,
         -1,
         {0, 0, 0, 1}},
        {"TIMERS=/etc/x.timer\n",
         {"p.conf:1: TIMERS names units, not paths"},
         "zelk-wake-*.timer",
         true,
         0,
         -1,
         {1, 0, 0, 0}},
        {"TIMERS=\"a.timer\n",
         {"p.conf:1: the quote that opens the value of TIMERS is not closed"},
         "zelk-wake-*.timer",
         true,
         0,
         -1,
         {1, 0, 0, 0}},
        {"X=1\n\nEARLY =1\n",
         {"p.conf:1: unknown key \"X\"",
          "p.conf:3: no blanks are allowed before the key or around \"=\""},
         "zelk-wake-*.timer",
         true,
         0,
         -1,
         {0, 0, 3, 0}},
    };
    for (const PlanCase& c : cases) {
        PlanSettings s;
        // No case expects a 9, so an entry that the parser failed to set, including the 0 for an
        // absent key, would show.
        int lines[plan_key_count] = {9, 9, 9, 9};
        Collected faults;
        zelk::SettingsFile file("p.conf", faults.sink());
        file.parse(c.text, plan_keys, &s, lines);
        EXPECT_EQ(joined(faults.lines), joined(c.errors)) << c.text;
        // The reader's own count has to agree with the number of lines it handed out.
        EXPECT_EQ(file.faults(), static_cast<int>(c.errors.size())) << c.text;
        EXPECT_STREQ(s.timers, c.timers) << c.text;
        EXPECT_EQ(s.wake, c.wake) << c.text;
        EXPECT_EQ(s.early, c.early) << c.text;
        EXPECT_EQ(s.odd, c.odd) << c.text;
        // The key's name goes into the message, since an index alone would not say which row is
        // wrong.
        for (std::size_t i = 0; i < plan_key_count; ++i)
            EXPECT_EQ(lines[i], c.lines[i]) << c.text << " key " << plan_keys[i].name;
    }

    // A text fills its array to the last byte but the NUL, and no further.
    for (const std::string& text : {long_text, too_long}) {
        PlanSettings s;
        int lines[plan_key_count];
        Collected faults;
        zelk::SettingsFile file("p.conf", faults.sink());
        file.parse("TIMERS=" + text + "\n", plan_keys, &s, lines);
        // With an array of 4096 bytes, 4095 characters and the NUL just fit.
        if (text.size() < zelk::settings_text_size) {
            EXPECT_EQ(faults.lines, std::vector<std::string>{});
            EXPECT_EQ(std::string(s.timers), text);
        } else {
            EXPECT_EQ(faults.lines,
                      std::vector<std::string>{"p.conf:1: TIMERS is longer than 4095 bytes"});
            // A text that is too long is refused whole, not cut to fit, so the default is still
            // there.
            EXPECT_STREQ(s.timers, "zelk-wake-*.timer");
        }
    }
}

TEST(SettingsFile, ValuesOfTheSharedParsers)
{
    struct DecimalCase {
        const char* text;
        int low;
        int high;
        bool ok;
        int value;
    };
    // Digits alone make a number: "-1" is refused although the range of its row begins at -5, and
    // so are blanks and "1e3". Leading zeros do not change the base, so "007" is 7. The value
    // 2147483648 is one more than a 32-bit int can hold and has to be refused rather than wrapped
    // round.
    const DecimalCase decimals[] = {
        {"0", 0, 86400, true, 0},
        {"86400", 0, 86400, true, 86400},
        {"007", 0, 10, true, 7},
        {"86401", 0, 86400, false, 0},
        {"2147483648", 0, 2147483647, false, 0},
        {"2147483647", 0, 2147483647, true, 2147483647},
        {"4", 5, 9, false, 0},
        {"", 0, 9, false, 0},
        {"-1", -5, 9, false, 0},
        {" 1", 0, 9, false, 0},
        {"1 ", 0, 9, false, 0},
        {"1e3", 0, 9999, false, 0},
    };
    for (const DecimalCase& c : decimals) {
        // No accepted value is negative, so -42 afterwards proves that a refused text left the
        // output untouched.
        int value = -42;
        EXPECT_EQ(zelk::parse_decimal(c.text, c.low, c.high, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -42) << c.text;
    }
    struct YesNoCase {
        const char* text;
        bool ok;
        bool value;
    };
    const YesNoCase words[] = {
        {"yes", true, true}, {"no", true, false}, {"YES", false, false}, {"yes ", false, false},
        {"y", false, false}, {"1", false, false}, {"", false, false},    {"nope", false, false},
    };
    for (const YesNoCase& c : words) {
        // A bool has no spare value to mark "untouched", so each word is tried with both starting
        // values.
        for (bool before : {false, true}) {
            bool value = before;
            EXPECT_EQ(zelk::parse_yes_no(c.text, &value), c.ok) << c.text;
            EXPECT_EQ(value, c.ok ? c.value : before) << c.text;
        }
    }
}

// A directory of the test's own for settings files, removed with what it
// holds at the end.
class SettingsFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one, or the pattern would begin at the root
        // directory.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelk-settings-XXXXXX";
        // mkdtemp writes the chosen letters into the pattern itself, so it needs the string's own
        // characters and not a constant.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
        // Set only once the directory exists. After a failure it stays empty, and TearDown then
        // removes no directory.
        dir_ = pattern;
    }

    void TearDown() override
    {
        // The files go first because rmdir takes only an empty directory. A path written many
        // times is listed as often, and the repeated unlink merely fails.
        for (const std::string& path : made_)
            ::unlink(path.c_str());
        if (!dir_.empty())
            ::rmdir(dir_.c_str());
    }

    // Writes text to a file of that name in the directory, mode 0600.
    std::string write(const char* name, const std::string& text)
    {
        std::string path = dir_ + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        // The path is returned even so; the failed expectation has already marked the test.
        if (fd < 0)
            return path;
        // Noted before the write, so that a file left incomplete is removed too.
        made_.push_back(path);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(::close(fd), 0);
        return path;
    }

    // The fan control's reading of path.
    Parsed read(const std::string& path)
    {
        // The counterpart of parse() for a file on disk. Both fill the same structure, which lets
        // the mutation test compare the two directly.
        Parsed parsed;
        Collected faults;
        parsed.count = zelk::read_fan_config(path.c_str(), &parsed.settings, faults.sink());
        parsed.errors = joined(faults.lines);
        return parsed;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

// A comment that pads a file with a curve to exactly size bytes.
std::string padded_to(std::size_t size)
{
    const std::string curve = "CURVE=1:1\n";
    // The 2 is for the "#" and the final newline: a size of 65536 gives 65536 - 10 - 2 = 65524
    // letters. The size must be at least 12, since the subtraction is unsigned and would wrap
    // round below that.
    return curve + "#" + std::string(size - curve.size() - 2, 'p') + "\n";
}

TEST_F(SettingsFiles, AFileLargerThan64KiBIsRefusedAlone)
{
    std::string largest = write("largest.conf", padded_to(65536));
    Parsed read_largest = read(largest);
    EXPECT_EQ(read_largest.errors, "");
    // The curve was read, so the largest size permitted is parsed and not merely tolerated.
    EXPECT_EQ(read_largest.settings.points, 1);

    // One byte more, and nothing of the file is parsed: no "CURVE is
    // missing", no fault of its lines.
    std::string larger = write("larger.conf", "X\n" + padded_to(65536));
    Parsed refused = read(larger);
    EXPECT_EQ(refused.errors, larger + ": larger than 65536 bytes\n");
    EXPECT_EQ(refused.count, 1);

    // A sparse file of 256 MiB costs no more than its first byte would.
    std::string huge = write("huge.conf", "");
    // Lengthens the empty file to 268435456 bytes without writing any data.
    ASSERT_EQ(::truncate(huge.c_str(), 256L << 20), 0) << std::strerror(errno);
    EXPECT_EQ(read(huge).errors, huge + ": larger than 65536 bytes\n");
}

// A fixed-seed generator: the same files on every run and every machine.
class Mutator
{
public:
    // The seed must not be 0: shifts and exclusive-ors of 0 give 0 again, and every number after
    // it would be 0 too.
    explicit Mutator(std::uint64_t seed) : state_(seed) {}

    // xorshift64*
    std::uint64_t next()
    {
        // The three steps change the state; the multiplication below shapes only the number
        // returned and is not fed back.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 2685821657736338717ULL;
    }
    // A number in 0..n-1. For n of 0 it gives 0, which avoids a division by zero; the slight bias
    // of the remainder does not matter here.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

    // A byte the parser has a rule for, or any byte.
    char byte()
    {
        // A list of characters and not a string literal, so no NUL is appended and sizeof counts
        // exactly the 15 listed.
        static const char special[] = {'=', '\0', '\r', '\n', '"', '\'', ' ', '\t',
                                       '#', ':',  '0',  '9',  '/', 'A',  '_'};
        // Half the bytes come from the list. Drawn evenly from all 256 values, the characters that
        // matter would be rare.
        if (below(2) == 0)
            return special[below(sizeof special)];
        return static_cast<char>(below(256));
    }

    // The offset of the start of a line of text, the first line a third
    // of the time.
    std::size_t line_start(const std::string& text)
    {
        // The test for an empty text keeps find from being given an offset drawn from nothing.
        if (below(3) == 0 || text.empty())
            return 0;
        std::size_t at = text.find('\n', below(text.size()));
        // For "a\nbc" and a draw of 0 or 1 the newline is found at 1 and the result is 2. A
        // newline at the very end gives the text's size, which is still a valid place to insert.
        return at == std::string::npos ? 0 : at + 1;
    }

    // text with one to four changes.
    std::string mutated(std::string text)
    {
        for (std::size_t n = 1 + below(4); n > 0; --n) {
            // May equal the size, meaning the end of the text, which insert and erase both accept.
            // It is drawn again for every change because the size has moved.
            std::size_t at = below(text.size() + 1);
            switch (below(8)) {
            case 0: // a bit flipped
                // An empty text has no bit to flip, and the remainder below would divide by zero.
                // For other texts the remainder brings an offset at the end back to the first
                // byte.
                if (!text.empty())
                    text[at % text.size()] ^= static_cast<char>(1U << below(8));
                break;
            case 1: // bytes put in
                // One to eight bytes at the same offset. The iterator is made anew each time,
                // because an insertion may move the string's storage.
                for (std::size_t i = 1 + below(8); i > 0; --i)
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte());
                break;
            case 2: // bytes cut
                // The count may run past the end; erase then stops there.
                text.erase(at, 1 + below(16));
                break;
            case 3: { // a line given twice
                std::size_t start = line_start(text);
                std::size_t end = text.find('\n', start);
                // On the last line, if it has no newline, the count is npos and the rest of the
                // text is taken.
                std::string line = text.substr(start, end == std::string::npos ? end : end - start);
                // The copy goes to a line start drawn separately, so it can land before the
                // original as well as after it.
                text.insert(line_start(text), line + "\n");
                break;
            }
            case 4: // '=' at the start of a line
                // Produces lines with an empty key, which the test counts when one opens the file.
                text.insert(line_start(text), 1, '=');
                break;
            case 5: { // an overlong line, now and then too long for the file
                // One time in twenty the line alone reaches 65536 bytes and its newline takes the
                // file past the limit. Otherwise it has 200 to 5199 characters, past what a fault
                // line can quote.
                std::size_t length = below(20) == 0 ? 65536 : 200 + below(5000);
                text.insert(line_start(text), std::string(length, "K=1 "[below(4)]) + "\n");
                break;
            }
            case 6: // a NUL
                text.insert(at, 1, '\0');
                break;
            default: // a CR, at a line's end or anywhere
                // Without a newline after the offset, find gives npos and the smaller of the two
                // is the end of the text.
                text.insert(below(2) == 0 ? std::min(text.find('\n', at), text.size()) : at, 1,
                            '\r');
                break;
            }
        }
        return text;
    }

private:
    std::uint64_t state_;
};

// Whether line reads "FILE:LINE: what" with LINE in 1..lines, or "FILE: what".
bool is_fault_line(const std::string& line, const std::string& file, std::size_t lines)
{
    // The file name and its colon must open the line, and a newline inside would mean two messages
    // in one. A line shorter than the prefix simply compares unequal.
    if (line.compare(0, file.size() + 1, file + ":") != 0 || line.find('\n') != std::string::npos)
        return false;
    std::size_t at = file.size() + 1;
    std::size_t digits = at;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
        ++digits;
    // No digits means the form without a line number, for a fault of the file as a whole; then
    // only the blank and the text are left to check.
    if (digits > at) {
        unsigned long number = std::strtoul(line.substr(at, digits - at).c_str(), nullptr, 10);
        // A number too large for strtoul comes back as its largest value and fails the comparison
        // with lines.
        if (number < 1 || number > lines || digits == line.size() || line[digits] != ':')
            return false;
        at = digits + 1;
    }
    // Something must follow the blank. In "f.conf:2: x" the blank is at 9, and the length 11 is
    // above 10; with the x gone it would not be.
    return line.size() > at + 1 && line[at] == ' ';
}

// What the fan control may run with: every value within its bounds.
std::string unsound(const FanSettings& s)
{
    // Checked before the loop, which uses the count to index the curve.
    if (s.points < 1 || s.points > zelk::max_curve_points)
        return "points " + std::to_string(s.points);
    for (int i = 0; i < s.points; ++i) {
        const zelk::CurvePoint& p = s.curve[i];
        // Temperatures must strictly rise, while PWM values may stay level. The first point has
        // none before it to compare with.
        if (p.temp < 0 || p.temp > 255 || p.pwm < 0 || p.pwm > 255 ||
            (i > 0 && (p.temp <= s.curve[i - 1].temp || p.pwm < s.curve[i - 1].pwm)))
            return "curve point " + std::to_string(i);
    }
    if (s.hysteresis < 0 || s.hysteresis > 255 || s.interval < 1 || s.interval > 3600 ||
        s.refresh < s.interval || s.refresh > 86400 || s.valid_low < 0 ||
        s.valid_low > s.valid_high || s.valid_high > 255 || s.failsafe_after < 1 ||
        s.failsafe_after > 1000 || s.failsafe_pwm < 0 || s.failsafe_pwm > 255 || s.exit_pwm < 0 ||
        s.exit_pwm > 255)
        return "a number out of range";
    // Bounded by the array, so a missing NUL is found without reading past the end: the length
    // then equals the array's size.
    std::size_t length = strnlen(s.textfile, sizeof s.textfile);
    if (length == sizeof s.textfile ||
        (length > 0 && (s.textfile[0] != '/' || s.textfile[length - 1] == '/')))
        return "TEXTFILE";
    // Empty means sound, so a failed assertion prints the name of what was wrong.
    return "";
}

// The first bytes of text, as hex pairs.
std::string head_of(const std::string& text)
{
    // At most 64 bytes, in hex because mutated text may hold NULs and control bytes that a
    // terminal would not show.
    std::string head = text.substr(0, 64);
    return zelk::test::hex_bytes(std::vector<std::uint8_t>(head.begin(), head.end()));
}

// Under the sanitizer build a read outside the file's buffer ends the
// whole run with a report: the test fails without its last line.
TEST_F(SettingsFiles, MutatedFilesAreParsedOrRefusedLineByLine)
{
    // Seeds of different shape: the packaged example, a file with nearly every key, one with
    // quotes and CR LF endings, and a single line without a newline.
    const std::vector<std::string> seeds = {
        zelk::test::file_text(ZELK_SOURCE_DIR "/packaging/zelk-fancontrol.conf.example"),
        "CURVE=30:60 45:120 60:255\nHYSTERESIS=3\nINTERVAL=10\nREFRESH=60\nVALID=5:250\n"
        "FAILSAFE_AFTER=3\nFAILSAFE_PWM=255\nEXIT_PWM=200\nTEXTFILE=/var/lib/zelk.prom\n",
        "# quoted\r\nCURVE='0:0 255:255'\r\nVALID=\"0:255\"\r\nTEXTFILE='/a/b'\r\n",
        "CURVE=1:1",
    };
    // An unread example would leave a quarter of the runs mutating the wrong text.
    ASSERT_NE(seeds[0].find("CURVE="), std::string::npos) << "the example was not read";
    Mutator mutator(0x5eed2024);
    int parsed = 0;
    int refused = 0;
    int too_large = 0;
    int empty_key_first = 0;
    // The seeds take turns, so each of the four gets 750 mutations.
    for (int n = 0; n < 3000; ++n) {
        std::string text = mutator.mutated(seeds[static_cast<std::size_t>(n) % seeds.size()]);
        // The same file is truncated and written anew every time, so nothing of the previous text
        // can remain.
        std::string path = write("fuzz.conf", text);
        Parsed got = read(path);
        // Newlines, plus one for a last line that has none: "a\nb" has two lines and an empty text
        // has none. This bounds the line numbers that faults may name.
        std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            (!text.empty() && text.back() != '\n' ? 1 : 0);
        std::string what = "file " + std::to_string(n) + " begins " + head_of(text);
        std::vector<std::string> shown = zelk::test::split_lines(got.errors);
        if (got.count == 0) {
            ++parsed;
            // Assertions, so that the loop stops at the first bad file instead of reporting
            // thousands.
            ASSERT_EQ(got.errors, "") << what;
            // A file without faults must give settings that the fan control could run with,
            // whatever the mutation did.
            ASSERT_EQ(unsound(got.settings), "") << what;
        } else {
            ++refused;
            // Faults beyond the shown ones are counted without a line of their own.
            ASSERT_EQ(shown.size(),
                      static_cast<std::size_t>(std::min(got.count, zelk::settings_shown_faults)))
                << what;
        }
        for (std::string line : shown) {
            // The pieces keep their newline, and is_fault_line refuses one.
            line.pop_back();
            ASSERT_TRUE(is_fault_line(line, path, lines)) << what << "\n" << line;
        }
        if (text.size() > zelk::settings_max_size) {
            ++too_large;
            // Such a file counts among the refused as well. Its one fault is about the size and
            // not about its lines, so it is not compared with the text parsed from memory.
            ASSERT_EQ(got.errors, path + ": larger than 65536 bytes\n") << what;
            continue;
        }
        // A mutation can leave nothing, and reading index 0 of an empty std::string is defined to
        // give a NUL.
        if (text[0] == '=')
            ++empty_key_first;
        // The text parsed from memory reads as the file does.
        Parsed from_text = parse(text, path.c_str());
        // The path is passed to parse() as the name, so both sets of lines carry the same prefix.
        ASSERT_EQ(from_text.errors, got.errors) << what;
        ASSERT_EQ(from_text.count, got.count) << what;
    }
    // The mutations reached every outcome.
    EXPECT_GT(parsed, 100);
    // These floors keep the loop from passing without having tested much, for instance if a change
    // to the mutations made nearly every file sound.
    EXPECT_GT(refused, 1000);
    EXPECT_GT(too_large, 10);
    EXPECT_GT(empty_key_first, 10);
}

// The size limit as the fan control meets it.
class SettingsSize : public zelk::test::SandboxTest
{
};

// The size is judged before the read: a larger file's bytes are never read.
TEST_F(SettingsSize, ALargerFileIsRefusedBeforeAByteIsRead)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    struct Case {
        const char* path;
        std::size_t size;
        int status;
        bool read;
    };
    // The two sizes lie on either side of the limit. The sound file must show a read in its trace,
    // which proves that the trace would have caught one in the other case.
    const Case cases[] = {
        {"/tmp/largest.conf", 65536, 0, true},
        {"/tmp/larger.conf", 65537, 2, false},
    };
    for (const Case& c : cases) {
        int fd = ::open(c.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << c.path;
        std::string text = padded_to(c.size);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::close(fd), 0);
        // The traced program only checks the file, so the run ends by itself, and strace keeps to
        // calls on this path, which leaves out reads of libraries.
        zelk::test::RunOptions options;
        // Only the calls on the settings file are traced.
        options.args = {"-qq",
                        "-o",
                        "/tmp/trace",
                        "-P",
                        c.path,
                        "-e",
                        "trace=openat,read",
                        zelk::test::tool_path("zelk-fancontrol"),
                        "--check",
                        "-c",
                        c.path};
        // LeakSanitizer cannot work under ptrace, and its complaint would alter the status
        // compared below.
        options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
        zelk::test::RunResult r = zelk::test::run_tool(strace, options);
        EXPECT_EQ(r.status, c.status) << c.path << ": " << r.err;
        std::vector<zelk::test::TracedCall> calls =
            zelk::test::parse_trace(zelk::test::file_text("/tmp/trace"));
        bool opened = false;
        bool read = false;
        for (const zelk::test::TracedCall& call : calls) {
            opened = opened || call.name == "openat";
            read = read || call.name == "read";
        }
        // Without this, an empty trace would count as proof that nothing was read.
        EXPECT_TRUE(opened) << c.path << ": the trace saw no openat";
        EXPECT_EQ(read, c.read) << c.path;
        if (!c.read) {
            EXPECT_EQ(r.err,
                      std::string("zelk-fancontrol: ") + c.path + ": larger than 65536 bytes\n");
        }
    }
}

// A file may hold more than its size said (/proc's say 0, others grow):
// what is read is bounded too.  The fan control's own environment, one
// variable of 70000 bytes, is such a file, owned by the user, mode 0400.
TEST_F(SettingsSize, AFileThatHoldsMoreThanItsSizeIsRefusedAtTheLimit)
{
    struct stat st {
    };
    // The test looks at its own entry to confirm what the case rests on: a regular file whose size
    // is given as 0, so a judgement by size alone would let it through.
    ASSERT_EQ(stat("/proc/self/environ", &st), 0) << std::strerror(errno);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
    zelk::test::RunOptions options;
    // In the program that is run, "self" means that program, so it reads the environment set below
    // and not the test's.
    options.args = {"--check", "-c", "/proc/self/environ"};
    // The value alone is 70000 bytes, past the 65536 permitted, whatever other variables there
    // are.
    options.env = {{"ZELK_PADDING", std::string(70000, 'p')}};
    zelk::test::RunResult r = zelk::test::run_tool("zelk-fancontrol", options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The same words as for a file whose size was known beforehand, and no complaint about the
    // form of its contents.
    EXPECT_EQ(r.err, "zelk-fancontrol: /proc/self/environ: larger than 65536 bytes\n");
}

} // namespace
