// SPDX-License-Identifier: MIT
// Odd bytes in the planner's settings file: a byte-order mark at the start
// is skipped, and the pieces a fault line quotes are escaped, as the
// shared reader does for the fan control (tests/support).

#include "standins/process.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"
#include "wakeplan/wakeconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Feeds settings texts with odd bytes to the parser and compares the fault lines it reports, then
// runs the zelk-wakeplan tool on a file that starts with a byte-order mark. A row without faults
// must also set EARLY to 600, which proves that the line after the mark was read.
struct Case {
    std::string text;
    std::vector<std::string> faults;
};

TEST(WakePlanSettingsBytes, AByteOrderMarkIsSkippedAndQuotedPiecesEscaped)
{
    // The first literal is split because E is a hexadecimal digit and would otherwise become part
    // of the \xbf escape.
    const Case cases[] = {
        {"\xef\xbb\xbf"
         "EARLY=600\n",
         {}},
        {"\xef\xbb\xbfX=1\n", {"p.conf:1: unknown key \"X\""}},
        {"WAKE_SYSTEM_TIMERS=yes\x1b[0m\n",
         {"p.conf:1: WAKE_SYSTEM_TIMERS must be yes or no: \"yes\\x1b[0m\""}},
        {"EARLY=\xc2\x85\n", {"p.conf:1: EARLY must be a number in 0..86400: \"\\xc2\\x85\""}},
        {"\x08\x08\x08TIMERS=x\n", {"p.conf:1: unknown key \"\\x08\\x08\\x08TIMERS\""}},
        {"CLEAR_WHEN_NONE=n\\o\n", {"p.conf:1: CLEAR_WHEN_NONE must be yes or no: \"n\\\\o\""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> faults;
        // The lambda captures nothing; the vector reaches it through the sink's void pointer, so
        // it must outlive the parse.
        zelk::FaultSink sink{[](void* to, const char* line) {
                                 static_cast<std::vector<std::string>*>(to)->push_back(line);
                             },
                             &faults};
        zelk::WakePlanSettings s;
        zelk::parse_wakeplan_config("p.conf", c.text, &s, sink);
        EXPECT_EQ(faults, c.faults) << c.text;
        if (c.faults.empty()) {
            EXPECT_EQ(s.early, 600) << c.text;
        }
    }
}

class WakePlanBytesRun : public zelk::test::SandboxTest
{
};

TEST_F(WakePlanBytesRun, CheckTakesAFileWithAByteOrderMark)
{
    ASSERT_TRUE(zelk::test::write_fan_config("\xef\xbb\xbf"
                                             "EARLY=60\n",
                                             "/tmp/p.conf"));
    zelk::test::RunResult r =
        zelk::test::run_tool("zelk-wakeplan", {"--check", "-c", "/tmp/p.conf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Exit status 0 alone would not show that the setting was read; its value must appear in the
    // output.
    EXPECT_NE(r.out.find("60"), std::string::npos) << r.out;
}

} // namespace
