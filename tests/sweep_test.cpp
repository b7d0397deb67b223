// Hostile input on every way in: the command lines of the three tools with
// options, the daemon's reply FIFO, and the serial port.  A fixed sweep of
// chosen cases, the same on every run.

#include "controller.h"
#include "daemon.h"
#include "expected.h"
#include "process.h"
#include "sandbox_test.h"
#include "syslog_sink.h"
#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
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

// What a tool with a value option does with a value, as its users see it.
struct ToolModel {
    // Serves both as the program handed to run_tool and as the prefix expected before each message
    // on the terminal, so it must match the tool exactly. received() also picks its channel by
    // this name.
    const char* name;
    const char* short_option;
    const char* long_option;
    const char* usage; // the usage text, unprefixed
    // The record or frame sent for an accepted value, or nullopt when the
    // value is refused with these messages.
    std::function<std::optional<Bytes>(std::int64_t, std::vector<std::string>*)> send;
};

// Each send fills the refusal list if and only if it returns nullopt. HostileValues reads
// refusal[0] on that promise, so a new model must give at least one message whenever it refuses.
const ToolModel models[] = {
    {"ZelkWakeUp", "-s", "--settime", zelk::test::expected::wakeup_usage.c_str(),
     [](std::int64_t v, std::vector<std::string>* refusal) -> std::optional<Bytes> {
         // Zero has to be tested before the time limit: it is far below now + 900 and would
         // otherwise count as a refusal instead of the one-byte record 0x05.
         if (v == 0)
             return Bytes{0x05};
         // The clock is read after the tool has run. The swept numbers lie far from the limit: 0,
         // 42, 255 and 256 are long past, while large ones arrive clamped to 2147483647, a moment
         // in January 2038.
         if (v < std::time(nullptr) + 900) {
             *refusal = {"No wakeup-time written to ATMEL-Controller. Wake Up time must be\n",
                         "at least 15 minutes in the future.\n"};
             return std::nullopt;
         }
         return Bytes{0x04}; // the delay depends on the clock: only the code is compared
     }},
    {"ZelkSetPWM", "-s", "--setpwm", zelk::test::expected::setpwm_usage.c_str(),
     [](std::int64_t v, std::vector<std::string>* refusal) -> std::optional<Bytes> {
         // No lower bound is needed, since number() never yields a negative value: "-1" already
         // fails there on its minus sign.
         if (v > 255) {
             *refusal = {"PWM-value is out of range (0..255)\n"};
             return std::nullopt;
         }
         // The range check above makes the cast lossless; unchecked, 256 would wrap to 0.
         return Bytes{0x07, static_cast<std::uint8_t>(v)};
     }},
    {"ZelkPowerOff", "-p", "--poweroff", zelk::test::expected::poweroff_usage.c_str(),
     [](std::int64_t v, std::vector<std::string>* refusal) -> std::optional<Bytes> {
         // Unlike the PWM value, 0 is out of range here, so the thirty zeros are accepted by
         // ZelkSetPWM and refused by ZelkPowerOff.
         if (v < 1 || v > 255) {
             *refusal = {"PowerOff-value is out of range (1..255)\n"};
             return std::nullopt;
         }
         return zelk::test::expected::power_off_frame(static_cast<std::uint8_t>(v));
     }},
};

// The value as the tools read it: digits only, clamped to 32 bits.
std::optional<std::int64_t> number(const std::string& text)
{
    // A sign, a blank or the x of "0x10" makes the text no number at all. Empty text holds no such
    // character and goes on to count as 0 below.
    if (text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // Leading zeros are left out of the length, so fifty zeros followed by 42 count as two digits
    // and give 42.
    std::size_t digits = text.find_first_not_of('0');
    if (digits == std::string::npos)
        return 0;
    // INT32_MAX has ten digits, so anything longer is above it. Returning here also keeps
    // std::stoll from throwing out_of_range on the 100000 nines.
    if (text.size() - digits > 10)
        return INT32_MAX;
    std::int64_t v = std::stoll(text.substr(digits));
    // Ten digits reach at most 9999999999, which fits 64 bits, so the clamp can be made after the
    // conversion: 2147483648 becomes 2147483647.
    return v > INT32_MAX ? INT32_MAX : v;
}

// Each entry is passed as a single argument or as part of one, so the longest, at 100000 bytes,
// must stay below the 128 KiB that Linux allows for one argument. The percent signs and the
// newline check that a value is echoed as plain text.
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

class Sweep : public zelk::test::DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be looked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(controller_.attach());
        // Built here and not with the fixture, so the sink comes into being only after the base
        // SetUp has succeeded.
        sink_.emplace();
        ASSERT_TRUE(sink_->ok());
    }

    // What reached the daemon or the controller during the last run.
    Bytes received(const ToolModel& tool)
    {
        // ZelkPowerOff writes to the serial port, the other two to the daemon. The tool has
        // already ended when this is called, so the 20 ms need not cover its run.
        if (std::string(tool.name) == "ZelkPowerOff")
            return controller_.receive(4096, 20ms);
        return daemon_.take();
    }

    zelk::test::ControllerStandin controller_;
    std::optional<zelk::test::SyslogSink> sink_;
};

// Keeps failure messages readable: the 100000 nines become twenty nines and "... (100000)", while
// up to 40 bytes stay whole. It is never used for the comparison itself.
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
    // The entries are compared joined together, so a text may be spread over several of them as
    // long as each ends in a newline.
    EXPECT_EQ(logged, text) << what;
}

// Runs every tool with every value in both option forms, with and without --syslog, and compares
// status, bytes sent and messages with what the model predicts.
TEST_F(Sweep, HostileValues)
{
    for (const ToolModel& tool : models) {
        for (const std::string& value : hostile_values) {
            for (bool long_form : {false, true}) {
                for (bool to_syslog : {false, true}) {
                    std::vector<std::string> args;
                    if (to_syslog)
                        args.push_back("--syslog");
                    // The long form carries the value behind "=", the short form as an argument of
                    // its own, where "-1" could be mistaken for an option.
                    if (long_form) {
                        args.push_back(std::string(tool.long_option) + "=" + value);
                    } else {
                        args.push_back(tool.short_option);
                        args.push_back(value);
                    }
                    std::string what = std::string(tool.name) + " " + (long_form ? "long " : "") +
                                       (to_syslog ? "syslog " : "") + '"' + shown(value) + '"';
                    RunResult r = zelk::test::run_tool(tool.name, args);
                    // Taken right after the run, so that nothing sent now is counted for the next
                    // value.
                    Bytes got = received(tool);

                    std::vector<std::string> refusal;
                    std::optional<Bytes> sent;
                    // Stays true for text that is no number, which is always answered with the
                    // usage text as well.
                    bool usage = true;
                    if (auto v = number(value)) {
                        sent = tool.send(*v, &refusal);
                        // An accepted value leaves the refusal list empty, and testing sent first
                        // keeps refusal[0] from being read then. Among refused numbers only the
                        // range messages bring the usage: 256 for ZelkSetPWM does, 42 for
                        // ZelkWakeUp does not.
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

                    // Any other status ends the whole sweep at once, whereas a mere mismatch
                    // between 0 and 2 is noted and the sweep goes on.
                    ASSERT_TRUE(r.status == 0 || r.status == 2) << what << ": " << r.status;
                    EXPECT_EQ(r.status, sent ? 0 : 2) << what;
                    if (!sent) {
                        EXPECT_EQ(got, Bytes{}) << what << ": a refusal sends nothing";
                    } else if (got.size() == 5) {
                        // A five-byte record is longer than the single 0x04 the model gives for a
                        // wake-up, so a full comparison would fail on length alone.
                        EXPECT_EQ(got[0], (*sent)[0]) << what;
                    } else {
                        EXPECT_EQ(got, *sent) << what;
                    }
                    // Emptied on every run, even without --syslog: the terminal runs must prove
                    // that nothing was logged, and old entries must not reach the next run.
                    auto entries = sink_->take();
                    if (to_syslog) {
                        // The notice is expected on stderr even when the value is accepted; the
                        // messages themselves then go to the log alone.
                        EXPECT_EQ(r.err, syslog_notice) << what;
                        if (!sent)
                            expect_log(entries, logged, what);
                    } else if (!sent) {
                        EXPECT_EQ(r.err, printed) << what;
                        EXPECT_TRUE(entries.empty()) << what;
                    }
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
    // Repeats must lead to one record, not 300, and the last PWM value wins: 300 times 0 and then
    // 9 sends only 9. ZelkPowerOff takes the same value again but refuses a second, different one
    // and sends nothing.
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
        // Each -l brings its own notice on stderr, 300 in all, yet the log gets a single entry.
        if (c.repeated[0] == "-l") {
            std::string notices;
            for (int i = 0; i < 300; ++i)
                notices += syslog_notice;
            EXPECT_EQ(r.err, notices) << what;
            EXPECT_EQ(sink_->take().size(), 1u) << what;
        }
    }

    for (const ToolModel& tool : models) {
        // For ZelkWakeUp a 5 would itself be refused as too close, so the message expected below
        // also shows that leftovers are judged before the value. Only the first of the 5000 is
        // named.
        std::vector<std::string> args = {tool.short_option, "5"};
        for (int i = 0; i < 5000; ++i)
            args.push_back("left" + std::to_string(i));
        RunResult r = zelk::test::run_tool(tool.name, args);
        EXPECT_EQ(r.status, 2) << tool.name;
        EXPECT_EQ(r.err, zelk::test::prefixed(tool.name, std::string("invalid parameter: left0\n") +
                                                             tool.usage))
            << tool.name;
        EXPECT_EQ(received(tool), Bytes{}) << tool.name;
    }
}

// The tool reads its replies two bytes at a time: the value it prints is
// that of the last aligned pair whose first byte is 0x06, or 0.
int last_whole_reply(const Bytes& stream)
{
    int value = 0;
    // Writing i + 1 < size skips an odd last byte and is right for an empty stream, where size() -
    // 1 would wrap round. The bytes 06 2A 07 give 42.
    for (std::size_t i = 0; i + 1 < stream.size(); i += 2)
        if (stream[i] == 0x06)
            value = stream[i + 1];
    return value;
}

struct ReplyCase {
    const char* name;
    Bytes burst; // sent at once, before the tool reads
};

// Must return the same list on every call: the tests are registered by its length and later fetch
// their case by index from a fresh copy.
std::vector<ReplyCase> reply_cases()
{
    std::vector<ReplyCase> cases;
    // Needs one name for each length from 0 to 10, as it is indexed by the length below.
    static const char* const names[] = {"nothing", "one byte",   "a pair", "three bytes",
                                        "four",    "five bytes", "six",    "seven bytes",
                                        "eight",   "nine bytes", "ten"};
    // Every length from 0 to 10, the pairs alternating 0x06 and other codes.
    for (std::size_t n = 0; n <= 10; ++n) {
        Bytes burst;
        // Six bytes come out as 06 01 09 03 06 05, so 5 is printed. Lengths 7 to 9 still give 5,
        // because they add only a 09 pair or half a pair; ten bytes end in 06 09 and give 9.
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
    // Only the pair starting with 0x06 counts, and it holds 255 - 6, so 249 must be printed
    // whatever the other 255 codes are.
    Bytes codes;
    for (int c = 0; c < 256; ++c) {
        codes.push_back(static_cast<std::uint8_t>(c));
        codes.push_back(static_cast<std::uint8_t>(255 - c));
    }
    cases.push_back({"every code byte", codes});
    // The C++ standard fixes the output of mt19937 for a given seed, so plain % on it gives the
    // same bursts with every library.
    std::mt19937 random(20261218);
    for (const char* name : {"random 1", "random 2", "random 3"}) {
        Bytes burst(random() % 600);
        // At least about a third of the bytes are 0x06, so pairs that count are common, and the
        // burst may have an odd length.
        for (auto& b : burst)
            b = static_cast<std::uint8_t>(random() % 3 == 0 ? 0x06 : random());
        cases.push_back({name, burst});
    }
    // 65536 bytes is the usual capacity of a Linux pipe. Every pair reads 06 06, so the value is
    // 6.
    cases.push_back({"a whole pipe of replies", Bytes(65536, 0x06)});
    return cases;
}

// The parameter is an index into reply_cases(), so a case can be any size without being copied
// into the test's registration.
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
    // Without a burst the list stays empty: the daemon sends no reply at all and the tool must
    // print 0.
    if (!c.burst.empty())
        replies.push_back({0ms, c.burst});
    // run_tool returns only when the tool has ended, so the daemon has to answer from another
    // thread. The future must be kept, as a discarded one would wait for that thread on the spot.
    auto answered = std::async(
        std::launch::async, [&] { return zelk::test::answer_get_temp(daemon, replies, 2000ms); });
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    // Joins the thread that uses daemon and replies by reference before the checks.
    answered.get();
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, std::to_string(last_whole_reply(c.burst)) + "\n") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Bursts, ReplySweep,
                         ::testing::Range<std::size_t>(0, reply_cases().size()));

class ReplyFlood : public zelk::test::SandboxTest
{
};

TEST_F(ReplyFlood, EndsOnceTheRepliesStop)
{
    struct Case {
        const char* name;
        std::function<Bytes(int)> reply; // the i-th reply
        std::vector<int> allowed;        // values the tool may print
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
             // Read as one stream, two bursts make the pairs 06 2A, 07 06 and 2A 07, so every
             // second burst starts out of step. What is printed depends on where the reads fall,
             // hence two allowed values.
             return Bytes{0x06, 0x2A, 0x07};
         },
         {0, 42}},
    };
    constexpr int count = 75; // one every 20 ms: 1.5 s of replies
    for (const Case& c : cases) {
        zelk::test::DaemonStandin daemon;
        ASSERT_TRUE(daemon.create());
        ASSERT_TRUE(daemon.listen());
        std::vector<Reply> replies;
        for (int i = 0; i < count; ++i)
            replies.push_back({20ms, c.reply(i)});
        auto answered = std::async(std::launch::async, [&] {
            return zelk::test::answer_get_temp(daemon, replies, 2000ms);
        });
        auto start = Clock::now();
        RunResult r = zelk::test::run_tool("ZelkGetTemp");
        auto took = Clock::now() - start;
        answered.get();
        EXPECT_EQ(r.status, 0) << c.name;
        // The replies take 75 times 20 ms, 1500 ms; the lower limit sits 100 ms below that, and
        // the upper one leaves 1500 ms for the tool to notice the silence and end.
        EXPECT_GE(took, 1400ms) << c.name << ": it reads while replies keep coming";
        EXPECT_LT(took, 3000ms) << c.name << ": it ends once they stop";
        // An empty list stands for the last reply alone, whose value is its index, 74.
        std::vector<int> allowed = c.allowed.empty() ? std::vector<int>{count - 1} : c.allowed;
        int printed = std::stoi(r.out);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), printed), allowed.end())
            << c.name << ": printed " << printed;
    }
}

class LineSweep : public zelk::test::SandboxTest
{
};

// std::to_string takes the byte as an int, so it appears as a decimal number and never as a
// character: 10 gives "10", not a line break.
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
    // As 7 is odd, each block of 256 bytes holds every value once, and i / 256 shifts each block
    // by one: byte 0 is 0, byte 256 is 1. Neighbouring blocks therefore differ, and a lost or
    // swapped one shows.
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
        // The tool's own 22 bytes are awaited first. They show that it has the port open, so the
        // bytes sent next find a reader.
        ASSERT_EQ(controller.receive(22, 2000ms).size(), 22u) << c.name;
        // The line holds a few kB: send while the tool's output is read.
        auto sent = std::async(std::launch::async, [&] { return controller.send(*c.bytes); });
        std::string expected = lines_for(*c.bytes);
        // The 64 kB burst turns into 1282560 bytes of text, at 18 to 20 per line, which is why the
        // time limit is so generous.
        const std::string& out = tool.read_out_until(expected.size(), 120s);
        EXPECT_TRUE(sent.get()) << c.name;
        EXPECT_EQ(out.size(), expected.size()) << c.name;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, over a megabyte
        // each, on a failure.
        EXPECT_TRUE(out == expected) << c.name << ": lines lost or out of order";
        // The test ends the tool itself, so the expected status is that of a SIGTERM, 128 + 15 =
        // 143, and not 0.
        RunResult r = tool.stop(SIGTERM);
        EXPECT_EQ(r.status, 128 + SIGTERM) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

} // namespace
