// SPDX-License-Identifier: MIT
// The notes to the service manager: the socket $NOTIFY_SOCKET names, a
// path or an abstract name, each note one datagram, and the watchdog
// period asked of this process.  A socket of the test's own stands in for
// systemd's.

#include "fancontrol/notify.h"
#include "standins/notify_sink.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using zelk::test::NotifySink;

using Notify = zelk::test::SandboxTest;

// A name in the abstract namespace, which the sandbox does not make
// private: unique to this process and call.
std::string abstract_name()
{
    static int count = 0;
    return "@zelk-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

TEST_F(Notify, EachNoteIsOneDatagramToAPathOrAnAbstractName)
{
    // The longest of each that sockaddr_un holds: a path with its NUL, an
    // abstract name without one.
    const std::string longest_path = "/tmp/" + std::string(102, 'p');
    const std::string longest_name = abstract_name() + std::string(100, 'n');
    for (const std::string& address :
         {std::string("/tmp/notify"), abstract_name(), longest_path, longest_name.substr(0, 108)}) {
        NotifySink sink(address);
        ASSERT_TRUE(sink.ok()) << address << ": " << std::strerror(errno);
        zelk::NotifierSetup setup = zelk::open_notifier(address.c_str());
        ASSERT_EQ(setup.problem, nullptr) << address;
        ASSERT_TRUE(setup.notifier.socket) << address;
        EXPECT_EQ(
            zelk::send_notification(setup.notifier, "READY=1\nSTATUS=temperature 40: PWM 100"), 0)
            << address;
        EXPECT_EQ(zelk::send_notification(setup.notifier, "WATCHDOG=1"), 0) << address;
        ASSERT_TRUE(sink.wait_for("WATCHDOG=1", 2000ms)) << address;
        std::vector<NotifySink::Message> got = sink.messages();
        ASSERT_EQ(got.size(), 2U) << address;
        EXPECT_EQ(got[0].text, "READY=1\nSTATUS=temperature 40: PWM 100") << address;
        EXPECT_EQ(got[1].text, "WATCHDOG=1") << address;
    }
}

struct SocketCase {
    const char* name;
    const char* value; // of $NOTIFY_SOCKET
    bool problem;      // reported as unusable
};

TEST_F(Notify, WithoutAUsableSocketNothingIsSent)
{
    const std::string too_long = "/tmp/" + std::string(103, 'x');
    const std::string abstract_too_long = "@" + std::string(108, 'x');
    const SocketCase cases[] = {
        {"unset", nullptr, false},
        {"empty", "", false},
        {"a relative path", "run/notify", true},
        {"a path too long for sun_path", too_long.c_str(), true},
        {"an abstract name too long", abstract_too_long.c_str(), true},
        {"vsock, which systemd 252 never gives", "vsock:2:1234", true},
    };
    for (const SocketCase& c : cases) {
        zelk::NotifierSetup setup = zelk::open_notifier(c.value);
        EXPECT_EQ(setup.problem != nullptr, c.problem) << c.name;
        EXPECT_FALSE(setup.notifier.socket) << c.name << ": no socket held";
        EXPECT_EQ(zelk::send_notification(setup.notifier, "READY=1"), 0)
            << c.name << ": nobody to tell is no failure";
    }
}

TEST_F(Notify, ASocketNobodyListensOnIsAFailedSend)
{
    zelk::NotifierSetup setup = zelk::open_notifier("/tmp/nobody");
    ASSERT_TRUE(setup.notifier.socket);
    EXPECT_EQ(zelk::send_notification(setup.notifier, "READY=1"), ENOENT);
}

TEST_F(Notify, AServiceManagerThatReadsNoMoreNeverHoldsTheSender)
{
    // A receiver that never reads: its queue fills, and then a send fails
    // at once instead of waiting for room.
    int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/tmp/full");
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    zelk::NotifierSetup setup = zelk::open_notifier("/tmp/full");
    ASSERT_TRUE(setup.notifier.socket);
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100000; ++i) {
            int error = zelk::send_notification(setup.notifier, "WATCHDOG=1");
            if (error != 0)
                return error;
        }
        return 0;
    });
    bool ended = sending.wait_for(5s) == std::future_status::ready;
    if (!ended) {
        // Let the blocked sender go, so that the test can end.
        char buffer[64];
        while (sending.wait_for(0s) != std::future_status::ready)
            (void)recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
    }
    EXPECT_TRUE(ended) << "a send waited for the receiver";
    EXPECT_EQ(sending.get(), EAGAIN);
    ::close(receiver);
}

struct WatchdogCase {
    const char* name;
    const char* usec;
    const char* pid; // "self" for this process
    std::int64_t expected;
};

TEST(Watchdog, ThePeriodAskedOfThisProcess)
{
    const WatchdogCase cases[] = {
        {"none asked", nullptr, nullptr, 0},
        {"asked of whoever reads it", "30000000", nullptr, 30000000},
        {"asked of this process", "3000000", "self", 3000000},
        {"asked of another process", "3000000", "1", 0},
        {"a process id that is no number", "3000000", "12a", 0},
        {"an empty process id", "3000000", "", 0},
        {"0: no watchdog", "0", nullptr, 0},
        {"empty", "", nullptr, 0},
        {"not a number", "30s", nullptr, 0},
        {"negative", "-5", nullptr, 0},
    };
    const std::string self = std::to_string(getpid());
    for (const WatchdogCase& c : cases) {
        const char* pid =
            c.pid != nullptr && std::strcmp(c.pid, "self") == 0 ? self.c_str() : c.pid;
        EXPECT_EQ(zelk::watchdog_usec(c.usec, pid, getpid()), c.expected) << c.name;
    }
}

} // namespace
