// SPDX-License-Identifier: MIT
// Reading a settings file: the refusals, the lines, the values.
//
// Root runs the services, and their files tell them what to write where: a
// file that others may have written, or one too large to be a settings
// file, is refused before a byte of it is read.  Every fault of a file is
// reported, not only the first, so that one --check shows them all.

#include "support/settings.h"

#include "support/fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

void SettingsLine::fault(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    file_.vfault(number_, format, args);
    va_end(args);
}

namespace
{

// The length of the UTF-8 character that starts text, 0 when it starts
// with no valid one (a stray byte, an overlong form, a surrogate, a code
// point above U+10FFFF).
std::size_t utf8_length(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

ShownText shown(std::string_view piece)
{
    ShownText out{};
    std::size_t used = 0;
    const std::size_t room = sizeof out.text - 1;
    while (!piece.empty()) {
        char part[9];
        std::size_t take = 1;
        const auto c = static_cast<unsigned char>(piece[0]);
        int n = 0;
        if (c == '\\') {
            n = std::snprintf(part, sizeof part, "\\\\");
        } else if (c < 0x20 || c == 0x7F) {
            n = std::snprintf(part, sizeof part, "\\x%02x", c);
        } else if (c < 0x80) {
            part[0] = piece[0];
            n = 1;
        } else if ((take = utf8_length(piece)) == 0) {
            take = 1;
            n = std::snprintf(part, sizeof part, "\\x%02x", c);
        } else if (c == 0xC2 && static_cast<unsigned char>(piece[1]) <= 0x9F) {
            n = std::snprintf(part, sizeof part, "\\x%02x\\x%02x", c,
                              static_cast<unsigned char>(piece[1]));
        } else {
            std::memcpy(part, piece.data(), take);
            n = static_cast<int>(take);
        }
        if (n <= 0 || used + static_cast<std::size_t>(n) > room)
            break;
        std::memcpy(out.text + used, part, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
        piece.remove_prefix(take);
    }
    out.text[used] = '\0';
    return out;
}

bool parse_decimal(std::string_view text, int low, int high, int* value)
{
    if (text.empty())
        return false;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
        if (n > high)
            n = static_cast<long>(high) + 1; // stays out of range, never overflows
    }
    if (n < low || n > high)
        return false;
    *value = static_cast<int>(n);
    return true;
}

bool parse_yes_no(std::string_view text, bool* value)
{
    if (text != "yes" && text != "no")
        return false;
    *value = text == "yes";
    return true;
}

void SettingsFile::fault(int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfault(line, format, args);
    va_end(args);
}

void SettingsFile::vfault(int line, const char* format, va_list args)
{
    if (++faults_ > settings_shown_faults)
        return;
    char text[settings_fault_length] = "";
    int n = line > 0 ? std::snprintf(text, sizeof text, "%s:%d: ", name_, line)
                     : std::snprintf(text, sizeof text, "%s: ", name_);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof text) {
        // The analyzer loses track of a va_list passed down from va_start.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, args);
    }
    sink_.take(sink_.context, text);
}

void SettingsFile::store_number(int* field, const char* name, int low, int high,
                                std::string_view value, const SettingsLine& line)
{
    if (!parse_decimal(value, low, high, field))
        line.fault("%s must be a number in %d..%d: \"%s\"", name, low, high, shown(value).text);
}

void SettingsFile::store_yes_no(bool* field, const char* name, std::string_view value,
                                const SettingsLine& line)
{
    if (!parse_yes_no(value, field))
        line.fault("%s must be yes or no: \"%s\"", name, shown(value).text);
}

void SettingsFile::store_text(char* field, const char* name,
                              bool (*check)(std::string_view, const SettingsLine&),
                              std::string_view value, const SettingsLine& line)
{
    if (check != nullptr && !check(value, line))
        return;
    if (value.size() >= settings_text_size) {
        line.fault("%s is longer than %zu bytes", name, settings_text_size - 1);
        return;
    }
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
}

bool SettingsFile::read_text(char* text, std::size_t* size)
{
    // Non-blocking, so that a FIFO put in its place cannot stall the open.
    Fd fd(::open(name_, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        int error = errno;
        fault(0, "cannot be opened: %s", std::strerror(error));
        return false;
    }
    struct stat st {
    };
    if (fstat(fd.get(), &st) != 0) {
        int error = errno;
        fault(0, "cannot be read: %s", std::strerror(error));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fault(0, "not a regular file");
        return false;
    }
    if (st.st_uid != 0 && root_only_) {
        fault(0, "owned by user %u, not root", static_cast<unsigned>(st.st_uid));
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        fault(0, "owned by user %u, neither root nor the effective user %u",
              static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fault(0, "writable by group or others");
        return false;
    }
    if (st.st_size > static_cast<off_t>(settings_max_size)) {
        fault(0, "larger than %zu bytes", settings_max_size);
        return false;
    }
    std::size_t length = 0;
    while (length < settings_max_size + 1) {
        ssize_t n = ::read(fd.get(), text + length, settings_max_size + 1 - length);
        if (n > 0) {
            length += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int error = errno;
            fault(0, "cannot be read: %s", std::strerror(error));
            return false;
        }
    }
    if (length > settings_max_size) {
        fault(0, "larger than %zu bytes", settings_max_size);
        return false;
    }
    *size = length;
    return true;
}

SettingsFile::Lines SettingsFile::lines_of(std::string_view text)
{
    // A byte-order mark at the very start is no part of the first line, as
    // systemd's reader of unit files has it: editors put one there unseen.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text_before(text, byte_order_mark.size()) == byte_order_mark)
        text.remove_prefix(byte_order_mark.size());
    return {text, 0};
}

bool SettingsFile::next_entry(Lines& rest, Entry* entry)
{
    while (!rest.text.empty()) {
        std::size_t end = rest.text.find('\n');
        std::string_view text = text_before(rest.text, end);
        rest.text = text_after(rest.text, end);
        const int number = ++rest.number;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (text.find('\0') != std::string_view::npos) {
            fault(number, "holds a NUL byte");
            continue;
        }
        std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos || text[first] == '#')
            continue;
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            fault(number, "not a KEY=VALUE line");
            continue;
        }
        // The '=' is no blank: first <= equals.
        std::string_view key = text_before(text, equals);
        std::string_view value = text_after(text, equals);
        // A line that starts with '=' has an empty key, and no blank after it.
        bool blanks = first != 0 || (!key.empty() && is_blank(key.back())) ||
                      (!value.empty() && is_blank(value.front()));
        key.remove_prefix(first);
        while (!key.empty() && is_blank(key.back()))
            key.remove_suffix(1);
        *entry = {number, key, value, blanks};
        return true;
    }
    return false;
}

bool SettingsFile::take_entry(Entry& entry, const char* name, int* line)
{
    if (entry.blanks) {
        fault(entry.number, "no blanks are allowed before the key or around \"=\"");
        // A key written with blanks is still there, not missing.
        if (line != nullptr && *line == 0)
            *line = entry.number;
        return false;
    }
    // Without blanks the key stands as written.
    if (name == nullptr || line == nullptr) {
        fault(entry.number, "unknown key \"%s\"", shown(entry.key).text);
        return false;
    }
    if (*line != 0) {
        fault(entry.number, "%s given twice (first on line %d)", name, *line);
        return false;
    }
    *line = entry.number;
    std::string_view& value = entry.value;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        if (value.size() < 2 || value.back() != value.front()) {
            fault(entry.number, "the quote that opens the value of %s is not closed", name);
            return false;
        }
        value.remove_prefix(1);
        value.remove_suffix(1);
    }
    return true;
}

} // namespace zelk
