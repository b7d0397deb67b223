/* SPDX-License-Identifier: MIT */
/*
 * ZelkSetPWM in plain C, the benchmark's reference for it: the value from
 * -s (0 without one) sent to the daemon as a SetPWM record, one write.
 */
#include "plain.h"

#include <errno.h>
#include <unistd.h>

/* Turns the command line into one two-byte record for the daemon's FIFO. The options are parsed
   and checked in full first, so a rejected command line leaves through print_usage() before the
   FIFO is opened. A complete write ends with status 0, a failed step with 2. */
static const struct option opts[] = {
    {"setpwm", required_argument, NULL, 's'},
    {"syslog", no_argument, NULL, 'l'},
    {"version", no_argument, NULL, 'v'},
    {"help", no_argument, NULL, 'h'},
    {NULL, 0, NULL, 0},
};
static const char* const opts_help[] = {
    "Set the given value as PWM-value (range is 0..255).",
    "Log all output via syslogd instead of stdout/stderr.",
    "Print version information.",
    "Print this message (always to stderr,regardless of --syslog).",
};
static const struct tool tool = {
    .name = "ZelkSetPWM",
    .about = "set the PWM output of the ATMEL power controller",
    .opts = opts,
    .opts_help = opts_help,
    .optstring = "s:lv:h",
};

int main(int argc, char** argv)
{
    unsigned char record[2] = {0x07, 0};
    int PWMValue = 0;
    int c, fd, error;
    ssize_t n;

    if (start_tool(argv[0]) != 0)
        return 2;
    while ((c = next_option(&tool, argc, argv)) != -1) {
        long long value;

        if (c != 's')
            print_usage(&tool);
        value = number_value(&tool, optarg);
        /* Repeating the same value passes, -s 5 -s 5, while -s 5 -s 6 ends in the usage. */
        if (PWMValue != 0 && value != PWMValue) {
            say(LOG_ERR, "two different PWM-values specified at the same time\n");
            print_usage(&tool);
        }
        /* number_value() lets only digits through, so there is no negative value to test for, and
           a number too large for long long arrives as LLONG_MAX and is caught here. */
        if (value > 255) {
            say(LOG_ERR, "PWM-value is out of range (0..255)\n");
            print_usage(&tool);
        }
        PWMValue = (int)value;
    }
    check_leftovers(&tool, argc, argv);

    fd = open_daemon_input();
    if (fd < 0) {
        say(LOG_ERR, "Could not open FIFO \"%s\"!\n", DAEMON_DIRECTORY "/" DAEMON_INPUT);
        return 2;
    }
    /* The range check makes this cast lossless: 128 goes out as 07 80. */
    record[1] = (unsigned char)PWMValue;
    n = write(fd, record, sizeof record);
    /* Saved before say() runs, which may change errno. */
    error = errno;
    if (n != (ssize_t)sizeof record) {
        say(LOG_ERR, "Error during send 'SetPWM' to ATMEL-Controller.\n");
        say(LOG_ERR, "errorcode is %d.\n", error);
        close(fd);
        return 2;
    }
    close(fd);
    return 0;
}
