// SPDX-License-Identifier: MIT
// The notes to the service manager: the socket $NOTIFY_SOCKET names, a
// path or an abstract name, each note one datagram, and the watchdog
// period asked of this process; then zelk-fancontrol under a service
// manager's eye, as a black box: READY=1, STATUS=, RELOADING=1,
// STOPPING=1 and the watchdog's WATCHDOG=1.  A socket of the test's own
// stands in for systemd's; the stand-in daemon answers with a list of
// temperatures, INTERVAL is 1 s.

#include "fancontrol/notify.h"
#include "standins/answering.h"
#include "standins/notify_sink.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::NotifierStep;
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
        ASSERT_EQ(setup.error, 0) << address;
        ASSERT_EQ(setup.step, zelk::NotifierStep::none) << address;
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
    int error;         // 0, or EINVAL when reported as unusable
    zelk::NotifierStep step;
};

TEST_F(Notify, WithoutAUsableSocketNothingIsSent)
{
    const std::string too_long = "/tmp/" + std::string(103, 'x');
    const std::string abstract_too_long = "@" + std::string(108, 'x');
    const SocketCase cases[] = {
        {"unset", nullptr, 0, NotifierStep::none},
        {"empty", "", 0, NotifierStep::none},
        {"a relative path", "run/notify", EINVAL, NotifierStep::address},
        {"a path too long for sun_path", too_long.c_str(), EINVAL, NotifierStep::address},
        {"an abstract name too long", abstract_too_long.c_str(), EINVAL, NotifierStep::address},
        {"vsock, which systemd 252 never gives", "vsock:2:1234", EINVAL, NotifierStep::address},
    };
    for (const SocketCase& c : cases) {
        zelk::NotifierSetup setup = zelk::open_notifier(c.value);
        EXPECT_EQ(setup.error, c.error) << c.name;
        EXPECT_EQ(setup.step, c.step) << c.name;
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

namespace
{

using namespace std::chrono_literals;
using zelk::NotifierStep;
using zelk::test::AnsweringDaemon;
using zelk::test::NotifySink;
using zelk::test::Process;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using zelk::test::silent;

constexpr const char* config_path = zelk::test::fan_config_path;
constexpr const char* socket_path = "/tmp/notify";

bool write_config(const std::string& text)
{
    return zelk::test::write_fan_config(text, config_path);
}

// The value of NAME= in a datagram, or "" without one.
std::string value_of(const std::string& text, const std::string& name)
{
    for (const std::string& line : zelk::test::split_lines(text + "\n"))
        if (line.compare(0, name.size() + 1, name + "=") == 0)
            return line.substr(name.size() + 1, line.size() - name.size() - 2);
    return "";
}

// Every datagram but the pings, one a line with its lines joined by '|'.
std::string notes(const std::vector<NotifySink::Message>& messages)
{
    std::string text;
    for (const NotifySink::Message& m : messages) {
        if (m.text == "WATCHDOG=1")
            continue;
        std::string joined = m.text;
        for (char& c : joined)
            if (c == '\n')
                c = '|';
        text += joined + "\n";
    }
    return text;
}

std::vector<NotifySink::Clock::time_point> pings(const std::vector<NotifySink::Message>& messages)
{
    std::vector<NotifySink::Clock::time_point> at;
    for (const NotifySink::Message& m : messages)
        if (m.text == "WATCHDOG=1")
            at.push_back(m.at);
    return at;
}

long long ms_between(NotifySink::Clock::time_point a, NotifySink::Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class FanNotify : public zelk::test::SandboxTest
{
protected:
    // The socket is bound in the sandbox's /tmp, never the machine's.
    void prepare() override
    {
        sink_ = std::make_unique<NotifySink>(socket_path);
        ASSERT_TRUE(sink_->ok());
    }

    void TearDown() override
    {
        sink_.reset();
        SandboxTest::TearDown();
    }

    // Starts the program with its settings and the socket; env on top.
    // With full_out its standard output is a full pipe nobody reads.
    void start(const std::string& config, std::vector<std::pair<std::string, std::string>> env = {},
               bool full_out = false)
    {
        ASSERT_TRUE(write_config("INTERVAL=1\nEXIT_PWM=7\n" + config));
        RunOptions options;
        options.args = {"-c", config_path};
        options.limit = 30000ms;
        options.full_out = full_out;
        options.env = std::move(env);
        options.env.emplace_back("NOTIFY_SOCKET", socket_path);
        ASSERT_TRUE(fan_.start("zelk-fancontrol", options));
    }

    std::unique_ptr<NotifySink> sink_;
    Process fan_;
};

TEST_F(FanNotify, ReadyComesAfterTheFirstReadingAndItsValue)
{
    struct Case {
        const char* name;
        std::vector<int> temperatures;
        std::string status;
        bool sends;
    };
    const Case cases[] = {
        {"a valid reading", {50}, "temperature 50: PWM 100", true},
        {"no reply", {silent}, "no valid temperature yet: no PWM sent", false},
    };
    for (const Case& c : cases) {
        AnsweringDaemon daemon(c.temperatures);
        ASSERT_TRUE(daemon.ok());
        NotifySink sink("/tmp/ready");
        ASSERT_TRUE(sink.ok());
        ASSERT_TRUE(write_config("CURVE=0:0 100:200\n"));
        RunOptions options;
        options.args = {"-c", config_path};
        options.env = {{"NOTIFY_SOCKET", "/tmp/ready"}};
        Process fan;
        ASSERT_TRUE(fan.start("zelk-fancontrol", options));
        ASSERT_TRUE(sink.wait_for("READY=1", 3000ms)) << c.name;
        RunResult r = fan.stop(SIGTERM);
        EXPECT_EQ(r.status, 0) << c.name;
        std::vector<NotifySink::Message> got = sink.messages();
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(notes({got.front()}), "READY=1|STATUS=" + c.status + "\n")
            << c.name << ": the first note";
        std::vector<AnsweringDaemon::Record> records = daemon.records();
        ASSERT_FALSE(records.empty()) << c.name;
        // The reading's 250 ms pause lies between its request and READY=1.
        EXPECT_GE(ms_between(records.front().at, got.front().at), 200)
            << c.name << ": READY=1 before the reading was done";
        if (c.sends) {
            ASSERT_GE(records.size(), 2U) << c.name;
            EXPECT_EQ(records[1].bytes, (zelk::test::Bytes{0x07, 100})) << c.name;
            // Both stand-ins take their datagrams and records as they come.
            EXPECT_GE(ms_between(records[1].at, got.front().at), -50)
                << c.name << ": READY=1 before the value went out";
        }
    }
}

// A $NOTIFY_SOCKET that names no socket is said once, at the start, in
// its own words, and the fan is controlled all the same.
TEST_F(FanNotify, ANotifySocketThatNamesNoSocketIsSaidAtTheStart)
{
    AnsweringDaemon daemon({50});
    ASSERT_TRUE(daemon.ok());
    ASSERT_TRUE(write_config("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n"));
    RunOptions options;
    options.args = {"-c", config_path};
    options.env = {{"NOTIFY_SOCKET", "run/notify"}};
    options.limit = 30000ms;
    Process fan;
    ASSERT_TRUE(fan.start("zelk-fancontrol", options));
    ASSERT_TRUE(daemon.wait_for_pwm(1, 5000ms));
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "zelk-fancontrol: NOTIFY_SOCKET: not an absolute path or @name\n");
    EXPECT_TRUE(sink_->messages().empty()) << "nothing goes to the socket it does not name";
}

TEST_F(FanNotify, AStatusLineOnEveryChangeAndStoppingAtTheEnd)
{
    AnsweringDaemon daemon({50, 50, 52, silent, silent, 60});
    ASSERT_TRUE(daemon.ok());
    start("CURVE=0:0 100:200\nHYSTERESIS=1\nFAILSAFE_AFTER=2\nFAILSAFE_PWM=222\n");
    ASSERT_TRUE(daemon.wait_for_requests(6, 9000ms));
    ASSERT_TRUE(daemon.wait_for_pwm(4, 2000ms));
    std::this_thread::sleep_for(300ms);
    RunResult r = fan_.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    // Sent before the end, read by the sink's thread in its time.
    EXPECT_TRUE(sink_->wait_for("STOPPING=1", 1000ms));
    EXPECT_EQ(notes(sink_->messages()), "READY=1|STATUS=temperature 50: PWM 100\n"
                                        "STATUS=temperature 52: PWM 104\n"
                                        "STATUS=no valid temperature in 2 readings: PWM 222\n"
                                        "STATUS=temperature 60: PWM 120\n"
                                        "STOPPING=1|STATUS=stopping: PWM 7\n");
}

TEST_F(FanNotify, AnUnreachableFifoIsInTheStatus)
{
    // The daemon answers the first request and is gone before the value
    // can go out; two readings find no daemon; the fourth finds it back.
    AnsweringDaemon daemon({50});
    ASSERT_TRUE(daemon.ok());
    daemon.vanish_after(1, 2300ms);
    start("CURVE=0:0 100:200\n");
    ASSERT_TRUE(daemon.wait_for_pwm(1, 6000ms));
    std::this_thread::sleep_for(300ms);
    RunResult r = fan_.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    // Sent before the end, read by the sink's thread in its time.
    EXPECT_TRUE(sink_->wait_for("STOPPING=1", 1000ms));
    EXPECT_EQ(notes(sink_->messages()),
              "READY=1|STATUS=FIFO \"/tmp/PAVOLD/pavold_in_fifo\" cannot be opened: no PWM sent\n"
              "STATUS=temperature 50: PWM 100\n"
              "STOPPING=1|STATUS=stopping: PWM 7\n");
}

TEST_F(FanNotify, AReloadIsReloadingThenReadyForAGoodFileAndARefusedOne)
{
    AnsweringDaemon daemon({50});
    ASSERT_TRUE(daemon.ok());
    start("CURVE=0:0 100:200\n");
    ASSERT_TRUE(sink_->wait_for("READY=1", 3000ms));
    // SIGHUP half-way between two readings, with text as the file; returns
    // the notes from RELOADING=1 to READY=1.
    auto reload = [&](const std::string& text) {
        std::size_t seen = sink_->messages().size();
        EXPECT_TRUE(daemon.wait_for_requests(daemon.requests().size() + 1, 3000ms));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(write_config(text));
        auto before = NotifySink::Clock::now();
        EXPECT_EQ(kill(fan_.pid(), SIGHUP), 0);
        std::vector<NotifySink::Message> got;
        for (auto deadline = before + 3000ms; NotifySink::Clock::now() < deadline;) {
            got = sink_->messages();
            got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(seen));
            if (notes(got).find("READY=1") != std::string::npos)
                break;
            std::this_thread::sleep_for(10ms);
        }
        auto after = NotifySink::Clock::now();
        if (got.empty())
            return std::string("nothing");
        // The time in the note is this machine's CLOCK_MONOTONIC, which
        // steady_clock reads.
        long long usec = std::atoll(value_of(got[0].text, "MONOTONIC_USEC").c_str());
        auto at = NotifySink::Clock::time_point(std::chrono::microseconds(usec));
        EXPECT_GE(at, before) << got[0].text;
        EXPECT_LE(at, after) << got[0].text;
        std::string text_seen = notes(got);
        std::size_t time = text_seen.find("MONOTONIC_USEC=");
        if (time != std::string::npos)
            text_seen.replace(time, text_seen.find('\n', time) - time, "MONOTONIC_USEC=...");
        return text_seen;
    };
    // The new curve's value goes out at the next reading.
    EXPECT_EQ(reload("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:100\n"),
              "RELOADING=1|MONOTONIC_USEC=...\nREADY=1|STATUS=temperature 50: PWM 100\n");
    ASSERT_TRUE(daemon.wait_for_pwm(2, 3000ms));
    EXPECT_TRUE(sink_->wait_for("STATUS=temperature 50: PWM 50", 1000ms));
    EXPECT_EQ(reload("CURVE=0:0\nINTERVAL=0\n"),
              "RELOADING=1|MONOTONIC_USEC=...\nREADY=1|STATUS=temperature 50: PWM 50; "
              "/tmp/fan.conf refused, the settings before it in force\n");
    RunResult r = fan_.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 50, 7}));
}

// The longest and the shortest time between two pings, the start and the
// stop note counted as pings for the longest.
// The pings' times, as the sink received them.
std::vector<NotifySink::Clock::time_point>
pings_between(const std::vector<NotifySink::Message>& messages, NotifySink::Clock::time_point from,
              NotifySink::Clock::time_point to)
{
    std::vector<NotifySink::Clock::time_point> at;
    for (NotifySink::Clock::time_point t : pings(messages))
        if (t >= from && t <= to)
            at.push_back(t);
    return at;
}

TEST_F(FanNotify, WatchdogPingsAtTheRateAskedAlsoWhileAReadingWaitsForItsTurn)
{
    // Every 500 ms, twice in the watchdog's second: between readings, and
    // while another client holds the reply FIFO's turn for 2.5 s.  Counted
    // rather than timed, so that a loaded machine's late wake-ups do not
    // count: about five pings while the turn is held (none would come if the
    // wait for the turn did not ping), never more than one per 500 ms, and
    // no gap as long as the watchdog's whole second.
    AnsweringDaemon daemon({50});
    ASSERT_TRUE(daemon.ok());
    start("CURVE=0:0 100:200\n", {{"WATCHDOG_USEC", "1000000"}});
    ASSERT_TRUE(daemon.wait_for_requests(1, 3000ms));
    std::this_thread::sleep_for(300ms);
    int replies = ::open("/tmp/PAVOLD/pavold_out_fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(replies, 0);
    ASSERT_EQ(flock(replies, LOCK_EX), 0);
    auto held = NotifySink::Clock::now();
    std::this_thread::sleep_for(2500ms);
    auto released = NotifySink::Clock::now();
    ::close(replies);
    ASSERT_TRUE(daemon.wait_for_requests(3, 4000ms));
    RunResult r = fan_.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(sink_->wait_for("STOPPING=1", 1000ms));
    std::vector<NotifySink::Message> messages = sink_->messages();
    std::vector<NotifySink::Clock::time_point> all = pings(messages);
    ASSERT_FALSE(all.empty());
    EXPECT_GE(pings_between(messages, held, released).size(), 3u)
        << "pings while the turn was held for 2.5 s";
    EXPECT_LE(all.size(), static_cast<std::size_t>(ms_between(all.front(), all.back()) / 500 + 1))
        << "pings in " << ms_between(all.front(), all.back()) << " ms: more than asked for";
    long long longest = 0;
    for (std::size_t i = 1; i < all.size(); ++i)
        longest = std::max(longest, ms_between(all[i - 1], all[i]));
    EXPECT_LT(longest, 1000) << "ms between two pings: the watchdog would have killed it";
}

// Pings every 10 ms (WATCHDOG_USEC=20000) land inside each reading's
// 250 ms pause and its reply waits many times over; none of them ends a
// wait.  The daemon answers 150 ms after each request, inside the pause:
// every reading gets its answer, and the values are the curve's for
// them, none missed (a missed one would count towards the failsafe).
TEST_F(FanNotify, APingInsideAReadingsWaitsEndsNoneOfThem)
{
    AnsweringDaemon daemon({30, 40, 50, 60});
    ASSERT_TRUE(daemon.ok());
    daemon.answer_late(150ms);
    start("CURVE=0:0 100:200\nFAILSAFE_AFTER=1\nFAILSAFE_PWM=222\n", {{"WATCHDOG_USEC", "20000"}});
    // The fifth request comes after the fourth reading's value went out.
    ASSERT_TRUE(daemon.wait_for_requests(5, 10000ms));
    RunResult r = fan_.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{60, 80, 100, 120, 7}));
    EXPECT_EQ(r.out, "temperature 30: PWM 60\ntemperature 40: PWM 80\ntemperature 50: PWM 100\n"
                     "temperature 60: PWM 120\nstopping: PWM 7\n");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(sink_->wait_for("STOPPING=1", 1000ms));
    // Three seconds of pings due every 10 ms: 20 is well below them.
    EXPECT_GE(pings(sink_->messages()).size(), 20U) << "the watchdog's pings";
}

// A line held by output nobody reads (standard output a full pipe, no
// --syslog) waits its 100 ms with the watchdog's ping going on.  At a
// reload nothing but the line "settings read from FILE" waits between
// the RELOADING=1 note and the READY=1 after it: the pings between the
// two, due every 10 ms (WATCHDOG_USEC=20000), come from the line's wait
// alone, about ten of them, and at least one whatever the load.
TEST_F(FanNotify, ALineHeldByUnreadOutputGoesOnPinging)
{
    AnsweringDaemon daemon({50});
    ASSERT_TRUE(daemon.ok());
    const std::string config = "CURVE=0:0 100:200\n";
    start(config, {{"WATCHDOG_USEC", "20000"}}, true);
    ASSERT_TRUE(daemon.wait_for_pwm(1, 5000ms));
    ASSERT_TRUE(sink_->wait_for("READY=1", 3000ms));
    for (int reload = 1; reload <= 2; ++reload) {
        ASSERT_EQ(kill(fan_.pid(), SIGHUP), 0);
        // Each reload ends with a READY=1 of its own.
        bool done = false;
        for (auto until = NotifySink::Clock::now() + 5000ms;
             !done && NotifySink::Clock::now() < until; std::this_thread::sleep_for(20ms)) {
            int ready = 0;
            for (const NotifySink::Message& m : sink_->messages())
                ready += zelk::test::has_line(m.text, "READY=1") ? 1 : 0;
            done = ready == reload + 1;
        }
        ASSERT_TRUE(done) << "reload " << reload << ":\n" << notes(sink_->messages());
    }
    RunResult r = fan_.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    // The value's line and the two reloads' were dropped; the stop's goes
    // out only if the pipe, read once the run is asked to stop, has room.
    EXPECT_TRUE(r.out == "" ||
                r.out == "3 lines dropped: the output did not take them\nstopping: PWM 7\n")
        << r.out;
    std::vector<NotifySink::Message> messages = sink_->messages();
    int reloads = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!zelk::test::has_line(messages[i].text, "RELOADING=1"))
            continue;
        ++reloads;
        std::size_t held = 0;
        std::size_t j = i + 1;
        for (; j < messages.size() && messages[j].text == "WATCHDOG=1"; ++j)
            ++held;
        ASSERT_LT(j, messages.size()) << "reload " << reloads << ": no note after RELOADING=1";
        EXPECT_TRUE(zelk::test::has_line(messages[j].text, "READY=1")) << messages[j].text;
        EXPECT_GE(held, 1U) << "reload " << reloads
                            << ": no ping while its line waited for the output";
    }
    EXPECT_EQ(reloads, 2);
}

TEST_F(FanNotify, NoPingsUnlessTheWatchdogAsksThisProcess)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Case cases[] = {
        {"no watchdog", {}},
        {"asked of another process", {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}}},
        {"a period of 0", {{"WATCHDOG_USEC", "0"}}},
    };
    for (const Case& c : cases) {
        AnsweringDaemon daemon({50});
        ASSERT_TRUE(daemon.ok());
        start("CURVE=0:0 100:200\n", c.env);
        ASSERT_TRUE(daemon.wait_for_requests(2, 3000ms)) << c.name;
        RunResult r = fan_.stop(SIGTERM);
        EXPECT_EQ(r.status, 0) << c.name;
        ASSERT_TRUE(sink_->wait_for("STOPPING=1", 1000ms)) << c.name;
        EXPECT_EQ(pings(sink_->messages()).size(), 0U) << c.name;
        sink_.reset(); // its path goes with it
        sink_ = std::make_unique<NotifySink>(socket_path);
        ASSERT_TRUE(sink_->ok());
    }
}

} // namespace
