// SPDX-License-Identifier: MIT
// The command-line frame's pure parts: numbers, program name, option table.
// What it prints is checked on the built tools.

#include "support/cmdline.h"
#include "support/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace
{

// Feeds the command-line helpers fixed inputs and compares exact results. Number texts run through
// parse_number with a marker in the output, program names are checked by text and by address, and
// option tables are built in constant expressions so that part of the checking happens at compile
// time. The value of a refused number row is not used.
struct NumberCase {
    const char* text;
    bool accepted;
    std::int64_t value;
};

TEST(NumberCheck, DigitsOnlyAndClampedTo64Bits)
{
    // Empty text counts as 0, and leading zeros do not mean octal: "010" is 10. INT64_MAX ends in
    // 807; the text ending in 808 is one too large and is still accepted, but clamped. Signs,
    // spaces and a trailing newline are refused.
    const NumberCase cases[] = {
        {"0", true, 0},
        {"", true, 0},
        {"960", true, 960},
        {"007", true, 7},
        {"010", true, 10},
        {"2147483647", true, 2147483647},
        {"2147483648", true, 2147483648},
        {"99999999999", true, 99999999999},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", true, INT64_MAX},
        {"99999999999999999999", true, INT64_MAX},
        {"-1", false, 0},
        {"+1", false, 0},
        {"12a", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1\n", false, 0},
        {"0x10", false, 0},
        {"%s%n", false, 0},
    };
    for (const NumberCase& c : cases) {
        // A refused text must leave the output untouched. No accepted text can give -42, since a
        // minus sign is refused.
        std::int64_t value = -42;
        EXPECT_EQ(zelk::parse_number(c.text, &value), c.accepted) << '"' << c.text << '"';
        EXPECT_EQ(value, c.accepted ? c.value : -42) << '"' << c.text << '"';
    }
}

TEST(ProgramName, IsTheLastPathComponentWithoutCopy)
{
    const char* cases[][2] = {
        {"/usr/local/bin/ZelkSetPWM", "ZelkSetPWM"},
        {"ZelkSetPWM", "ZelkSetPWM"},
        {"./ZelkWakeUp", "ZelkWakeUp"},
        {"dir/", ""},
    };
    for (const auto& c : cases) {
        zelk::set_progname(c[0]);
        EXPECT_STREQ(zelk::progname, c[1]) << c[0];
        // The name must point into the given string, so that string has to outlive progname. For
        // "dir/" it points at the terminating zero, four characters in, which is why the upper
        // bound is inclusive.
        EXPECT_GE(zelk::progname, c[0]);
        EXPECT_LE(zelk::progname, c[0] + std::strlen(c[0]));
    }
}

TEST(OptionTable, OwnRowsThenSharedRowsThenZeros)
{
    constexpr zelk::OptionRow own[] = {{"setpwm", required_argument, 's', "own help"}};
    constexpr auto table = zelk::make_option_table(own, "other help");
    // One own row, three shared rows and the row of zeros that ends the list for getopt_long make
    // five; the last has no help text, hence four.
    static_assert(table.opts.size() == 5 && table.opts_help.size() == 4);
    const char* names[] = {"setpwm", "syslog", "version", "help"};
    const int letters[] = {'s', 'l', 'v', 'h'};
    const int args[] = {required_argument, no_argument, no_argument, no_argument};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(table.opts[i].name, names[i]);
        EXPECT_EQ(table.opts[i].val, letters[i]);
        EXPECT_EQ(table.opts[i].has_arg, args[i]);
        // With a null flag getopt_long returns val, the same letter the short option gives.
        EXPECT_EQ(table.opts[i].flag, nullptr);
    }
    EXPECT_STREQ(table.opts_help[0], "own help");
    // The second argument of make_option_table becomes the help text of the last shared row, help.
    EXPECT_STREQ(table.opts_help[3], "other help");
    EXPECT_EQ(table.opts[4].name, nullptr);
    EXPECT_EQ(table.opts[4].val, 0);
    // -v takes a value (ignored) though --version takes none.
    EXPECT_STREQ(table.optstring.data(), "s:lv:h");
}

// The letters for getopt come from the rows, in their order, a ':' after
// each whose short form takes a value; the compiler makes them.
TEST(OptionTable, OptstringFollowsTheRows)
{
    static constexpr zelk::OptionRow wakeup[] = {{"settime", required_argument, 's', ""},
                                                 {"disable", no_argument, 'd', ""}};
    constexpr zelk::OptionRow fan[] = {{"config", required_argument, 'c', ""},
                                       {"check", no_argument, 't', ""},
                                       {"once", no_argument, 'o', ""},
                                       {"dry-run", no_argument, 'n', ""},
                                       {"stopped", no_argument, 's', ""}};
    // The fifth field sets the short form apart from the long one: --flag takes no value but -f
    // does, and --value takes one but -x does not, giving "f:x" before the shared letters.
    constexpr zelk::OptionRow own_short_value[] = {
        {"flag", no_argument, 'f', "", required_argument},
        {"value", required_argument, 'x', "", no_argument}};
    // Static, because the constexpr line below keeps a pointer into this table, and a constant
    // expression may only hold addresses of static storage.
    static constexpr auto wakeup_table = zelk::make_option_table(wakeup);
    // In "s:dlv:h" index 1 is the first colon and index 7 the terminating zero.
    static_assert(wakeup_table.optstring[1] == ':' && wakeup_table.optstring[7] == '\0',
                  "made at compile time");
    EXPECT_STREQ(wakeup_table.optstring.data(), "s:dlv:h");
    EXPECT_STREQ(zelk::make_option_table(fan).optstring.data(), "c:tonslv:h");
    EXPECT_STREQ(zelk::make_option_table(own_short_value).optstring.data(), "f:xlv:h");
    constexpr zelk::CommandLine line = zelk::make_command_line("tool", "about", wakeup_table);
    // Compares addresses, not text: the command line refers to the table's own string, so the
    // table must live as long as it does.
    EXPECT_EQ(line.optstring, wakeup_table.optstring.data());
}

} // namespace
