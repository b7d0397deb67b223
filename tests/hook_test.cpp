// SPDX-License-Identifier: MIT
// The system-shutdown hook as systemd runs it, with its configuration in a
// private /etc/default and the controller on a pseudo-terminal.

#include "controller.h"
#include "expected.h"
#include "process.h"
#include "sandbox_test.h"
#include "text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::RunResult;

constexpr const char* config = "/etc/default/zelk-tools";

class ShutdownHook : public zelk::test::SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // An ASSERT or a skip in the base SetUp() leaves only that function. Without this check
        // the steps below would go on and mount over /etc/default outside a working sandbox.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(zelk::test::keep_tools_visible());
        ASSERT_TRUE(zelk::test::cover_directory("/etc/default")) << "a private /etc/default";
        // Set as soon as the mount stands, so that TearDown() removes it even when attaching the
        // controller fails.
        covered_ = true;
        controller_.emplace();
        ASSERT_TRUE(controller_->attach());
    }
    void TearDown() override
    {
        if (covered_)
            umount2("/etc/default", MNT_DETACH);
        SandboxTest::TearDown();
    }

    // Runs the hook with args, its configuration holding text (none: no file).
    RunResult run(const std::optional<std::string>& text, const std::vector<std::string>& args)
    {
        // Removes the file of the case before, so that a case without text really runs with no
        // file. On the first case there is nothing to remove, and the failure does not matter.
        unlink(config);
        if (text)
            std::ofstream(config) << *text;
        zelk::test::RunOptions options;
        // The hook is the script that /bin/sh runs, so it comes first and args become its $1 and
        // onwards.
        options.args = {zelk::test::tool_path("zelk-poweroff")};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = {{"PATH", "/nonexistent"}}; // the hook trusts no PATH
        return zelk::test::run_tool("/bin/sh", options);
    }

    // Optional, so that a test can drop the controller with reset() and run the hook without one.
    std::optional<zelk::test::ControllerStandin> controller_;
    bool covered_ = false;
};

// The configuration file as packaged, read from the source tree, so that the "as shipped" case
// follows any change to the shipped default.
std::string shipped()
{
    return zelk::test::file_text(std::string(ZELK_SOURCE_DIR) + "/packaging/zelk-tools.default");
}

// Puts value into the assignment as it stands, with no quoting: "\"30\"" gives the line
// ZELK_POWEROFF_DELAY="30", quotes included.
std::string with_delay(const std::string& value)
{
    return "# comment\nZELK_POWEROFF_DELAY=" + value + "\n";
}

struct Case {
    const char* name;
    std::optional<std::string> config;
    std::vector<std::string> args;
    int seconds;        // the delay of the frame sent, 0: nothing sent
    const char* saying; // on standard error, "" for nothing
};

TEST_F(ShutdownHook, CutsThePowerOnlyOnPoweroffWithAValidDelay)
{
    const std::string why = "the board is not told to cut the power\n";
    // The valid range is 1 to 255, with both ends and their neighbours 0 and 256 tried. Leading
    // zeros do not count, so 0000000010 sends 10, while 1000 is refused as not a number.
    const Case cases[] = {
        {"poweroff, 1 second", with_delay("1"), {"poweroff"}, 1, ""},
        {"poweroff, 10 seconds", with_delay("10"), {"poweroff"}, 10, ""},
        {"poweroff, 255 seconds", with_delay("255"), {"poweroff"}, 255, ""},
        {"a quoted value", with_delay("\"30\""), {"poweroff"}, 30, ""},
        {"reboot", with_delay("10"), {"reboot"}, 0, ""},
        {"halt", with_delay("10"), {"halt"}, 0, ""},
        {"kexec", with_delay("10"), {"kexec"}, 0, ""},
        {"no verb", with_delay("10"), {}, 0, ""},
        {"as shipped", shipped(), {"poweroff"}, 0, "is not set in"},
        {"empty", with_delay(""), {"poweroff"}, 0, "is not set in"},
        {"no configuration file", std::nullopt, {"poweroff"}, 0, "is not set in"},
        {"zero", with_delay("0"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=0 in"},
        {"256", with_delay("256"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=256 in"},
        {"not a number", with_delay("ten"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=ten in"},
        {"a command", with_delay("$(touch /tmp/ran)"), {"poweroff"}, 0, "is not a number"},
        {"leading zeros", with_delay("0000000010"), {"poweroff"}, 10, ""},
        {"a long number", with_delay("1000"), {"poweroff"}, 0, "is not a number"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.config, c.args);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Asks for 18 bytes, the length of a frame. Where nothing should come there is no event to
        // wait for, so 50ms of silence has to do, which keeps the many refused cases quick.
        Bytes frame = controller_->receive(18, c.seconds != 0 ? 1000ms : 50ms);
        // One more byte is asked for and added to the frame, so the comparison below also fails
        // when anything follows a complete frame.
        Bytes more = controller_->receive(1, 20ms);
        frame.insert(frame.end(), more.begin(), more.end());
        if (c.seconds != 0) {
            // The cast loses nothing, as the cases that send a frame stop at 255.
            EXPECT_EQ(frame, zelk::test::expected::power_off_frame(static_cast<std::uint8_t>(c.seconds)))
                << c.name;
            EXPECT_EQ(r.err, "ZelkPowerOff: Send 'Power-Off in " + std::to_string(c.seconds) +
                                 " seconds' to ATMEL-Controller.\n")
                << c.name;
        } else {
            EXPECT_EQ(frame, Bytes{}) << c.name;
            if (*c.saying == '\0') {
                EXPECT_EQ(r.err, "") << c.name;
            } else {
                // 15 is the length of "zelk-poweroff: ", the name the hook puts before its own
                // messages.
                EXPECT_EQ(r.err.compare(0, 15, "zelk-poweroff: "), 0) << c.name << ": " << r.err;
                EXPECT_NE(r.err.find(c.saying), std::string::npos) << c.name << ": " << r.err;
                EXPECT_NE(r.err.find(config), std::string::npos) << c.name << ": " << r.err;
                EXPECT_EQ(r.err.substr(r.err.size() - why.size()), why) << c.name;
            }
        }
    }
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the configuration was run";
}

// A failing ZelkPowerOff does not fail the shutdown.
TEST_F(ShutdownHook, NeverFailsTheShutdown)
{
    controller_.reset(); // no /dev/ttyS0
    RunResult r = run(with_delay("10"), {"poweroff"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("failed with status 2"), std::string::npos) << r.err;
}

} // namespace
