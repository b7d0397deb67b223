// SPDX-License-Identifier: MIT
// Telling the service manager how the fan control is doing.
//
// systemd starts a Type=notify service with $NOTIFY_SOCKET naming a
// datagram socket, a path or, after an '@', a name in the abstract
// namespace; each datagram is one or more lines NAME=VALUE ("READY=1",
// "STATUS=...", "WATCHDOG=1").  With a watchdog it also sets
// $WATCHDOG_USEC, the longest time between two WATCHDOG=1, and
// $WATCHDOG_PID, the process they are asked of.  Without $NOTIFY_SOCKET
// there is nobody to tell, and sending is a no-op.
#pragma once

#include "support/fd.h"
#include "support/result.h"

#include <cstdint>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace zelk
{

// The service manager's socket, or none.
struct Notifier {
    Fd socket;
    sockaddr_un address{};
    socklen_t length = 0;
};

// The steps of setting a notifier up that can fail: the value of
// $NOTIFY_SOCKET (not an absolute path or @name, error EINVAL) and the
// socket(2) call.
enum class NotifierStep { none, address, socket };

// What became of $NOTIFY_SOCKET: a notifier (with no socket when the
// variable is unset or empty), or the errno and the step that failed.
struct NotifierSetup {
    Notifier notifier;
    int error;         // 0, or why the notifier cannot be used
    NotifierStep step; // the step that failed; NotifierStep::none when none did
};

// A notifier for socket_name, the value of $NOTIFY_SOCKET (null when
// unset).  The socket does not block: a service manager that reads no
// more never stops the fan control.
NotifierSetup open_notifier(const char* socket_name);

// Sends text as one datagram.  Returns 0 when it went out or there is no
// socket, else errno of the failed send.
int send_notification(const Notifier& notifier, const char* text);

// The longest time in microseconds that may pass between two WATCHDOG=1 of
// the process self, from $WATCHDOG_USEC and $WATCHDOG_PID (each null when
// unset): 0 when no watchdog is asked of it, because $WATCHDOG_USEC is
// unset, 0 or not a number, or $WATCHDOG_PID names another process.
std::int64_t watchdog_usec(const char* usec, const char* pid, pid_t self);

// The service manager's watch over the run: whom to tell, and when the
// watchdog wants its next WATCHDOG=1.
struct ServiceWatch {
    Notifier notifier;
    std::int64_t ping_usec = 0; // between two pings: half the watchdog period, 0 for none
    timespec next_ping{};       // when the next one is due
};

// Why the service manager cannot be told: the errno and the step of
// open_notifier() that failed, error 0 when none did.
struct WatchSetup {
    int error;
    NotifierStep step;
};

// Sets watch up from the environment systemd gives a service ($NOTIFY_SOCKET,
// $WATCHDOG_USEC, $WATCHDOG_PID), the first ping due one interval after
// now.  Returns what open_notifier() returned beside the notifier.
WatchSetup watch_service(ServiceWatch& watch, const timespec& now);

// The earlier of deadline and the next ping's due time.
timespec next_wake(const ServiceWatch& watch, const timespec& deadline);

// Sends WATCHDOG=1 when one is due at now and schedules the next.  Returns
// 0, or errno of a failed send.
int ping_if_due(ServiceWatch& watch, const timespec& now);

} // namespace zelk
