// SPDX-License-Identifier: MIT
// ZelkSetPWM as a black box: the record it sends and its refusals.

#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/cases.h"
#include "tests/testbed/log_check.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using zelk::test::Bytes;
using zelk::test::RunResult;
using zelk::test::ToolCase;

// The usage text is kept without the program's prefix as well, because the syslog test compares
// log entries, which are checked against the bare lines, while the terminal texts below go through
// prefixed().
const std::string& usage_text = zelk::test::expected::setpwm_usage;

std::string prefixed(const std::string& lines)
{
    return zelk::test::prefixed("ZelkSetPWM", lines);
}

// The two texts below append usage, so it has to stay defined above them: namespace-scope strings
// are initialised in the order they stand in the file.
const std::string usage = prefixed(usage_text);
const std::string conflict =
    prefixed("two different PWM-values specified at the same time\n") + usage;
const std::string out_of_range = prefixed("PWM-value is out of range (0..255)\n") + usage;

using SetPWM = zelk::test::DaemonTest;

TEST_F(SetPWM, CommandLines)
{
    // Columns are name, arguments, exit status, stdout, stderr and the record the daemon gets. A
    // record is 0x07 and the value in one byte, so 128 arrives as 0x80; a refusal sends nothing.
    // Order matters for repeated values: 0 then 5 sends 5, while 5 then 0 is a conflict, and 5
    // then 300 reports the conflict rather than the range.
    const std::vector<ToolCase> cases = {
        {"no value sends 0", {}, 0, "", "", {0x07, 0x00}},
        {"-s 255", {"-s", "255"}, 0, "", "", {0x07, 0xFF}},
        {"--setpwm=128", {"--setpwm=128"}, 0, "", "", {0x07, 0x80}},
        {"empty value", {"--setpwm="}, 0, "", "", {0x07, 0x00}},
        {"the same value twice", {"-s", "5", "-s", "5"}, 0, "", "", {0x07, 0x05}},
        {"0 counts as not yet set", {"-s", "0", "-s", "5"}, 0, "", "", {0x07, 0x05}},
        {"-s 256", {"-s", "256"}, 2, "", out_of_range, {}},
        {"beyond 32 bits, still out of range", {"-s", "99999999999"}, 2, "", out_of_range, {}},
        {"-s 5 -s 6", {"-s", "5", "-s", "6"}, 2, "", conflict, {}},
        {"-s 5 -s 0", {"-s", "5", "-s", "0"}, 2, "", conflict, {}},
        {"conflict before range", {"-s", "5", "-s", "300"}, 2, "", conflict, {}},
        {"not a number", {"-s", "5x"}, 2, "", prefixed("\"5x\" is not a number\n") + usage, {}},
        {"-s alone", {"-s"}, 2, "", "ZelkSetPWM: option requires an argument -- 's'\n" + usage, {}},
    };
    zelk::test::CaseRun how;
    how.tool = "ZelkSetPWM";
    how.received = [this](const ToolCase&) { return daemon_.take(); };
    zelk::test::run_cases(how, cases);
}

TEST_F(SetPWM, FullPipeReportsTheWriteError)
{
    // With the pipe full, the write fails with EAGAIN, which is 11 on Linux, so the tool has to
    // report the error and exit instead of blocking until a reader makes room.
    ASSERT_TRUE(daemon_.fill_input());
    RunResult r = zelk::test::run_tool("ZelkSetPWM", {"-s", "9"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              prefixed("Error during send 'SetPWM' to ATMEL-Controller.\nerrorcode is 11.\n"));
}

TEST_F(SetPWM, RefusalsGoToTheSyslogAfterTheOption)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    // The option comes before the bad value, so the refusal and usage go to the log and stderr
    // carries just the notice.
    RunResult r = zelk::test::run_tool("ZelkSetPWM", {"--syslog", "-s", "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, zelk::test::expected::syslog_notice);
    zelk::test::expect_log(sink.take(),
                           zelk::test::joined({{11, "PWM-value is out of range (0..255)\n"}},
                                              zelk::test::logged_lines(11, usage_text)),
                           "ZelkSetPWM", r.pid);
    EXPECT_EQ(daemon_.take(), Bytes{});
}

class SetPWMWithoutDaemon : public zelk::test::SandboxTest
{
};

TEST_F(SetPWMWithoutDaemon, MissingDaemonIsAnError)
{
    const std::string no_fifo = prefixed("Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!\n");
    RunResult missing = zelk::test::run_tool("ZelkSetPWM", {"-s", "1"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, no_fifo);

    zelk::test::DaemonStandin unread;
    // create() without listen() leaves the FIFO without a reader. The tool reports this just as it
    // does a missing FIFO.
    ASSERT_TRUE(unread.create());
    RunResult nobody = zelk::test::run_tool("ZelkSetPWM");
    EXPECT_EQ(nobody.status, 2);
    EXPECT_EQ(nobody.err, no_fifo);
}

} // namespace
