// SPDX-License-Identifier: MIT
// What a program must have sent the system log, checked one way: every
// entry, in order, with its priority, its text, who sent it and its
// process id.
#pragma once

#include "standins/syslog_sink.h"

#include <string>
#include <vector>

namespace zelk::test
{

// An entry as a test expects it.
struct Logged {
    int priority; // facility * 8 + level: 11 user.err, 13 user.notice
    std::string text;
};

// The lines of text, each an entry of its own at priority (a usage text,
// logged line by line).
std::vector<Logged> logged_lines(int priority, const std::string& text);

// first, then each of rest, one after the other.
std::vector<Logged> joined(std::vector<Logged> first, const std::vector<Logged>& rest);

// Expects entries to be exactly expected, in order, each sent as ident
// with process id pid (-1: entries that carry none).  what names the case
// in a failure.
void expect_log(const std::vector<LogEntry>& entries, const std::vector<Logged>& expected,
                const std::string& ident, int pid, const std::string& what = "");

} // namespace zelk::test
