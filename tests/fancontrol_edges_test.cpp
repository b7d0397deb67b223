// SPDX-License-Identifier: MIT
// zelk-fancontrol as a black box at the edges of what it reports.

#include "process.h"
#include "sandbox_test.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace
{

constexpr const char* config_path = "/tmp/fan.conf";

bool write_config(const std::string& text)
{
    FILE* f = std::fopen(config_path, "w");
    if (f == nullptr)
        return false;
    bool written = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written && chmod(config_path, 0600) == 0;
}

class FanEdges : public zelk::test::SandboxTest
{
};

// The faults beyond the 32 shown are counted in one line, and only they.
TEST_F(FanEdges, OnlyTheFaultsNotShownAreCountedInTheLastLine)
{
    struct Case {
        int faults;
        const char* last; // the line after the 32 shown, if any
    };
    const Case cases[] = {{31, ""}, {32, ""}, {33, "1 more faults\n"}, {100, "68 more faults\n"}};
    for (const Case& c : cases) {
        std::string text = "CURVE=1:1\n";
        std::string shown;
        for (int line = 2; line < c.faults + 2; ++line) {
            text += "X=1\n";
            if (line <= 33)
                shown +=
                    std::string(config_path) + ":" + std::to_string(line) + ": unknown key \"X\"\n";
        }
        ASSERT_TRUE(write_config(text));
        zelk::test::RunResult r =
            zelk::test::run_tool("zelk-fancontrol", {"--check", "-c", config_path});
        EXPECT_EQ(r.status, 2) << c.faults;
        EXPECT_EQ(r.out, "") << c.faults;
        EXPECT_EQ(r.err, zelk::test::prefixed("zelk-fancontrol", shown + c.last)) << c.faults;
    }
}

} // namespace
