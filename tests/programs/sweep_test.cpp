// SPDX-License-Identifier: MIT
// Hostile input on every way in: the command lines of the three tools with
// options, the daemon's reply FIFO, and the serial port.  A fixed sweep of
// chosen cases, the same on every run: the answers to the chosen values
// are written out by hand, and values made at random (from a fixed seed)
// are held to what must be true of any answer.

#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/faketime.h"
#include "tests/testbed/log_check.h"
#include "tests/testbed/programs.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::Logged;
using zelk::test::Reply;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using Clock = std::chrono::steady_clock;

using zelk::test::expected::syslog_notice;

// The tools with a value option, and the sizes of the records or frames
// they send.
struct ValueTool {
    const char* name;
    const char* short_option;
    const char* long_option;
    std::vector<std::size_t> sizes;
};

const ValueTool value_tools[] = {
    {"ZelkWakeUp", "-s", "--settime", {1, 5}},
    {"ZelkSetPWM", "-s", "--setpwm", {2}},
    {"ZelkPowerOff", "-p", "--poweroff", {18}},
};

// The value given in the short form ("-s VALUE") or the long one
// ("--settime=VALUE"), after --syslog or not.
std::vector<std::string> value_arguments(const ValueTool& tool, const std::string& value,
                                         bool long_form, bool to_syslog)
{
    std::vector<std::string> args;
    if (to_syslog)
        args.push_back("--syslog");
    if (long_form) {
        args.push_back(std::string(tool.long_option) + "=" + value);
    } else {
        args.push_back(tool.short_option);
        args.push_back(value);
    }
    return args;
}

std::string shown(const std::string& value)
{
    return value.size() > 40 ? value.substr(0, 20) + "... (" + std::to_string(value.size()) + ")"
                             : value;
}

const std::string nines(100000, '9');
const std::string letters(100000, 'a');
const std::string percents(100000, '%');
const std::string zeros_42 = std::string(50, '0') + "42";
const std::string zeros(30, '0');

// What a tool does with a value, written out by hand: how it ends, what
// its peer receives, what it prints, and what it logs instead with
// --syslog (the notice on standard error, nothing on standard output).
struct Answer {
    const char* tool;
    std::string value;
    int status;
    Bytes sent;
    std::string out;
    std::string err;
    std::vector<Logged> log;
};

const std::string& usage_of(const std::string& tool)
{
    if (tool == "ZelkWakeUp")
        return zelk::test::expected::wakeup_usage;
    if (tool == "ZelkSetPWM")
        return zelk::test::expected::setpwm_usage;
    return zelk::test::expected::poweroff_usage;
}

// A refusal: the message, then the usage.  The message has one prefix on
// the terminal and is one entry in the log, whatever the value holds.
Answer refused(const char* tool, const std::string& value, const std::string& message)
{
    const std::string& usage = usage_of(tool);
    return {tool,
            value,
            2,
            {},
            "",
            std::string(tool) + ": " + message + zelk::test::prefixed(tool, usage),
            zelk::test::joined({{11, message}}, zelk::test::logged_lines(11, usage))};
}

Answer not_a_number(const char* tool, const std::string& value)
{
    return refused(tool, value, "\"" + value + "\" is not a number\n");
}

Answer pwm_out_of_range(const std::string& value)
{
    return refused("ZelkSetPWM", value, "PWM-value is out of range (0..255)\n");
}

Answer power_off_out_of_range(const std::string& value)
{
    return refused("ZelkPowerOff", value, "PowerOff-value is out of range (1..255)\n");
}

Answer too_close(const std::string& value)
{
    return {"ZelkWakeUp",
            value,
            2,
            {},
            "",
            "ZelkWakeUp: No wakeup-time written to ATMEL-Controller. Wake Up time must be\n"
            "ZelkWakeUp: at least 15 minutes in the future.\n",
            {{11, "No wakeup-time written to ATMEL-Controller. Wake Up time must be\n"},
             {11, "at least 15 minutes in the future.\n"}}};
}

Answer cleared(const std::string& value)
{
    const std::string line = "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n";
    return {"ZelkWakeUp", value, 0, {0x05}, line, "", {{13, line}}};
}

// SetTimer at the sweep's clock, 1 January 2026 00:00:00 UTC.
Answer set_timer(const std::string& value, const char* wakeup, const char* seconds, Bytes record)
{
    const std::string sent = "Send 'SetTimer' to ATMEL-Controller successful.\n";
    const std::string actual = "Actual time is : 01.01.2026, 00:00:00\n";
    const std::string wake = std::string("Wakeup time is : ") + wakeup + "\n";
    const std::string reactivated =
        std::string("System is reactivated in ") + seconds + " seconds.\n";
    return {"ZelkWakeUp",
            value,
            0,
            std::move(record),
            sent + actual + wake + reactivated,
            "",
            {{13, sent}, {13, actual}, {13, wake}, {13, reactivated}}};
}

Answer set_longest(const std::string& value)
{
    return set_timer(value, "19.01.2094, 03:14:07", "2147483647", {0x04, 0x7F, 0xFF, 0xFF, 0xFF});
}

Answer pwm(const std::string& value, Bytes record)
{
    return {"ZelkSetPWM", value, 0, std::move(record), "", "", {}};
}

Answer power_off(const std::string& value, const char* seconds, std::uint8_t byte)
{
    const std::string line =
        std::string("Send 'Power-Off in ") + seconds + " seconds' to ATMEL-Controller.\n";
    return {
        "ZelkPowerOff",          value,       0, zelk::test::expected::power_off_frame(byte), "",
        "ZelkPowerOff: " + line, {{11, line}}};
}

// 1 January 2026, 00:00:00 UTC, the clock ZelkWakeUp runs at.
constexpr std::time_t sweep_clock = 1767225600;

const std::vector<Answer>& answers()
{
    static const std::vector<Answer> table = {
        set_longest(nines),
        not_a_number("ZelkWakeUp", letters),
        not_a_number("ZelkWakeUp", percents),
        set_longest("12345678901234567890"),
        too_close(zeros_42),
        cleared(zeros),
        cleared(""),
        not_a_number("ZelkWakeUp", "\xff\xfe\x80"),
        not_a_number("ZelkWakeUp", "4\n2"),
        not_a_number("ZelkWakeUp", "%s%n%s%n%99999d"),
        not_a_number("ZelkWakeUp", "-1"),
        not_a_number("ZelkWakeUp", " 5"),
        not_a_number("ZelkWakeUp", "0x10"),
        not_a_number("ZelkWakeUp", "1e3"),
        set_timer("2147483647", "19.01.2038, 03:04:07", "380257447",
                  {0x04, 0x16, 0xAA, 0x44, 0xA7}),
        set_timer("2147483648", "19.01.2038, 03:04:08", "380257448",
                  {0x04, 0x16, 0xAA, 0x44, 0xA8}),
        too_close("255"),
        too_close("256"),
        too_close("010"),
        set_longest("9223372036854775807"),
        set_longest("9223372036854775808"),
        set_longest("99999999999999999999"),

        pwm_out_of_range(nines),
        not_a_number("ZelkSetPWM", letters),
        not_a_number("ZelkSetPWM", percents),
        pwm_out_of_range("12345678901234567890"),
        pwm(zeros_42, {0x07, 0x2A}),
        pwm(zeros, {0x07, 0x00}),
        pwm("", {0x07, 0x00}),
        not_a_number("ZelkSetPWM", "\xff\xfe\x80"),
        not_a_number("ZelkSetPWM", "4\n2"),
        not_a_number("ZelkSetPWM", "%s%n%s%n%99999d"),
        not_a_number("ZelkSetPWM", "-1"),
        not_a_number("ZelkSetPWM", " 5"),
        not_a_number("ZelkSetPWM", "0x10"),
        not_a_number("ZelkSetPWM", "1e3"),
        pwm_out_of_range("2147483647"),
        pwm_out_of_range("2147483648"),
        pwm("255", {0x07, 0xFF}),
        pwm_out_of_range("256"),
        pwm("010", {0x07, 0x0A}),
        pwm_out_of_range("9223372036854775807"),
        pwm_out_of_range("9223372036854775808"),
        pwm_out_of_range("99999999999999999999"),

        power_off_out_of_range(nines),
        not_a_number("ZelkPowerOff", letters),
        not_a_number("ZelkPowerOff", percents),
        power_off_out_of_range("12345678901234567890"),
        power_off(zeros_42, "42", 0x2A),
        power_off_out_of_range(zeros),
        power_off_out_of_range(""),
        not_a_number("ZelkPowerOff", "\xff\xfe\x80"),
        not_a_number("ZelkPowerOff", "4\n2"),
        not_a_number("ZelkPowerOff", "%s%n%s%n%99999d"),
        not_a_number("ZelkPowerOff", "-1"),
        not_a_number("ZelkPowerOff", " 5"),
        not_a_number("ZelkPowerOff", "0x10"),
        not_a_number("ZelkPowerOff", "1e3"),
        power_off_out_of_range("2147483647"),
        power_off_out_of_range("2147483648"),
        power_off("255", "255", 0xFF),
        power_off_out_of_range("256"),
        power_off("010", "10", 0x0A),
        power_off_out_of_range("9223372036854775807"),
        power_off_out_of_range("9223372036854775808"),
        power_off_out_of_range("99999999999999999999"),
    };
    return table;
}

const ValueTool& value_tool(const std::string& name)
{
    for (const ValueTool& tool : value_tools)
        if (name == tool.name)
            return tool;
    return value_tools[0];
}

class Sweep : public zelk::test::LinkTest
{
protected:
    void prepare() override
    {
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
    }

    // What reached the daemon or the controller during the last run.
    Bytes received(const std::string& tool)
    {
        if (tool == "ZelkPowerOff")
            return controller_.receive(4096, 20ms);
        return daemon_.take();
    }

    std::optional<zelk::test::SyslogSink> sink_;
};

// Every answer in both forms of the option, on the terminal and to the
// log.
TEST_F(Sweep, HostileValues)
{
    const std::string faketime = zelk::test::faketime_library();
    ZELK_SKIP_UNLESS_INSTALLED(!faketime.empty(), "libfaketime");
    for (const Answer& a : answers()) {
        const ValueTool& tool = value_tool(a.tool);
        for (bool long_form : {false, true}) {
            for (bool to_syslog : {false, true}) {
                std::string what = std::string(a.tool) + " " + (long_form ? "long " : "") +
                                   (to_syslog ? "syslog " : "") + '"' + shown(a.value) + '"';
                RunOptions options;
                options.args = value_arguments(tool, a.value, long_form, to_syslog);
                options.env = {{"TZ", "UTC0"}};
                if (std::string(a.tool) == "ZelkWakeUp")
                    options = zelk::test::at_clock(options, faketime, sweep_clock, "UTC0", 0);
                RunResult r = zelk::test::run_tool(a.tool, options);
                EXPECT_EQ(r.status, a.status) << what;
                EXPECT_EQ(zelk::test::hex_bytes(received(a.tool)), zelk::test::hex_bytes(a.sent))
                    << what;
                if (to_syslog) {
                    EXPECT_EQ(r.out, "") << what;
                    EXPECT_EQ(r.err, syslog_notice) << what;
                    zelk::test::expect_log(sink_->take(), a.log, a.tool, r.pid, what);
                } else {
                    EXPECT_EQ(r.out, a.out) << what;
                    EXPECT_EQ(r.err, a.err) << what;
                    zelk::test::expect_log(sink_->take(), {}, a.tool, r.pid, what);
                }
            }
        }
    }
}

// Values made at random, and the hostile ones, on the machine's clock:
// whatever the value, the tool ends with 0 having sent one whole record or
// frame, or with 2 having sent nothing, and says no more than a bounded
// amount; to the log each message goes whole.
TEST_F(Sweep, AnyValueEndsWith0Or2AndBoundedOutput)
{
    std::vector<std::string> values;
    for (const Answer& a : answers())
        if (std::string(a.tool) == "ZelkWakeUp")
            values.push_back(a.value);
    const std::string alphabet = "0123456789000000 -+x%sdn\n\t\xff\x80";
    std::mt19937 random(20261219);
    for (int i = 0; i < 24; ++i) {
        std::string value(random() % 40, '0');
        for (char& ch : value)
            ch = alphabet[random() % alphabet.size()];
        values.push_back(value);
    }
    for (const ValueTool& tool : value_tools) {
        for (const std::string& value : values) {
            for (bool to_syslog : {false, true}) {
                std::string what = std::string(tool.name) + (to_syslog ? " syslog " : " ") + '"' +
                                   shown(value) + '"';
                RunOptions options;
                options.args = value_arguments(tool, value, false, to_syslog);
                RunResult r = zelk::test::run_tool(tool.name, options);
                Bytes got = received(tool.name);
                auto entries = sink_->take();
                EXPECT_FALSE(r.timed_out) << what;
                ASSERT_TRUE(r.status == 0 || r.status == 2) << what << ": " << r.status;
                if (r.status == 2) {
                    EXPECT_EQ(zelk::test::hex_bytes(got), "") << what << ": sent on a refusal";
                } else {
                    EXPECT_NE(std::find(tool.sizes.begin(), tool.sizes.end(), got.size()),
                              tool.sizes.end())
                        << what << ": one whole record, not " << zelk::test::hex_bytes(got);
                }
                const std::size_t bound = value.size() + 2048;
                EXPECT_LE(r.out.size() + r.err.size(), bound) << what;
                std::size_t logged = 0;
                for (const auto& entry : entries) {
                    EXPECT_FALSE(entry.text.empty()) << what;
                    EXPECT_EQ(entry.text.back(), '\n') << what << ": an entry is a whole message";
                    logged += entry.text.size();
                }
                EXPECT_LE(logged, bound) << what;
                if (to_syslog) {
                    EXPECT_EQ(r.out, "") << what;
                    EXPECT_EQ(r.err, syslog_notice) << what;
                } else {
                    EXPECT_TRUE(entries.empty()) << what;
                }
            }
        }
    }
}

TEST_F(Sweep, RepeatedOptionsAndLeftovers)
{
    struct Case {
        const char* tool;
        std::vector<std::string> repeated; // given 300 times
        std::vector<std::string> tail;
        int status;
        Bytes sent;
    };
    const Case cases[] = {
        {"ZelkSetPWM", {"-s", "5"}, {}, 0, {0x07, 0x05}},
        {"ZelkSetPWM", {"--setpwm=0"}, {"-s", "9"}, 0, {0x07, 0x09}},
        {"ZelkWakeUp", {"-d"}, {}, 0, {0x05}},
        {"ZelkWakeUp", {"-s", "0", "-d"}, {}, 0, {0x05}},
        {"ZelkWakeUp", {"-l"}, {"-d"}, 0, {0x05}},
        {"ZelkPowerOff", {"-p", "10"}, {}, 0, zelk::test::expected::power_off_frame(10)},
        {"ZelkPowerOff", {"-p", "10"}, {"-p", "11"}, 2, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (int i = 0; i < 300; ++i)
            args.insert(args.end(), c.repeated.begin(), c.repeated.end());
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        RunResult r = zelk::test::run_tool(c.tool, args);
        std::string what = std::string(c.tool) + " " + c.repeated[0] + " x300";
        EXPECT_EQ(r.status, c.status) << what << r.err.substr(0, 200);
        Bytes got = std::string(c.tool) == "ZelkPowerOff" ? controller_.receive(4096, 20ms)
                                                          : daemon_.take();
        EXPECT_EQ(got, c.sent) << what;
        if (c.repeated[0] == "-l") {
            std::string notices;
            for (int i = 0; i < 300; ++i)
                notices += syslog_notice;
            EXPECT_EQ(r.err, notices) << what;
            EXPECT_EQ(sink_->take().size(), 1u) << what;
        }
    }

    // Every program with options: its run given 300 times is one run,
    // and 5000 arguments left after it are refused, the first named.
    for (const zelk::test::Program* p : zelk::test::sandboxed_programs_with_options()) {
        zelk::test::Launch repeated;
        repeated.args.clear();
        for (int i = 0; i < 300; ++i)
            repeated.args.push_back("RUN");
        zelk::test::ProgramRun run =
            zelk::test::run_program(*p, {&daemon_, &controller_}, repeated);
        std::string what = std::string(p->name) + ", its run x300";
        EXPECT_EQ(run.result.status, p->status) << what << run.result.err.substr(0, 200);
        EXPECT_TRUE(zelk::test::same_bytes(run.got, p->sent, run))
            << what << ": " << zelk::test::hex_bytes(run.got);
        EXPECT_NE((run.result.out + run.result.err).find(p->success), std::string::npos) << what;

        zelk::test::Launch leftovers;
        for (int i = 0; i < 5000; ++i)
            leftovers.args.push_back("left" + std::to_string(i));
        run = zelk::test::run_program(*p, {&daemon_, &controller_}, leftovers);
        what = std::string(p->name) + ", 5000 leftovers";
        EXPECT_EQ(run.result.status, 2) << what;
        EXPECT_EQ(run.result.err,
                  zelk::test::prefixed(p->name, "invalid parameter: left0\n" + *p->usage))
            << what;
        EXPECT_EQ(run.got, Bytes{}) << what;
    }
}

// The tool reads its replies two bytes at a time: the value it prints is
// that of the last aligned pair whose first byte is 0x06, or 0.
struct ReplyCase {
    const char* name;
    Bytes burst;  // sent at once, before the tool reads
    int expected; // the value
};

Bytes every_value()
{
    Bytes burst;
    for (int v = 0; v < 256; ++v) {
        burst.push_back(0x06);
        burst.push_back(static_cast<std::uint8_t>(v));
    }
    return burst;
}

// Each code byte c with the value 255 - c: only code 0x06 is a reply.
Bytes every_code()
{
    Bytes burst;
    for (int c = 0; c < 256; ++c) {
        burst.push_back(static_cast<std::uint8_t>(c));
        burst.push_back(static_cast<std::uint8_t>(255 - c));
    }
    return burst;
}

const std::vector<ReplyCase>& reply_cases()
{
    static const std::vector<ReplyCase> cases = {
        {"nothing", {}, 0},
        {"one byte", {0x06}, 0},
        {"a pair", {0x06, 0x01}, 1},
        {"three bytes", {0x06, 0x01, 0x09}, 1},
        {"four", {0x06, 0x01, 0x09, 0x03}, 1},
        {"five bytes", {0x06, 0x01, 0x09, 0x03, 0x06}, 1},
        {"six", {0x06, 0x01, 0x09, 0x03, 0x06, 0x05}, 5},
        {"seven bytes", {0x06, 0x01, 0x09, 0x03, 0x06, 0x05, 0x09}, 5},
        {"eight", {0x06, 0x01, 0x09, 0x03, 0x06, 0x05, 0x09, 0x07}, 5},
        {"nine bytes", {0x06, 0x01, 0x09, 0x03, 0x06, 0x05, 0x09, 0x07, 0x06}, 5},
        {"ten", {0x06, 0x01, 0x09, 0x03, 0x06, 0x05, 0x09, 0x07, 0x06, 0x09}, 9},
        {"every value, the last wins", every_value(), 255},
        {"every code byte", every_code(), 249},
        {"a whole pipe of replies", Bytes(65536, 0x06), 6},
        {"a foreign reply last", {0x06, 0x20, 0x07, 0x10}, 32},
        {"out of step by one", {0x10, 0x06, 0x2A, 0x06}, 0},
        {"an odd tail", {0x06, 0x2A, 0x06}, 42},
        {"value 6 after code 6", {0x06, 0x06, 0x09, 0x06}, 6},
        {"a reply, then a lone code", {0x06, 0x14, 0x06}, 20},
        {"out of step behind a foreign code", {0x07, 0x06, 0x2A, 0x06}, 0},
        {"a reply, then a foreign one", {0x06, 0x2A, 0x07, 0x10}, 42},
        {"the last of two, then a foreign code", {0x06, 0x2A, 0x06, 0x0B, 0x05, 0x06}, 11},
    };
    return cases;
}

// GetTemp's run against a daemon that sends burst at once.
RunResult get_temp_after(const Bytes& burst, zelk::test::DaemonStandin& daemon)
{
    std::vector<Reply> replies;
    if (!burst.empty())
        replies.push_back({0ms, burst});
    auto answered = std::async(
        std::launch::async, [&] { return zelk::test::answer_get_temp(daemon, replies, 2000ms); });
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    answered.get();
    return r;
}

class ReplySweep : public zelk::test::SandboxTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(ReplySweep, PrintsTheLastWholeReplyOrZero)
{
    const ReplyCase& c = reply_cases()[GetParam()];
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    RunResult r = get_temp_after(c.burst, daemon);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, std::to_string(c.expected) + "\n") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Bursts, ReplySweep,
                         ::testing::Range<std::size_t>(0, reply_cases().size()));

class RandomReplies : public zelk::test::SandboxTest
{
};

// Bursts made at random: whatever comes, the tool ends with 0 and prints
// one value, 0 or one that came right after a code byte 0x06.
TEST_F(RandomReplies, PrintOneValueThatCameOrZero)
{
    std::mt19937 random(20261218);
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "random " + std::to_string(n);
        Bytes burst(random() % 600);
        for (auto& b : burst)
            b = static_cast<std::uint8_t>(random() % 3 == 0 ? 0x06 : random());
        zelk::test::DaemonStandin daemon;
        ASSERT_TRUE(daemon.create());
        ASSERT_TRUE(daemon.listen());
        RunResult r = get_temp_after(burst, daemon);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
        ASSERT_TRUE(r.out.size() >= 2 && r.out.size() <= 4 && r.out.back() == '\n' &&
                    r.out.find_first_not_of("0123456789") == r.out.size() - 1)
            << name << ": " << r.out;
        int value = std::stoi(r.out);
        bool came = value == 0;
        for (std::size_t i = 0; i + 1 < burst.size() && !came; ++i)
            came = burst[i] == 0x06 && burst[i + 1] == value;
        EXPECT_TRUE(came) << name << ": " << value;
    }
}

class ReplyFlood : public zelk::test::SandboxTest
{
};

// Replies that never stop (a daemon that floods, or anyone who may write its
// input FIFO asking again and again) must not keep the tool from ending:
// no wait starts later than 1 s after the pause.  The replies come for 4 s;
// the run is timed from its request, so that a slow start on a loaded
// machine does not count, and must end within 2 s of it (about 1.35 s of
// its own, the rest for the machine).
TEST_F(ReplyFlood, EndsInBoundedTimeWhateverArrives)
{
    struct Case {
        const char* name;
        std::function<Bytes(int)> reply; // the i-th reply
        std::vector<int> allowed;        // values the tool may print; empty: see below
    };
    const Case cases[] = {
        {"whole replies",
         [](int i) {
             return Bytes{0x06, static_cast<std::uint8_t>(i)};
         },
         {}},
        {"single bytes", [](int) { return Bytes{0x07}; }, {0}},
        {"three-byte bursts",
         [](int) {
             return Bytes{0x06, 0x2A, 0x07};
         },
         {0, 42}},
    };
    for (const Case& c : cases) {
        // On a loaded machine the stand-in itself may stall for longer than
        // the tool's 100 ms wait, and then the tool rightly ends early: such
        // a run proves nothing about reading on, and is tried again.
        bool steady = false;
        for (int attempt = 1; attempt <= 3 && !steady; ++attempt) {
            zelk::test::DaemonStandin daemon;
            ASSERT_TRUE(daemon.create());
            ASSERT_TRUE(daemon.listen());
            std::atomic<bool> done{false};
            Clock::time_point requested{};
            auto replying = std::async(std::launch::async, [&] {
                // The longest pause between two replies while the tool ran.
                Clock::duration longest{};
                while (!done && zelk::test::split_records(daemon.receive(5ms)).empty()) {
                }
                auto last = Clock::now();
                requested = last;
                for (int i = 0; !done && i < 200; ++i) { // one every 20 ms
                    std::this_thread::sleep_for(20ms);
                    daemon.reply(c.reply(i));
                    auto now = Clock::now();
                    if (!done)
                        longest = std::max(longest, now - last);
                    last = now;
                }
                return longest;
            });
            RunResult r = zelk::test::run_tool("ZelkGetTemp");
            auto ended = Clock::now();
            done = true;
            steady = replying.get() < 80ms;
            auto took = ended - requested;
            EXPECT_EQ(r.status, 0) << c.name;
            EXPECT_LT(took, 2000ms) << c.name << ": it ends within its bound";
            int printed = std::stoi(r.out);
            if (c.allowed.empty()) {
                // The reply read last came about 1.25 s after the request,
                // the 62nd or so; one sent after the run cannot be it.
                EXPECT_LT(printed, 75) << c.name;
                if (steady) {
                    EXPECT_GE(printed, 40) << c.name << ": the last reply read wins";
                }
            } else {
                EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), printed), c.allowed.end())
                    << c.name << ": printed " << printed;
            }
            if (steady) {
                EXPECT_GE(took, 1250ms) << c.name << ": it reads while replies keep coming";
            }
        }
        EXPECT_TRUE(steady) << c.name << ": the stand-in stalled in every attempt";
    }
}

class LineSweep : public zelk::test::SandboxTest
{
};

// The lines of generated bytes, one per byte in decimal: what those check
// is that none is lost or out of order.  The chosen bytes' lines are
// written out.
std::string lines_for(const Bytes& bytes)
{
    std::string lines;
    for (std::uint8_t b : bytes)
        lines += "Gelesener Wert: " + std::to_string(b) + "\n";
    return lines;
}

TEST_F(LineSweep, OneLinePerByteInOrder)
{
    Bytes every(256);
    for (int v = 0; v < 256; ++v)
        every[v] = static_cast<std::uint8_t>(v);
    Bytes random_bytes(1000);
    std::mt19937 random(1218);
    for (auto& b : random_bytes)
        b = static_cast<std::uint8_t>(random());
    Bytes burst(65536);
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<std::uint8_t>(i * 7 + i / 256);

    // The bytes a cooked line would have turned into something else: NUL,
    // ^C, line ends, XON and XOFF, ^Z, DEL, and the top bit set.
    const Bytes chosen = {0x00, 0x03, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0x80, 0xFF};

    struct Case {
        const char* name;
        const Bytes* bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"chosen bytes", &chosen,
         "Gelesener Wert: 0\nGelesener Wert: 3\nGelesener Wert: 10\nGelesener Wert: 13\n"
         "Gelesener Wert: 17\nGelesener Wert: 19\nGelesener Wert: 26\nGelesener Wert: 127\n"
         "Gelesener Wert: 128\nGelesener Wert: 255\n"},
        {"all 256 values", &every, lines_for(every)},
        {"random bytes", &random_bytes, lines_for(random_bytes)},
        {"a burst of 64 kB", &burst, lines_for(burst)},
    };
    for (const Case& c : cases) {
        zelk::test::ControllerStandin controller;
        ASSERT_TRUE(controller.attach());
        zelk::test::Process tool;
        ASSERT_TRUE(tool.start("ZelkConnectTest", {}));
        ASSERT_EQ(controller.receive(22, 2000ms).size(), 22u) << c.name;
        // The line holds a few kB: send while the tool's output is read.
        auto sent = std::async(std::launch::async, [&] { return controller.send(*c.bytes); });
        const std::string& expected = c.expected;
        const std::string& out = tool.read_out_until(expected.size(), 120s);
        EXPECT_TRUE(sent.get()) << c.name;
        EXPECT_EQ(out.size(), expected.size()) << c.name;
        EXPECT_TRUE(out == expected) << c.name << ": lines lost or out of order";
        RunResult r = tool.stop(SIGTERM);
        EXPECT_EQ(r.status, 128 + SIGTERM) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

} // namespace
