// SPDX-License-Identifier: MIT
// ZelkWakeUp as a black box: its command line, the records the daemon
// receives, its messages on the streams and in the system log.

#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/cases.h"
#include "tests/testbed/faketime.h"
#include "tests/testbed/log_check.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using zelk::test::Bytes;
using zelk::test::DaemonStandin;
using zelk::test::file_text;
using zelk::test::Logged;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using zelk::test::ToolCase;

std::string prefixed(const std::string& lines)
{
    return zelk::test::prefixed("ZelkWakeUp", lines);
}

const std::string usage = prefixed(zelk::test::expected::wakeup_usage);

// This success text goes to stdout without the program's prefix, unlike the refusals below.
const std::string cleared = "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n";
// A time that parses but is too near is refused without the usage text, unlike a malformed or
// contradictory command line.
const std::string too_close =
    prefixed("No wakeup-time written to ATMEL-Controller. Wake Up time must be\n"
             "at least 15 minutes in the future.\n");
const std::string no_fifo = prefixed("Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!\n");
using zelk::test::expected::syslog_notice;

// The test's time zone, 5:30 east of UTC, so that local time is not UTC.
const char* const zone = "<+0530>-5:30";
// POSIX writes offsets in TZ as west of UTC, so the minus sign in zone means east, and the offset
// here is positive: 19800 seconds. The two must be changed together.
constexpr std::time_t zone_offset = 5 * 3600 + 30 * 60;

// Fixes the zone through TZ, so that the printed local times do not depend on the machine that
// runs the tests.
RunOptions in_zone(const std::vector<std::string>& args)
{
    RunOptions options;
    options.args = args;
    options.env = {{"TZ", zone}};
    return options;
}

RunResult wakeup(const std::vector<std::string>& args)
{
    return zelk::test::run_tool("ZelkWakeUp", in_zone(args));
}

using WakeUp = zelk::test::DaemonTest;

TEST_F(WakeUp, CommandLines)
{
    // The record 0x05 clears the timer, and -d, a zero and an empty value all lead to it, which is
    // why -d and -s 0 may be combined in either order. With no options the run succeeds and sends
    // nothing. 4294967301 is 2^32 + 5: cut to 32 bits it would show up as 5 in the message. The
    // percent signs must come back as typed, not be taken as a format.
    const std::vector<ToolCase> cases = {
        {"no options", {}, 0, "", "", {}},
        {"-s alone", {"-s"}, 2, "", "ZelkWakeUp: option requires an argument -- 's'\n" + usage, {}},
        {"leftover arguments after -d",
         {"-d", "now", "later"},
         2,
         "",
         prefixed("invalid parameter: now\n") + usage,
         {}},
        {"letters", {"-s", "12a"}, 2, "", prefixed("\"12a\" is not a number\n") + usage, {}},
        {"minus sign", {"--settime=-5"}, 2, "", prefixed("\"-5\" is not a number\n") + usage, {}},
        {"percent signs",
         {"-s", "%s%n%d"},
         2,
         "",
         prefixed("\"%s%n%d\" is not a number\n") + usage,
         {}},
        {"-d then -s 5",
         {"-d", "-s", "5"},
         2,
         "",
         prefixed("two different times specified at the same time\n") + usage,
         {}},
        {"-s 5 then -s 6",
         {"-s", "5", "-s", "6"},
         2,
         "",
         prefixed("two different times specified at the same time\n") + usage,
         {}},
        {"-s 5 then -d",
         {"-s", "5", "-d"},
         2,
         "",
         prefixed("-s 5 and -d specified at the same time\n") + usage,
         {}},
        {"-s past 32 bits then -d, in decimal",
         {"-s", "4294967301", "-d"},
         2,
         "",
         prefixed("-s 4294967301 and -d specified at the same time\n") + usage,
         {}},
        {"-s 5 twice is one time, in the past", {"-s", "5", "-s", "5"}, 2, "", too_close, {}},
        {"-d", {"-d"}, 0, cleared, "", {0x05}},
        {"--disable twice", {"--disable", "--disable"}, 0, cleared, "", {0x05}},
        {"--settime=0", {"--settime=0"}, 0, cleared, "", {0x05}},
        {"--settime= (empty)", {"--settime="}, 0, cleared, "", {0x05}},
        {"-s 000", {"-s", "000"}, 0, cleared, "", {0x05}},
        {"-d -s 0", {"-d", "-s", "0"}, 0, cleared, "", {0x05}},
        {"-s 0 -d", {"-s", "0", "-d"}, 0, cleared, "", {0x05}},
        {"a time in the past", {"-s", "1000000000"}, 2, "", too_close, {}},
    };
    zelk::test::CaseRun how;
    how.tool = "ZelkWakeUp";
    // The argument list stays empty here, since each case brings its own; these options contribute
    // the time zone.
    how.options = in_zone({});
    // The record is fetched case by case, so that a refusal's empty record is not mixed up with
    // bytes an earlier case sent.
    how.received = [this](const ToolCase&) { return daemon_.take(); };
    zelk::test::run_cases(how, cases);
}

// On the machine's own clock: a time 16 minutes ahead, read again if the
// clock moved to the next second during the run, asks for 6 minutes.
TEST_F(WakeUp, SixteenMinutesAheadSendsThreeHundredSixtySeconds)
{
    RunResult r;
    Bytes record;
    // The tool reads the clock itself, so a second that passes between the two readings would make
    // the delay 359 instead of 360. Such a run is repeated, up to five times, and the last one is
    // judged whatever the clock did.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::time_t before = std::time(nullptr);
        r = wakeup({"-s", std::to_string(before + 960)});
        // Taken inside the loop, before the clock is checked, so that the record compared below
        // belongs to the last run and not to a repeated one.
        record = daemon_.take();
        if (std::time(nullptr) == before)
            break;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // The tool asks for a wake-up ten minutes before the given time: 960 - 600 = 360 seconds,
    // 0x168, sent after the 0x04 as four bytes with the highest first.
    EXPECT_EQ(record, (Bytes{0x04, 0x00, 0x00, 0x01, 0x68}));
    // Just this line is looked for, because the two time lines in the output depend on when the
    // test runs.
    EXPECT_NE(r.out.find("System is reactivated in 360 seconds.\n"), std::string::npos);
}

// The tool's clock stopped by libfaketime at a second of the test's
// choosing, so that every line and byte can be written out.
class WakeUpLater : public zelk::test::DaemonTest
{
protected:
    // Finds the library that at() and expect_at() rely on to stop the clock; where it is not
    // installed the tests of this fixture are skipped rather than failed.
    void prepare() override
    {
        library_ = zelk::test::faketime_library();
        ZELK_SKIP_UNLESS_INSTALLED(!library_.empty(), "libfaketime");
    }
    // One run with the clock stopped, for tests that check the result themselves or need another
    // zone than the usual one.
    RunResult at(std::time_t clock, const std::vector<std::string>& args,
                 const char* time_zone = zone)
    {
        RunOptions options;
        options.args = args;
        return zelk::test::run_tool(
            "ZelkWakeUp", zelk::test::at_clock(options, library_, clock, time_zone, zone_offset));
    }
    // Runs each case with the clock stopped at clock.
    void expect_at(std::time_t clock, const std::vector<ToolCase>& cases)
    {
        zelk::test::CaseRun how;
        how.tool = "ZelkWakeUp";
        how.options = zelk::test::at_clock({}, library_, clock, zone, zone_offset);
        how.received = [this](const ToolCase&) { return daemon_.take(); };
        zelk::test::run_cases(how, cases);
    }
    std::string library_;
};

// 1 January 2026, 00:00:00 UTC: 05:30:00 in the test's zone.
constexpr std::time_t new_year_2026 = 1767225600;

// Builds the whole success output from texts written out by the test, so that the expected dates
// are not computed by the code's own arithmetic. The wake-up time to pass is the one the timer
// fires at, ten minutes before the requested one, not the time given to -s.
std::string set_lines(const char* actual, const char* wakeup, const char* seconds)
{
    return std::string("Send 'SetTimer' to ATMEL-Controller successful.\n") +
           "Actual time is : " + actual + "\nWakeup time is : " + wakeup +
           "\nSystem is reactivated in " + seconds + " seconds.\n";
}

TEST_F(WakeUpLater, LeadOfAtLeastFifteenMinutes)
{
    // The fifteen-minute limit applies to the requested time, before the ten minutes are taken
    // off: 899 seconds is refused, 900 is accepted and sent as 300, 0x12C. The year ahead is
    // 31536000 - 600 = 31535400 seconds, 0x01E13128, which fills all four bytes and so shows their
    // order.
    const std::vector<ToolCase> cases = {
        {"899 s ahead", {"-s", "1767226499"}, 2, "", too_close, {}},
        {"900 s ahead",
         {"-s", "1767226500"},
         0,
         set_lines("01.01.2026, 05:30:00", "01.01.2026, 05:35:00", "300"),
         "",
         {0x04, 0x00, 0x00, 0x01, 0x2C}},
        {"901 s ahead",
         {"-s", "1767226501"},
         0,
         set_lines("01.01.2026, 05:30:00", "01.01.2026, 05:35:01", "301"),
         "",
         {0x04, 0x00, 0x00, 0x01, 0x2D}},
        {"16 minutes ahead",
         {"-s", "1767226560"},
         0,
         set_lines("01.01.2026, 05:30:00", "01.01.2026, 05:36:00", "360"),
         "",
         {0x04, 0x00, 0x00, 0x01, 0x68}},
        {"a year ahead",
         {"-s", "1798761600"},
         0,
         set_lines("01.01.2026, 05:30:00", "01.01.2027, 05:20:00", "31535400"),
         "",
         {0x04, 0x01, 0xE1, 0x31, 0x28}},
    };
    expect_at(new_year_2026, cases);
}

// Times above the 32-bit range mean what they say; the delay sent is
// limited to what the record's signed 32 bits carry (68 years).
TEST_F(WakeUpLater, TimesBeyond32Bits)
{
    // When the delay is cut to 2147483647, the printed wake-up time is now plus that delay, a day
    // in 2094, and not the time that was asked for.
    const std::string longest =
        set_lines("01.01.2026, 05:30:00", "19.01.2094, 08:44:07", "2147483647");
    // 2147483653 - 1767225600 - 600 gives 380257453, which fits and is sent in full. The last
    // value does not fit in 64 bits either; it is neither refused as a number nor wrapped round,
    // but handled like any other time too far ahead.
    const std::vector<ToolCase> cases = {
        {"2^31 + 5",
         {"-s", "2147483653"},
         0,
         set_lines("01.01.2026, 05:30:00", "19.01.2038, 08:34:13", "380257453"),
         "",
         {0x04, 0x16, 0xAA, 0x44, 0xAD}},
        {"beyond 68 years", {"-s", "99999999999"}, 0, longest, "", {0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"beyond 64 bits",
         {"-s", "99999999999999999999"},
         0,
         longest,
         "",
         {0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
    };
    expect_at(new_year_2026, cases);
}

TEST_F(WakeUpLater, WakesThePCAfter2038)
{
    struct AtClock {
        std::time_t clock; // UTC
        ToolCase run;
    };
    // The first two clocks already stand beyond the signed 32-bit range. The third is 2647 seconds
    // before its end, and the delay of 7200 - 600 = 6600 seconds carries the wake-up across it, so
    // both the subtraction and the printed date have to work in 64 bits.
    const AtClock cases[] = {
        {2177452800,
         {"1 January 2039, an hour ahead",
          {"-s", "2177456400"},
          0,
          set_lines("01.01.2039, 05:30:00", "01.01.2039, 06:20:00", "3000"),
          "",
          {0x04, 0x00, 0x00, 0x0B, 0xB8}}},
        {4102444800,
         {"1 January 2100, a day ahead",
          {"-s", "4102531200"},
          0,
          set_lines("01.01.2100, 05:30:00", "02.01.2100, 05:20:00", "85800"),
          "",
          {0x04, 0x00, 0x01, 0x4F, 0x28}}},
        {2147481000,
         {"19 January 2038 02:30, two hours ahead, across 03:14:07",
          {"-s", "2147488200"},
          0,
          set_lines("19.01.2038, 08:00:00", "19.01.2038, 09:50:00", "6600"),
          "",
          {0x04, 0x00, 0x00, 0x19, 0xC8}}},
    };
    for (const AtClock& c : cases)
        expect_at(c.clock, {c.run});
}

// A clock before 1970 (a board without a battery, say) puts now below 0:
// the lead of a time near the largest 64-bit value must not overflow into
// a refusal, and such a time is as far ahead as any beyond 68 years.
TEST_F(WakeUpLater, AClockBefore1970SendsTheLongestDelayForTheLargestTimes)
{
    struct EarlyClock {
        std::time_t clock;
        std::string out;
        // The smallest time whose distance from the clock no longer fits in a signed 64-bit
        // number. For -86400 it is 9223372036854775807 - 86400 + 1 = 9223372036854689408; for -1
        // it is the largest value itself.
        const char* largest_less_clock; // INT64_MAX + clock + 1
    };
    const EarlyClock clocks[] = {
        {-1, set_lines("01.01.1970, 05:29:59", "19.01.2038, 08:44:06", "2147483647"),
         "9223372036854775807"},
        {-86400, set_lines("31.12.1969, 05:30:00", "18.01.2038, 08:44:07", "2147483647"),
         "9223372036854689408"},
    };
    for (const EarlyClock& c : clocks) {
        // The values lie around that edge. At clock -1 the last one, 9223372036854775806, is
        // exactly 9223372036854775807 seconds ahead and still fits, while the largest value is one
        // second too far. Each must give the same longest delay.
        for (const char* value :
             {"9223372036854775807", c.largest_less_clock, "9223372036854775806"}) {
            std::string what = std::string(value) + " at " + std::to_string(c.clock);
            RunResult r = at(c.clock, {"-s", value});
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.out, c.out) << what;
            EXPECT_EQ(daemon_.take(), (Bytes{0x04, 0x7F, 0xFF, 0xFF, 0xFF})) << what;
        }
    }
}

// In a zone that counts leap seconds (right/UTC) a clock can stand at
// 23:59:60; both time lines print such a second as 59.
TEST_F(WakeUpLater, ALeapSecondIsPrintedAs59)
{
    ZELK_SKIP_UNLESS_INSTALLED(access("/usr/share/zoneinfo/right/UTC", R_OK) == 0,
                               "tzdata's right/UTC");
    // The right/ zones count leap seconds in the clock value: midnight of 1 January 2017 is
    // 1483228800 in ordinary time, and the 26 leap seconds inserted earlier bring the second
    // before it, 23:59:60, to 1483228826.
    constexpr std::time_t leap = 1483228826; // 31.12.2016, 23:59:60 in right/UTC
    struct LeapCase {
        const char* name;
        std::time_t clock;
        const char* lines; // written by hand
    };
    // Each case puts one of the two printed times on the leap second. From the leap second itself,
    // midnight is one second on, so 3000 seconds later is 00:49:59 and not 00:50:00. Starting 3000
    // seconds earlier, the wake-up falls on 23:59:60.
    const LeapCase cases[] = {
        {"the clock at the leap second", leap,
         "Actual time is : 31.12.2016, 23:59:59\nWakeup time is : 01.01.2017, 00:49:59\n"},
        {"the wake-up at the leap second", leap - 3000,
         "Actual time is : 31.12.2016, 23:10:00\nWakeup time is : 31.12.2016, 23:59:59\n"},
    };
    for (const LeapCase& c : cases) {
        // An hour ahead less the ten minutes gives the 3000 seconds in both cases, 0xBB8 in the
        // record.
        RunResult r = at(c.clock, {"-s", std::to_string(c.clock + 3600)}, "right/UTC");
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, "Send 'SetTimer' to ATMEL-Controller successful.\n" +
                             std::string(c.lines) + "System is reactivated in 3000 seconds.\n")
            << c.name;
        EXPECT_EQ(daemon_.take(), (Bytes{0x04, 0x00, 0x00, 0x0B, 0xB8})) << c.name;
    }
}

TEST_F(WakeUpLater, SyslogGetsTheSuccessLines)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    // 1767232800 is two hours past the stopped clock, so the delay is 7200 - 600 = 6600 seconds.
    RunResult r = at(new_year_2026, {"--syslog", "-s", "1767232800"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, syslog_notice);
    // Each output line becomes a log entry of its own, logged with 13 where refusals carry 11, and
    // stdout stays empty.
    zelk::test::expect_log(sink.take(),
                           {{13, "Send 'SetTimer' to ATMEL-Controller successful.\n"},
                            {13, "Actual time is : 01.01.2026, 05:30:00\n"},
                            {13, "Wakeup time is : 01.01.2026, 07:20:00\n"},
                            {13, "System is reactivated in 6600 seconds.\n"}},
                           "ZelkWakeUp", r.pid);
    EXPECT_EQ(daemon_.take(), (Bytes{0x04, 0x00, 0x00, 0x19, 0xC8}));
}

class WakeUpWithoutDaemon : public zelk::test::SandboxTest
{
};

TEST_F(WakeUpWithoutDaemon, MissingFifoOrNoReaderIsAFailedOpen)
{
    // Clearing and setting the timer are both tried, since each has to open the FIFO. The set
    // needs a time well ahead, or it would be refused as too close and the expected message would
    // not appear.
    for (const char* args : {"-d", "-s"}) {
        std::vector<std::string> argv{args};
        if (argv[0] == "-s")
            argv.push_back(std::to_string(std::time(nullptr) + 3600));
        RunResult missing = wakeup(argv);
        EXPECT_EQ(missing.status, 2) << args;
        EXPECT_EQ(missing.err, no_fifo) << args;
        EXPECT_EQ(missing.out, "") << args;
    }
    DaemonStandin daemon;
    // Now the FIFO exists but nobody listens, and the message has to be the same as for a missing
    // one.
    ASSERT_TRUE(daemon.create());
    RunResult unread = wakeup({"-d"});
    EXPECT_EQ(unread.status, 2);
    EXPECT_EQ(unread.err, no_fifo);
    EXPECT_EQ(unread.out, "");
}

TEST_F(WakeUp, FullPipeReportsTheWriteError)
{
    // Nothing empties the pipe between the two runs, so both writes fail with EAGAIN, 11 on Linux.
    // Each command has its own error text.
    ASSERT_TRUE(daemon_.fill_input());
    RunResult clear = wakeup({"-d"});
    EXPECT_EQ(clear.status, 2);
    EXPECT_EQ(clear.out, "");
    EXPECT_EQ(clear.err, prefixed("Error during send 'ClearTimer' to ATMEL-Controller.\n"
                                  "errorcode is 11.\n"));
    RunResult set = wakeup({"-s", std::to_string(std::time(nullptr) + 3600)});
    EXPECT_EQ(set.status, 2);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, prefixed("Error during write of wakeup-time to ATMEL-Controller.\n"
                                "errorcode is 11.\n"));
}

TEST_F(WakeUpWithoutDaemon, PlantedFilesAndLinksAreRefusedAndLeftAlone)
{
    const char* path = "/tmp/PAVOLD/pavold_in_fifo";
    // No daemon has made the directory here, so the test makes it and puts something other than a
    // FIFO where the daemon's input would be.
    ASSERT_EQ(mkdir("/tmp/PAVOLD", 0777), 0);
    ASSERT_TRUE(std::ofstream("/tmp/target") << "precious");
    ASSERT_EQ(mkfifo("/tmp/other_fifo", 0666), 0);
    // With a reader on the other FIFO, an open that followed the symlink would succeed. The
    // refusal can then be told from an open that failed for want of a reader. O_NONBLOCK lets this
    // open return although there is no writer yet.
    int reader = open("/tmp/other_fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    struct Plant {
        const char* name;
        std::function<bool()> make;
    };
    const Plant plants[] = {
        {"regular file", [&] { return bool(std::ofstream(path) << "precious"); }},
        {"symlink to a file", [&] { return symlink("/tmp/target", path) == 0; }},
        {"symlink to a FIFO with a reader", [&] { return symlink("/tmp/other_fifo", path) == 0; }},
        {"directory", [&] { return mkdir(path, 0755) == 0; }},
    };
    for (const Plant& plant : plants) {
        ASSERT_TRUE(plant.make()) << plant.name;
        RunResult r = wakeup({"-d"});
        EXPECT_EQ(r.status, 2) << plant.name;
        EXPECT_EQ(r.err, no_fifo) << plant.name;
        EXPECT_EQ(r.out, "") << plant.name;
        EXPECT_EQ(file_text("/tmp/target"), "precious") << plant.name;
        char byte;
        // The read returns 0 when no writer has the FIFO open, or -1 if it fails; a 1 would mean
        // that the tool's record went through the symlink.
        EXPECT_LE(read(reader, &byte, 1), 0) << plant.name;
        // unlink() does not remove a directory, so rmdir() takes over for the last plant. The path
        // must be free again before the next plant is made.
        if (unlink(path) != 0)
            rmdir(path);
    }
    EXPECT_EQ(file_text(path), "");
    close(reader);
}

// There is no field for stdout, because the test expects it to be empty in each case; what would
// have been printed there is listed in entries.
struct LogCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<Logged> entries;
};

// The usage text as log entries, with the 11 that errors carry; asking for help is logged the same
// way and also ends with status 2.
const std::vector<Logged> usage_entries =
    zelk::test::logged_lines(11, zelk::test::expected::wakeup_usage);

TEST_F(WakeUp, SyslogTakesEveryMessageAfterTheOption)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    // Options take effect in the order given. A bad value before -l is reported on stderr and the
    // log stays empty, while after -l it is logged and stderr holds the notice alone. Giving the
    // option twice prints the notice twice but logs the message once.
    const LogCase cases[] = {
        {"clear", {"--syslog", "-d"}, 0, syslog_notice, {{13, cleared}}},
        {"given twice", {"-l", "-l", "-d"}, 0, syslog_notice + syslog_notice, {{13, cleared}}},
        {"version",
         {"--syslog", "--version"},
         0,
         syslog_notice,
         {{13, "ZelkWakeUp - program the wake-up timer of the ATMEL power controller\n"},
          {13, "Version-0.0.1\n"}}},
        {"percent signs reach the log unchanged",
         {"-l", "-s", "5%s%n%%"},
         2,
         syslog_notice,
         zelk::test::joined({{11, "\"5%s%n%%\" is not a number\n"}}, usage_entries)},
        {"help goes to the log as well", {"-l", "-h"}, 2, syslog_notice, usage_entries},
        {"too close",
         {"-l", "-s", "5"},
         2,
         syslog_notice,
         {{11, "No wakeup-time written to ATMEL-Controller. Wake Up time must be\n"},
          {11, "at least 15 minutes in the future.\n"}}},
        {"errors before the option stay on the terminal",
         {"-s", "x", "-l"},
         2,
         prefixed("\"x\" is not a number\n") + usage,
         {}},
    };
    for (const LogCase& c : cases) {
        RunResult r = wakeup(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // The sink is read after each run, so that the entries and the process id compared belong
        // to that run.
        zelk::test::expect_log(sink.take(), c.entries, "ZelkWakeUp", r.pid, c.name);
        // The cases with -d do send a record. It is discarded here, as this test is about messages
        // and the command-line cases check the bytes.
        daemon_.take();
    }
}

} // namespace
