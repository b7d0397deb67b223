/* SPDX-License-Identifier: MIT */
/*
 * ZelkWakeUp in plain C, the benchmark's reference for it: the wake-up
 * time from -s, the FIFO opened, ClearTimer or a SetTimer record for 10
 * minutes before that time written with one write, and the tool's lines.
 */
#include "plain.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

/* Turns a wake-up time into a relative delay and sends it to the daemon, or clears the timer.
   main() folds the options into a single number, opens the FIFO only when there is something to
   send, and hands the descriptor to clear_timer() or set_timer(). Those two own it from then on:
   both close it on every path and return the exit status of the tool. */
static const struct option opts[] = {
    {"settime", required_argument, NULL, 's'}, {"disable", no_argument, NULL, 'd'},
    {"syslog", no_argument, NULL, 'l'},        {"version", no_argument, NULL, 'v'},
    {"help", no_argument, NULL, 'h'},          {NULL, 0, NULL, 0},
};
static const char* const opts_help[] = {
    "Set the given wakeup time (given as a time_t value).",
    "Disable WakeUp. Equivalent to --settime=0.",
    "Log all output via syslogd instead of stdout/stderr.",
    "Print version information.",
    "Print this message (always to stderr, regardless of --syslog).",
};
static const char* const trailer[] = {
    "\n",
    "  All specified wakeup times are times at which the PC should be up and running.\n",
    "\n",
    NULL,
};
static const struct tool tool = {
    .name = "ZelkWakeUp",
    .about = "program the wake-up timer of the ATMEL power controller",
    .opts = opts,
    .opts_help = opts_help,
    .optstring = "s:dlv:h",
    .trailer = trailer,
};

/* tm_mon counts from 0 and tm_year from 1900, hence the additions; a leap second, 60, is shown as
   59. */
static void print_moment(const char* label, const struct tm* t)
{
    say(LOG_NOTICE, "%s : %02d.%02d.%04d, %02d:%02d:%02d\n", label, t->tm_mday, t->tm_mon + 1,
        t->tm_year + 1900, t->tm_hour, t->tm_min, t->tm_sec > 59 ? 59 : t->tm_sec);
}

static int clear_timer(int fd)
{
    static const unsigned char record[] = {0x05};
    ssize_t n = write(fd, record, sizeof record);
    int error = errno;

    if (n != (ssize_t)sizeof record) {
        say(LOG_ERR, "Error during send 'ClearTimer' to ATMEL-Controller.\n");
        say(LOG_ERR, "errorcode is %d.\n", error);
        close(fd);
        return 2;
    }
    say(LOG_NOTICE, "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n");
    close(fd);
    return 0;
}

static int set_timer(int fd, int64_t requested)
{
    int64_t now = time(NULL);
    /* Only a clock before 1970 together with a huge request could overflow the subtraction, so
       that case is pinned to INT64_MAX. */
    int64_t lead = now < 0 && requested > INT64_MAX + now ? INT64_MAX : requested - now;
    int32_t delay;
    time_t now_t, wakeup_t;
    struct tm now_tm, wakeup_tm;
    unsigned char record[5];
    ssize_t n;
    int error;

    /* Exactly 900 passes and leaves a delay of 300 seconds. A time in the past gives a negative
       lead and is refused here too. */
    if (lead < 900) {
        say(LOG_ERR, "No wakeup-time written to ATMEL-Controller. Wake Up time must be\n");
        say(LOG_ERR, "at least %d minutes in the future.\n", 15);
        close(fd);
        return 2;
    }
    /* The board is told 10 minutes early; the record holds a signed
     * 32-bit delay. */
    delay = lead - 600 > INT32_MAX ? INT32_MAX : (int32_t)(lead - 600);
    now_t = now;
    /* Built from the clamped delay, so the time printed is the one the board gets: a request for
       an hour ahead shows now + 3000 seconds. */
    wakeup_t = now + delay;
    /* POSIX does not require localtime_r() to read TZ itself, so the zone is set up first. */
    tzset();
    localtime_r(&now_t, &now_tm);
    localtime_r(&wakeup_t, &wakeup_tm);

    record[0] = 0x04;
    /* Most significant byte first; the assignment keeps the low eight bits of each shift. A delay
       of 3000 is 0x0BB8 and goes out as 04 00 00 0B B8. */
    record[1] = (uint32_t)delay >> 24;
    record[2] = (uint32_t)delay >> 16;
    record[3] = (uint32_t)delay >> 8;
    record[4] = (uint32_t)delay;
    n = write(fd, record, sizeof record);
    error = errno;
    if (n != (ssize_t)sizeof record) {
        say(LOG_ERR, "Error during write of wakeup-time to ATMEL-Controller.\n");
        say(LOG_ERR, "errorcode is %d.\n", error);
        close(fd);
        return 2;
    }
    close(fd);
    say(LOG_NOTICE, "Send 'SetTimer' to ATMEL-Controller successful.\n");
    print_moment("Actual time is", &now_tm);
    print_moment("Wakeup time is", &wakeup_tm);
    say(LOG_NOTICE, "System is reactivated in %d seconds.\n", delay);
    return 0;
}

int main(int argc, char** argv)
{
    /* -1: nothing asked for, 0: clear the timer. */
    int64_t vdr_abs_time_t = -1;
    int c, fd;

    if (start_tool(argv[0]) != 0)
        return 2;
    while ((c = next_option(&tool, argc, argv)) != -1) {
        int64_t value;

        switch (c) {
        case 's':
            value = number_value(&tool, optarg);
            /* A second time has to match the first; after -d the stored value is 0, so only -s 0
               agrees with it. */
            if (vdr_abs_time_t >= 0 && value != vdr_abs_time_t) {
                say(LOG_ERR, "two different times specified at the same time\n");
                print_usage(&tool);
            }
            vdr_abs_time_t = value;
            break;
        case 'd':
            /* -s 0 already means the same as -d, so only a positive time conflicts. */
            if (vdr_abs_time_t > 0) {
                say(LOG_ERR, "-s %lld and -d specified at the same time\n",
                    (long long)vdr_abs_time_t);
                print_usage(&tool);
            }
            vdr_abs_time_t = 0;
            break;
        default:
            print_usage(&tool);
        }
    }
    check_leftovers(&tool, argc, argv);
    if (vdr_abs_time_t == -1)
        return 0;

    fd = open_daemon_input();
    if (fd < 0) {
        say(LOG_ERR, "Could not open FIFO \"%s\"!\n", DAEMON_DIRECTORY "/" DAEMON_INPUT);
        return 2;
    }
    return vdr_abs_time_t == 0 ? clear_timer(fd) : set_timer(fd, vdr_abs_time_t);
}
