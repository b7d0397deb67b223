/* SPDX-License-Identifier: MIT */
/*
 * The message output and command-line frame of the plain-C references.
 */
#include "plain.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Gives the tools one way to start, read options and report. start_tool() has to come first, as it
   sets the progname that messages, usage and system log carry. next_option() is then called until
   it returns -1, and check_leftovers() reads the optind this loop leaves behind. to_syslog changes
   when --syslog is met, so messages before that still go to the standard streams. */
const char* progname = "";
static int to_syslog;

void say(int level, const char* format, ...)
{
    va_list ap;

    if (level < 0 || level > LOG_INFO)
        return;
    va_start(ap, format);
    if (to_syslog) {
        vsyslog(level, format, ap);
    } else if (level >= LOG_NOTICE) {
        vfprintf(stdout, format, ap);
    } else {
        /* stderr is unbuffered: the prefix and the text go out in one
         * write, as long as they fit the line. */
        char line[256];
        int n = snprintf(line, sizeof line, "%s: ", progname);
        int text = -1;
        va_list again;

        /* The first formatting uses up ap, so the fallback needs a copy. */
        va_copy(again, ap);
        if (n >= 0 && (size_t)n < sizeof line)
            text = vsnprintf(line + n, sizeof line - n, format, ap);
        /* vsnprintf() returns the length it wanted: a result that reaches the room left means the
           text was cut, and the message is formatted again straight to stderr. */
        if (text >= 0 && (size_t)text < sizeof line - n) {
            fputs(line, stderr);
        } else {
            fprintf(stderr, "%s: ", progname);
            vfprintf(stderr, format, again);
        }
        va_end(again);
    }
    va_end(ap);
}

int start_tool(const char* argv0)
{
    const char* slash;
    int fd;

    /* A FIFO or port opened on a closed 1 or 2 would get our messages. */
    for (fd = 0; fd <= 2; fd++) {
        int opened;

        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        /* open() takes the lowest free descriptor, and as the loop goes upwards from 0 that is fd
           itself. */
        opened = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened < 0)
            return -1;
        if (opened != fd)
            close(opened);
    }
    slash = strrchr(argv0, '/');
    progname = slash ? slash + 1 : argv0;
    /* Writing to a FIFO whose reader has gone then fails with EPIPE, which the tools can report,
       instead of ending the process. */
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

int next_option(const struct tool* tool, int argc, char** argv)
{
    for (;;) {
        int c = getopt_long(argc, argv, tool->optstring, tool->opts, NULL);

        switch (c) {
        case 'l':
            to_syslog = 1;
            openlog(progname, LOG_PID, LOG_USER);
            fputs("--syslog parameter specified. All output goes to the syslog\n", stderr);
            break;
        case 'v':
            say(LOG_NOTICE, "%s - %s\n", tool->name, tool->about);
            say(LOG_NOTICE, "Version-0.0.1\n");
            exit(0);
        case 'h':
        case '?':
            /* Does not return, so control cannot fall into the default case. */
            print_usage(tool);
        default:
            return c;
        }
    }
}

void print_usage(const struct tool* tool)
{
    int width = 0;
    int i;

    say(LOG_ERR, "\n");
    say(LOG_ERR, "Usage: %s [OPTIONS]\n", progname);
    for (i = 0; tool->opts[i].name; i++) {
        int len = (int)strlen(tool->opts[i].name);

        if (len > width)
            width = len;
    }
    /* opts_help runs parallel to opts and needs one text for each named option, in the same order. */
    for (i = 0; tool->opts[i].name; i++)
        say(LOG_ERR, "  -%c, --%-*s%s\n", tool->opts[i].val, width + 2, tool->opts[i].name,
            tool->opts_help[i]);
    for (i = 0; tool->trailer && tool->trailer[i]; i++)
        say(LOG_ERR, "%s", tool->trailer[i]);
    exit(2);
}

long long number_value(const struct tool* tool, const char* text)
{
    if (text[strspn(text, "0123456789")] != '\0') {
        say(LOG_ERR, "\"%s\" is not a number\n", text);
        print_usage(tool);
    }
    return strtoll(text, NULL, 10);
}

void check_leftovers(const struct tool* tool, int argc, char** argv)
{
    if (optind < argc) {
        say(LOG_ERR, "invalid parameter: %s\n", argv[optind]);
        print_usage(tool);
    }
}
