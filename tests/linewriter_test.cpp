// SPDX-License-Identifier: MIT
// The bounded writer gives the bytes that stdio and syslog(3) give: the
// same lines, prefixes and log entries, however long.  (What it does with
// output that is not read is tested on the fan control itself.)

#include "capture.h"
#include "linewriter.h"
#include "message.h"
#include "sandbox_test.h"
#include "syslog_sink.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

using zelk::test::Capture;

// One message with the level and program name it is printed under. BoundedWriter and BoundedLog
// run the same cases, so a case added here is checked on the streams and in the log.
struct SameCase {
    const char* name;
    int level;
    std::string text;
    std::string progname;
};

// The cases, each printed through stdio and syslog(3), then through the
// writer.
std::vector<SameCase> same_cases()
{
    // The lengths are chosen to pass a limit each: 3000 for the line's buffer, 100000 for
    // PIPE_BUF, which is 4096 on Linux, and 2000 for the name. Level 7 is the one case that must
    // print nothing, as the tests below take 6 as the last level printed.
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

// The writer is a global of the process, so it is taken out after each test, or later tests would
// print through it too.
class BoundedWriter : public ::testing::Test
{
protected:
    void TearDown() override { zelk::message_writer = nullptr; }
};

TEST_F(BoundedWriter, WritesTheStreamsAsStdioDoes)
{
    for (const SameCase& c : same_cases()) {
        zelk::progname = c.progname.c_str();
        std::string out[2];
        std::string err[2];
        // Pass 0 prints through stdio and gives the reference, pass 1 through the bounded writer.
        for (int bounded = 0; bounded < 2; ++bounded) {
            // Needed in pass 0 of every case but the first, where the bounded writer of the case
            // before is still set.
            zelk::message_writer = nullptr;
            if (bounded == 1)
                zelk::use_bounded_output(nullptr);
            Capture capture;
            // The text goes in as an argument and not as the format, so the case with % signs
            // arrives unchanged.
            zelk::nvprintf(c.level, "%s", c.text.c_str());
            zelk::print_plain_error("plain\n");
            out[bounded] = capture.out();
            err[bounded] = capture.err();
        }
        EXPECT_EQ(out[1], out[0]) << c.name;
        EXPECT_EQ(err[1], err[0]) << c.name;
        // Guards against two outputs that agree only because both are empty. "plain\n" is 6 bytes
        // and is printed at every level, so a total above 6 means that the message itself came
        // out, which must hold exactly for levels up to 6.
        EXPECT_EQ(out[0].size() + err[0].size() > std::string("plain\n").size(), c.level <= 6)
            << c.name;
    }
}

class BoundedLog : public zelk::test::SandboxTest
{
protected:
    // The sink has to work before messages are turned to the system log. TearDown() resets the
    // globals even if this stops half way.
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
        zelk::_to_syslog = 1;
    }
    void TearDown() override
    {
        // Also closes the log when an ASSERT has left the test before its own closelog().
        // openlog() may keep the pointer to the name, and that string ends with the test's cases.
        closelog();
        zelk::_to_syslog = 0;
        zelk::message_writer = nullptr;
        SandboxTest::TearDown();
    }
    std::optional<zelk::test::SyslogSink> sink_;
};

TEST_F(BoundedLog, SendsTheEntriesThatSyslogSends)
{
    for (const SameCase& c : same_cases()) {
        zelk::progname = c.progname.c_str();
        // Opened anew for each case, since the name is fixed at openlog() and each case brings its
        // own.
        openlog(zelk::progname, LOG_PID, LOG_USER);
        std::vector<zelk::test::LogEntry> entries[2];
        for (int bounded = 0; bounded < 2; ++bounded) {
            zelk::message_writer = nullptr;
            if (bounded == 1)
                zelk::use_bounded_output(nullptr);
            Capture capture;
            zelk::nvprintf(c.level, "%s", c.text.c_str());
            entries[bounded] = sink_->take();
            // With _to_syslog set nothing may reach the streams, through either writer.
            EXPECT_EQ(capture.out() + capture.err(), "") << c.name;
        }
        closelog();
        // A printed message makes one entry however long it is, so the 100000 byte text may not be
        // split.
        EXPECT_EQ(entries[0].size(), c.level <= 6 ? 1U : 0U) << c.name;
        // An ASSERT, because the loop below indexes both lists by the size of the first.
        ASSERT_EQ(entries[1].size(), entries[0].size()) << c.name;
        for (std::size_t i = 0; i < entries[0].size(); ++i) {
            EXPECT_EQ(entries[1][i].priority, entries[0][i].priority) << c.name;
            EXPECT_EQ(entries[1][i].ident, entries[0][i].ident) << c.name;
            EXPECT_EQ(entries[1][i].pid, getpid()) << c.name;
            EXPECT_EQ(entries[1][i].text, entries[0][i].text) << c.name;
        }
    }
}

} // namespace
