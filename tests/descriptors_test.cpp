// SPDX-License-Identifier: MIT
// The tools started with odd descriptors: standard ones closed (a daemon's
// child, `cmd <&- 2>&-`), or a thousand and more inherited from a parent
// that leaks them.

#include "controller.h"
#include "daemon.h"
#include "expected.h"
#include "process.h"
#include "sandbox_test.h"
#include "text.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::RunOptions;
using zelk::test::RunResult;

std::string later()
{
    return std::to_string(std::time(nullptr) + 7200);
}

class OddDescriptors : public zelk::test::LinkTest
{
protected:
    // Runs a tool the way options say; for ZelkGetTemp the stand-in
    // answers 42, for ZelkConnectTest the controller sends 0x41 and the
    // tool is stopped a while later.  Returns the run and what its peer
    // received.
    std::pair<RunResult, Bytes> run(const std::string& tool, const RunOptions& options)
    {
        if (tool == "ZelkConnectTest") {
            zelk::test::Process connect;
            if (!connect.start(tool, options))
                return {};
            Bytes got = controller_.receive(22, 2000ms);
            controller_.send({0x41});
            connect.read_out_until(19, 1000ms);
            // Whatever the tool might still write to the line comes now.
            Bytes more = controller_.receive(4096, 300ms);
            got.insert(got.end(), more.begin(), more.end());
            return {connect.stop(SIGTERM), got};
        }
        if (tool == "ZelkGetTemp") {
            auto answered = std::async(std::launch::async, [&] {
                return zelk::test::answer_get_temp(daemon_, {{0ms, {0x06, 0x2A}}}, 2000ms);
            });
            RunResult r = zelk::test::run_tool(tool, options);
            Bytes got = answered.get();
            Bytes rest = daemon_.take();
            got.insert(got.end(), rest.begin(), rest.end());
            return {r, got};
        }
        RunResult r = zelk::test::run_tool(tool, options);
        return {r, tool == "ZelkPowerOff" ? controller_.receive(4096, 100ms) : daemon_.take()};
    }
};

struct CommandCase {
    const char* tool;
    std::vector<std::string> args;
    int status;
    Bytes sent; // exactly what the daemon or the controller receives
};

std::vector<CommandCase> commands()
{
    using zelk::test::expected::connect_frame;
    using zelk::test::expected::power_off_frame;
    const std::string t = later();
    const auto at = static_cast<std::uint32_t>(7200 - 600);
    Bytes set_timer{0x04, static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16),
                    static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at)};
    return {
        {"ZelkWakeUp", {"-s", t}, 0, set_timer},
        {"ZelkWakeUp", {"-s", "5"}, 2, {}}, // refused once the FIFO is open
        {"ZelkWakeUp", {"--syslog", "-d"}, 0, {0x05}},
        {"ZelkSetPWM", {"-s", "7"}, 0, {0x07, 0x07}},
        {"ZelkSetPWM", {"-s", "300"}, 2, {}},
        {"ZelkGetTemp", {}, 0, {0x06, 0x00}},
        {"ZelkPowerOff", {"-p", "30"}, 0, power_off_frame(30)},
        {"ZelkPowerOff", {"-p", "0"}, 2, {}},
        {"ZelkConnectTest", {}, 128 + SIGTERM, connect_frame},
    };
}

// Whether a peer got exactly sent; a SetTimer delay may fall up to 2 s
// short of the case's, as the clock runs on between the case and the run.
bool same_bytes(const Bytes& got, const Bytes& sent)
{
    if (got.size() != 5 || sent.size() != 5 || got[0] != 0x04 || sent[0] != 0x04)
        return got == sent;
    auto delay = [](const Bytes& b) {
        return std::uint32_t{b[1]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 8 |
               std::uint32_t{b[4]};
    };
    return delay(got) <= delay(sent) && delay(sent) - delay(got) <= 2;
}

std::string describe(const CommandCase& c, const std::vector<int>& closed)
{
    std::string what = c.tool;
    for (const std::string& arg : c.args)
        what += " " + arg;
    for (int fd : closed)
        what += " " + std::to_string(fd) + "<&-";
    return what;
}

// Nothing a tool prints may reach the daemon or the controller, whichever
// of its standard descriptors it was started without; its status is what
// the command came to.
TEST_F(OddDescriptors, StandardDescriptorsAreNeverLentToAChannel)
{
    const std::vector<std::vector<int>> closings = {{1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const CommandCase& c : commands()) {
        for (const std::vector<int>& closed : closings) {
            RunOptions options;
            options.args = c.args;
            options.closed = closed;
            auto [r, got] = run(c.tool, options);
            // A connect test with its output closed writes its lines to
            // /dev/null, which never fails: it runs until stopped.
            EXPECT_EQ(r.status, c.status) << describe(c, closed);
            EXPECT_TRUE(same_bytes(got, c.sent))
                << describe(c, closed) << ": " << zelk::test::hex_bytes(got);
        }
    }
}

// Standard input is read by none of the tools: closed, it changes nothing.
TEST_F(OddDescriptors, OnlyStandardInputClosedChangesNothing)
{
    for (const CommandCase& c : commands()) {
        if (std::string(c.tool) == "ZelkWakeUp" && c.status == 0)
            continue; // its lines name the moment of the run
        RunOptions open_in;
        open_in.args = c.args;
        auto [plain, plain_got] = run(c.tool, open_in);
        RunOptions closed_in = open_in;
        closed_in.closed = {0};
        auto [r, got] = run(c.tool, closed_in);
        EXPECT_EQ(r.status, plain.status) << describe(c, {0});
        EXPECT_EQ(r.out, plain.out) << describe(c, {0});
        EXPECT_EQ(r.err, plain.err) << describe(c, {0});
        EXPECT_EQ(got, plain_got) << describe(c, {0});
        EXPECT_TRUE(same_bytes(got, c.sent)) << describe(c, {0});
    }
}

// With 1100 descriptors inherited, the FIFOs and the port are numbered
// above 1100, where no select set reaches.
TEST_F(OddDescriptors, ToolsWithManyInheritedDescriptorsAreServed)
{
    constexpr int inherited = 1100;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t needed = inherited + 64;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
        GTEST_SKIP() << "the hard limit of open files, " << files.rlim_max << ", is below "
                     << needed;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
        files.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    RunOptions options;
    options.inherited = inherited;

    auto [temp, asked] = run("ZelkGetTemp", options);
    EXPECT_EQ(temp.status, 0);
    EXPECT_EQ(temp.out, "42\n") << "the daemon's reply was never seen";
    EXPECT_EQ(asked, (Bytes{0x06, 0x00}));

    auto [connect, frame] = run("ZelkConnectTest", options);
    EXPECT_EQ(connect.status, 128 + SIGTERM);
    EXPECT_EQ(connect.out, "Gelesener Wert: 65\n") << "the controller's byte was never seen";
    EXPECT_EQ(frame, zelk::test::expected::connect_frame);
}

// When not even /dev/null can be had in place of a closed descriptor, the
// tool ends before it touches a channel.
TEST_F(OddDescriptors, NoStandInForAClosedDescriptorEndsTheTool)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    struct FailCase {
        const char* tool;
        std::vector<std::string> args;
        std::vector<int> closed;
        int status;
        std::string out;
    };
    const FailCase cases[] = {
        {"ZelkWakeUp", {"-d"}, {1, 2}, 2, ""},
        {"ZelkSetPWM", {"-s", "7"}, {0}, 2, ""},
        {"ZelkGetTemp", {}, {0}, 0, "0\n"},
        {"ZelkPowerOff", {"-p", "30"}, {2}, 2, ""},
        {"ZelkConnectTest", {}, {0, 2}, 2, ""},
    };
    for (const FailCase& c : cases) {
        RunOptions options;
        // Only the calls on /dev/null are traced, and so failed.
        options.args = {"-qq", "-o", "/tmp/trace", "-P", "/dev/null", "-e", "trace=openat",
                        "-e", "inject=openat:error=EMFILE", zelk::test::tool_path(c.tool)};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        options.closed = c.closed;
        options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
        RunResult r = zelk::test::run_tool(strace, options);
        Bytes got = std::string(c.tool) == "ZelkPowerOff" || std::string(c.tool) == "ZelkConnectTest"
                        ? controller_.receive(4096, 100ms)
                        : daemon_.take();
        std::string what = c.tool;
        EXPECT_NE(zelk::test::file_text("/tmp/trace").find("(INJECTED)"), std::string::npos)
            << what << ": not injected";
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(got, Bytes{}) << what << ": " << zelk::test::hex_bytes(got);
    }
}

} // namespace
