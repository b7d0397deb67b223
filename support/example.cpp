// SPDX-License-Identifier: MIT
#include "support/example.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

// Finds the running program's own path through /proc/self/exe, puts relative in place of the
// program's name, and lets realpath resolve the joined path into path before stat checks that it
// leads to a regular file.
bool installed_file(const char* relative, char (&path)[PATH_MAX])
{
    char joined[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", joined, sizeof joined);
    // readlink adds no terminator and cuts a long target without an error, so a completely filled
    // buffer counts as failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof joined)
        return false;
    joined[length] = '\0';
    char* slash = std::strrchr(joined, '/');
    if (slash == nullptr)
        return false;
    std::size_t directory = static_cast<std::size_t>(slash - joined) + 1;
    std::size_t rest = std::strlen(relative);
    if (directory + rest >= sizeof joined)
        return false;
    std::memcpy(joined + directory, relative, rest + 1);
    struct stat st {
    };
    return realpath(joined, path) != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace zelk
