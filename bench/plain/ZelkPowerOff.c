/* SPDX-License-Identifier: MIT */
/*
 * ZelkPowerOff in plain C, the benchmark's reference for it: the serial
 * port set raw at 115200 baud, 8N1, and one PowerOff frame for the delay
 * from -p written with one write.
 */
#include "plain.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#define DEVICE "/dev/ttyS0"

static const struct option opts[] = {
    {"poweroff", required_argument, NULL, 'p'},
    {"syslog", no_argument, NULL, 'l'},
    {"version", no_argument, NULL, 'v'},
    {"help", no_argument, NULL, 'h'},
    {NULL, 0, NULL, 0},
};
static const char* const opts_help[] = {
    "Set Power-Off in n seconds (range from 1..255).",
    "Log all output via syslogd instead of stdout/stderr.",
    "Print version information.",
    "Print this message (always to stderr, regardless of --syslog).",
};
static const struct tool tool = {
    .name = "ZelkPowerOff",
    .about = "delayed power-off by the ATMEL power controller",
    .opts = opts,
    .opts_help = opts_help,
    .optstring = "p:lv:h",
};

/* Opens the port and sets it up; returns it, or -1 when a step failed,
 * which goes to the system log whatever --syslog says. */
static int open_port(void)
{
    struct termios t;
    const char* failed;
    int fd, flags;

    fd = open(DEVICE, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Could not open device \"%s\"!", DEVICE);
        return -1;
    }
    failed = "Device \"%s\" is not a TTY!";
    if (!isatty(fd))
        goto fail;
    failed = "Can't get PORTATTR for device \"%s\"!";
    if (tcgetattr(fd, &t) != 0)
        goto fail;
    failed = "Can't get PORTFLAGS for device \"%s\"!";
    if ((flags = fcntl(fd, F_GETFL)) == -1)
        goto fail;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 1;
    t.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    cfsetspeed(&t, B115200);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_lflag = 0;
    t.c_iflag = IGNBRK;
    tcflush(fd, TCIOFLUSH);
    failed = "Can't set PORTATTR for device \"%s\"!";
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        goto fail;
    failed = "Can't set PORTFLAGS for device \"%s\"!";
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        goto fail;
    return fd;
fail:
    close(fd);
    syslog(LOG_ERR, failed, DEVICE);
    return -1;
}

int main(int argc, char** argv)
{
    /* A run of zeros, so that the controller finds the marker whatever it
     * holds, the marker, PowerOff, the seconds and the end. */
    unsigned char frame[18] = {0,   0,   0,   0,    0,   0,   0,   0, 0x01,
                               'S', 'O', 'E', 0x03, 'S', 'O', 'E', 0, 0x02};
    int SecondsToPowerOff = 0;
    int c, fd, error;
    ssize_t n;

    if (start_tool(argv[0]) != 0)
        return 2;
    while ((c = next_option(&tool, argc, argv)) != -1) {
        long long value;

        if (c != 'p')
            print_usage(&tool);
        value = number_value(&tool, optarg);
        if (SecondsToPowerOff != 0 && value != SecondsToPowerOff) {
            say(LOG_ERR, "two different PowerOff-values specified at the same time\n");
            print_usage(&tool);
        }
        if (value < 1 || value > 255) {
            say(LOG_ERR, "PowerOff-value is out of range (1..255)\n");
            print_usage(&tool);
        }
        SecondsToPowerOff = (int)value;
    }
    check_leftovers(&tool, argc, argv);
    if (SecondsToPowerOff == 0)
        return 0;

    fd = open_port();
    if (fd < 0)
        return 2;
    frame[16] = (unsigned char)SecondsToPowerOff;
    n = write(fd, frame, sizeof frame);
    error = errno;
    if (n != (ssize_t)sizeof frame) {
        say(LOG_ERR, "Error during send 'PowerOff' to ATMEL-Controller.\n");
        say(LOG_ERR, "errorcode is %d.\n", error);
        close(fd);
        return 2;
    }
    close(fd);
    say(LOG_ERR, "Send 'Power-Off in %d seconds' to ATMEL-Controller.\n", SecondsToPowerOff);
    return 0;
}
