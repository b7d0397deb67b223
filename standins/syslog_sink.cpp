// SPDX-License-Identifier: MIT
// The test's own system log.

#include "standins/syslog_sink.h"

#include "standins/sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelk::test
{

namespace
{

// A socket of type bound at /dev/log in the sandbox (listening when it is
// a stream socket), or -1.
int bind_log(int type)
{
    // Checked before anything else, because the unlink() below would otherwise remove the
    // machine's own /dev/log.
    if (!in_sandbox())
        return -1;
    // Nonblocking, so that take() and read() return once the queue is empty.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    // bind() fails when the name exists already, even if no process holds that socket any more.
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

SyslogSink::SyslogSink() : fd_(bind_log(SOCK_DGRAM)) {}

SyslogSink::~SyslogSink()
{
    for (int sender : senders_)
        ::close(sender);
    if (fd_ >= 0) {
        ::close(fd_);
        unlink("/dev/log");
    }
}

// Empties the queue and returns at once when nothing is waiting; without a socket the first recv()
// fails and the result is empty.
std::vector<LogEntry> SyslogSink::take()
{
    std::vector<LogEntry> entries;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0)
            break;
        // Filler is counted off from the front of the queue, so fill() needs a queue that take()
        // has emptied: entries waiting before it would be dropped in the filler's place.
        if (filler_ > 0) {
            --filler_;
            continue;
        }
        entries.push_back(parse_log_entry(std::string(buffer.data(), static_cast<std::size_t>(n))));
    }
    return entries;
}

bool SyslogSink::fill()
{
    // The queue is full when a socket that has sent nothing yet cannot
    // send: the kernel also bounds what each sender may have queued, so
    // one sender alone may stop short of it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    const char datagram[] = "<13>Jan  1 00:00:00 filler: x\n";
    for (int i = 0; i < 64; ++i) {
        int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sender < 0)
            return false;
        senders_.push_back(sender);
        if (connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        std::size_t sent = 0;
        while (send(sender, datagram, sizeof datagram - 1, MSG_DONTWAIT) > 0)
            ++sent;
        // EAGAIN means this sender's bound or the queue's was reached; any other error means that
        // nothing can be said about the queue.
        if (errno != EAGAIN)
            return false;
        filler_ += sent;
        if (sent == 0)
            return true;
    }
    return false;
}

StreamLogSink::StreamLogSink() : fd_(bind_log(SOCK_STREAM)) {}

StreamLogSink::~StreamLogSink()
{
    for (int peer : peers_)
        if (peer >= 0)
            ::close(peer);
    if (fd_ >= 0) {
        ::close(fd_);
        unlink("/dev/log");
    }
}

const std::vector<std::string>& StreamLogSink::read()
{
    int peer;
    while ((peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        // The three vectors share one index for each connection. A closed peer keeps its place
        // with -1, so the indexes a test has seen stay valid.
        peers_.push_back(peer);
        bytes_.emplace_back();
        ended_.push_back(false);
    }
    std::vector<char> buffer(256 * 1024);
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        while (peers_[i] >= 0) {
            ssize_t n = recv(peers_[i], buffer.data(), buffer.size(), 0);
            if (n > 0) {
                bytes_[i].append(buffer.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                ::close(peers_[i]);
                peers_[i] = -1;
                ended_[i] = true;
            }
            // No more data for now, or an error: the peer stays open and the next read() tries it
            // again.
            break;
        }
    }
    return bytes_;
}

// Fills the fields as far as the datagram can be read; the ones after the first mismatch keep
// their defaults.
LogEntry parse_log_entry(const std::string& datagram)
{
    LogEntry entry;
    if (datagram.empty() || datagram[0] != '<')
        return entry;
    std::size_t close = datagram.find('>');
    if (close == std::string::npos)
        return entry;
    entry.priority = std::atoi(datagram.c_str() + 1);
    // The timestamp is "Mmm dd hh:mm:ss " (16 characters).
    std::size_t ident = close + 1 + 16;
    // In "<13>Jan  1 00:00:00 filler: x" the ">" is at 3, so the ident starts at 20, ends at the
    // colon at 26, and the text starts at 28.
    std::size_t end = datagram.find_first_of("[:", ident);
    if (end == std::string::npos)
        return entry;
    entry.ident = datagram.substr(ident, end - ident);
    if (datagram[end] == '[') {
        entry.pid = std::atoi(datagram.c_str() + end + 1);
        end = datagram.find(']', end) + 1;
    }
    if (datagram.compare(end, 2, ": ") == 0)
        entry.text = datagram.substr(end + 2);
    return entry;
}

} // namespace zelk::test
