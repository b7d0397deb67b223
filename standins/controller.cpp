// SPDX-License-Identifier: MIT
// The controller's stand-in on a pseudo-terminal.

#include "standins/controller.h"

#include "standins/sandbox.h"
#include "standins/text.h"

#include "support/serial.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

namespace zelk::test
{

namespace
{

constexpr const char* device = "/dev/ttyS0";

const char* speed_name(speed_t speed)
{
    switch (speed) {
    case B9600:
        return "9600";
    case B19200:
        return "19200";
    case B38400:
        return "38400";
    case B57600:
        return "57600";
    case B115200:
        return "115200";
    default:
        return "other";
    }
}

} // namespace

ControllerStandin::~ControllerStandin()
{
    if (bound_) {
        umount2(device, MNT_DETACH);
        unlink(device);
    }
    hang_up();
}

void ControllerStandin::hang_up()
{
    for (int* fd : {&master_, &slave_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::string open_pty(int* master, int* slave)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0)
        return "";
    const char* name = ptsname(*master);
    if (name == nullptr)
        return "";
    std::string path = name;
    *slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0 || fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK) != 0)
        return "";
    return path;
}

bool ControllerStandin::attach()
{
    if (!in_sandbox())
        return false;
    std::string name = open_pty(&master_, &slave_);
    bound_ = true; // whatever bind_onto got done is undone with the stand-in
    return !name.empty() && bind_onto(name, device);
}

termios ControllerStandin::settings() const
{
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

bool ControllerStandin::set_settings(const termios& t)
{
    return tcsetattr(slave_, TCSANOW, &t) == 0;
}

Bytes ControllerStandin::receive(std::size_t count, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes bytes;
    while (bytes.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0)
            break;
        std::uint8_t buffer[4096];
        ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool ControllerStandin::send(const Bytes& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // The line's buffer is full until the tool reads on.
        pollfd fd{master_, POLLOUT, 0};
        if (poll(&fd, 1, 5000) <= 0)
            return false;
    }
    return true;
}

std::string describe_settings(const termios& t)
{
    char line[200];
    bool raw = t.c_lflag == 0 && (t.c_oflag & OPOST) == 0;
    std::snprintf(line, sizeof line, "%s baud in, %s out, %s, %d data bits%s%s, VMIN %d VTIME %d",
                  speed_name(cfgetispeed(&t)), speed_name(cfgetospeed(&t)),
                  raw ? "raw" : "cooked (echo, line editing or output processing on)",
                  (t.c_cflag & CSIZE) == CS8 ? 8 : 7, (t.c_cflag & CREAD) ? ", receiver on" : "",
                  (t.c_cflag & CLOCAL) ? ", modem lines ignored" : "", t.c_cc[VMIN], t.c_cc[VTIME]);
    return line;
}

std::string describe_frame(const Bytes& frame)
{
    char line[160];
    auto power_off = zelk::PowerOff(frame.size() == 18 ? frame[16] : 0);
    auto connect = zelk::Connect();
    if (std::equal(frame.begin(), frame.end(), power_off.begin(), power_off.end()))
        std::snprintf(line, sizeof line, "PowerOff: cut the power in %d seconds", frame[16]);
    else if (std::equal(frame.begin(), frame.end(), connect.begin(), connect.end()))
        std::snprintf(line, sizeof line, "Connect: connection test");
    else
        std::snprintf(line, sizeof line, "unknown frame: %s", hex_bytes(frame).c_str());
    return line;
}

std::vector<Bytes> FrameReader::feed(const Bytes& bytes)
{
    static const Bytes marker = {0x01, 0x53, 0x4F, 0x45};
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Bytes> frames;
    for (;;) {
        auto at = std::search(pending_.begin(), pending_.end(), marker.begin(), marker.end());
        if (at == pending_.end())
            break;
        auto body = at + static_cast<long>(marker.size());
        std::size_t length = 0;
        if (body != pending_.end())
            length = *body == 0x03 ? 6 : 2; // PowerOff: 03 S O E seconds 02; else code, value
        if (length == 0 || static_cast<std::size_t>(pending_.end() - body) < length)
            break;
        frames.emplace_back(pending_.begin(), body + static_cast<long>(length));
        pending_.erase(pending_.begin(), body + static_cast<long>(length));
    }
    return frames;
}

} // namespace zelk::test
