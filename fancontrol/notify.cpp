// SPDX-License-Identifier: MIT
// The service manager's notification datagrams, in a few system calls.

#include "notify.h"

#include "cmdline.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace zelk
{

NotifierSetup open_notifier(const char* socket_name)
{
    NotifierSetup setup{{}, nullptr, 0};
    if (socket_name == nullptr || *socket_name == '\0')
        return setup;
    Notifier& n = setup.notifier;
    n.address.sun_family = AF_UNIX;
    std::size_t size = std::strlen(socket_name);
    // A path keeps room for its NUL; an abstract name is its bytes alone,
    // the '@' standing for the NUL that starts it.
    const bool abstract = socket_name[0] == '@';
    if ((socket_name[0] != '/' && !abstract) ||
        size > sizeof n.address.sun_path - (abstract ? 0 : 1)) {
        setup.problem = "not an absolute path or @name";
        return setup;
    }
    std::memcpy(n.address.sun_path, socket_name, size);
    if (abstract)
        n.address.sun_path[0] = '\0';
    n.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    n.socket = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!n.socket) {
        setup.problem = "socket";
        setup.error = errno;
    }
    return setup;
}

int send_notification(const Notifier& notifier, const char* text)
{
    if (!notifier.socket)
        return 0;
    // sendto() takes every kind of socket address as a sockaddr.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    const auto* address = reinterpret_cast<const sockaddr*>(&notifier.address);
    ssize_t sent = sendto(notifier.socket.get(), text, std::strlen(text), MSG_NOSIGNAL, address,
                          notifier.length);
    return sent < 0 ? errno : 0;
}

std::int64_t watchdog_usec(const char* usec, const char* pid, pid_t self)
{
    std::int64_t period = 0;
    std::int64_t asked_of = 0;
    if (usec == nullptr || !parse_number(usec, &period))
        return 0;
    if (pid != nullptr && (!parse_number(pid, &asked_of) || asked_of != self))
        return 0;
    return period;
}

} // namespace zelk
