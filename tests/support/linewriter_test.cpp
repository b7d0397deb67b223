// SPDX-License-Identifier: MIT
// The bounded writer on streams that stop reading (a pseudo-terminal, a
// pipe, a FIFO, a stream socket), a stop that ends a blocked write, and a
// system log that listens on a stream socket: each message ended by a
// NUL, and a connection that ends after a message sent in part.
//
// A write that the writer fails to bound would block the test for ever: a
// helper stands by and, 10 s on, reads the stream until the write comes
// back, and the test fails saying so.

#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "support/linewriter.h"
#include "support/message.h"
#include "tests/testbed/capture.h"
#include "tests/testbed/programs.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"
#include "tests/testbed/unread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::Written;
using zelk::test::StreamKind;
using zelk::test::UnreadStream;
using Clock = std::chrono::steady_clock;

constexpr StreamKind every_kind[] = {StreamKind::terminal, StreamKind::pipe, StreamKind::fifo,
                                     StreamKind::stream_socket};

// How a write ended, by the name of its error.
std::string error_name(int error)
{
    switch (error) {
    case 0:
        return "none";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ECANCELED:
        return "ECANCELED";
    default:
        return std::strerror(error);
    }
}

// What came of a write with the helper standing by.
struct Rescued {
    Written written;
    bool rescued; // the helper had to read the stream for the write to end
};

template <class Write> Rescued with_rescue(UnreadStream& stream, Write write)
{
    std::atomic<bool> finished{false};
    std::atomic<bool> rescued{false};
    std::thread helper([&] {
        auto until = Clock::now() + 10s;
        while (!finished && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        while (!finished) {
            rescued = true;
            stream.drain();
            std::this_thread::sleep_for(10ms);
        }
    });
    Written written = write();
    finished = true;
    helper.join();
    return {written, rescued};
}

timespec ms_from_now(long ms)
{
    return zelk::add_ms(zelk::monotonic_now(), ms);
}

const std::string line = "temperature 50: PWM 100, a line of a message as the fan prints it\n";

class BoundedWrite : public zelk::test::SandboxTest
{
};

// Lines until one does not go out whole, far more than any of the
// streams holds.
Written lines_until_one_fails(int fd, long ms_each, const zelk::StopSignals* signals)
{
    Written w{0, 0};
    for (int i = 0; i < 4000 && w.error == 0; ++i)
        w = zelk::write_bounded(fd, line.data(), line.size(), ms_from_now(ms_each), signals);
    return w;
}

TEST_F(BoundedWrite, AStreamThatStoppedReadingEndsTheWriteAtItsDeadline)
{
    for (StreamKind kind : every_kind) {
        const char* name = zelk::test::stream_name(kind);
        UnreadStream stream(kind);
        ASSERT_EQ(stream.open(), "") << name;
        const int flags = fcntl(stream.writer(), F_GETFL);
        Rescued r = with_rescue(
            stream, [&] { return lines_until_one_fails(stream.writer(), 300, nullptr); });
        EXPECT_FALSE(r.rescued) << name << ": the write blocked until the stream was read";
        EXPECT_EQ(error_name(r.written.error), "ETIMEDOUT") << name;
        EXPECT_LT(r.written.bytes, line.size()) << name;
        EXPECT_EQ(fcntl(stream.writer(), F_GETFL), flags) << name << ": the descriptor's flags";
    }
}

// The stop signal is blocked but while the process waits, as a service
// has it: the write must let it in, and end for it.
volatile std::sig_atomic_t stop_flag = 0;

extern "C" void on_stop(int /*sig*/)
{
    stop_flag = 1;
}

TEST_F(BoundedWrite, AStopEndsABlockedWriteAtOnce)
{
    struct sigaction action {
    };
    action.sa_handler = on_stop;
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    sigset_t stop_signal;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGUSR1);
    sigset_t open;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signal, &open), 0);
    sigdelset(&open, SIGUSR1);
    const zelk::StopSignals signals{&open, &stop_flag, nullptr};
    for (StreamKind kind : every_kind) {
        const char* name = zelk::test::stream_name(kind);
        UnreadStream stream(kind);
        ASSERT_EQ(stream.open(), "") << name;
        stop_flag = 0;
        const pthread_t self = pthread_self();
        // Created with the signal blocked: it goes to the writing thread.
        std::thread stopper([self] {
            std::this_thread::sleep_for(200ms);
            pthread_kill(self, SIGUSR1);
        });
        auto start = Clock::now();
        Rescued r = with_rescue(
            stream, [&] { return lines_until_one_fails(stream.writer(), 60000, &signals); });
        auto took = Clock::now() - start;
        stopper.join();
        EXPECT_FALSE(r.rescued) << name << ": the write blocked until the stream was read";
        EXPECT_EQ(error_name(r.written.error), "ECANCELED") << name;
        EXPECT_LT(took, 5s) << name << ": the stop ended the write, not its deadline";
    }
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    signal(SIGUSR1, SIG_DFL);
}

// A terminal that is read slowly takes a long text whole, every byte
// once, though the timer's ticks cut the write into pieces.
TEST_F(BoundedWrite, ATerminalReadSlowlyTakesALongTextWhole)
{
    UnreadStream stream(StreamKind::terminal);
    ASSERT_EQ(stream.open(), "");
    const std::string text(300000, 'z');
    std::atomic<bool> finished{false};
    std::atomic<std::size_t> got{0};
    std::string read;
    std::thread reader([&] {
        while (!finished) {
            read += stream.drain();
            got = read.size();
            std::this_thread::sleep_for(5ms);
        }
    });
    Written w =
        zelk::write_bounded(stream.writer(), text.data(), text.size(), ms_from_now(60000), nullptr);
    auto deadline = Clock::now() + 20s;
    while (got < text.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    finished = true;
    reader.join();
    read += stream.drain();
    EXPECT_EQ(error_name(w.error), "none");
    EXPECT_EQ(w.bytes, text.size());
    EXPECT_EQ(read.size(), text.size());
    EXPECT_EQ(read.find_first_not_of('z'), std::string::npos);
}

// A text longer than PIPE_BUF goes out in writes of PIPE_BUF bytes at
// most, each of which a pipe takes whole or not at all.  A socket of
// packets keeps each write apart, so the reader sees their sizes.
TEST_F(BoundedWrite, ALongTextGoesOutInPiecesOfPipeBuf)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const int buffer = 1 << 20;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const std::string text(10000, 'p');
    Written w = zelk::write_bounded(ends[0], text.data(), text.size(), ms_from_now(5000), nullptr);
    EXPECT_EQ(error_name(w.error), "none");
    EXPECT_EQ(w.bytes, 10000u);
    ::close(ends[0]);
    std::vector<std::size_t> sizes;
    char packet[16384];
    for (ssize_t n; (n = ::recv(ends[1], packet, sizeof packet, 0)) > 0;)
        sizes.push_back(static_cast<std::size_t>(n));
    ::close(ends[1]);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
}

// A write that fails says the errno it failed with, never one left from
// before: a pipe whose reader has gone, a descriptor open for reading
// alone, a descriptor that is not open (the wait sees it first).
TEST_F(BoundedWrite, AFailedWriteSaysItsErrno)
{
    struct Case {
        const char* name;
        int fd;
        const char* error;
    };
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0) << std::strerror(errno);
    const int not_open = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(not_open, 0) << std::strerror(errno);
    ::close(not_open);
    const Case cases[] = {
        {"a pipe without a reader", ends[1], "Broken pipe"},
        {"a descriptor open for reading", read_only, "Bad file descriptor"},
        {"a descriptor not open", not_open, "Bad file descriptor"},
    };
    auto* saved = signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        errno = EBUSY;
        Written w = zelk::write_bounded(c.fd, line.data(), line.size(), ms_from_now(5000), nullptr);
        EXPECT_EQ(error_name(w.error), c.error) << c.name;
        EXPECT_EQ(w.bytes, 0u) << c.name;
    }
    signal(SIGPIPE, saved);
    ::close(ends[1]);
    ::close(read_only);
}

// Standard output put on an unread stream for the writer's lines, and back.
class UnreadOutput
{
public:
    explicit UnreadOutput(UnreadStream& stream) : saved_(dup(1))
    {
        std::fflush(stdout);
        dup2(stream.writer(), 1);
    }
    UnreadOutput(const UnreadOutput&) = delete;
    UnreadOutput& operator=(const UnreadOutput&) = delete;
    ~UnreadOutput()
    {
        dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

// Lines the output did not take are counted in one note before the next
// line that goes out, and the count starts again after it: the line after
// that carries no note.
TEST_F(BoundedWrite, TheDroppedLinesAreNotedOnceThenTheCountStartsAgain)
{
    UnreadStream stream(StreamKind::pipe);
    ASSERT_EQ(stream.open(), "");
    std::string got;
    {
        UnreadOutput output(stream);
        zelk::message_writer = nullptr;
        zelk::use_bounded_output(nullptr);
        for (int i = 0; i < 3; ++i)
            zelk::nvprintf(LOG_NOTICE, "lost %d\n", i);
        got = stream.drain();
        zelk::nvprintf(LOG_NOTICE, "first again\n");
        zelk::nvprintf(LOG_NOTICE, "second again\n");
        got += "|" + stream.drain();
        zelk::message_writer = nullptr;
    }
    EXPECT_EQ(got, "|3 lines dropped: the output did not take them\nfirst again\nsecond again\n");
}

// Once a stop has come, a line into unread output waits no more: 100 lines
// that would wait their 100 ms each (10 s) end at once.
volatile std::sig_atomic_t stopped_flag = 1;

TEST_F(BoundedWrite, AfterAStopALineIntoUnreadOutputDoesNotWait)
{
    UnreadStream stream(StreamKind::pipe);
    ASSERT_EQ(stream.open(), "");
    sigset_t open;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &open), 0);
    const zelk::StopSignals signals{&open, &stopped_flag, nullptr};
    auto start = Clock::now();
    {
        UnreadOutput output(stream);
        zelk::message_writer = nullptr;
        zelk::use_bounded_output(&signals);
        for (int i = 0; i < 100; ++i)
            zelk::nvprintf(LOG_NOTICE, "lost %d\n", i);
        zelk::use_bounded_output(nullptr);
        zelk::message_writer = nullptr;
    }
    auto took = Clock::now() - start;
    EXPECT_LT(took, 5s) << "the lines waited after the stop";
    EXPECT_EQ(stream.drain(), "");
}

// The journal restarted: the log's socket is made anew at /dev/log, and
// the writer's old connection goes nowhere.  The next line finds the new
// socket; none is lost after the restart.
TEST_F(BoundedWrite, AfterTheLogRestartsTheLinesGoToTheNewLog)
{
    std::vector<std::string> first;
    std::vector<std::string> second;
    {
        auto sink = std::make_unique<zelk::test::SyslogSink>();
        ASSERT_TRUE(sink->ok());
        zelk::message_writer = nullptr;
        zelk::use_bounded_output(nullptr);
        zelk::_to_syslog = 1;
        zelk::nvprintf(LOG_NOTICE, "before the restart\n");
        for (const zelk::test::LogEntry& e : sink->take())
            first.push_back(e.text);
        sink.reset();
        sink = std::make_unique<zelk::test::SyslogSink>();
        ASSERT_TRUE(sink->ok());
        zelk::nvprintf(LOG_NOTICE, "after the restart\n");
        zelk::nvprintf(LOG_NOTICE, "and on\n");
        for (const zelk::test::LogEntry& e : sink->take())
            second.push_back(e.text);
        zelk::_to_syslog = 0;
        zelk::message_writer = nullptr;
    }
    EXPECT_EQ(first, (std::vector<std::string>{"before the restart\n"}));
    EXPECT_EQ(second, (std::vector<std::string>{"after the restart\n", "and on\n"}));
}

// A line whose wait for the stream ends without room is never written:
// both services' --check with standard output and error a full pipe
// that nobody reads, under strace.  Each line waits once for fd 1, 100 ms, and gives
// up (the nine settings lines of the planner, the fan control's four of
// a curve of three points); not one write(2) to fd 1 is tried, which
// would block until the writer's timer cut it short.
TEST_F(BoundedWrite, ALineWhoseWaitFindsNoRoomIsNeverWritten)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    struct Case {
        const char* program;
        const char* config;
        const char* text;
        std::size_t lines; // that --check prints
    };
    const Case cases[] = {
        {"zelk-wakeplan", "/tmp/plan.conf", "EARLY=60\n", 9},
        {"zelk-fancontrol", "/tmp/fan.conf", "CURVE=40:0 42:200\n", 4},
    };
    for (const Case& c : cases) {
        if (!zelk::test::is_built(c.program))
            continue; // the planner is built only with libsystemd
        FILE* file = std::fopen(c.config, "w");
        ASSERT_NE(file, nullptr);
        std::fputs(c.text, file);
        std::fclose(file);
        ASSERT_EQ(chmod(c.config, 0600), 0);
        zelk::test::RunOptions options;
        options.args = {"-o",
                        "/tmp/trace",
                        "-e",
                        "trace=write,poll,ppoll",
                        zelk::test::tool_path(c.program),
                        "--check",
                        "-c",
                        c.config};
        options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
        UnreadStream stream(StreamKind::pipe);
        ASSERT_EQ(stream.open(), "");
        options.out_to = stream.writer();
        zelk::test::RunResult r = zelk::test::run_tool(strace, options);
        EXPECT_EQ(r.status, 0) << c.program;
        EXPECT_EQ(stream.drain(), "") << c.program << ": every line dropped";
        const std::string trace = zelk::test::file_text("/tmp/trace");
        std::size_t waits = 0;
        std::size_t writes = 0;
        for (const zelk::test::TracedCall& call : zelk::test::parse_trace(trace)) {
            if (call.name == "write" && zelk::test::first_argument(call) == "1")
                ++writes;
            if ((call.name == "poll" || call.name == "ppoll") &&
                call.line.find("[{fd=1, events=POLLOUT}]") != std::string::npos &&
                call.line.find("= 0 (Timeout)") != std::string::npos)
                ++waits;
        }
        EXPECT_EQ(waits, c.lines) << c.program << ":\n" << trace;
        EXPECT_EQ(writes, 0U) << c.program << ":\n" << trace;
    }
}

// The system log on a stream socket.
class StreamLog : public zelk::test::SandboxTest
{
protected:
    void prepare() override
    {
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
        zelk::progname = "unit";
        zelk::_to_syslog = 1;
    }
    void TearDown() override
    {
        closelog();
        zelk::_to_syslog = 0;
        zelk::message_writer = nullptr;
        sink_.reset();
        SandboxTest::TearDown();
    }

    std::optional<zelk::test::StreamLogSink> sink_;
};

// The messages of a connection, each with its NUL; a last piece without
// one stays at the end as it is.
std::vector<std::string> messages_of(const std::string& bytes)
{
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t nul = bytes.find('\0', start);
        std::size_t end = nul == std::string::npos ? bytes.size() : nul + 1;
        messages.push_back(bytes.substr(start, end - start));
        start = end;
    }
    return messages;
}

// A message as the log reads it, its time stamp left out (its NUL kept).
std::string without_stamp(const std::string& message)
{
    zelk::test::LogEntry e = zelk::test::parse_log_entry(message);
    return "<" + std::to_string(e.priority) + ">" + e.ident + "[" + std::to_string(e.pid) +
           "]: " + e.text;
}

TEST_F(StreamLog, TheBoundedWriterSendsWhatSyslogSends)
{
    const std::string pid = std::to_string(getpid());
    struct Case {
        int level;
        std::string text;
        std::string sent; // as the log reads it, without the time stamp
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {5, "temperature 50: PWM 100\n", "<13>unit[" + pid + "]: temperature 50: PWM 100\n" + nul},
        {3, "no end", "<11>unit[" + pid + "]: no end" + nul},
        {6, std::string(3000, 'x') + "\n",
         "<14>unit[" + pid + "]: " + std::string(3000, 'x') + "\n" + nul},
    };
    zelk::test::Capture capture;
    for (bool bounded : {false, true}) {
        closelog();
        openlog("unit", LOG_PID, LOG_USER);
        zelk::message_writer = nullptr;
        if (bounded)
            zelk::use_bounded_output(nullptr);
        for (const Case& c : cases)
            zelk::nvprintf(c.level, "%s", c.text.c_str());
        closelog();
    }
    const std::vector<std::string>& connections = sink_->read();
    ASSERT_EQ(connections.size(), 2U) << "one of syslog(3), one of the writer";
    for (std::size_t i = 0; i < 2; ++i) {
        const char* who = i == 0 ? "syslog(3)" : "the bounded writer";
        std::vector<std::string> messages = messages_of(connections[i]);
        ASSERT_EQ(messages.size(), cases.size()) << who;
        for (std::size_t m = 0; m < cases.size(); ++m) {
            EXPECT_EQ(without_stamp(messages[m]), cases[m].sent) << who << ", message " << m;
            EXPECT_EQ(messages[m].back(), '\0') << who << ", message " << m;
        }
    }
    EXPECT_EQ(capture.out() + capture.err(), "");
}

TEST_F(StreamLog, AMessageSentInPartEndsItsConnection)
{
    zelk::test::Capture capture;
    zelk::use_bounded_output(nullptr);
    // Far more than the socket holds while nobody reads.
    const std::string huge(4 << 20, 'h');
    zelk::nvprintf(5, "%s\n", huge.c_str());
    // The log reads again: what it was sent so far, then the next message.
    std::vector<std::string> first = sink_->read();
    ASSERT_EQ(first.size(), 1U);
    ASSERT_FALSE(first[0].empty()) << "nothing of the long message went out";
    EXPECT_LT(first[0].size(), huge.size());
    EXPECT_EQ(first[0].find('\0'), std::string::npos);
    zelk::nvprintf(5, "after\n");
    const std::vector<std::string>& connections = sink_->read();
    ASSERT_EQ(connections.size(), 2U) << "the next message came on the cut connection";
    EXPECT_EQ(connections[0], first[0]) << "more came after the message in part";
    EXPECT_TRUE(sink_->ended()[0]) << "the cut connection was not closed";
    std::vector<std::string> messages = messages_of(connections[1]);
    ASSERT_EQ(messages.size(), 2U);
    const std::string pid = std::to_string(getpid());
    const std::string nul(1, '\0');
    EXPECT_EQ(without_stamp(messages[0]),
              "<12>unit[" + pid + "]: 1 lines dropped: the output did not take them\n" + nul);
    EXPECT_EQ(without_stamp(messages[1]), "<13>unit[" + pid + "]: after\n" + nul);
    EXPECT_EQ(capture.out() + capture.err(), "");
}

// Both services with --syslog and a stream socket at /dev/log: every line
// of --check arrives, and nothing on the terminal.
class StreamLogServices : public zelk::test::SandboxTest
{
};

TEST_F(StreamLogServices, CheckLogsEachLine)
{
    struct Case {
        const char* program;
        const char* config;
        const char* text;
        const char* first; // the first message's text
    };
    const Case cases[] = {
        {"zelk-fancontrol", "/tmp/fan.conf", "CURVE=30:60 32:80\n",
         "temperature  PWM  PWM at temperature+3\n"},
        {"zelk-wakeplan", "/tmp/plan.conf", "EARLY=60\n", nullptr},
    };
    for (const Case& c : cases) {
        if (!zelk::test::is_built(c.program))
            continue; // the planner is built only with libsystemd
        zelk::test::StreamLogSink sink;
        ASSERT_TRUE(sink.ok());
        FILE* file = std::fopen(c.config, "w");
        ASSERT_NE(file, nullptr);
        std::fputs(c.text, file);
        std::fclose(file);
        ASSERT_EQ(chmod(c.config, 0600), 0);
        zelk::test::RunResult r =
            zelk::test::run_tool(c.program, {"--syslog", "--check", "-c", c.config});
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        EXPECT_EQ(r.out + r.err, zelk::test::expected::syslog_notice) << c.program;
        const std::vector<std::string>& connections = sink.read();
        ASSERT_EQ(connections.size(), 1U) << c.program;
        std::vector<std::string> messages = messages_of(connections[0]);
        ASSERT_FALSE(messages.empty()) << c.program << ": nothing was logged";
        for (const std::string& m : messages) {
            zelk::test::LogEntry e = zelk::test::parse_log_entry(m);
            EXPECT_EQ(e.ident, c.program) << m;
            EXPECT_EQ(e.pid, r.pid) << m;
            EXPECT_EQ(m.back(), '\0') << m;
        }
        if (c.first != nullptr) {
            EXPECT_EQ(zelk::test::parse_log_entry(messages[0]).text, std::string(c.first) + '\0')
                << c.program;
            EXPECT_EQ(messages.size(), 4U) << c.program << ": the header and three rows";
        }
    }
}

} // namespace
