// SPDX-License-Identifier: MIT
// zelk-fancontrol under a watchdog of a microsecond or two: it pings as
// often as it can, never inside the report of a ping that failed, and
// says once per outage that the service manager cannot be told, whether
// the socket does not read at all or reads and cannot keep up.
//
// Against the answering stand-in daemon, INTERVAL 1 s, a constant
// temperature (one STATUS= in all); its standard error is read by the
// test all along.

#include "standins/answering.h"
#include "standins/process.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

constexpr const char* socket_path = "/tmp/notify";
const std::string untold = "the service manager cannot be told: ";

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// A datagram socket bound at socket_path; it reads only if the test does.
struct DeafSocket {
    int fd = -1;
    DeafSocket()
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path);
        unlink(socket_path);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~DeafSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    DeafSocket(const DeafSocket&) = delete;
    DeafSocket& operator=(const DeafSocket&) = delete;
};

class FanWatchdog : public zelk::test::SandboxTest
{
protected:
    // Runs the fan control with WATCHDOG_USEC=usec for readings readings,
    // then stops it; returns its end.
    zelk::test::RunResult run_for(const std::string& usec, std::size_t readings)
    {
        zelk::test::FanWithDaemon run({50});
        zelk::test::RunOptions options = zelk::test::fan_options();
        options.env = {{"NOTIFY_SOCKET", socket_path}, {"WATCHDOG_USEC", usec}};
        options.limit = 60000ms;
        std::string started =
            run.start_with("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n", options);
        EXPECT_EQ(started, "");
        if (!started.empty())
            return {};
        EXPECT_TRUE(run.daemon.wait_for_requests(readings, 20000ms))
            << "the readings stopped at " << run.daemon.requests().size();
        zelk::test::RunResult r = run.fan.stop(SIGTERM);
        EXPECT_EQ(r.status, 0) << "it ended with " << r.status << "\n" << r.err.substr(0, 2000);
        EXPECT_EQ(run.daemon.pwm_values().back(), 7) << "EXIT_PWM is the last record";
        return r;
    }
};

TEST_F(FanWatchdog, ASocketThatDoesNotReadIsReportedOnce)
{
    for (const char* usec : {"1", "2", "5"}) {
        DeafSocket deaf;
        ASSERT_GE(deaf.fd, 0);
        zelk::test::RunResult r = run_for(usec, 3);
        EXPECT_EQ(count_of(r.err, untold), 1U) << "WATCHDOG_USEC=" << usec << ":\n"
                                               << r.err.substr(0, 2000);
        EXPECT_EQ(count_of(r.err, untold + "Resource temporarily unavailable\n"), 1U)
            << "WATCHDOG_USEC=" << usec;
    }
}

// The socket reads all the time, counting the pings and keeping none (a
// watchdog of 2 us sends them by the hundred thousand).
TEST_F(FanWatchdog, ASocketThatCannotKeepUpIsReportedOncePerOutage)
{
    DeafSocket socket;
    ASSERT_GE(socket.fd, 0);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> pings{0};
    std::thread reader([&] {
        char buffer[256];
        while (!done) {
            pollfd watched{socket.fd, POLLIN, 0};
            if (poll(&watched, 1, 50) <= 0)
                continue;
            ssize_t n = recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 10 && std::memcmp(buffer, "WATCHDOG=1", 10) == 0)
                ++pings;
        }
    });
    zelk::test::RunResult r = run_for("2", 3);
    done = true;
    reader.join();
    // The status never changes after READY=1: only READY=1 and STOPPING=1
    // can end an outage, so there are three at most, each begun once and
    // ended once but perhaps the last.
    const std::size_t begun = count_of(r.err, untold);
    const std::size_t ended = count_of(r.out, "the service manager is told again\n");
    EXPECT_LE(begun, 3U) << r.err.substr(0, 2000);
    EXPECT_TRUE(begun == ended || begun == ended + 1)
        << begun << " begun, " << ended << " ended:\n"
        << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    EXPECT_GT(pings.load(), 100U) << "a watchdog of 2 us wants pings without end";
}

} // namespace
