// SPDX-License-Identifier: MIT
// ZelkWakeUp as a black box: its command line, the records the daemon
// receives, its messages on the streams and in the system log.

#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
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
using zelk::test::RunOptions;
using zelk::test::RunResult;

std::string prefixed(const std::string& lines)
{
    return zelk::test::prefixed("ZelkWakeUp", lines);
}

const std::string usage = prefixed(zelk::test::expected::wakeup_usage);

const std::string cleared = "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n";
const std::string too_close =
    prefixed("No wakeup-time written to ATMEL-Controller. Wake Up time must be\n"
             "at least 15 minutes in the future.\n");
const std::string no_fifo = prefixed("Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!\n");
using zelk::test::expected::syslog_notice;

// The test's time zone, 5:30 east of UTC, so that local time is not UTC.
const char* const zone = "<+0530>-5:30";
constexpr std::time_t zone_offset = 5 * 3600 + 30 * 60;

RunResult wakeup(const std::vector<std::string>& args, const std::string& argv0 = "")
{
    RunOptions options;
    options.args = args;
    options.argv0 = argv0;
    options.env = {{"TZ", zone}};
    return zelk::test::run_tool("ZelkWakeUp", options);
}

std::string local_moment(const char* label, std::time_t t)
{
    return zelk::test::moment_line(label, t, zone_offset);
}

std::string success_lines(std::time_t now, std::time_t requested)
{
    return "Send 'SetTimer' to ATMEL-Controller successful.\n" +
           local_moment("Actual time is", now) + local_moment("Wakeup time is", requested - 600) +
           "System is reactivated in " + std::to_string(requested - 600 - now) + " seconds.\n";
}

Bytes set_timer_record(std::int64_t delay)
{
    auto d = static_cast<std::uint32_t>(delay);
    return {0x04, static_cast<std::uint8_t>(d >> 24), static_cast<std::uint8_t>(d >> 16),
            static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)};
}

using WakeUp = zelk::test::DaemonTest;

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    Bytes record;
    std::string argv0 = "";
};

TEST_F(WakeUp, CommandLines)
{
    const Case cases[] = {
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
    for (const Case& c : cases) {
        RunResult r = wakeup(c.args, c.argv0);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(daemon_.take(), c.record) << c.name;
    }
}

// Runs ZelkWakeUp for a time lead seconds ahead, again if the clock moved
// to the next second during the run, so the expectation is exact.
struct TimedRun {
    RunResult result;
    std::time_t now;
    std::time_t requested;
    Bytes record;
};

// value_at gives the -s value for the clock at the start of a try.
TimedRun run_steady(DaemonStandin& daemon, const std::function<std::string(std::time_t)>& value_at)
{
    TimedRun run{};
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::time_t before = std::time(nullptr);
        run.result = wakeup({"-s", value_at(before)});
        run.now = before;
        run.record = daemon.take();
        if (std::time(nullptr) == before)
            break;
    }
    return run;
}

TimedRun run_ahead(DaemonStandin& daemon, std::int64_t lead)
{
    TimedRun run =
        run_steady(daemon, [lead](std::time_t now) { return std::to_string(now + lead); });
    run.requested = static_cast<std::time_t>(run.now + lead);
    return run;
}

TEST_F(WakeUp, LeadOfAtLeastFifteenMinutes)
{
    const std::int64_t leads[] = {899, 900, 901, 960, 86400 * 365};
    for (std::int64_t lead : leads) {
        TimedRun run = run_ahead(daemon_, lead);
        if (lead < 900) {
            EXPECT_EQ(run.result.status, 2) << lead;
            EXPECT_EQ(run.result.out, "") << lead;
            EXPECT_EQ(run.result.err, too_close) << lead;
            EXPECT_EQ(run.record, Bytes{}) << lead;
            continue;
        }
        EXPECT_EQ(run.result.status, 0) << lead;
        EXPECT_EQ(run.result.out, success_lines(run.now, run.requested)) << lead;
        EXPECT_EQ(run.result.err, "") << lead;
        EXPECT_EQ(run.record, set_timer_record(lead - 600)) << lead;
    }
}

TEST_F(WakeUp, SixteenMinutesAheadSendsThreeHundredSixtySeconds)
{
    TimedRun run = run_ahead(daemon_, 960);
    EXPECT_EQ(run.record, (Bytes{0x04, 0x00, 0x00, 0x01, 0x68}));
    EXPECT_NE(run.result.out.find("System is reactivated in 360 seconds.\n"), std::string::npos);
}

std::string lines_for_delay(std::time_t now, std::int64_t delay)
{
    return "Send 'SetTimer' to ATMEL-Controller successful.\n" +
           local_moment("Actual time is", now) +
           local_moment("Wakeup time is", static_cast<std::time_t>(now + delay)) +
           "System is reactivated in " + std::to_string(delay) + " seconds.\n";
}

// Times above the 32-bit range mean what they say; the delay sent is
// limited to what the record's signed 32 bits carry (68 years).
TEST_F(WakeUp, TimesBeyond32Bits)
{
    struct BigCase {
        const char* value;
        bool limited;
    };
    const BigCase cases[] = {
        {"2147483653", false}, // 2^31 + 5
        {"99999999999", true},
        {"99999999999999999999", true},
    };
    for (const BigCase& c : cases) {
        TimedRun run = run_steady(daemon_, [&c](std::time_t) { return std::string(c.value); });
        std::int64_t delay =
            c.limited ? std::int64_t{INT32_MAX} : std::stoll(c.value) - 600 - run.now;
        ASSERT_EQ(run.result.status, 0) << c.value << run.result.err;
        EXPECT_EQ(run.result.out, lines_for_delay(run.now, delay)) << c.value;
        EXPECT_EQ(run.record, set_timer_record(delay)) << c.value;
    }
}

// The tool's clock moved by libfaketime to a fixed second.
class WakeUpLater : public zelk::test::DaemonTest
{
protected:
    void prepare() override
    {
        for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/faketime",
                                "/usr/lib64/faketime", "/usr/lib/aarch64-linux-gnu/faketime"}) {
            std::string candidate = std::string(dir) + "/libfaketime.so.1";
            if (access(candidate.c_str(), R_OK) == 0)
                library_ = candidate;
        }
        ZELK_SKIP_UNLESS_INSTALLED(!library_.empty(), "libfaketime");
    }
    RunResult at(std::time_t clock, const std::vector<std::string>& args,
                 const char* time_zone = zone)
    {
        std::string stamp = std::to_string(clock);
        const char* format = "%s";
        if (clock < 0) {
            // libfaketime's %s takes no sign: a clock before 1970 is given as
            // the wall time of the fixed zone, 5:30 east.
            std::time_t wall = clock + (5 * 60 + 30) * 60;
            std::tm t{};
            char text[32];
            gmtime_r(&wall, &t);
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
            stamp = text;
            format = "%Y-%m-%d %H:%M:%S";
        }
        RunOptions options;
        options.args = args;
        options.env = {{"TZ", time_zone},
                       {"LD_PRELOAD", library_},
                       {"FAKETIME_FMT", format},
                       {"FAKETIME", stamp},
                       zelk::test::sanitizer_options("verify_asan_link_order=0")};
        return zelk::test::run_tool("ZelkWakeUp", options);
    }
    std::string library_;
};

TEST_F(WakeUpLater, WakesThePCAfter2038)
{
    struct ClockCase {
        const char* name;
        std::time_t clock; // UTC
        std::int64_t lead;
        const char* wake_line; // written by hand, 5:30 east
    };
    const ClockCase cases[] = {
        {"1 January 2039, an hour ahead", 2177452800, 3600,
         "Wakeup time is : 01.01.2039, 06:20:00\n"},
        {"1 January 2100, a day ahead", 4102444800, 86400,
         "Wakeup time is : 02.01.2100, 05:20:00\n"},
        {"19 January 2038 02:30, two hours ahead, across 03:14:07", 2147481000, 7200,
         "Wakeup time is : 19.01.2038, 09:50:00\n"},
    };
    for (const ClockCase& c : cases) {
        RunResult r = at(c.clock, {"-s", std::to_string(c.clock + c.lead)});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, lines_for_delay(c.clock, c.lead - 600)) << c.name;
        EXPECT_NE(r.out.find(c.wake_line), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(daemon_.take(), set_timer_record(c.lead - 600)) << c.name;
    }
}

// A clock before 1970 (a board without a battery, say) puts now below 0:
// the lead of a time near the largest 64-bit value must not overflow into
// a refusal, and such a time is as far ahead as any beyond 68 years.
TEST_F(WakeUpLater, AClockBefore1970SendsTheLongestDelayForTheLargestTimes)
{
    const std::int64_t largest = INT64_MAX;
    for (std::time_t clock : {std::time_t{-1}, std::time_t{-86400}}) {
        for (std::int64_t value : {largest, largest + clock + 1, largest - 1}) {
            std::string what = std::to_string(value) + " at " + std::to_string(clock);
            RunResult r = at(clock, {"-s", std::to_string(value)});
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.out, lines_for_delay(clock, INT32_MAX)) << what;
            EXPECT_EQ(daemon_.take(), set_timer_record(INT32_MAX)) << what;
        }
    }
}

// In a zone that counts leap seconds (right/UTC) a clock can stand at
// 23:59:60; both time lines print such a second as 59.
TEST_F(WakeUpLater, ALeapSecondIsPrintedAs59)
{
    ZELK_SKIP_UNLESS_INSTALLED(access("/usr/share/zoneinfo/right/UTC", R_OK) == 0,
                               "tzdata's right/UTC");
    constexpr std::time_t leap = 1483228826; // 31.12.2016, 23:59:60 in right/UTC
    struct LeapCase {
        const char* name;
        std::time_t clock;
        const char* lines; // written by hand
    };
    const LeapCase cases[] = {
        {"the clock at the leap second", leap,
         "Actual time is : 31.12.2016, 23:59:59\nWakeup time is : 01.01.2017, 00:49:59\n"},
        {"the wake-up at the leap second", leap - 3000,
         "Actual time is : 31.12.2016, 23:10:00\nWakeup time is : 31.12.2016, 23:59:59\n"},
    };
    for (const LeapCase& c : cases) {
        RunResult r = at(c.clock, {"-s", std::to_string(c.clock + 3600)}, "right/UTC");
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, "Send 'SetTimer' to ATMEL-Controller successful.\n" +
                             std::string(c.lines) + "System is reactivated in 3000 seconds.\n")
            << c.name;
        EXPECT_EQ(daemon_.take(), set_timer_record(3000)) << c.name;
    }
}

class WakeUpWithoutDaemon : public zelk::test::SandboxTest
{
};

TEST_F(WakeUpWithoutDaemon, MissingFifoOrNoReaderIsAFailedOpen)
{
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
    ASSERT_TRUE(daemon.create());
    RunResult unread = wakeup({"-d"});
    EXPECT_EQ(unread.status, 2);
    EXPECT_EQ(unread.err, no_fifo);
    EXPECT_EQ(unread.out, "");
}

TEST_F(WakeUp, FullPipeReportsTheWriteError)
{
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
    ASSERT_EQ(mkdir("/tmp/PAVOLD", 0777), 0);
    ASSERT_TRUE(std::ofstream("/tmp/target") << "precious");
    ASSERT_EQ(mkfifo("/tmp/other_fifo", 0666), 0);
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
        EXPECT_LE(read(reader, &byte, 1), 0) << plant.name;
        if (unlink(path) != 0)
            rmdir(path);
    }
    EXPECT_EQ(file_text(path), "");
    close(reader);
}

struct LogCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::pair<int, std::string>> entries; // priority, text
};

std::vector<std::pair<int, std::string>> usage_entries()
{
    std::vector<std::pair<int, std::string>> entries;
    for (const std::string& line : zelk::test::split_lines(zelk::test::expected::wakeup_usage))
        entries.emplace_back(11, line);
    return entries;
}

template <typename... Lists>
std::vector<std::pair<int, std::string>> concat(std::vector<std::pair<int, std::string>> first,
                                                const Lists&... rest)
{
    (first.insert(first.end(), rest.begin(), rest.end()), ...);
    return first;
}

TEST_F(WakeUp, SyslogTakesEveryMessageAfterTheOption)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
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
         concat({{11, "\"5%s%n%%\" is not a number\n"}}, usage_entries())},
        {"help goes to the log as well", {"-l", "-h"}, 2, syslog_notice, usage_entries()},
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
        auto entries = sink.take();
        ASSERT_EQ(entries.size(), c.entries.size()) << c.name;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].priority, c.entries[i].first) << c.name << " #" << i;
            EXPECT_EQ(entries[i].text, c.entries[i].second) << c.name << " #" << i;
            EXPECT_EQ(entries[i].ident, "ZelkWakeUp") << c.name;
            EXPECT_EQ(entries[i].pid, r.pid) << c.name;
        }
        daemon_.take();
    }
}

TEST_F(WakeUp, SyslogGetsTheSuccessLines)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    RunResult r;
    std::time_t before = 0;
    std::time_t requested = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        before = std::time(nullptr);
        requested = before + 7200;
        sink.take();
        r = wakeup({"--syslog", "-s", std::to_string(requested)});
        if (std::time(nullptr) == before)
            break;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, syslog_notice);
    std::string logged;
    for (const auto& entry : sink.take()) {
        EXPECT_EQ(entry.priority, 13);
        logged += entry.text;
    }
    EXPECT_EQ(logged, success_lines(before, requested));
}

} // namespace
