// SPDX-License-Identifier: MIT
// The system log's entries against the ones a test expects.

#include "tests/testbed/log_check.h"

#include "standins/text.h"

#include <gtest/gtest.h>

namespace zelk::test
{

std::vector<Logged> logged_lines(int priority, const std::string& text)
{
    std::vector<Logged> entries;
    for (const std::string& line : split_lines(text))
        entries.push_back({priority, line});
    return entries;
}

std::vector<Logged> joined(std::vector<Logged> first, const std::vector<Logged>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

void expect_log(const std::vector<LogEntry>& entries, const std::vector<Logged>& expected,
                const std::string& ident, int pid, const std::string& what)
{
    // Each entry as "<priority>text": a missing, extra or split entry
    // shows in one comparison.
    std::string got_text;
    std::string expected_text;
    for (const LogEntry& entry : entries)
        got_text += "<" + std::to_string(entry.priority) + ">" + entry.text;
    for (const Logged& entry : expected)
        expected_text += "<" + std::to_string(entry.priority) + ">" + entry.text;
    EXPECT_EQ(got_text, expected_text) << what << ": the log";
    EXPECT_EQ(entries.size(), expected.size()) << what << ": the log's entries";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].ident, ident) << what << ": entry #" << i;
        EXPECT_EQ(entries[i].pid, pid) << what << ": entry #" << i;
    }
}

} // namespace zelk::test
