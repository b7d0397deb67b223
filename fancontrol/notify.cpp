// SPDX-License-Identifier: MIT
// The service manager's notification datagrams, in a few system calls.

#include "fancontrol/notify.h"

#include "fancontrol/deadline.h"
#include "support/cmdline.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace zelk
{

// Sends state datagrams to the socket named in the environment and keeps the schedule of the
// watchdog pings. watch_service() has to run first, as it fills in the socket, the interval and
// the first due time. next_wake() then tells a loop how long it may sleep, and ping_if_due() sends
// and moves the due time on. An interval of 0 switches both off.
NotifierSetup open_notifier(const char* socket_name)
{
    NotifierSetup setup{{}, 0, NotifierStep::none};
    if (socket_name == nullptr || *socket_name == '\0')
        return setup;
    Notifier& n = setup.notifier;
    n.address.sun_family = AF_UNIX;
    std::size_t size = std::strlen(socket_name);
    // A path keeps room for its NUL; an abstract name is its bytes alone,
    // the '@' standing for the NUL that starts it.
    const bool abstract = socket_name[0] == '@';
    // With a sun_path of 108 bytes, as on Linux, a path may have 107 and an abstract name, '@'
    // included, all 108.
    if ((socket_name[0] != '/' && !abstract) ||
        size > sizeof n.address.sun_path - (abstract ? 0 : 1)) {
        setup.error = EINVAL;
        setup.step = NotifierStep::address;
        return setup;
    }
    std::memcpy(n.address.sun_path, socket_name, size);
    if (abstract)
        n.address.sun_path[0] = '\0';
    // Every byte within the length belongs to an abstract name, so passing the whole structure's
    // size would address another socket.
    n.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    n.socket = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!n.socket) {
        setup.error = errno;
        setup.step = NotifierStep::socket;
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
    // A full receive queue fails the call with EAGAIN instead of holding the caller up.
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

namespace
{

timespec add_usec(const timespec& a, std::int64_t usec)
{
    timespec sum = a;
    sum.tv_sec += static_cast<time_t>(usec / 1000000);
    sum.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    // Both parts are below one second, so one carry is enough: 700000000 ns plus 500000 us makes
    // 1200000000 ns, which becomes 1 s and 200000000 ns.
    if (sum.tv_nsec >= 1000000000L) {
        sum.tv_nsec -= 1000000000L;
        ++sum.tv_sec;
    }
    return sum;
}

} // namespace

WatchSetup watch_service(ServiceWatch& watch, const timespec& now)
{
    NotifierSetup setup = open_notifier(std::getenv("NOTIFY_SOCKET"));
    watch.notifier = std::move(setup.notifier);
    const std::int64_t period =
        watchdog_usec(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), getpid());
    // Half the period, and never none: a watchdog of 1 us still wants pings.
    watch.ping_usec = watch.notifier.socket && period > 0 ? (period > 1 ? period / 2 : 1) : 0;
    watch.next_ping = add_usec(now, watch.ping_usec);
    return {setup.error, setup.step};
}

timespec next_wake(const ServiceWatch& watch, const timespec& deadline)
{
    if (watch.ping_usec <= 0 || reached(watch.next_ping, deadline))
        return deadline;
    return watch.next_ping;
}

int ping_if_due(ServiceWatch& watch, const timespec& now)
{
    if (watch.ping_usec <= 0 || !reached(now, watch.next_ping))
        return 0;
    // Counting from now rather than from the old due time avoids a burst of pings after a late
    // wake. A failed send is not repeated until the next interval.
    watch.next_ping = add_usec(now, watch.ping_usec);
    return send_notification(watch.notifier, "WATCHDOG=1");
}

} // namespace zelk
