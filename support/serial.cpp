// SPDX-License-Identifier: MIT
// Opening and configuring the serial port to the controller.

#include "support/serial.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <iterator>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace zelk
{

namespace
{

// Indexed by SerialStep.
constexpr const char* step_messages[] = {
    "",
    "Could not open device \"%s\"!",
    "Device \"%s\" is not a TTY!",
    "Can't get PORTATTR for device \"%s\"!",
    "Can't get PORTFLAGS for device \"%s\"!",
    "Can't set PORTATTR for device \"%s\"!",
    "Can't set PORTFLAGS for device \"%s\"!",
};
// With set_flags at 6 the table must hold 7 entries, so a step added before set_flags without its
// message stops the build.
static_assert(std::size(step_messages) == static_cast<std::size_t>(SerialStep::set_flags) + 1);

// The failed step, with errno as the step's call left it.
SerialPort failure(SerialStep step)
{
    // Callers return this while their own Fd is still alive, so the close in its destructor comes
    // after errno was saved.
    return {Fd(), errno, step};
}

} // namespace

void apply_serial_settings(termios& t)
{
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 1;
    // CSIZE masks the whole size field, which must be zero before CS8 is set in it.
    t.c_cflag &=
        ~static_cast<tcflag_t>(CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    (void)cfsetspeed(&t, B115200);
    // With output processing on, a PowerOff frame of 10 seconds, byte 0x0A, could leave as 0x0D
    // 0x0A.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag = 0;
    t.c_iflag = IGNBRK;
}

const char* serial_step_message(SerialStep step)
{
    return step_messages[static_cast<std::size_t>(step)];
}

SerialPort open_serial_port()
{
    // O_NONBLOCK keeps the open from waiting for a carrier, as CLOCAL is not set yet; O_NOCTTY
    // keeps the port from becoming the controlling terminal.
    Fd fd(::open(serial_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return failure(SerialStep::open);
    if (!isatty(fd.get()))
        return failure(SerialStep::is_tty);
    termios attributes{};
    if (tcgetattr(fd.get(), &attributes) != 0)
        return failure(SerialStep::get_attributes);
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags == -1)
        return failure(SerialStep::get_flags);
    apply_serial_settings(attributes);
    (void)tcflush(fd.get(), TCIOFLUSH);
    if (tcsetattr(fd.get(), TCSANOW, &attributes) != 0)
        return failure(SerialStep::set_attributes);
    if (fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == -1)
        return failure(SerialStep::set_flags);
    return {std::move(fd), 0, SerialStep::none};
}

} // namespace zelk
