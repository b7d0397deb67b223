// SPDX-License-Identifier: MIT
// Expected texts of the black-box tests.

#include "standins/text.h"

#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace zelk::test
{

// Builds the texts that tests compare output with, from shorter forms. Lines keep their newline
// when split, and a last line without one stays as it is, so prefixed() changes nothing but the
// front of each line. The other functions stand alone: they read a file whole, print bytes in hex
// and put times into a text.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string prefixed(const std::string& tool, const std::string& lines)
{
    std::string text;
    for (const std::string& line : split_lines(lines))
        text += tool + ": " + line;
    return text;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char byte[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%s%02X", text.empty() ? "" : " ", b);
        text += byte;
    }
    return text;
}

// Replaces each "@+N" by before and the time (t0 + N) * scale: with t0 = 100, before = "@" and
// scale = 1000, "at @+5 x" becomes "at @105000 x".
std::string at_times(const std::string& text, std::time_t t0, const char* before, long long scale)
{
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find("@+", from)) != std::string::npos;) {
        std::size_t end = text.find_first_not_of("0123456789", at + 2);
        if (end == std::string::npos)
            end = text.size();
        long long seconds = std::atoll(text.substr(at + 2, end - at - 2).c_str());
        out += text.substr(from, at - from) + before + std::to_string((t0 + seconds) * scale);
        from = end;
    }
    return out + text.substr(from);
}

} // namespace zelk::test
