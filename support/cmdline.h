// SPDX-License-Identifier: MIT
// The command-line frame of the tools that take options.
//
// A tool describes its options once, as rows with their help texts; the
// shared rows (--syslog, --version, --help) are added here.  The frame runs
// getopt_long over that table, acts on the shared options itself, checks
// numeric values and leftover arguments, and prints the usage text.  Every
// rejected command line ends in print_usage(), which exits with status 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <getopt.h>

namespace zelk
{

// One option of a tool, as the usage lists it.
struct OptionRow {
    const char* name = nullptr;
    int has_arg = no_argument; // or required_argument
    int letter = 0;
    const char* help = nullptr;
    // Whether the short option takes a value, where that differs from the
    // long one (-1: as has_arg says).
    int short_has_arg = -1;
};

// The texts joined into one, made at compile time: a help text that
// names a path or a name written once elsewhere.
template <std::size_t A, std::size_t B, std::size_t C>
constexpr std::array<char, A + B + C - 2> join_text(const char (&a)[A], const char (&b)[B],
                                                    const char (&c)[C])
{
    std::array<char, A + B + C - 2> joined{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < A; ++i)
        joined[at++] = a[i];
    for (std::size_t i = 0; i + 1 < B; ++i)
        joined[at++] = b[i];
    for (std::size_t i = 0; i < C; ++i)
        joined[at++] = c[i];
    return joined;
}

constexpr const char* help_row_text =
    "Print this message (always to stderr, regardless of --syslog).";

// The tool's rows followed by the shared ones: opts for getopt_long (ended by
// a row of zeros), opts_help, one text per row, and optstring, each row's
// letter in the same order with a ':' after one whose short form takes a
// value.  All of it is made by the compiler: nothing is built at start-up.
template <std::size_t N> struct OptionTable {
    std::array<option, N + 4> opts;
    std::array<const char*, N + 3> opts_help;
    std::array<char, 2 * (N + 3) + 1> optstring;
};

template <std::size_t N>
constexpr OptionTable<N> make_option_table(const OptionRow (&own)[N],
                                           const char* help_text = help_row_text)
{
    const OptionRow shared[] = {
        {"syslog", no_argument, 'l', "Log all output via syslogd instead of stdout/stderr."},
        // -v has always taken a value, which it ignores; --version takes none.
        {"version", no_argument, 'v', "Print version information.", required_argument},
        {"help", no_argument, 'h', help_text},
    };
    OptionTable<N> table{};
    std::size_t i = 0;
    std::size_t letters = 0;
    auto add = [&](const OptionRow& row) {
        table.opts[i] = {row.name, row.has_arg, nullptr, row.letter};
        table.opts_help[i++] = row.help;
        table.optstring[letters++] = static_cast<char>(row.letter);
        int short_has_arg = row.short_has_arg >= 0 ? row.short_has_arg : row.has_arg;
        if (short_has_arg == required_argument)
            table.optstring[letters++] = ':';
    };
    for (const OptionRow& row : own)
        add(row);
    for (const OptionRow& row : shared)
        add(row);
    table.opts[i] = {nullptr, 0, nullptr, 0};
    table.optstring[letters] = '\0';
    return table;
}

// What the frame needs to know of a tool.
struct CommandLine {
    const char* name;  // display name, first word of the version banner
    const char* about; // the rest of the banner line
    const option* opts;
    const char* const* opts_help;
    const char* optstring;
    const char* const* trailer; // usage lines after the rows, null-ended; may be null
};

template <std::size_t N>
constexpr CommandLine make_command_line(const char* name, const char* about,
                                        const OptionTable<N>& table,
                                        const char* const* trailer = nullptr)
{
    return {name,   about, table.opts.data(), table.opts_help.data(), table.optstring.data(),
            trailer};
}

// Sets progname to the part of argv0 after its last '/' (all of it if none).
void set_progname(const char* argv0);

// The first step of a tool with options, before anything is opened: the
// standard descriptors filled (fill_standard_descriptors), progname set and
// SIGPIPE ignored.  Returns false when the descriptors could not be
// filled; the tool then ends with status 2.
bool start_tool(const char* argv0);

// Returns the next option letter that is the tool's own, or -1 when the
// options are done.  --syslog and --version are acted on here; --help and
// anything getopt_long rejects end in print_usage().
int next_option(const CommandLine& tool, int argc, char* const* argv);

// Prints the usage text at LOG_ERR and exits with status 2.
[[noreturn]] void print_usage(const CommandLine& tool);

// Converts an option value of digits only, in decimal, as a signed 64-bit
// number: larger values become INT64_MAX, "" becomes 0.  Returns false,
// leaving *value alone, when the text holds anything but digits.
bool parse_number(const char* text, std::int64_t* value);

// parse_number() for an option value; a text that is not a number is
// reported and ends in print_usage().
std::int64_t number_value(const CommandLine& tool, const char* text);

// The messages and bounds of an option whose value is one byte.
struct ByteOption {
    int low;
    int high;
    const char* conflict;     // message for a value that differs from an earlier one
    const char* out_of_range; // message for a value outside low..high
};

// Ends in print_usage(), naming the first one, when arguments are left
// after the options.
void check_leftovers(const CommandLine& tool, int argc, char* const* argv);

// The whole option loop of a tool whose one option of its own, letter,
// takes a byte value: returns the value given (0 when none was); any
// rejected command line ends in print_usage().
std::uint8_t parse_byte_option(const CommandLine& tool, int letter, const ByteOption& option,
                               int argc, char* const* argv);

} // namespace zelk
