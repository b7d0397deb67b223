// SPDX-License-Identifier: MIT
// The bounded writer of message lines.

#include "support/linewriter.h"

#include "support/fd.h"
#include "support/message.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace zelk
{

namespace
{

constexpr int line_wait_ms = 100;
constexpr char log_path[] = "/dev/log";

// The ways out, each with its own count of lines dropped.
enum Way { out_way, err_way, log_way, way_count };

struct Writer {
    const StopSignals* signals = nullptr;
    unsigned long dropped[way_count] = {}; // since the last line that went out that way
    Fd log;                                // connected to the system log
    int pid = 0;
};

Writer writer;

// Formats the line for target into out (size bytes, may be 0): the prefix
// or the system log's header, then the message.  Returns its length (out
// holds all of it only when that is below size), or -1.
int format_line(char* out, std::size_t size, const MessageTarget& target, const char* stamp,
                const char* format, va_list args)
{
    int head = 0;
    if (target.fd < 0)
        head = std::snprintf(out, size, "<%d>%s%s[%d]: ", LOG_USER | target.priority, stamp,
                             progname, writer.pid);
    else if (target.prefixed)
        head = std::snprintf(out, size, "%s: ", progname);
    if (head < 0)
        return -1;
    auto used = static_cast<std::size_t>(head);
    va_list attempt;
    va_copy(attempt, args);
    // The analyzer loses track of a va_list passed down from va_start.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int body = std::vsnprintf(used < size ? out + used : nullptr, used < size ? size - used : 0,
                              format, attempt);
    va_end(attempt);
    return body < 0 ? -1 : head + body;
}

// One line, in the caller's buffer when it fits, else on the heap; text
// is null when it could not be made.
struct Line {
    char* text;
    std::size_t length;
    bool on_heap;
};

Line compose(char* buffer, std::size_t size, const MessageTarget& target, const char* format,
             va_list args)
{
    // As syslog(3) stamps it: local time, in the C locale's month names.
    char stamp[32] = "";
    if (target.fd < 0) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr)
            std::strftime(stamp, sizeof stamp, "%h %e %T ", &local);
    }
    int n = format_line(buffer, size, target, stamp, format, args);
    if (n < 0)
        return {nullptr, 0, false};
    auto length = static_cast<std::size_t>(n);
    if (length < size)
        return {buffer, length, false};
    auto* heap = static_cast<char*>(std::malloc(length + 1));
    if (heap == nullptr || format_line(heap, length + 1, target, stamp, format, args) != n) {
        std::free(heap);
        return {nullptr, 0, false};
    }
    return {heap, length, true};
}

// Writes text to fd, each piece of at most PIPE_BUF bytes once fd takes
// it: such a write into a pipe that polls writable never blocks, and a
// line of a message is seldom longer.  Returns true when all of it went
// out before deadline.
bool write_stream(int fd, const char* text, std::size_t length, const timespec& deadline,
                  const StopSignals* signals)
{
    std::size_t done = 0;
    while (done < length) {
        if (wait_until(fd, POLLOUT, deadline, signals) != Waited::ready)
            return false;
        std::size_t piece = length - done < PIPE_BUF ? length - done : PIPE_BUF;
        ssize_t n = ::write(fd, text + done, piece);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool connect_log()
{
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof log_path <= sizeof address.sun_path);
    std::memcpy(address.sun_path, log_path, sizeof log_path);
    // connect(2) takes the address in its generic form.
    const void* generic = &address;
    if (::connect(fd.get(), static_cast<const sockaddr*>(generic), sizeof address) != 0)
        return false;
    writer.log = std::move(fd);
    return true;
}

// Sends text as one datagram to the system log, never waiting: a log that
// does not take it now does not get it.
bool send_log(const char* text, std::size_t length)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!writer.log && !connect_log())
            return false;
        ssize_t n = ::send(writer.log.get(), text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(length))
            return true;
        // A log made anew (the journal restarted) refuses the old
        // connection: connect again, once.
        if (n >= 0 || (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET))
            return false;
        writer.log.close();
    }
    return false;
}

// Formats and writes one line; true when it went out.
bool put_line(const MessageTarget& target, const timespec& deadline, const StopSignals* signals,
              const char* format, va_list args)
{
    char buffer[1024];
    Line line = compose(buffer, sizeof buffer, target, format, args);
    if (line.text == nullptr)
        return false;
    bool sent = target.fd < 0 ? send_log(line.text, line.length)
                              : write_stream(target.fd, line.text, line.length, deadline, signals);
    if (line.on_heap)
        std::free(line.text);
    return sent;
}

bool put_note(const MessageTarget& target, const timespec& deadline, const StopSignals* signals,
              const char* format, ...) __attribute__((format(printf, 4, 5)));

bool put_note(const MessageTarget& target, const timespec& deadline, const StopSignals* signals,
              const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool sent = put_line(target, deadline, signals, format, args);
    va_end(args);
    return sent;
}

void write_message(const MessageTarget& target, const char* format, va_list args)
{
    const Way way = target.fd < 0 ? log_way : target.fd == 1 ? out_way : err_way;
    // Once a stop was asked for, nothing waits: a line goes out only if it
    // is taken at once.
    const bool stopping = writer.signals != nullptr && *writer.signals->stop != 0;
    const StopSignals* signals = stopping ? nullptr : writer.signals;
    const timespec deadline = add_ms(monotonic_now(), stopping ? 0 : line_wait_ms);
    unsigned long& dropped = writer.dropped[way];
    if (dropped > 0) {
        // As the lines of that way look: behind the prefix on standard error.
        const MessageTarget note{target.fd, way == err_way, LOG_WARNING};
        if (!put_note(note, deadline, signals, "%lu lines dropped: the output did not take them\n",
                      dropped)) {
            ++dropped;
            return;
        }
        dropped = 0;
    }
    if (!put_line(target, deadline, signals, format, args))
        ++dropped;
}

} // namespace

void use_bounded_output(const StopSignals* signals)
{
    writer.signals = signals;
    writer.pid = static_cast<int>(getpid());
    message_writer = write_message;
}

} // namespace zelk
