// SPDX-License-Identifier: MIT
// Ownership of one file descriptor.
//
// Every descriptor a tool opens lives in an Fd, so that it is closed on
// every way out of the scope that opened it.  close() is there for the
// places where the order matters (a FIFO closed before the report) or the
// result is wanted.
#pragma once

#include "support/result.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace zelk
{

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { close(); }

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }

    // Gives the descriptor up without closing it; returns it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor if one is held; returns what close(2) returned,
    // or 0 when nothing was held.
    int close()
    {
        if (fd_ < 0)
            return 0;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_ = -1;
};

// What one write(2) did: the bytes it took of size, and error, its errno
// when it failed (bytes is then 0).  A write that took part of the bytes
// did not fail, and errno says nothing of it: error is 0, and bytes tells
// how much went.
struct WriteResult {
    std::size_t bytes;
    std::size_t size;
    int error;

    // Whether every byte went out.
    bool complete() const { return error == 0 && bytes == size; }
};

// Writes a record or frame with a single call, as the controller's peers
// take each write as one unit.
template <std::size_t N>
WriteResult write_once(const Fd& fd, const std::array<std::uint8_t, N>& bytes)
{
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0)
        return {0, N, errno};
    return {static_cast<std::size_t>(n), N, 0};
}

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// not open (read for 0, write for 1 and 2), so that no FIFO or port the tool
// opens later takes one of their numbers and gets its messages.  Returns
// false when one of them could not be filled; the tool must then end before
// it touches a channel.
bool fill_standard_descriptors();

// Makes a write into a pipe or FIFO whose reader has gone fail with EPIPE,
// to be reported like any other failed write, instead of killing the tool
// without a word.
inline void ignore_sigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace zelk
