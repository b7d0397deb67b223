/* SPDX-License-Identifier: MIT */
/*
 * What the plain-C references of bench/run share: the same jobs as
 * ZelkWakeUp, ZelkSetPWM and ZelkPowerOff, written as a C programmer would
 * write them with nothing but the C library, to show what the tools cost
 * beyond the floor of their own work.  Each does the system calls of its
 * tool in the same order and takes the same command line; the benchmark
 * runs them against the same stand-ins.
 */
#ifndef PLAIN_H
#define PLAIN_H

#include <getopt.h>
#include <syslog.h>

#define DAEMON_DIRECTORY "/tmp/PAVOLD"
#define DAEMON_INPUT "pavold_in_fifo"

/* A tool's command line: its options first, the shared three after. */
struct tool {
    const char* name;
    const char* about;
    const struct option* opts;
    const char* const* opts_help;
    const char* optstring;
    const char* const* trailer; /* lines after the option rows, NULL-ended; may be NULL */
};

extern const char* progname;

/* LOG_ERR to LOG_WARNING on stderr behind "progname: ", LOG_NOTICE and
 * LOG_INFO on stdout, all of it to the system log after --syslog. */
void say(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Fills the closed ones of 0, 1 and 2 with /dev/null, sets progname and
 * ignores SIGPIPE.  Returns 0, or -1 when a descriptor could not be filled. */
int start_tool(const char* argv0);

/* getopt_long over the tool's options: returns the next option of the
 * tool's own or -1; --syslog and --version are acted on, --help and
 * anything rejected end in print_usage(). */
int next_option(const struct tool* tool, int argc, char** argv);

/* Prints the usage at LOG_ERR and exits with status 2. */
void print_usage(const struct tool* tool) __attribute__((noreturn));

/* The value of a numeric option: digits only, larger than the range gives
 * LLONG_MAX; anything else ends in print_usage(). */
long long number_value(const struct tool* tool, const char* text);

/* Ends in print_usage() when arguments are left after the options. */
void check_leftovers(const struct tool* tool, int argc, char** argv);

/* Opens the daemon's input FIFO for writing, non-blocking, without
 * following a symlink in /tmp, and only where the directory and the FIFO
 * belong to root or to us.  Returns the descriptor, or -1. */
int open_daemon_input(void);

#endif
