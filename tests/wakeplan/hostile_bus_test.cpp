// SPDX-License-Identifier: MIT
// zelk-wakeplan against hostile buses, a row each, in every mode (--show,
// --dry-run, a real run, --syslog): peers that stop in the middle of the
// conversation, replies of the wrong type, error replies, and a systemd
// with 10,000 timers.  Where systemd cannot be asked the board is left
// untouched, the reason comes at level 3 and the run ends within the
// 10 s the query takes at most, well inside the unit's TimeoutStopSec=30s.
//
// A peer that stops is a proxy at the bus's path in front of the test's
// real bus: it passes the conversation on until its row's point.

#include "standins/text.h"
#include "tests/testbed/planner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using zelk::test::RunResult;

constexpr const char* proxy_path = "/tmp/proxy_bus_socket";

int listening_socket(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int connected_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The bus's side of one connection, as the proxy reads it: the lines of
// the authentication, then whole messages.
class BusStream
{
public:
    // Appends bytes; returns the whole units now complete, each a line of
    // the authentication (type 0) or a message (its type: 2 a method
    // return, 3 an error, 4 a signal).
    std::vector<std::pair<int, std::string>> add(const char* data, std::size_t size)
    {
        buffer_.append(data, size);
        std::vector<std::pair<int, std::string>> units;
        for (;;) {
            if (!binary_) {
                // Until the client's BEGIN the bus speaks in lines of
                // capitals ("OK ...", "AGREE_UNIX_FD").
                if (buffer_.empty())
                    break;
                if (buffer_[0] == 'l' || buffer_[0] == 'B') {
                    binary_ = true;
                    continue;
                }
                std::size_t end = buffer_.find("\r\n");
                if (end == std::string::npos)
                    break;
                units.emplace_back(0, buffer_.substr(0, end + 2));
                buffer_.erase(0, end + 2);
                continue;
            }
            if (buffer_.size() < 16)
                break;
            auto u32 = [this](std::size_t at) {
                auto b = [this, at](int i) {
                    return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[at + i]));
                };
                return buffer_[0] == 'l' ? b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24
                                         : b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24;
            };
            std::size_t fields = u32(12);
            std::size_t length = 16 + ((fields + 7) & ~std::size_t{7}) + u32(4);
            if (buffer_.size() < length)
                break;
            units.emplace_back(static_cast<unsigned char>(buffer_[1]), buffer_.substr(0, length));
            buffer_.erase(0, length);
        }
        return units;
    }

private:
    std::string buffer_;
    bool binary_ = false;
};

// A peer at proxy_path in front of the real bus at bus_path.
class Proxy
{
public:
    enum class Kind {
        silent,    // accepts, reads and never writes a byte
        no_hello,  // the authentication passes, then nothing from the bus
        cut_reply, // Hello answered, then half the next answer and the end
    };

    Proxy(Kind kind, std::string bus_path) : kind_(kind), bus_path_(std::move(bus_path))
    {
        listener_ = listening_socket(proxy_path);
        if (listener_ >= 0)
            acceptor_ = std::thread([this] { accept_all(); });
    }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : connections_)
            t.join();
        if (listener_ >= 0)
            ::close(listener_);
        unlink(proxy_path);
    }

    bool ok() const { return listener_ >= 0; }

private:
    void accept_all()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int client)
    {
        int bus = kind_ == Kind::silent ? -1 : connected_socket(bus_path_);
        BusStream stream;
        int returns = 0;
        bool cut = false;
        while (!stop_ && !cut) {
            pollfd p[2] = {{client, POLLIN, 0}, {bus, POLLIN, 0}};
            if (poll(p, bus >= 0 ? 2 : 1, 20) <= 0)
                continue;
            char buffer[65536];
            if (p[0].revents != 0) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                if (bus >= 0 && !write_all(bus, buffer, static_cast<std::size_t>(n)))
                    break;
            }
            if (bus >= 0 && p[1].revents != 0) {
                ssize_t n = ::read(bus, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                for (const auto& [type, unit] : stream.add(buffer, static_cast<std::size_t>(n))) {
                    if (cut)
                        break;
                    bool pass = type == 0 || (kind_ == Kind::cut_reply && type == 4) ||
                                (kind_ == Kind::cut_reply && type == 2 && returns == 0);
                    if (kind_ == Kind::cut_reply && type == 2 && returns++ == 1) {
                        // Half of the answer, then the connection ends.
                        write_all(client, unit.data(), unit.size() / 2);
                        cut = true;
                    } else if (pass) {
                        write_all(client, unit.data(), unit.size());
                    }
                }
            }
        }
        ::close(client);
        if (bus >= 0)
            ::close(bus);
    }

    Kind kind_;
    std::string bus_path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

struct HostileBus {
    const char* name;
    std::vector<std::string> table; // the stand-in's, "@+N" as in the planner's cases
    enum Peer { standin, silent, no_hello, cut_reply, stopped } peer;
    // The reason, after "cannot ask systemd for its timers: "; "" when the
    // query succeeds: then the plan is made as for a few timers.
    std::string reason;
};

void PrintTo(const HostileBus& b, std::ostream* os)
{
    *os << b.name;
}

const std::string no_connection =
    "ListUnitsByPatterns failed: the system bus did not take the connection within 10 seconds";

std::vector<std::string> many_timers()
{
    std::vector<std::string> lines = {
        "unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200",
        "unit zelk-wake-" + std::string(65536, 'x') + ".timer",
        "set zelk-wake-" + std::string(65536, 'x') + ".timer NextElapseUSecRealtime @+9000"};
    for (int i = 0; i < 9998; ++i) {
        std::string name = "job-" + std::to_string(i) + ".timer";
        lines.push_back("unit " + name);
        lines.push_back("set " + name + " NextElapseUSecRealtime @+" + std::to_string(600 + i));
    }
    return lines;
}

const std::vector<std::string> one_timer = {
    "unit zelk-wake-backup.timer", "set zelk-wake-backup.timer NextElapseUSecRealtime @+7200"};

std::vector<std::string> with(std::vector<std::string> lines, const std::string& more)
{
    lines.push_back(more);
    return lines;
}

const std::vector<HostileBus>& hostile_buses()
{
    static const std::vector<HostileBus> buses = {
        {"APeerThatAcceptsAndNeverSpeaks", one_timer, HostileBus::silent, no_connection},
        {"APeerThatNeverAnswersHello", one_timer, HostileBus::no_hello, no_connection},
        {"ABusStoppedWithSigstop", one_timer, HostileBus::stopped, no_connection},
        {"ABusThatNeverAnswersTheCall", with(one_timer, "answer ListUnitsByPatterns never"),
         HostileBus::standin, "ListUnitsByPatterns failed: no answer within 10 seconds"},
        {"ABusThatNeverAnswersGetAll", with(one_timer, "answer GetAll never"), HostileBus::standin,
         "the properties of the timers cannot be had: no answer within 10 seconds"},
        {"APeerThatClosesInTheMiddleOfAReply", one_timer, HostileBus::cut_reply,
         "ListUnitsByPatterns failed: Connection terminated"},
        {"AListOfTheWrongType", with(one_timer, "answer ListUnitsByPatterns wrong"),
         HostileBus::standin,
         "ListUnitsByPatterns failed: the answer is of the type \"s\", not \"a(ssssssouso)\""},
        {"PropertiesOfTheWrongType", with(one_timer, "answer GetAll wrong"), HostileBus::standin,
         "the properties of zelk-wake-backup.timer cannot be had: the answer is of the type "
         "\"s\", not \"a{sv}\""},
        {"AnErrorReply",
         with(one_timer, "answer ListUnitsByPatterns error org.freedesktop.DBus.Error.AccessDenied "
                         "\"Rejected send message\""),
         HostileBus::standin, "ListUnitsByPatterns failed: Rejected send message"},
        {"TenThousandTimersAndANameOf64KiB", many_timers(), HostileBus::standin, ""},
    };
    return buses;
}

class HostileBusTest : public zelk::test::BusTest, public ::testing::WithParamInterface<HostileBus>
{
};

// The four modes, all at once against the same bus.
struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool sends;
};

const Mode modes[] = {
    {"--show", {"--show"}, false},
    {"--dry-run", {"--dry-run"}, false},
    {"a real run", {}, true},
    {"--syslog", {"--syslog"}, true},
};

TEST_P(HostileBusTest, TheBoardIsLeftAloneWithinTheBound)
{
    const HostileBus& b = GetParam();
    std::time_t t0 = std::time(nullptr);
    std::string table;
    for (const std::string& line : b.table)
        table += zelk::test::at_times_us(line, t0) + "\n";
    ASSERT_NO_FATAL_FAILURE(start_bus(table));
    std::unique_ptr<Proxy> proxy;
    std::string address = bus_.address();
    if (b.peer == HostileBus::silent || b.peer == HostileBus::no_hello ||
        b.peer == HostileBus::cut_reply) {
        proxy = std::make_unique<Proxy>(b.peer == HostileBus::silent     ? Proxy::Kind::silent
                                        : b.peer == HostileBus::no_hello ? Proxy::Kind::no_hello
                                                                         : Proxy::Kind::cut_reply,
                                        bus_.socket_path());
        ASSERT_TRUE(proxy->ok()) << std::strerror(errno);
        address = std::string("unix:path=") + proxy_path;
    }
    if (b.peer == HostileBus::stopped) {
        ASSERT_EQ(kill(bus_.daemon_pid(), SIGSTOP), 0);
    }
    {
        std::ofstream settings("/tmp/plan.conf");
    }
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());

    // The runs that wait for the bound wait side by side; those that are
    // answered run one after the other, each with the bus to itself.
    std::vector<std::unique_ptr<zelk::test::Process>> runs;
    std::vector<RunResult> results;
    for (const Mode& mode : modes) {
        zelk::test::RunOptions options;
        options.args = {"-c", "/tmp/plan.conf"};
        options.args.insert(options.args.end(), mode.args.begin(), mode.args.end());
        options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", address}, {"TZ", "UTC0"}};
        runs.push_back(std::make_unique<zelk::test::Process>());
        ASSERT_TRUE(runs.back()->start("zelk-wakeplan", options));
        if (b.reason.empty())
            results.push_back(runs.back()->finish(20000ms));
    }
    // The bound is 10 s; the kill comes at twice that.
    for (std::size_t i = results.size(); i < runs.size(); ++i)
        results.push_back(runs[i]->finish(20000ms));
    if (b.peer == HostileBus::stopped)
        kill(bus_.daemon_pid(), SIGCONT);
    std::vector<zelk::test::LogEntry> log = sink.take();
    zelk::test::Bytes received = daemon_.take();

    for (std::size_t i = 0; i < results.size(); ++i) {
        const Mode& mode = modes[i];
        const RunResult& r = results[i];
        SCOPED_TRACE(mode.name);
        EXPECT_FALSE(r.timed_out) << "the run went on past 20 s";
        std::string shown = "stdout:\n" + r.out.substr(0, 4000) + "stderr:\n" + r.err;
        if (!b.reason.empty()) {
            EXPECT_EQ(r.status, 2) << shown;
            EXPECT_EQ(r.out, "");
            // A run at a stop keeps the record of the last plan too.
            std::string lines =
                "cannot ask systemd for its timers: " + b.reason +
                "\nthe board's timer is left as it is.\n" +
                (mode.sends ? "the record of the last plan is left as it is.\n" : "");
            if (mode.args == std::vector<std::string>{"--syslog"}) {
                EXPECT_EQ(r.err, "--syslog parameter specified. All output goes to the syslog\n");
                std::string logged;
                for (const auto& e : log)
                    if (e.pid == r.pid) {
                        EXPECT_EQ(e.priority, 11) << e.text;
                        logged += e.text;
                    }
                EXPECT_EQ(logged, lines);
            } else {
                EXPECT_EQ(r.err, zelk::test::prefixed("zelk-wakeplan", lines));
            }
            continue;
        }
        EXPECT_EQ(r.status, 0) << shown;
        if (mode.args == std::vector<std::string>{"--show"}) {
            EXPECT_NE(r.out.find("10000 timers, 2 counted.\n"), std::string::npos) << shown;
            EXPECT_NE(r.out.find("zelk-wake-" + std::string(65536, 'x') + ".timer: next "),
                      std::string::npos);
        }
        if (mode.args != std::vector<std::string>{"--syslog"}) {
            EXPECT_NE(r.out.find("waking for zelk-wake-backup.timer, due "), std::string::npos)
                << shown;
        }
    }
    if (b.reason.empty()) {
        // The two runs that send: each a SetTimer, two hours ahead less
        // the ten minutes' advance.
        std::vector<zelk::test::Bytes> records = zelk::test::split_records(received);
        ASSERT_EQ(records.size(), 2u) << zelk::test::hex_bytes(received);
        for (const auto& record : records) {
            ASSERT_EQ(record.size(), 5u);
            EXPECT_EQ(record[0], 0x04);
            std::int64_t delay =
                std::int64_t{record[1]} << 24 | record[2] << 16 | record[3] << 8 | record[4];
            EXPECT_LE(delay, 6600);
            EXPECT_GE(delay, 6600 - (std::time(nullptr) - t0) - 1);
        }
    } else {
        EXPECT_EQ(zelk::test::hex_bytes(received), "") << "the daemon received a record";
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, HostileBusTest, ::testing::ValuesIn(hostile_buses()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
