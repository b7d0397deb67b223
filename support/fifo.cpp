// SPDX-License-Identifier: MIT
// Opening the controller daemon's FIFOs.
//
// /tmp is writable by everyone: any local user may create /tmp/PAVOLD
// before the daemon does, as a directory of their own or a symlink to one,
// and a tool run by root must not hand that user its records or believe
// the replies found there.  So the directory is opened without following a
// symlink, each FIFO is opened relative to it without following one, and
// both must belong to root or to the user the tool runs as; the directory
// must not be writable by others unless its sticky bit is set.

#include "support/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

namespace
{

bool trusted(const Fd& fd, mode_t type)
{
    struct stat st {
    };
    if (fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != type ||
        (st.st_uid != 0 && st.st_uid != geteuid()))
        return false;
    // In a directory that others may write, they may rename entries: swap
    // the two FIFOs, or put their own in place.  The sticky bit (as on /tmp)
    // keeps them to their own entries.
    return type != S_IFDIR || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
           (st.st_mode & S_ISVTX) != 0;
}

// The FIFO is opened by its name in the directory.
Fd open_fifo(DaemonFifo fifo, int access)
{
    const char* name = daemon_fifo_path(fifo) + sizeof daemon_directory;
    Fd directory(::open(daemon_directory, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory || !trusted(directory, S_IFDIR))
        return Fd();
    Fd fd(::openat(directory.get(), name, access | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd && !trusted(fd, S_IFIFO))
        fd.close();
    return fd;
}

} // namespace

Fd open_daemon_input()
{
    // Write-only: with no reader the open fails (ENXIO) instead of
    // succeeding into a pipe that nobody drains.
    return open_fifo(DaemonFifo::input, O_WRONLY);
}

Fd open_daemon_output()
{
    return open_fifo(DaemonFifo::output, O_RDWR);
}

} // namespace zelk
