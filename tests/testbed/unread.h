// SPDX-License-Identifier: MIT
// A stream whose reader stopped reading, of each kind a program's output
// may be: a pseudo-terminal (a foreground run over an ssh link that
// stalls), a pipe, a FIFO and a stream socket.  Filled through a file
// description of the test's own, so that the end a program is given stays
// blocking as it would inherit it: a pipe, a FIFO and a socket until they
// take no more; a terminal to a few KB short of that, as poll(2) says
// writable while it has any room, and a line that does not fit the room
// left blocks a plain write(2) for good.
#pragma once

#include <string>

namespace zelk::test
{

enum class StreamKind { terminal, pipe, fifo, stream_socket };

// The kind's name, for a failure message.
const char* stream_name(StreamKind kind);

class UnreadStream
{
public:
    explicit UnreadStream(StreamKind kind) : kind_(kind) {}
    UnreadStream(const UnreadStream&) = delete;
    UnreadStream& operator=(const UnreadStream&) = delete;
    ~UnreadStream();

    // Opens the stream (a FIFO at fifo_path) and fills it: "" once it
    // is full as said above, else what failed.
    std::string open(const std::string& fifo_path = "/tmp/unread.fifo");

    // The end to write to, blocking.
    int writer() const { return writer_; }

    // Reads all that is queued now, as a reader that wakes up; the filler
    // is left out of what it returns.
    std::string drain();

private:
    StreamKind kind_;
    int reader_ = -1;
    int writer_ = -1;
    int filler_ = -1;        // the test's own description of the writing end, or -1
    std::size_t filled_ = 0; // bytes of filler still queued
};

} // namespace zelk::test
