// SPDX-License-Identifier: MIT
// libfaketime found, and the environment that stops a program's clock.

#include "tests/testbed/faketime.h"

#include <unistd.h>

namespace zelk::test
{

std::string faketime_library()
{
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/faketime",
                            "/usr/lib64/faketime", "/usr/lib/aarch64-linux-gnu/faketime"}) {
        std::string candidate = std::string(dir) + "/libfaketime.so.1";
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return "";
}

RunOptions at_clock(RunOptions options, const std::string& library, std::time_t clock,
                    const char* time_zone, std::time_t east_of_utc)
{
    std::string stamp = std::to_string(clock);
    const char* format = "%s";
    if (clock < 0) {
        // libfaketime's %s takes no sign: a clock before 1970 is given as
        // its wall time, which libfaketime reads in the program's zone.
        std::time_t wall = clock + east_of_utc;
        std::tm t{};
        char text[32];
        gmtime_r(&wall, &t);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
        stamp = text;
        format = "%Y-%m-%d %H:%M:%S";
    }
    options.env.push_back({"TZ", time_zone});
    options.env.push_back({"LD_PRELOAD", library});
    options.env.push_back({"FAKETIME_FMT", format});
    options.env.push_back({"FAKETIME", stamp});
    options.env.push_back(sanitizer_options("verify_asan_link_order=0"));
    return options;
}

} // namespace zelk::test
