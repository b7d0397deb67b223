// SPDX-License-Identifier: MIT
// Streams that nobody reads, filled to the brim.

#include "tests/testbed/unread.h"

#include "standins/controller.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::test
{

namespace
{

// Writes filler bytes through fd (which does not block) until it takes
// none: returns how many went in.  A terminal moves what it holds into
// the reader's buffers a little later, so it is only full when it took
// nothing in three rounds 20 ms apart.
std::size_t fill(int fd, bool send_only)
{
    static const char filler[4096] = {};
    std::size_t put = 0;
    for (int idle = 0; idle < 3;) {
        std::size_t before = put;
        for (std::size_t piece : {sizeof filler, std::size_t{1}}) {
            ssize_t n;
            while ((n = send_only ? ::send(fd, filler, piece, MSG_DONTWAIT)
                                  : ::write(fd, filler, piece)) > 0)
                put += static_cast<std::size_t>(n);
        }
        idle = put == before ? idle + 1 : 0;
        usleep(20000);
    }
    return put;
}

} // namespace

const char* stream_name(StreamKind kind)
{
    switch (kind) {
    case StreamKind::terminal:
        return "a pseudo-terminal";
    case StreamKind::pipe:
        return "a pipe";
    case StreamKind::fifo:
        return "a FIFO";
    case StreamKind::stream_socket:
        return "a stream socket";
    }
    return "?";
}

UnreadStream::~UnreadStream()
{
    for (int fd : {reader_, writer_, filler_})
        if (fd >= 0)
            ::close(fd);
}

std::string UnreadStream::open(const std::string& fifo_path)
{
    switch (kind_) {
    case StreamKind::terminal: {
        // The terminal as a login gives it: output post-processing on.
        std::string path = open_pty(&reader_, &writer_);
        if (path.empty())
            return std::string("a pseudo-terminal: ") + std::strerror(errno);
        filler_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (filler_ < 0)
            return "the terminal's second opening: " + std::string(std::strerror(errno));
        filled_ = fill(filler_, false);
        // A byte read makes room for a few KB more, and then nobody reads:
        // poll(2) calls the terminal writable while it has any room, and
        // the write of a line that does not fit blocks until it is read.
        char byte;
        if (::read(reader_, &byte, 1) != 1)
            return "the terminal held no filler";
        --filled_;
        pollfd watched{writer_, POLLOUT, 0};
        for (int i = 0; i < 200 && poll(&watched, 1, 10) == 0; ++i) {
        }
        if ((watched.revents & POLLOUT) == 0)
            return "the terminal did not make room";
        break;
    }
    case StreamKind::pipe: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return std::string("pipe: ") + std::strerror(errno);
        reader_ = ends[0];
        writer_ = ends[1];
        fcntl(reader_, F_SETFL, O_NONBLOCK);
        // A pipe has one writing description: non-blocking only while
        // the test fills it, before anybody else has it.
        fcntl(writer_, F_SETFL, O_NONBLOCK);
        filled_ = fill(writer_, false);
        fcntl(writer_, F_SETFL, 0);
        break;
    }
    case StreamKind::fifo:
        unlink(fifo_path.c_str());
        if (mkfifo(fifo_path.c_str(), 0600) != 0)
            return "mkfifo " + fifo_path + ": " + std::strerror(errno);
        reader_ = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_ = ::open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC);
        filler_ = ::open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0 || writer_ < 0 || filler_ < 0)
            return "the FIFO's openings: " + std::string(std::strerror(errno));
        filled_ = fill(filler_, false);
        break;
    case StreamKind::stream_socket: {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return std::string("socketpair: ") + std::strerror(errno);
        reader_ = ends[0];
        writer_ = ends[1];
        fcntl(reader_, F_SETFL, O_NONBLOCK);
        filled_ = fill(writer_, true);
        break;
    }
    }
    if (filled_ == 0)
        return std::string(stream_name(kind_)) + " took no filler";
    return "";
}

std::string UnreadStream::drain()
{
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(reader_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::size_t skipped = std::min(filled_, static_cast<std::size_t>(n));
        filled_ -= skipped;
        text.append(buffer + skipped, static_cast<std::size_t>(n) - skipped);
    }
    return text;
}

} // namespace zelk::test
