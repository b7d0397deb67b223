// SPDX-License-Identifier: MIT
// Replacing a file by rename, as node_exporter's text-file collector asks.
//
// The new file's name starts with a dot and does not end in ".prom", so
// that the collector never reads it while it is being written.

#include "textfile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

int replace_file(const std::string& path, const std::string& content)
{
    std::size_t slash = path.rfind('/');
    std::string name = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            error = EIO;
        else if (errno != EINTR)
            error = errno;
    }
    // mkostemp makes it 0600 whatever the umask; the collector may run as
    // another user.
    if (error == 0 && fchmod(fd, 0644) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(name.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(name.c_str());
    return error;
}

} // namespace zelk
