// SPDX-License-Identifier: MIT
// The standard descriptors, filled before a tool opens anything.
//
// A tool started by a daemon, or as `cmd <&- 2>&-`, finds some of 0, 1 and 2
// closed.  The next open takes the lowest free number, so a FIFO or the
// serial port would become "standard error", and the tool's own messages
// would go to the daemon or the controller as commands.

#include "support/fd.h"

#include <cerrno>
#include <fcntl.h>

namespace zelk
{

bool fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd itself, unless fd was open after all.
        Fd opened(fd == 0 ? ::open("/dev/null", O_RDONLY | O_NOCTTY)
                          : ::open("/dev/null", O_WRONLY | O_NOCTTY));
        if (!opened)
            return false;
        // Kept open for good as the standard descriptor it fills.
        if (opened.get() == fd)
            (void)opened.release();
    }
    return true;
}

} // namespace zelk
