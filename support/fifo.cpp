// Opening the controller daemon's FIFOs.
//
// /tmp is writable by everyone: the path may hold a planted file or a
// symlink to one, and a tool run by root must not write its record there.
// Symlinks are not followed and anything that is not a FIFO is refused.

#include "fifo.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace zelk
{

namespace
{

Fd open_fifo(const char* path, int access)
{
    Fd fd(::open(path, access | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st {
    };
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)))
        fd.close();
    return fd;
}

} // namespace

Fd open_daemon_input()
{
    // Write-only: with no reader the open fails (ENXIO) instead of
    // succeeding into a pipe that nobody drains.
    return open_fifo(daemon_input_path, O_WRONLY);
}

Fd open_daemon_output()
{
    return open_fifo(daemon_output_path, O_RDWR);
}

} // namespace zelk
