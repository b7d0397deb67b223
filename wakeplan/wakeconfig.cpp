// SPDX-License-Identifier: MIT
// Reading the planner's configuration file.

#include "wakeconfig.h"

#include "output.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace zelk
{

int read_wakeplan_config(const char* path, bool named, WakePlanSettings* settings)
{
    *settings = WakePlanSettings{};
    struct stat st {
    };
    if (stat(path, &st) != 0 && errno == ENOENT && !named)
        return 0;
    // Until the shared reader takes it, any file is refused.
    say(3, "%s: cannot be read yet\n", path);
    return 1;
}

} // namespace zelk
