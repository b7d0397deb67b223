// SPDX-License-Identifier: MIT
// A token of the bus stand-in's table (standins/zelk-standin-bus.cpp):
// shared, header-only, by the stand-in and by the tests that write its
// table, which are built with other flags.
#pragma once

#include <string>

namespace zelk::test
{

// text as a token: in double quotes, with \" and \\, when it holds blanks,
// quotes or backslashes, or is empty.
inline std::string bus_token(const std::string& text)
{
    if (!text.empty() && text.find_first_of(" \t\r\"\\") == std::string::npos)
        return text;
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

} // namespace zelk::test
