// SPDX-License-Identifier: MIT
// zelk-wakeplan as a black box, where systemd cannot be asked: its
// settings file, its command line, a system bus that is not there or does
// not speak, and output that nobody reads.  In every case the board's
// timer is left untouched.  What it does with a systemd that answers is
// tested through the stand-ins on a bus of the test's own
// (bus_test.cpp, hostile_bus_test.cpp) and in the booted container
// (tests/container).
//
// Each run is pointed at a bus address in the test's own /tmp
// (DBUS_SYSTEM_BUS_ADDRESS), never at the machine's system bus.

#include "standins/daemon.h"
#include "standins/process.h"
#include "standins/sandbox.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::RunOptions;
using zelk::test::RunResult;

constexpr const char* bus_path = "/tmp/system_bus_socket";
const std::string bus_address = std::string("unix:path=") + bus_path;

std::string prefixed(const std::string& lines)
{
    return zelk::test::prefixed("zelk-wakeplan", lines);
}

const std::string left_alone = "the board's timer is left as it is.\n";
const std::string record_kept = "the record of the last plan is left as it is.\n";

RunResult wakeplan(const std::vector<std::string>& args)
{
    RunOptions options;
    options.args = args;
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}, {"TZ", "UTC0"}};
    return zelk::test::run_tool("zelk-wakeplan", options);
}

// A stream socket at the bus's path that takes each connection and then
// either closes it at once or answers the client's first words with
// something that is not D-Bus.
class BadBus
{
public:
    enum class Kind { closes, babbles };

    explicit BadBus(Kind kind) : kind_(kind)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, bus_path);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    BadBus(const BadBus&) = delete;
    BadBus& operator=(const BadBus&) = delete;
    ~BadBus()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        unlink(bus_path);
    }

    bool ok() const { return ok_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (kind_ == Kind::babbles) {
                pollfd c{client, POLLIN, 0};
                char buffer[256];
                if (poll(&c, 1, 2000) == 1 && ::read(client, buffer, sizeof buffer) > 0) {
                    const char noise[] = "HELLO THERE\r\nthis is no bus\r\n";
                    if (::write(client, noise, sizeof noise - 1) < 0)
                        std::perror("write");
                }
            }
            ::close(client);
        }
    }

    Kind kind_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using WakePlan = zelk::test::DaemonTest;

// systemd cannot be asked: whatever the mode, the reason at level 3, status
// 2, and no record for the daemon, least of all a ClearTimer.
TEST_F(WakePlan, NoSystemdToAskLeavesTheBoardAlone)
{
    struct Case {
        const char* name;
        const char* bus; // "" none, else closes or babbles
        std::vector<std::string> args;
        std::string reason; // the start of the first line, after the program's name
    };
    const Case cases[] = {
        {"no bus", "", {}, "cannot ask systemd for its timers: cannot connect to the system bus: "},
        {"no bus, --dry-run", "", {"--dry-run"}, "cannot ask systemd for its timers: "},
        {"no bus, --show", "", {"--show"}, "cannot ask systemd for its timers: "},
        {"a bus that hangs up", "closes", {}, "cannot ask systemd for its timers: "},
        {"a bus that is no bus", "babbles", {}, "cannot ask systemd for its timers: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bus = c.bus;
        std::unique_ptr<BadBus> server;
        if (!bus.empty()) {
            server = std::make_unique<BadBus>(bus == "closes" ? BadBus::Kind::closes
                                                              : BadBus::Kind::babbles);
            ASSERT_TRUE(server->ok()) << std::strerror(errno);
        }
        RunResult r = wakeplan(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> lines = zelk::test::split_lines(r.err);
        // A run at a stop keeps the record of the last plan too.
        const bool stop = c.args.empty();
        ASSERT_EQ(lines.size(), stop ? 3u : 2u) << r.err;
        EXPECT_EQ(lines[0].compare(0, 15 + c.reason.size(), "zelk-wakeplan: " + c.reason), 0)
            << r.err;
        EXPECT_EQ(lines[1], prefixed(left_alone));
        if (stop) {
            EXPECT_EQ(lines[2], prefixed(record_kept));
        }
        EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "") << "the daemon received a record";
    }
}

TEST_F(WakePlan, NoSystemdToAskIsAnErrorInTheSystemLogToo)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    RunResult r = wakeplan({"--syslog"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--syslog parameter specified. All output goes to the syslog\n");
    std::vector<zelk::test::LogEntry> entries = sink.take();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.priority, 11) << entry.text; // user facility, level 3
        EXPECT_EQ(entry.ident, "zelk-wakeplan");
        EXPECT_EQ(entry.pid, r.pid);
    }
    EXPECT_EQ(entries[0].text.rfind("cannot ask systemd for its timers: ", 0), 0u)
        << entries[0].text;
    EXPECT_EQ(entries[1].text, left_alone);
    EXPECT_EQ(entries[2].text, record_kept);
    EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "");
}

// The settings: a named file that is missing is an error, before systemd
// is asked; the default file missing means the defaults.
TEST_F(WakePlan, SettingsFileAndCheck)
{
    RunResult r = wakeplan({"--config", "/tmp/none.conf"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("zelk-wakeplan: /tmp/none.conf: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(prefixed("the settings are refused: " + left_alone + record_kept)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "");

    r = wakeplan({"--check", "-c", "/tmp/none.conf"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prefixed("/tmp/none.conf: cannot be opened: No such file or directory\n"))
        << "--check reports the faults alone";

    struct File {
        const char* name;
        const char* text;
        mode_t mode;
        std::string check_out; // --check, when the file is good
        std::string faults;    // otherwise, after the program's name
    };
    const File files[] = {
        {"good", "TIMERS='rec-*.timer'\nEARLY=120\nCLEAR_WHEN_NONE=no\n", 0644,
         "TIMERS=\"rec-*.timer\"\nWAKE_SYSTEM_TIMERS=yes\nEARLY=120\nCLEAR_WHEN_NONE=no\n"
         "WOKEN_WINDOW=600\nPOWER_OFF_WHEN_DONE=no\nSTAY_FOR=1800\nQUIET=300\nGRACE=60\n",
         ""},
        {"the keys of the cycle",
         "WOKEN_WINDOW=60\nPOWER_OFF_WHEN_DONE=yes\nSTAY_FOR=900\nQUIET=10\nGRACE=0\n", 0644,
         "TIMERS=\"zelk-wake-*.timer\"\nWAKE_SYSTEM_TIMERS=yes\nEARLY=0\nCLEAR_WHEN_NONE=yes\n"
         "WOKEN_WINDOW=60\nPOWER_OFF_WHEN_DONE=yes\nSTAY_FOR=900\nQUIET=10\nGRACE=0\n",
         ""},
        {"a bad value", "EARLY=120\nEARLY=86401\nWAKE_SYSTEM_TIMERS=on\n", 0644, "",
         "/tmp/plan.conf:2: EARLY given twice (first on line 1)\n"
         "/tmp/plan.conf:3: WAKE_SYSTEM_TIMERS must be yes or no: \"on\"\n"},
        {"globs that can never match a timer", "EARLY=120\nTIMERS='*.service x.timer backup'\n",
         0644, "",
         "/tmp/plan.conf:2: TIMERS: \"*.service\" can never match a timer: a glob must end in "
         ".timer or *\n"
         "/tmp/plan.conf:2: TIMERS: \"backup\" can never match a timer: a glob must end in .timer "
         "or *\n"},
        {"writable by others", "EARLY=120\n", 0666, "",
         "/tmp/plan.conf: writable by group or others\n"},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(std::ofstream("/tmp/plan.conf") << f.text);
        ASSERT_EQ(chmod("/tmp/plan.conf", f.mode), 0);
        r = wakeplan({"--check", "--config=/tmp/plan.conf"});
        EXPECT_EQ(r.status, f.faults.empty() ? 0 : 2);
        EXPECT_EQ(r.out, f.check_out);
        EXPECT_EQ(r.err, prefixed(f.faults));
        if (f.faults.empty())
            continue;
        // A run, too, is refused before systemd is asked.
        r = wakeplan({"-c", "/tmp/plan.conf"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  prefixed(f.faults + "the settings are refused: " + left_alone + record_kept));
        EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "");
    }

    // The machine's /etc may hold a file of its own: the default path is
    // tried as shipped only where there is none.
    struct stat st {
    };
    if (stat("/etc/zelk-wakeplan.conf", &st) != 0) {
        r = wakeplan({"--check"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "TIMERS=\"zelk-wake-*.timer\"\nWAKE_SYSTEM_TIMERS=yes\nEARLY=0\n"
                         "CLEAR_WHEN_NONE=yes\nWOKEN_WINDOW=600\nPOWER_OFF_WHEN_DONE=no\n"
                         "STAY_FOR=1800\nQUIET=300\nGRACE=60\n");
        EXPECT_EQ(r.err, "");
    }
}

// Whose settings file is taken: root's and the effective user's, never a
// third user's; an ordinary user checks the shipped (root's) files too.
// The runs as another user drop to it in the child.
TEST_F(WakePlan, TheSettingsFileOfRootOrTheUserIsTakenOfAnyOtherRefused)
{
    ZELK_SKIP_UNLESS_OTHER_USERS(
        "no file can be given to root or another user, nor the planner run as one");
    constexpr uid_t nobody = 65534;
    struct Case {
        const char* name;
        uid_t owner;
        uid_t user; // the planner runs as this user
        std::string faults;
    };
    const Case cases[] = {
        {"root's file, root", 0, 0, ""},
        {"root's file, an ordinary user", 0, nobody, ""},
        {"the user's own file", nobody, nobody, ""},
        {"an ordinary user's file, root", nobody, 0,
         "/tmp/plan.conf: owned by user 65534, neither root nor the effective user 0\n"},
        {"a third user's file", nobody - 1, nobody,
         "/tmp/plan.conf: owned by user 65533, neither root nor the effective user 65534\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(std::ofstream("/tmp/plan.conf") << "EARLY=120\n");
        ASSERT_EQ(chown("/tmp/plan.conf", c.owner, c.owner), 0);
        ASSERT_EQ(chmod("/tmp/plan.conf", 0644), 0);
        RunOptions options;
        options.args = {"--check", "-c", "/tmp/plan.conf"};
        options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}, {"TZ", "UTC0"}};
        if (c.user != 0)
            options.uid = c.user;
        RunResult r = zelk::test::run_tool("zelk-wakeplan", options);
        EXPECT_EQ(r.status, c.faults.empty() ? 0 : 2) << r.err;
        // The settings --check prints: the file's EARLY among them.
        if (c.faults.empty())
            EXPECT_NE(r.out.find("\nEARLY=120\n"), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, prefixed(c.faults));
        unlink("/tmp/plan.conf");
    }
}

// A settings file that fails as it is looked at or read is refused, never
// taken for an empty one: the call on the file alone fails (strace -P),
// for each service's --check.
TEST_F(WakePlan, ASettingsFileThatCannotBeReadIsRefused)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    struct Failure {
        const char* calls; // strace's -e trace= set
        const char* error;
        const char* fault;
    };
    const Failure failures[] = {
        {"read", "EIO", "cannot be read: Input/output error"},
        {"read", "EISDIR", "cannot be read: Is a directory"},
        {"%fstat", "EIO", "cannot be read: Input/output error"},
        {"openat", "EACCES", "cannot be opened: Permission denied"},
    };
    for (const char* program : {"zelk-wakeplan", "zelk-fancontrol"}) {
        ASSERT_TRUE(std::ofstream("/tmp/plan.conf") << "CURVE=1:1\n");
        ASSERT_EQ(chmod("/tmp/plan.conf", 0600), 0);
        for (const Failure& f : failures) {
            std::string what = std::string(program) + ", " + f.calls + " fails with " + f.error;
            SCOPED_TRACE(what);
            RunOptions options;
            options.args = {"-o",
                            "/tmp/trace",
                            "-P",
                            "/tmp/plan.conf",
                            "-e",
                            std::string("trace=") + f.calls,
                            "-e",
                            std::string("inject=") + f.calls + ":error=" + f.error,
                            zelk::test::tool_path(program),
                            "--check",
                            "-c",
                            "/tmp/plan.conf"};
            options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address},
                           {"TZ", "UTC0"},
                           zelk::test::sanitizer_options("detect_leaks=0")};
            RunResult r = zelk::test::run_tool(strace, options);
            EXPECT_NE(zelk::test::file_text("/tmp/trace").find("(INJECTED)"), std::string::npos)
                << zelk::test::file_text("/tmp/trace");
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, zelk::test::prefixed(program, std::string("/tmp/plan.conf: ") +
                                                               f.fault + "\n"));
        }
    }
}

TEST_F(WakePlan, CommandLine)
{
    RunResult r = wakeplan({"--help"});
    EXPECT_EQ(r.status, 2);
    for (const char* option : {"--config", "--check", "--show", "--dry-run", "--boot", "--woken",
                               "--syslog", "--version", "--help"})
        EXPECT_NE(r.err.find(option), std::string::npos) << option << " is not in\n" << r.err;
    r = wakeplan({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zelk-wakeplan - wake the PC for its next systemd timer with the ATMEL power "
                     "controller\nVersion-0.0.1\n");
    r = wakeplan({"--show", "leftover"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(zelk::test::split_lines(r.err).front(), prefixed("invalid parameter: leftover\n"));
    r = wakeplan({"-c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "");
}

// Output that cannot go out never holds the run up: standard output and
// error into a FIFO that is full and never read, the system log's socket
// full.  Without systemd to ask, the run still ends with its status.
TEST_F(WakePlan, OutputThatNobodyTakesDoesNotHoldTheRunUp)
{
    const char* stuck = "/tmp/stuck";
    ASSERT_EQ(mkfifo(stuck, 0600), 0);
    // Read-write and never read: the writer's open does not wait, its
    // writes would.
    int held = open(stuck, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    char block[4096] = {};
    while (::write(held, block, sizeof block) > 0) {
    }
    while (::write(held, block, 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    RunOptions options;
    options.args = {"-c", "exec \"$0\" \"$@\" >/tmp/stuck 2>/tmp/stuck",
                    zelk::test::tool_path("zelk-wakeplan")};
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}};
    // Long enough for any number of ~100 ms waits the run may make; a
    // writer that waits for the FIFO never ends.
    options.limit = 8000ms;
    RunResult r = zelk::test::run_tool("/bin/sh", options);
    EXPECT_FALSE(r.timed_out) << "a line into a full FIFO held the run up";
    EXPECT_EQ(r.status, 2);

    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    while (send(filler, "<13>filler", 10, MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    options.args = {"-c", "exec \"$0\" \"$@\" 2>/dev/null", zelk::test::tool_path("zelk-wakeplan"),
                    "--syslog"};
    r = zelk::test::run_tool("/bin/sh", options);
    EXPECT_FALSE(r.timed_out) << "a line for a full system log held the run up";
    EXPECT_EQ(r.status, 2);
    ::close(filler);
    ::close(held);
    EXPECT_EQ(zelk::test::hex_bytes(daemon_.take()), "");
}

} // namespace
