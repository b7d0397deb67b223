// SPDX-License-Identifier: MIT
// Message output: level filter, stream choice, prefix, and the system-log
// path with its growing buffer; the bounded writer gives the same bytes.
// (What it does with output that is not read is tested in
// linewriter_test.cpp and on the fan control itself.)

#include "standins/syslog_sink.h"
#include "support/linewriter.h"
#include "support/message.h"
#include "tests/testbed/capture.h"
#include "tests/testbed/log_check.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

using zelk::test::Capture;

// The tests print through zelk::nvprintf, or through its form that takes an allocator, and compare
// what a Capture or the log sink received; the buffer's growth is tested on format_on_heap
// directly. Output is steered by globals: progname, _to_syslog and message_writer in zelk, and
// allocation_limit here. A test that depends on one sets it before it prints, and SyslogMode puts
// _to_syslog and message_writer back in TearDown. The last two tests run one table of cases twice,
// first with no writer set and then with the bounded one, and require equal results.
struct LevelCase {
    int level;
    const char* out;
    const char* err;
};

TEST(MessageOutput, LevelPicksStreamAndPrefix)
{
    // Both sides of each border are here: 0 to 4 go to standard error behind the name, 5 and 6 go
    // bare to standard output, and anything below 0 or above 6 prints nothing.
    const LevelCase cases[] = {
        {INT_MIN, "", ""},
        {-1, "", ""},
        {0, "", "tool: x 1\n"},
        {3, "", "tool: x 1\n"},
        {4, "", "tool: x 1\n"},
        {5, "x 1\n", ""},
        {6, "x 1\n", ""},
        {7, "", ""},
        {8, "", ""},
    };
    zelk::progname = "tool";
    for (const LevelCase& c : cases) {
        Capture capture;
        zelk::nvprintf(c.level, "x %d\n", 1);
        EXPECT_EQ(capture.out(), c.out) << "level " << c.level;
        EXPECT_EQ(capture.err(), c.err) << "level " << c.level;
    }
}

TEST(MessageOutput, AddsNoLineEndOfItsOwn)
{
    zelk::progname = "tool";
    Capture capture;
    // The name is put even before an empty line, and a text without a line end stays without one.
    zelk::nvprintf(3, "\n");
    zelk::nvprintf(5, "\n");
    zelk::nvprintf(5, "no end");
    EXPECT_EQ(capture.err(), "tool: \n");
    EXPECT_EQ(capture.out(), "\nno end");
}

// An allocator that refuses every size above a limit, the way realloc does.
std::size_t allocation_limit;
void* limited_resize(void* p, std::size_t size)
{
    if (size > allocation_limit) {
        // The old block stays allocated on a refusal, as with realloc. The errno set here is what
        // the fallback's log entry spells out as "Cannot allocate memory".
        errno = ENOMEM;
        return nullptr;
    }
    return std::realloc(p, size);
}

// The limit travels in a global because the allocator is called with only the block and the size.
// The text returned comes from realloc, so the caller frees it.
zelk::HeapText format(std::size_t limit, const char* fmt, ...)
{
    allocation_limit = limit;
    va_list args;
    va_start(args, fmt);
    zelk::HeapText text = zelk::format_on_heap(limited_resize, fmt, args);
    va_end(args);
    return text;
}

struct GrowthCase {
    std::size_t length; // of the message
    std::size_t size;   // of the buffer it ends in
    int attempts;
};

TEST(SyslogBuffer, GrowsToTheLengthTheFormatterReports)
{
    // The first buffer has 100 bytes and the NUL needs one of them: 99 characters fit at once,
    // while 100 need 101 bytes and a second attempt. The growth goes straight to the size needed,
    // so 150000 characters also take just two.
    const GrowthCase cases[] = {{0, 100, 1}, {99, 100, 1}, {100, 101, 2}, {150000, 150001, 2}};
    for (const GrowthCase& c : cases) {
        std::string text(c.length, 'a');
        zelk::HeapText heap = format(SIZE_MAX, "%s", text.c_str());
        ASSERT_NE(heap.text, nullptr) << c.length;
        EXPECT_EQ(heap.text, text) << c.length;
        EXPECT_EQ(heap.size, c.size) << c.length;
        EXPECT_EQ(heap.attempts, c.attempts) << c.length;
        std::free(heap.text);
    }
}

TEST(SyslogBuffer, ReportsTheSizeThatCouldNotBeHad)
{
    std::string text(100, 'a');
    // A limit of 99 refuses even the first 100 bytes, so nothing is formatted and the attempts
    // stay at 0.
    zelk::HeapText first = format(99, "%s", "x");
    EXPECT_EQ(first.text, nullptr);
    EXPECT_EQ(first.size, 100u);
    EXPECT_EQ(first.attempts, 0);

    // Here the first 100 bytes are granted and one attempt finds the text too long; the refusal
    // comes at 101.
    zelk::HeapText regrow = format(100, "%s", text.c_str());
    EXPECT_EQ(regrow.text, nullptr);
    EXPECT_EQ(regrow.size, 101u);
    EXPECT_EQ(regrow.attempts, 1);
}

TEST(SyslogBuffer, DoublesWhileTheFormatterFails)
{
    // A wide character the C locale cannot convert makes vsnprintf fail
    // every time; the buffer doubles until the allocator gives up.
    zelk::HeapText heap = format(1600, "%lc", static_cast<wint_t>(0x20AC));
    EXPECT_EQ(heap.text, nullptr);
    // Buffers of 100, 200, 400, 800 and 1600 bytes make the five attempts; 3200 is the first size
    // above the limit.
    EXPECT_EQ(heap.size, 3200u);
    EXPECT_EQ(heap.attempts, 5);
}

class SyslogMode : public zelk::test::SandboxTest
{
protected:
    void prepare() override
    {
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
        zelk::progname = "unit";
        zelk::_to_syslog = 1;
        // LOG_PID puts the process number into each entry, which the tests compare with getpid().
        openlog("unit", LOG_PID, LOG_USER);
    }
    void TearDown() override
    {
        closelog();
        zelk::_to_syslog = 0;
        zelk::message_writer = nullptr;
        SandboxTest::TearDown();
    }
    std::optional<zelk::test::SyslogSink> sink_;
};

TEST_F(SyslogMode, SendsEachMessageAsPlainTextAtItsLevel)
{
    Capture capture;
    // The argument is full of conversions: it must reach the log as it stands, never be taken as a
    // format a second time.
    zelk::nvprintf(3, "\"%s\" is not a number\n", "5%s%n%%");
    zelk::nvprintf(5, "done\n");
    zelk::nvprintf(7, "debug\n");
    zelk::nvprintf(-1, "negative\n");
    std::string long_text(1000, 'x');
    zelk::nvprintf(6, "%s\n", long_text.c_str());

    // Three entries for five messages: levels 7 and -1 are filtered out in this mode too.
    zelk::test::expect_log(sink_->take(),
                           {{LOG_USER | LOG_ERR, "\"5%s%n%%\" is not a number\n"},
                            {LOG_USER | LOG_NOTICE, "done\n"},
                            {LOG_USER | LOG_INFO, long_text + "\n"}},
                           "unit", getpid());
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
}

void print_with(zelk::Resize resize, int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    zelk::vnvprintf(resize, level, fmt, args);
    va_end(args);
}

TEST_F(SyslogMode, OutOfMemoryFallsBackToTheStreamWithPrefix)
{
    Capture capture;
    allocation_limit = 0;
    print_with(limited_resize, 5, "result %d\n", 7);
    // 150 digits, the line end and the NUL make the 152 bytes named in the log entry; the limit of
    // 100 grants only the first buffer.
    allocation_limit = 100;
    print_with(limited_resize, 3, "%0150d\n", 0);

    zelk::test::expect_log(
        sink_->take(),
        {{LOG_USER | LOG_ERR,
          "Couldn't allocate enough memory (100 Bytes) for syslog message Cannot allocate "
          "memory.\n"},
         {LOG_USER | LOG_ERR,
          "Couldn't allocate enough memory (152 Bytes) for syslog message Cannot allocate "
          "memory.\n"}},
        "unit", getpid());
    // The level still picks the stream, but in the fallback a notice carries the name too, unlike
    // in plain stream mode.
    EXPECT_EQ(capture.out(), "unit: result 7\n");
    EXPECT_EQ(capture.err(), "unit: " + std::string(150, '0') + "\n");
}

// A message printed through stdio and syslog(3), then through the bounded
// writer.
struct SameCase {
    const char* name;
    int level;
    std::string text;
    std::string progname;
};

std::vector<SameCase> same_cases()
{
    return {
        {"a notice", 5, "temperature 50: PWM 100\n", "zelk-fancontrol"},
        {"an error, behind the name", 3, "Could not open FIFO \"x\"!\n", "zelk-fancontrol"},
        {"a text with % signs", 3, "\"5%s%n%%\" is not a number\n", "tool"},
        {"no line end", 5, "no end", "tool"},
        {"longer than the line's buffer", 3, std::string(3000, 'x') + "\n", "tool"},
        {"longer than PIPE_BUF", 6, std::string(100000, 'y') + "\n", "tool"},
        {"a name longer than the line's buffer", 4, "x\n", std::string(2000, 'n')},
        {"a level that prints nothing", 7, "debug\n", "tool"},
    };
}

// progname borrows the case's string, so the case must outlive whatever is printed under it.
void print_case(const SameCase& c, bool bounded)
{
    zelk::progname = c.progname.c_str();
    // Clearing the writer first keeps the one set by an earlier bounded run out of a run meant for
    // stdio and syslog(3).
    zelk::message_writer = nullptr;
    if (bounded)
        zelk::use_bounded_output(nullptr);
    zelk::nvprintf(c.level, "%s", c.text.c_str());
}

TEST(BoundedWriter, WritesTheStreamsAsStdioDoes)
{
    for (const SameCase& c : same_cases()) {
        std::string out[2];
        std::string err[2];
        // The flag doubles as the index: 0 holds the stdio run, 1 the bounded one.
        for (bool bounded : {false, true}) {
            Capture capture;
            print_case(c, bounded);
            zelk::print_plain_error("plain\n");
            out[bounded] = capture.out();
            err[bounded] = capture.err();
        }
        EXPECT_EQ(out[1], out[0]) << c.name;
        EXPECT_EQ(err[1], err[0]) << c.name;
        // Two empty outputs would also be equal. Beyond the 6 bytes of "plain\n" there must be
        // more exactly when the level is one that prints.
        EXPECT_EQ(out[0].size() + err[0].size() > std::string("plain\n").size(), c.level <= 6)
            << c.name;
    }
    zelk::message_writer = nullptr;
}

TEST_F(SyslogMode, TheBoundedWriterSendsTheEntriesThatSyslogSends)
{
    for (const SameCase& c : same_cases()) {
        closelog();
        // syslog(3) takes its ident from openlog, not from progname, so the log is reopened under
        // each case's name.
        openlog(c.progname.c_str(), LOG_PID, LOG_USER);
        std::vector<zelk::test::LogEntry> entries[2];
        for (bool bounded : {false, true}) {
            Capture capture;
            print_case(c, bounded);
            entries[bounded] = sink_->take();
            EXPECT_EQ(capture.out() + capture.err(), "") << c.name;
        }
        EXPECT_EQ(entries[0].size(), c.level <= 6 ? 1U : 0U) << c.name;
        // The loop below indexes both lists by the first one's size, so a difference has to end
        // the test here.
        ASSERT_EQ(entries[1].size(), entries[0].size()) << c.name;
        for (std::size_t i = 0; i < entries[0].size(); ++i) {
            EXPECT_EQ(entries[1][i].priority, entries[0][i].priority) << c.name;
            EXPECT_EQ(entries[1][i].ident, entries[0][i].ident) << c.name;
            EXPECT_EQ(entries[1][i].pid, getpid()) << c.name;
            EXPECT_EQ(entries[1][i].text, entries[0][i].text) << c.name;
        }
    }
    // openlog keeps the pointer it was given, and the names are gone with the table once the loop
    // ends.
    closelog();
}

} // namespace
