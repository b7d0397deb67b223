// SPDX-License-Identifier: MIT
// ZelkGetTemp: prints the power controller's temperature value for scripts.
//
// It asks the daemon, waits for its replies, and prints the value of the
// last temperature reply as a number, or 0 when none came.  It takes no
// options, prints nothing else and always exits with 0.

#include "support/board.h"

#include <cstdio>

int main()
{
    // Without its standard descriptors it cannot print the number, and
    // must not lend their numbers to a FIFO.
    if (!zelk::fill_standard_descriptors()) {
        std::printf("0\n");
        return 0;
    }
    zelk::ignore_sigpipe();
    std::printf("%d\n", zelk::read_temperature().value);
    return 0;
}
