// SPDX-License-Identifier: MIT
// Replacing a file by rename, as node_exporter's text-file collector asks,
// and, synced, as a record that outlasts a power cut needs.
//
// The new file's name starts with a dot and ends in the process id, not in
// ".prom", so that the collector never reads it while it is being written.

#include "support/replace_file.h"

#include "support/fd.h"
#include "support/result.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

int replace_file(const char* path, const char* content, std::size_t length, bool durable)
{
    const char* slash = std::strrchr(path, '/');
    std::size_t directory = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path + 1);
    char name[4200];
    int n = std::snprintf(name, sizeof name, "%.*s.%s.%ld", static_cast<int>(directory), path,
                          path + directory, static_cast<long>(getpid()));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof name)
        return ENAMETOOLONG;
    // Made here, never an entry someone left: one of an earlier run with
    // this process id (it ended before writing it whole) is removed first.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::open(name, flags, 0600));
    if (!fd && errno == EEXIST && unlink(name) == 0)
        fd = Fd(::open(name, flags, 0600));
    if (!fd)
        return errno;
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < length) {
        ssize_t wrote = ::write(fd.get(), content + done, length - done);
        if (wrote > 0)
            done += static_cast<std::size_t>(wrote);
        else if (wrote == 0)
            error = error_nothing_taken;
        else if (errno != EINTR)
            error = errno;
    }
    // 0644 whatever the umask: the collector may run as another user.
    if (error == 0 && fchmod(fd.get(), 0644) != 0)
        error = errno;
    if (error == 0 && durable && fsync(fd.get()) != 0)
        error = errno;
    if (fd.close() != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(name, path) != 0)
        error = errno;
    if (error != 0) {
        unlink(name);
        return error;
    }
    if (durable) {
        // The rename itself lasts once the directory is synced.
        char dir_name[4200] = ".";
        if (directory > 0)
            std::snprintf(dir_name, sizeof dir_name, "%.*s", static_cast<int>(directory), path);
        Fd d(::open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d || fsync(d.get()) != 0)
            return errno;
    }
    return 0;
}

} // namespace zelk
