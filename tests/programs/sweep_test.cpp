// SPDX-License-Identifier: MIT
// Hostile input on every way in: the command lines of the three tools with
// options, the daemon's reply FIFO, and the serial port.  A fixed sweep of
// chosen cases, the same on every run.

#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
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
using zelk::test::Reply;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using Clock = std::chrono::steady_clock;

using zelk::test::expected::syslog_notice;

// What a tool does with a value it takes: the record or frame it sends,
// and its messages (level, text) on success.
struct Accepted {
    Bytes sent;
    std::vector<std::pair<int, std::string>> messages;
};

// What a tool with a value option does with a value, as its users see it.
struct ToolModel {
    const char* name;
    const char* short_option;
    const char* long_option;
    const char* usage; // the usage text, unprefixed
    // What is sent for an accepted value at the clock now, or nullopt when
    // the value is refused with these messages.
    std::function<std::optional<Accepted>(std::int64_t, std::time_t, std::vector<std::string>*)>
        send;
};

std::string utc_moment(const char* label, std::time_t t)
{
    return zelk::test::moment_line(label, t, 0);
}

std::optional<Accepted> wake_up(std::int64_t v, std::time_t now, std::vector<std::string>* refusal)
{
    if (v == 0)
        return Accepted{{0x05},
                        {{5, "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n"}}};
    if (v < now + 900) {
        *refusal = {"No wakeup-time written to ATMEL-Controller. Wake Up time must be\n",
                    "at least 15 minutes in the future.\n"};
        return std::nullopt;
    }
    std::int64_t delay = std::min<std::int64_t>(v - 600 - now, INT32_MAX);
    auto d = static_cast<std::uint32_t>(delay);
    return Accepted{{0x04, static_cast<std::uint8_t>(d >> 24), static_cast<std::uint8_t>(d >> 16),
                     static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)},
                    {{5, "Send 'SetTimer' to ATMEL-Controller successful.\n"},
                     {5, utc_moment("Actual time is", now)},
                     {5, utc_moment("Wakeup time is", static_cast<std::time_t>(now + delay))},
                     {5, "System is reactivated in " + std::to_string(delay) + " seconds.\n"}}};
}

const ToolModel models[] = {
    {"ZelkWakeUp", "-s", "--settime", zelk::test::expected::wakeup_usage.c_str(), wake_up},
    {"ZelkSetPWM", "-s", "--setpwm", zelk::test::expected::setpwm_usage.c_str(),
     [](std::int64_t v, std::time_t, std::vector<std::string>* refusal) -> std::optional<Accepted> {
         if (v > 255) {
             *refusal = {"PWM-value is out of range (0..255)\n"};
             return std::nullopt;
         }
         return Accepted{{0x07, static_cast<std::uint8_t>(v)}, {}};
     }},
    {"ZelkPowerOff", "-p", "--poweroff", zelk::test::expected::poweroff_usage.c_str(),
     [](std::int64_t v, std::time_t, std::vector<std::string>* refusal) -> std::optional<Accepted> {
         if (v < 1 || v > 255) {
             *refusal = {"PowerOff-value is out of range (1..255)\n"};
             return std::nullopt;
         }
         return Accepted{
             zelk::test::expected::power_off_frame(static_cast<std::uint8_t>(v)),
             {{3, "Send 'Power-Off in " + std::to_string(v) + " seconds' to ATMEL-Controller.\n"}}};
     }},
};

// The value as the tools read it: digits only, clamped to 64 bits.
std::optional<std::int64_t> number(const std::string& text)
{
    if (text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::size_t digits = text.find_first_not_of('0');
    if (digits == std::string::npos)
        return 0;
    if (text.size() - digits > 19)
        return INT64_MAX;
    unsigned long long v = std::stoull(text.substr(digits));
    return v > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(v);
}

const std::vector<std::string> hostile_values = {
    std::string(100000, '9'),
    std::string(100000, 'a'),
    std::string(100000, '%'),
    "12345678901234567890",
    std::string(50, '0') + "42",
    std::string(30, '0'),
    "",
    "\xff\xfe\x80",
    "4\n2",
    "%s%n%s%n%99999d",
    "-1",
    " 5",
    "0x10",
    "2147483648",
    "255",
    "256",
};

class Sweep : public zelk::test::LinkTest
{
protected:
    void prepare() override
    {
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
    }

    // What reached the daemon or the controller during the last run.
    Bytes received(const ToolModel& tool)
    {
        if (std::string(tool.name) == "ZelkPowerOff")
            return controller_.receive(4096, 20ms);
        return daemon_.take();
    }

    std::optional<zelk::test::SyslogSink> sink_;
};

std::string shown(const std::string& value)
{
    return value.size() > 40 ? value.substr(0, 20) + "... (" + std::to_string(value.size()) + ")"
                             : value;
}

void expect_log(const std::vector<zelk::test::LogEntry>& entries, const std::string& text,
                const std::string& what)
{
    std::string logged;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.priority, 11) << what;
        EXPECT_FALSE(entry.text.empty()) << what;
        EXPECT_EQ(entry.text.back(), '\n') << what << ": an entry is a whole message";
        logged += entry.text;
    }
    EXPECT_EQ(logged, text) << what;
}

TEST_F(Sweep, HostileValues)
{
    for (const ToolModel& tool : models) {
        for (const std::string& value : hostile_values) {
            for (bool long_form : {false, true}) {
                for (bool to_syslog : {false, true}) {
                    std::vector<std::string> args;
                    if (to_syslog)
                        args.push_back("--syslog");
                    if (long_form) {
                        args.push_back(std::string(tool.long_option) + "=" + value);
                    } else {
                        args.push_back(tool.short_option);
                        args.push_back(value);
                    }
                    std::string what = std::string(tool.name) + " " + (long_form ? "long " : "") +
                                       (to_syslog ? "syslog " : "") + '"' + shown(value) + '"';
                    RunOptions options;
                    options.args = args;
                    options.env = {{"TZ", "UTC0"}};
                    std::time_t now = std::time(nullptr);
                    RunResult r = zelk::test::run_tool(tool.name, options);
                    if (std::time(nullptr) != now) { // the clock moved on: once more
                        sink_->take();
                        received(tool);
                        now = std::time(nullptr);
                        r = zelk::test::run_tool(tool.name, options);
                    }
                    Bytes got = received(tool);

                    std::vector<std::string> refusal;
                    std::optional<Accepted> sent;
                    bool usage = true;
                    if (auto v = number(value)) {
                        sent = tool.send(*v, now, &refusal);
                        usage = !sent && refusal[0].find("range") != std::string::npos;
                    } else {
                        refusal = {"\"" + value + "\" is not a number\n"};
                    }
                    // Each message is one line to the log, or one prefix on
                    // the terminal, whatever the value holds.
                    std::string logged;
                    std::string printed;
                    for (const std::string& message : refusal) {
                        logged += message;
                        printed += std::string(tool.name) + ": " + message;
                    }
                    if (usage) {
                        logged += tool.usage;
                        printed += zelk::test::prefixed(tool.name, tool.usage);
                    }

                    ASSERT_TRUE(r.status == 0 || r.status == 2) << what << ": " << r.status;
                    EXPECT_EQ(r.status, sent ? 0 : 2) << what;
                    EXPECT_EQ(got, sent ? sent->sent : Bytes{}) << what;
                    auto entries = sink_->take();
                    if (sent) {
                        // The success messages, whole, on the streams or in the log.
                        std::string out;
                        std::string err;
                        std::vector<std::pair<int, std::string>> log;
                        for (const auto& [level, text] : sent->messages) {
                            if (to_syslog)
                                log.emplace_back(8 + level, text);
                            else if (level >= 5)
                                out += text;
                            else
                                err += std::string(tool.name) + ": " + text;
                        }
                        EXPECT_EQ(r.out, out) << what;
                        EXPECT_EQ(r.err, to_syslog ? syslog_notice : err) << what;
                        ASSERT_EQ(entries.size(), log.size()) << what;
                        for (std::size_t i = 0; i < log.size(); ++i) {
                            EXPECT_EQ(entries[i].priority, log[i].first) << what;
                            EXPECT_EQ(entries[i].text, log[i].second) << what;
                        }
                    } else if (to_syslog) {
                        EXPECT_EQ(r.err, syslog_notice) << what;
                        expect_log(entries, logged, what);
                    } else {
                        EXPECT_EQ(r.err, printed) << what;
                        EXPECT_TRUE(entries.empty()) << what;
                    }
                }
            }
        }
    }
}

// The model above reads numbers and replies by rules of its own; fixed
// answers, written by hand, keep a rule that is wrong in both places from
// passing.
TEST(SweepModel, FixedAnswers)
{
    struct NumberCase {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const NumberCase numbers[] = {
        {"010", 10},
        {"00000000000000000000000000042", 42},
        {"", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483648},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999", INT64_MAX},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const NumberCase& c : numbers)
        EXPECT_EQ(number(c.text), c.value) << '"' << c.text << '"';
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
int last_whole_reply(const Bytes& stream)
{
    int value = 0;
    for (std::size_t i = 0; i + 1 < stream.size(); i += 2)
        if (stream[i] == 0x06)
            value = stream[i + 1];
    return value;
}

struct ReplyCase {
    const char* name;
    Bytes burst;       // sent at once, before the tool reads
    int expected = -1; // the value, written by hand; -1: by the rule above
};

TEST(SweepModel, LastWholeReplyByHand)
{
    EXPECT_EQ(last_whole_reply({0x06, 0x14, 0x06}), 20);
    EXPECT_EQ(last_whole_reply({0x07, 0x06, 0x2A, 0x06}), 0);
    EXPECT_EQ(last_whole_reply({0x06, 0x2A, 0x07, 0x10}), 42);
    EXPECT_EQ(last_whole_reply({0x06, 0x2A, 0x06, 0x0B, 0x05, 0x06}), 11);
}

std::vector<ReplyCase> reply_cases()
{
    std::vector<ReplyCase> cases;
    static const char* const names[] = {"nothing", "one byte",   "a pair", "three bytes",
                                        "four",    "five bytes", "six",    "seven bytes",
                                        "eight",   "nine bytes", "ten"};
    // Every length from 0 to 10, the pairs alternating 0x06 and other codes.
    for (std::size_t n = 0; n <= 10; ++n) {
        Bytes burst;
        for (std::size_t i = 0; i < n; ++i)
            burst.push_back(i % 4 == 0 ? 0x06 : i % 4 == 2 ? 0x09 : static_cast<std::uint8_t>(i));
        cases.push_back({names[n], burst});
    }
    Bytes every;
    for (int v = 0; v < 256; ++v) {
        every.push_back(0x06);
        every.push_back(static_cast<std::uint8_t>(v));
    }
    cases.push_back({"every value, the last wins", every});
    Bytes codes;
    for (int c = 0; c < 256; ++c) {
        codes.push_back(static_cast<std::uint8_t>(c));
        codes.push_back(static_cast<std::uint8_t>(255 - c));
    }
    cases.push_back({"every code byte", codes});
    std::mt19937 random(20261218);
    for (const char* name : {"random 1", "random 2", "random 3"}) {
        Bytes burst(random() % 600);
        for (auto& b : burst)
            b = static_cast<std::uint8_t>(random() % 3 == 0 ? 0x06 : random());
        cases.push_back({name, burst});
    }
    cases.push_back({"a whole pipe of replies", Bytes(65536, 0x06)});
    cases.push_back({"by hand: a foreign reply last", {0x06, 0x20, 0x07, 0x10}, 32});
    cases.push_back({"by hand: out of step by one", {0x10, 0x06, 0x2A, 0x06}, 0});
    cases.push_back({"by hand: an odd tail", {0x06, 0x2A, 0x06}, 42});
    cases.push_back({"by hand: value 6 after code 6", {0x06, 0x06, 0x09, 0x06}, 6});
    return cases;
}

class ReplySweep : public zelk::test::SandboxTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(ReplySweep, PrintsTheLastWholeReplyOrZero)
{
    ReplyCase c = reply_cases()[GetParam()];
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    std::vector<Reply> replies;
    if (!c.burst.empty())
        replies.push_back({0ms, c.burst});
    auto answered = std::async(
        std::launch::async, [&] { return zelk::test::answer_get_temp(daemon, replies, 2000ms); });
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    answered.get();
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    int expected = c.expected >= 0 ? c.expected : last_whole_reply(c.burst);
    EXPECT_EQ(r.out, std::to_string(expected) + "\n") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Bursts, ReplySweep,
                         ::testing::Range<std::size_t>(0, reply_cases().size()));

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

    struct Case {
        const char* name;
        const Bytes* bytes;
    };
    const Case cases[] = {
        {"all 256 values", &every}, {"random bytes", &random_bytes}, {"a burst of 64 kB", &burst}};
    for (const Case& c : cases) {
        zelk::test::ControllerStandin controller;
        ASSERT_TRUE(controller.attach());
        zelk::test::Process tool;
        ASSERT_TRUE(tool.start("ZelkConnectTest", {}));
        ASSERT_EQ(controller.receive(22, 2000ms).size(), 22u) << c.name;
        // The line holds a few kB: send while the tool's output is read.
        auto sent = std::async(std::launch::async, [&] { return controller.send(*c.bytes); });
        std::string expected = lines_for(*c.bytes);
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
