// SPDX-License-Identifier: MIT
// Expected texts of the black-box tests.

#include "standins/text.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace zelk::test
{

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

} // namespace zelk::test
