// SPDX-License-Identifier: MIT
// The tools' tables of cases, run one way.

#include "tests/testbed/cases.h"

#include "standins/text.h"

#include <gtest/gtest.h>

namespace zelk::test
{

// Runs each row of a table in turn and checks the status, both streams and the bytes its peer
// received, with expectations that let the remaining rows run after a failure. The description
// made here, with arguments over 40 characters cut to their first 20, goes into the messages, so a
// failure names its row.
std::string describe_case(const std::string& tool, const ToolCase& c)
{
    std::string what = std::string("case \"") + c.name + "\": " + tool;
    for (const std::string& arg : c.args)
        what += " " + (arg.size() > 40 ? arg.substr(0, 20) + "..." : arg);
    return what;
}

namespace
{

// Expects one run to have come to what its case says.
void expect_case(const std::string& tool, const ToolCase& c, const RunResult& r, const Bytes& got)
{
    const std::string what = describe_case(tool, c);
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(hex_bytes(got), hex_bytes(c.sent)) << what << ": what its peer received";
}

} // namespace

void run_cases(const CaseRun& how, const std::vector<ToolCase>& cases)
{
    for (const ToolCase& c : cases) {
        if (how.before)
            how.before(c);
        RunOptions options = how.options;
        options.args = c.args;
        RunResult r = run_tool(how.tool, options);
        // Without a received callback the peer counts as having received nothing, so the case's
        // sent must then be empty.
        Bytes got = how.received ? how.received(c) : Bytes{};
        expect_case(how.tool, c, r, got);
        if (how.after)
            how.after(c, describe_case(how.tool, c));
    }
}

} // namespace zelk::test
