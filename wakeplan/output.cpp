// SPDX-License-Identifier: MIT
// Bounded message output for the planner.

#include "output.h"

#include "fd.h"
#include "message.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace zelk
{

namespace
{

// Longer than any line the planner prints (a unit name is at most 255
// bytes); a longer one is cut, its line end kept.
constexpr std::size_t max_line = 2048;

void write_line(int fd, const char* text, std::size_t n)
{
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, line_wait_ms) != 1 || (p.revents & POLLOUT) == 0)
        return;
    // A pipe or socket that polls writable takes a line this short
    // without blocking.
    ssize_t written = ::write(fd, text, n);
    static_cast<void>(written);
}

const Fd& log_socket()
{
    static Fd fd;
    if (!fd) {
        fd = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        // connect() takes any kind of address by the generic type.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        if (fd && ::connect(fd.get(), generic, sizeof address) != 0)
            fd.close();
    }
    return fd;
}

void send_to_log(int level, const char* text)
{
    const Fd& fd = log_socket();
    if (!fd)
        return;
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm t{};
    if (localtime_r(&now, &t) != nullptr)
        std::strftime(stamp, sizeof stamp, "%h %e %T", &t);
    char datagram[max_line + 512];
    int n = std::snprintf(datagram, sizeof datagram, "<%d>%s %s[%d]: %s", LOG_USER | level, stamp,
                          progname, static_cast<int>(getpid()), text);
    if (n < 0)
        return;
    std::size_t size = static_cast<std::size_t>(n) < sizeof datagram ? static_cast<std::size_t>(n)
                                                                     : sizeof datagram - 1;
    ssize_t sent = ::send(fd.get(), datagram, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    static_cast<void>(sent);
}

} // namespace

void say(int level, const char* format, ...)
{
    if (static_cast<unsigned>(level) > LOG_INFO)
        return;
    char line[max_line];
    std::size_t n = 0;
    bool prefixed = _to_syslog == 0 && level <= LOG_WARNING;
    if (prefixed) {
        int p = std::snprintf(line, sizeof line, "%s: ", progname);
        n = p < 0 ? 0 : static_cast<std::size_t>(p) < sizeof line ? static_cast<std::size_t>(p) : 0;
    }
    va_list args;
    va_start(args, format);
    // The analyzer loses track of the va_list on the path without a prefix.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int m = std::vsnprintf(line + n, sizeof line - n, format, args);
    va_end(args);
    if (m < 0)
        return;
    if (n + static_cast<std::size_t>(m) >= sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    } else {
        n += static_cast<std::size_t>(m);
    }
    if (_to_syslog != 0)
        send_to_log(level, line);
    else
        write_line(level <= LOG_WARNING ? STDERR_FILENO : STDOUT_FILENO, line, n);
}

} // namespace zelk
