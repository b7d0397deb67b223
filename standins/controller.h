// SPDX-License-Identifier: MIT
// A stand-in for the controller on the serial line: a pseudo-terminal whose
// slave is bound at /dev/ttyS0.  The kernel applies the port settings for
// real, so what the tools set shows in what the master reads.
#pragma once

#include "standins/daemon.h"

#include <chrono>
#include <string>
#include <termios.h>

namespace zelk::test
{

class ControllerStandin
{
public:
    ControllerStandin() = default;
    ControllerStandin(const ControllerStandin&) = delete;
    ControllerStandin& operator=(const ControllerStandin&) = delete;
    ~ControllerStandin();

    // Opens a pseudo-terminal pair and binds its slave at /dev/ttyS0 (only
    // inside the sandbox).  The stand-in keeps a slave descriptor of its
    // own, so the line stays up between tools.
    bool attach();

    // The port settings, as the tools find or leave them.
    termios settings() const;
    bool set_settings(const termios& t);

    // Reads what the tools wrote: waits until count bytes came or the
    // time is up, and returns what came.
    Bytes receive(std::size_t count, std::chrono::milliseconds limit);

    // Sends bytes to the tool's end of the line.
    bool send(const Bytes& bytes);

    // The line goes away, as when an adapter is pulled: both of the
    // stand-in's ends are closed; /dev/ttyS0 stays bound.
    void hang_up();

    // Descriptor of the controller's end, for waiting on it.
    int master() const { return master_; }

private:
    int master_ = -1;
    int slave_ = -1;
    bool bound_ = false;
};

// Opens a pseudo-terminal pair, both ends closed on exec and the master
// non-blocking; the stand-ins of the line keep a slave of their own, so
// that it stays up between tools.  Returns the slave's path, or "" when
// the pair could not be had (what did open is in *master and *slave).
std::string open_pty(int* master, int* slave);

// A one-line account of the settings: speed, raw or cooked, data bits.
std::string describe_settings(const termios& t);

// One readable line for a frame received by the controller.
std::string describe_frame(const Bytes& frame);

// Cuts the byte stream the controller receives into frames: a zero run,
// the marker 01 53 4F 45, then the command bytes.
class FrameReader
{
public:
    // Takes the next bytes; returns the frames they complete.
    std::vector<Bytes> feed(const Bytes& bytes);

private:
    Bytes pending_;
};

} // namespace zelk::test
