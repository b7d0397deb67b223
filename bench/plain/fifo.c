/* SPDX-License-Identifier: MIT */
/*
 * The daemon's input FIFO, opened as the tools open it: anyone may create
 * /tmp/PAVOLD, so neither it nor the FIFO is followed as a symlink, and
 * both must be ours or root's.
 */
#include "plain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int trusted(int fd, mode_t type)
{
    struct stat st;

    if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type ||
        (st.st_uid != 0 && st.st_uid != geteuid()))
        return 0;
    /* Others who may write the directory may swap its entries, unless
     * the sticky bit keeps them to their own. */
    return type != S_IFDIR || !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

int open_daemon_input(void)
{
    int dir = open(DAEMON_DIRECTORY, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = -1;

    if (dir < 0)
        return -1;
    /* Write-only: with no daemon reading the open fails (ENXIO). */
    if (trusted(dir, S_IFDIR))
        fd = openat(dir, DAEMON_INPUT, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && !trusted(fd, S_IFIFO)) {
        close(fd);
        fd = -1;
    }
    close(dir);
    return fd;
}
