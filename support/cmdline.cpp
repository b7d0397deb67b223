// SPDX-License-Identifier: MIT
// The command-line frame: option loop, shared options, usage text.

#include "support/cmdline.h"

#include "support/fd.h"

#include "support/message.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace zelk
{

namespace
{

// Turns a tool's argument vector into option letters and checked values, ending the process on a
// command line it rejects. start_tool runs first, because it sets the progname that the usage text
// and openlog use. parse_byte_option then draws letters from next_option until -1, passes each
// value through byte_value, number_value and parse_number, and finishes with check_leftovers. The
// position is kept in getopt's globals, so optarg must be used before the next call and optind
// means leftovers only after -1.
constexpr const char* version_line = "Version-0.0.1\n";

void switch_to_syslog()
{
    _to_syslog = 1;
    // openlog may keep this pointer instead of copying the text, so progname has to stay valid
    // while logging goes on.
    openlog(progname, LOG_PID, LOG_USER);
    print_plain_error("--syslog parameter specified. All output goes to the syslog\n");
}

[[noreturn]] void print_version(const CommandLine& tool)
{
    nvprintf(LOG_NOTICE, "%s - %s\n", tool.name, tool.about);
    nvprintf(LOG_NOTICE, "%s", version_line);
    std::exit(0);
}

} // namespace

void set_progname(const char* argv0)
{
    const char* slash = std::strrchr(argv0, '/');
    // Points into argv0 without copying, so argv0 must outlive progname; "/usr/bin/tool" gives
    // "tool".
    progname = slash != nullptr ? slash + 1 : argv0;
}

bool start_tool(const char* argv0)
{
    if (!fill_standard_descriptors())
        return false;
    set_progname(argv0);
    ignore_sigpipe();
    return true;
}

int next_option(const CommandLine& tool, int argc, char* const* argv)
{
    for (;;) {
        int c = getopt_long(argc, argv, tool.optstring, tool.opts, nullptr);
        switch (c) {
        case -1:
            return -1;
        case 'l':
            switch_to_syslog();
            break;
        case 'v':
            // Does not return, so control cannot fall into the help case below.
            print_version(tool);
        case 'h':
        case '?':
            print_usage(tool);
        default:
            return c;
        }
    }
}

void print_usage(const CommandLine& tool)
{
    nvprintf(LOG_ERR, "\n");
    nvprintf(LOG_ERR, "Usage: %s [OPTIONS]\n", progname);
    int width = 0;
    for (const option* o = tool.opts; o->name != nullptr; ++o) {
        int len = static_cast<int>(std::strlen(o->name));
        if (len > width)
            width = len;
    }
    // Two spaces follow the longest name: with "version" (7) as the longest, width is 9 and "help"
    // gets five spaces.
    width += 2;
    // opts_help has no end marker of its own; the null name in opts ends both, so their rows must
    // stay parallel.
    for (std::size_t i = 0; tool.opts[i].name != nullptr; ++i)
        nvprintf(LOG_ERR, "  -%c, --%-*s%s\n", tool.opts[i].val, width, tool.opts[i].name,
                 tool.opts_help[i]);
    for (const char* const* line = tool.trailer; line != nullptr && *line != nullptr; ++line)
        nvprintf(LOG_ERR, "%s", *line);
    std::exit(2);
}

bool parse_number(const char* text, std::int64_t* value)
{
    // For "12a" strspn gives 2 and text[2] is 'a', so it is refused; "" stops at its terminator
    // and passes.
    if (text[std::strspn(text, "0123456789")] != '\0')
        return false;
    // Digits only, so no sign: an overflow gives LLONG_MAX, as wanted.
    static_assert(sizeof(long long) == sizeof(std::int64_t));
    *value = std::strtoll(text, nullptr, 10);
    return true;
}

std::int64_t number_value(const CommandLine& tool, const char* text)
{
    std::int64_t value = 0;
    if (!parse_number(text, &value)) {
        nvprintf(LOG_ERR, "\"%s\" is not a number\n", text);
        print_usage(tool);
    }
    return value;
}

void check_leftovers(const CommandLine& tool, int argc, char* const* argv)
{
    if (argc - optind > 0) {
        nvprintf(LOG_ERR, "invalid parameter: %s\n", argv[optind]);
        print_usage(tool);
    }
}

namespace
{

// number_value() for a byte option, given before as current (0: not yet):
// a value that differs from a non-zero current, and then one outside the
// bounds, is reported and ends in print_usage().
std::uint8_t byte_value(const CommandLine& tool, const ByteOption& option, const char* text,
                        std::uint8_t current)
{
    std::int64_t value = number_value(tool, text);
    // Compared at 64 bits: after 5, a second 5 passes, while 261, which would narrow to 5, is a
    // conflict.
    if (current != 0 && value != current) {
        nvprintf(LOG_ERR, "%s", option.conflict);
        print_usage(tool);
    }
    if (value < option.low || value > option.high) {
        nvprintf(LOG_ERR, "%s", option.out_of_range);
        print_usage(tool);
    }
    // The cast loses nothing as long as the option's bounds lie within 0..255.
    return static_cast<std::uint8_t>(value);
}

} // namespace

std::uint8_t parse_byte_option(const CommandLine& tool, int letter, const ByteOption& option,
                               int argc, char* const* argv)
{
    std::uint8_t value = 0;
    int c;
    while ((c = next_option(tool, argc, argv)) != -1) {
        if (c != letter)
            print_usage(tool);
        value = byte_value(tool, option, optarg, value);
    }
    check_leftovers(tool, argc, argv);
    return value;
}

} // namespace zelk
