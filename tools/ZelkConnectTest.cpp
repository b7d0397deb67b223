// SPDX-License-Identifier: MIT
// ZelkConnectTest: checks the serial link to the power controller by hand.
//
// It sets the port up, sends the connect frame and then prints every byte
// the controller sends, one line each, until a signal ends it or the line
// hangs up (an adapter pulled out).  It takes no options.

#include "support/board.h"
#include "support/tool.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr int input_wait = 100;        // milliseconds
constexpr useconds_t pass_pause = 250; // microseconds

// The report of a line that is gone; the system log takes it without the
// line end, as it takes the set-up failures.
constexpr const char* line_lost = "Connection to device \"%s\" lost!\n";
constexpr const char* line_lost_logged = "Connection to device \"%s\" lost!";

} // namespace

int main(int argc, char** argv)
{
    (void)argc; // arguments are ignored
    if (!zelk::fill_standard_descriptors())
        return 2;
    zelk::set_progname(argv[0]);
    // The loop below never ends by itself: a line left in a buffer would be
    // lost to a pipe or a file when the signal comes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    zelk::SerialPort port = zelk::open_serial_port();
    if (port.error != 0) {
        zelk::report_serial_failure(port.step);
        return 2;
    }
    zelk::WriteResult sent = zelk::write_once(port.fd, zelk::Connect());
    if (!sent.complete()) {
        zelk::report_failed_write("Error during send 'Connect' to ATMEL-Controller.\n", sent.error);
        return 2;
    }

    // The port stays open until a signal ends the process or the line is
    // gone; it is never closed here.  SIGPIPE keeps its default, so that
    // the tool ends like any filter once the reader of its output has gone.
    const int fd = port.fd.release();
    for (;;) {
        if (zelk::FileReady(fd, 1, input_wait)) {
            // At 115200 baud the controller sends up to 11,520 bytes a
            // second: everything waiting is taken at once, or the line's
            // buffer fills and bytes are lost.
            std::uint8_t bytes[4096];
            ssize_t n = read(fd, bytes, sizeof bytes);
            int error = n < 0 ? errno : 0;
            for (ssize_t i = 0; i < n; ++i)
                std::printf("Gelesener Wert: %d\n", bytes[i]);
            // End of file, or an error that no further read gets past: a
            // pulled adapter or a closed pseudo-terminal reads so for ever.
            if (n == 0 || (n < 0 && error != EAGAIN && error != EINTR)) {
                syslog(LOG_ERR, line_lost_logged, zelk::serial_device);
                zelk::nvprintf(LOG_ERR, line_lost, zelk::serial_device);
                zelk::nvprintf(LOG_ERR, "errorcode is %d.\n", error);
                return 2;
            }
        }
        usleep(pass_pause);
    }
}
