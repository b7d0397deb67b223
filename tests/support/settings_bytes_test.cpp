// SPDX-License-Identifier: MIT
// Odd bytes in a settings file, as the shared reader reads it for the fan
// control (the planner's cases are in tests/wakeplan): a byte-order mark
// at the start, and control bytes, C1 controls, bytes that are not UTF-8
// and backslashes in the pieces a fault line quotes.

#include "fancontrol/fanconfig.h"
#include "standins/process.h"
#include "support/settings.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Feeds odd bytes to the settings reader at three levels and compares the exact text that comes
// out. The first table calls the escaping function alone, the next two parse whole texts in memory
// and collect the fault lines, and the last test runs the program on files. The expected strings
// spell an escape as a backslash, an x and two hex digits, so a raw control byte in the output
// never matches.
struct ShownCase {
    const char* name;
    std::string piece;
    std::string shown;
};

TEST(ShownText, EscapesWhatATerminalWouldActOnAndNothingElse)
{
    // Pieces are std::string so that a NUL can stand inside one. Some literals are split because a
    // hex escape takes every hex digit after it: "\x9b31" would be read as one escape. For a
    // sequence that is not valid UTF-8 each bad byte is escaped, while good text beside it stays,
    // as in the cut sequence before "a".
    const ShownCase cases[] = {
        {"plain text", "CURVE", "CURVE"},
        {"empty", "", ""},
        {"blanks and punctuation", "a b:c=\"d'", "a b:c=\"d'"},
        {"a backslash", "a\\b", "a\\\\b"},
        {"an escape sequence", "\x1b[2J\x1b[31mRED", "\\x1b[2J\\x1b[31mRED"},
        {"a tab, a CR, a bell", "\t\r\a", "\\x09\\x0d\\x07"},
        {"a NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "\x7f", "\\x7f"},
        {"CSI in C1 (U+009B)",
         "\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},
        {"the first C1 (U+0080)", "\xc2\x80", "\\xc2\\x80"},
        {"the last C1 (U+009F)", "\xc2\x9f", "\\xc2\\x9f"},
        {"no-break space after the C1 (U+00A0)", "\xc2\xa0", "\xc2\xa0"},
        {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"the euro sign", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"a character of four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a byte-order mark inside", "\xef\xbb\xbfX", "\xef\xbb\xbfX"},
        {"a byte that is never UTF-8", "\xff", "\\xff"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a lead byte at the end", "a\xc3", "a\\xc3"},
        {"a lead byte before ASCII", "\xc3(", "\\xc3("},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong of three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a cut sequence of three",
         "\xe2\x82"
         "a",
         "\\xe2\\x82a"},
        {"300 plain bytes: the first 200", std::string(300, 'a'), std::string(200, 'a')},
        {"100 escapes: the 50 that fit", std::string(100, '\x1b'),
         [] {
             // Each escape takes 4 characters, so 50 of them fill the limit of 200 exactly.
             std::string s;
             for (int i = 0; i < 50; ++i)
                 s += "\\x1b";
             return s;
         }()},
        {"an escape that would pass 200 is left out", "a" + std::string(60, '\x01'),
         [] {
             // One character and 49 escapes make 1 + 196 = 197. A fiftieth would end at 201, and
             // an escape is kept whole or dropped, so three places stay empty.
             std::string s = "a";
             for (int i = 0; i < 49; ++i)
                 s += "\\x01";
             return s;
         }()},
        {"a character that would pass 200 is left out", std::string(199, 'a') + "\xc3\xa9",
         std::string(199, 'a')},
    };
    // The result is copied into a string within the same expression, while the object that holds
    // its text still lives.
    for (const ShownCase& c : cases)
        EXPECT_EQ(std::string(zelk::shown(c.piece).text), c.shown) << c.name;
}

// The fault lines of a text, each ended by a newline.
struct Collected {
    std::string lines;
    // The sink carries a pointer to this object, so the object must stay in place and alive until
    // parsing ends.
    zelk::FaultSink sink()
    {
        // A lambda without captures can serve as a plain function pointer; the object comes back
        // to it through the first argument.
        return {[](void* self, const char* line) {
                    static_cast<Collected*>(self)->lines += std::string(line) + "\n";
                },
                this};
    }
};

// The fault lines of a text under the name "s.conf", or an empty string for a sound one. A caller
// that wants only the faults passes no settings, and a local set takes the values.
std::string fan_faults(const std::string& text, zelk::FanSettings* settings = nullptr)
{
    zelk::FanSettings own;
    Collected faults;
    zelk::parse_fan_config("s.conf", text, settings != nullptr ? settings : &own, faults.sink());
    return faults.lines;
}

struct FaultCase {
    std::string text;
    std::string faults;
};

TEST(SettingsBytes, EveryQuotedPieceOfAFaultLineIsEscaped)
{
    // Most texts begin with a good CURVE line, so that no "CURVE is missing" joins the fault being
    // tested. The faults come from different checks (key, number, curve point, range, path), which
    // shows the escaping for each. The key with an e acute is valid UTF-8 and is quoted as it
    // stands.
    const FaultCase fan_cases[] = {
        {"CURVE=1:1\n\x1b[2J\x1b[31mRED=1\n", "s.conf:2: unknown key \"\\x1b[2J\\x1b[31mRED\"\n"},
        {"CURVE=1:1\nINTERVAL=\x1b]0;title\a\n",
         "s.conf:2: INTERVAL must be a number in 1..3600: \"\\x1b]0;title\\x07\"\n"},
        {"CURVE=1:1 \xc2\x9b"
         "2J\n",
         "s.conf:1: CURVE point \"\\xc2\\x9b2J\" is not TEMP:PWM, each in 0..255\n"},
        {"CURVE=1:1\nVALID=\xff:\xfe\n",
         "s.conf:2: VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: "
         "\"\\xff:\\xfe\"\n"},
        {"CURVE=1:1\nTEXTFILE=C:\\zelk.prom\n",
         "s.conf:2: TEXTFILE must be an absolute path: \"C:\\\\zelk.prom\"\n"},
        {"CURVE=1:1\nTEXTFILE=/var/\x7f/\n",
         "s.conf:2: TEXTFILE must name a file, not a directory: \"/var/\\x7f/\"\n"},
        {"CURVE=1:1\nK\xc3\xa9Y=1\n", "s.conf:2: unknown key \"K\xc3\xa9Y\"\n"},
    };
    for (const FaultCase& c : fan_cases)
        EXPECT_EQ(fan_faults(c.text), c.faults) << c.text;
}

TEST(SettingsBytes, AByteOrderMarkAtTheStartIsSkipped)
{
    // The mark stands right before the key: were it kept, the line would name an unknown key and
    // CURVE would be missing.
    zelk::FanSettings fan;
    EXPECT_EQ(fan_faults("\xef\xbb\xbf"
                         "CURVE=30:60 60:255\nINTERVAL=7\n",
                         &fan),
              "");
    // Two points and an interval other than the default 10 show that the lines after the mark were
    // parsed, not just let through.
    EXPECT_EQ(fan.points, 2);
    EXPECT_EQ(fan.interval, 7);
    // Only one, only at the very start; the lines keep their numbers.
    const FaultCase cases[] = {
        {"\xef\xbb\xbfX=1\nCURVE=1:1\n", "s.conf:1: unknown key \"X\"\n"},
        {"\xef\xbb\xbf\xef\xbb\xbf"
         "CURVE=1:1\n",
         "s.conf:1: unknown key \"\xef\xbb\xbf"
         "CURVE\"\ns.conf: CURVE is missing\n"},
        {"CURVE=1:1\n\xef\xbb\xbfINTERVAL=5\n", "s.conf:2: unknown key \"\xef\xbb\xbfINTERVAL\"\n"},
        {" \xef\xbb\xbf"
         "CURVE=1:1\n",
         "s.conf:1: no blanks are allowed before the key or around \"=\"\n"
         "s.conf: CURVE is missing\n"},
        {"\xef\xbb"
         "CURVE=1:1\n",
         "s.conf:1: unknown key \"\\xef\\xbb"
         "CURVE\"\n"
         "s.conf: CURVE is missing\n"},
        {"\xef\xbb\xbf", "s.conf: CURVE is missing\n"},
    };
    // The text is printed on a failure because the rows have no names.
    for (const FaultCase& c : cases)
        EXPECT_EQ(fan_faults(c.text), c.faults) << c.text;
}

// The programs themselves, with files as an editor saves them.
class SettingsBytesRun : public zelk::test::SandboxTest
{
};

TEST_F(SettingsBytesRun, CheckTakesAFileWithAByteOrderMarkAndEscapesAFault)
{
    // One path serves both halves of the test; the second write puts the faulty text in place of
    // this one.
    ASSERT_TRUE(zelk::test::write_fan_config("\xef\xbb\xbf"
                                             "CURVE=30:60 31:70\n",
                                             "/tmp/s.conf"));
    zelk::test::RunResult good =
        zelk::test::run_tool("zelk-fancontrol", {"--check", "-c", "/tmp/s.conf"});
    // The program's own message is attached, so a refusal explains itself.
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");
    // A fault line on the terminal: one plain line.
    ASSERT_TRUE(zelk::test::write_fan_config("CURVE=1:1\n\x1b[2J\x1b[31mRED=1\n", "/tmp/s.conf"));
    zelk::test::RunResult r =
        zelk::test::run_tool("zelk-fancontrol", {"--check", "-c", "/tmp/s.conf"});
    // A file with a fault ends the check with status 2.
    EXPECT_EQ(r.status, 2);
    // The whole error output is compared, so a second line or a raw escape byte would fail. The
    // line is the parser's own, after the program's name and with the path as it was given.
    EXPECT_EQ(r.err, "zelk-fancontrol: /tmp/s.conf:2: unknown key \"\\x1b[2J\\x1b[31mRED\"\n");
}

} // namespace
