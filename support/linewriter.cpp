// SPDX-License-Identifier: MIT
// The bounded writer of message lines.

#include "support/linewriter.h"

#include "support/fd.h"
#include "support/message.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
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
    bool cut[way_count] = {};              // a line went out in part that way
    Fd log;                                // connected to the system log
    bool log_stream = false;               // ... through a stream socket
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

// Why a timer bounds each write.  poll(2) tells a terminal writable while
// it has any room at all, and a blocking write(2) then waits until the
// terminal takes all it was given.  Measured on a pseudo-terminal whose
// other end nobody reads: once it holds 12 to 19 KB, poll says POLLOUT
// and a write of a single byte blocks until the terminal is read again.
// How much a terminal still takes cannot be known beforehand (ONLCR makes
// two bytes of a newline, the kernel's buffers grow and shrink in pieces),
// so a write of "only what fits" cannot be made safe.  What ends a blocked
// write on every kind of stream is a signal whose handler was installed
// without SA_RESTART: write(2) returns what it wrote, or fails with EINTR.
// So while a write lasts, a timer raises SIGALRM every 10 ms and the stop
// signals are let in as in a wait; after each expiry the loop looks at the
// stop flag and the deadline.  It repeats rather than firing once at the
// deadline: an expiry (or a stop signal) that comes just before the write
// starts is lost, and the next one comes 10 ms later.
constexpr long write_tick_ns = 10 * 1000000L;

struct WriteTimer {
    bool tried = false;
    bool ready = false;
    timer_t id{};
};

WriteTimer write_timer;

extern "C" void on_write_tick(int /*sig*/) {}

// Sets up the timer once; false when the system refused it, and the
// writes go unbounded after their poll, as they would without it.
bool prepare_write_timer()
{
    if (write_timer.tried)
        return write_timer.ready;
    write_timer.tried = true;
    struct sigaction action {
    };
    action.sa_handler = on_write_tick; // no SA_RESTART: the tick ends a write
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, nullptr) != 0)
        return false;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    write_timer.ready = timer_create(CLOCK_MONOTONIC, &event, &write_timer.id) == 0;
    return write_timer.ready;
}

// One write(2), ended by the timer's next tick, or by a stop signal of
// signals, if it blocks.  Returns as write(2) does.
ssize_t write_ticked(int fd, const char* text, std::size_t length, const StopSignals* signals)
{
    sigset_t during;
    if (signals != nullptr)
        during = *signals->open;
    else
        sigprocmask(SIG_BLOCK, nullptr, &during);
    sigdelset(&during, SIGALRM);
    const itimerspec every{{0, write_tick_ns}, {0, write_tick_ns}};
    if (timer_settime(write_timer.id, 0, &every, nullptr) != 0)
        return -1;
    sigset_t saved;
    sigprocmask(SIG_SETMASK, &during, &saved);
    // A stop that comes now ends the write only if it blocks: what the
    // stream takes at once still goes, as it does once a stop was asked for.
    ssize_t n = ::write(fd, text, length);
    int error = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    const itimerspec off{};
    timer_settime(write_timer.id, 0, &off, nullptr);
    errno = error;
    return n;
}

bool connect_log()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof log_path <= sizeof address.sun_path);
    std::memcpy(address.sun_path, log_path, sizeof log_path);
    // connect(2) takes the address in its generic form.
    const void* generic = &address;
    // As syslog(3) does: a datagram socket, or a stream socket where the
    // log listens on one (connect fails with EPROTOTYPE).  The stream
    // socket is this process's own: it may well not block.
    for (int type : {static_cast<int>(SOCK_DGRAM), SOCK_STREAM | SOCK_NONBLOCK}) {
        Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (!fd)
            return false;
        if (::connect(fd.get(), static_cast<const sockaddr*>(generic), sizeof address) == 0) {
            writer.log = std::move(fd);
            writer.log_stream = type != SOCK_DGRAM;
            return true;
        }
        if (errno != EPROTOTYPE)
            return false;
    }
    return false;
}

// Whether a send failed because the log was made anew (the journal
// restarted) and refuses the old connection.
bool log_gone(int error)
{
    return error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET || error == EPIPE;
}

enum class Sent { whole, none, cut };

// Sends text, NUL included, to the stream socket of the log by deadline.
Sent send_log_stream(const char* text, std::size_t length, const timespec& deadline,
                     const StopSignals* signals)
{
    std::size_t done = 0;
    while (done < length) {
        if (wait_until(writer.log.get(), POLLOUT, deadline, signals) != Waited::ready)
            break;
        ssize_t n =
            ::send(writer.log.get(), text + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && !reached(monotonic_now(), deadline))
            continue;
        break;
    }
    return done == length ? Sent::whole : done == 0 ? Sent::none : Sent::cut;
}

// Sends text to the system log: as one datagram, never waiting, for a log
// that does not take it now does not get it; or through a stream, the
// text and its NUL by deadline.
bool send_log(const char* text, std::size_t length, const timespec& deadline,
              const StopSignals* signals)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!writer.log && !connect_log())
            return false;
        if (writer.log_stream) {
            Sent sent = send_log_stream(text, length + 1, deadline, signals);
            if (sent == Sent::whole)
                return true;
            const int error = errno;
            // A message in part ends its connection, so that the next one
            // is never read as the rest of it.
            if (sent == Sent::cut || log_gone(error))
                writer.log.close();
            if (sent == Sent::cut || !log_gone(error))
                return false;
            continue;
        }
        ssize_t n = ::send(writer.log.get(), text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(length))
            return true;
        // A log made anew refuses the old connection: connect again, once.
        if (n >= 0 || !log_gone(errno))
            return false;
        writer.log.close();
    }
    return false;
}

// Writes text to the stream of way by deadline; true when all of it went
// out.  A line that went out in part is ended before the next one starts,
// so that no line is ever appended to half of another.
bool write_stream_line(Way way, int fd, const char* text, std::size_t length,
                       const timespec& deadline, const StopSignals* signals)
{
    if (writer.cut[way]) {
        if (write_bounded(fd, "\n", 1, deadline, signals).bytes != 1)
            return false;
        writer.cut[way] = false;
    }
    Written written = write_bounded(fd, text, length, deadline, signals);
    writer.cut[way] = written.bytes > 0 && written.bytes < length;
    return written.bytes == length;
}

// Formats and writes one line; true when it went out.
bool put_line(Way way, const MessageTarget& target, const timespec& deadline,
              const StopSignals* signals, const char* format, va_list args)
{
    char buffer[1024];
    Line line = compose(buffer, sizeof buffer, target, format, args);
    if (line.text == nullptr)
        return false;
    bool sent = target.fd < 0
                    ? send_log(line.text, line.length, deadline, signals)
                    : write_stream_line(way, target.fd, line.text, line.length, deadline, signals);
    if (line.on_heap)
        std::free(line.text);
    return sent;
}

bool put_note(Way way, const MessageTarget& target, const timespec& deadline,
              const StopSignals* signals, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

bool put_note(Way way, const MessageTarget& target, const timespec& deadline,
              const StopSignals* signals, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool sent = put_line(way, target, deadline, signals, format, args);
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
        if (!put_note(way, note, deadline, signals,
                      "%lu lines dropped: the output did not take them\n", dropped)) {
            ++dropped;
            return;
        }
        dropped = 0;
    }
    if (!put_line(way, target, deadline, signals, format, args))
        ++dropped;
}

} // namespace

Written write_bounded(int fd, const char* text, std::size_t length, const timespec& deadline,
                      const StopSignals* signals)
{
    const bool ticked = prepare_write_timer();
    Written written{0, 0};
    while (written.bytes < length) {
        Waited waited = wait_until(fd, POLLOUT, deadline, signals);
        if (waited != Waited::ready) {
            written.error = waited == Waited::failed    ? errno
                            : waited == Waited::stopped ? error_stopped
                                                        : error_timed_out;
            return written;
        }
        // Pieces of at most PIPE_BUF bytes: a pipe takes each whole or not
        // at all, never mixed with another writer's.
        std::size_t piece = length - written.bytes < PIPE_BUF ? length - written.bytes : PIPE_BUF;
        const char* from = text + written.bytes;
        ssize_t n = ticked ? write_ticked(fd, from, piece, signals) : ::write(fd, from, piece);
        if (n > 0)
            written.bytes += static_cast<std::size_t>(n);
        else if (n == 0)
            written.error = error_nothing_taken;
        else if (errno != EINTR)
            written.error = errno;
        else if (signals != nullptr && *signals->stop != 0)
            written.error = error_stopped;
        if (written.error != 0)
            return written;
        if (written.bytes < length && reached(monotonic_now(), deadline)) {
            written.error = error_timed_out;
            return written;
        }
    }
    return written;
}

void use_bounded_output(const StopSignals* signals)
{
    writer.signals = signals;
    writer.pid = static_cast<int>(getpid());
    message_writer = write_message;
}

} // namespace zelk
