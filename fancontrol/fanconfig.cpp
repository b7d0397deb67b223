// SPDX-License-Identifier: MIT
// Reading the fan control's configuration file.
//
// Root runs the fan control, and the file tells it what to write where
// (TEXTFILE names a file that root replaces): a file that others may have
// written is refused before a byte of it is read.  Every fault of a file
// is collected, not only the first, so that one --check shows them all.

#include "fanconfig.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

namespace
{

enum class Key {
    curve,
    hysteresis,
    interval,
    refresh,
    valid,
    failsafe_after,
    failsafe_pwm,
    exit_pwm,
    textfile
};

struct KeyRow {
    const char* name;
    Key key;
    int low; // numbers only: the range
    int high;
};

constexpr KeyRow keys[] = {
    {"CURVE", Key::curve, 0, 255},
    {"HYSTERESIS", Key::hysteresis, 0, 255},
    {"INTERVAL", Key::interval, 1, 3600},
    {"REFRESH", Key::refresh, 1, 86400}, // its floor is INTERVAL, checked at the end
    {"VALID", Key::valid, 0, 255},
    {"FAILSAFE_AFTER", Key::failsafe_after, 1, 1000},
    {"FAILSAFE_PWM", Key::failsafe_pwm, 0, 255},
    {"EXIT_PWM", Key::exit_pwm, 0, 255},
    {"TEXTFILE", Key::textfile, 0, 0},
};
constexpr int key_count = sizeof keys / sizeof keys[0];

// A piece of the text, not NUL-ended.
struct Span {
    const char* p;
    std::size_t n;

    bool empty() const { return n == 0; }
    char front() const { return p[0]; }
    char back() const { return p[n - 1]; }
    Span sub(std::size_t from, std::size_t count) const { return {p + from, count}; }
    bool is(const char* word) const
    {
        return std::strlen(word) == n && std::memcmp(p, word, n) == 0;
    }
    // The index of c, or n.
    std::size_t find(char c) const
    {
        const void* at = std::memchr(p, c, n);
        return at == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(at) - p);
    }
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The shortest text that shows a span in a message (a whole line at most).
int shown(const Span& s)
{
    return static_cast<int>(s.n > 200 ? 200 : s.n);
}

// A decimal number of digits only within low..high.
bool parse_decimal(const Span& text, int low, int high, int* value)
{
    if (text.empty())
        return false;
    long n = 0;
    for (std::size_t i = 0; i < text.n; ++i) {
        char c = text.p[i];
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

// "A:B" with both numbers in low..high.
bool parse_pair(const Span& text, int low, int high, int* a, int* b)
{
    std::size_t colon = text.find(':');
    return colon < text.n && parse_decimal(text.sub(0, colon), low, high, a) &&
           parse_decimal(text.sub(colon + 1, text.n - colon - 1), low, high, b);
}

class Parser
{
public:
    Parser(const char* name, FanConfig* config) : name_(name), config_(config) {}

    void line(int number, Span text);
    void finish();

private:
    void fault(int number, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void value(int number, const KeyRow& row, const Span& value);
    void curve(int number, const Span& value);

    const char* name_;
    FanConfig* config_;
    int seen_[key_count] = {}; // the line of each key, 0 while not seen
    int refresh_ = -1;         // as given, -1 when not
};

// number 0: a fault of the whole file, without a line.
void Parser::fault(int number, const char* format, ...)
{
    int index = config_->error_count++;
    if (index >= FanConfig::max_errors)
        return;
    char* text = config_->errors[index];
    std::size_t size = FanConfig::max_error_length;
    int n = number > 0 ? std::snprintf(text, size, "%s:%d: ", name_, number)
                       : std::snprintf(text, size, "%s: ", name_);
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return;
    va_list args;
    va_start(args, format);
    // The analyzer loses track of a va_list passed down from va_start.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(text + n, size - static_cast<std::size_t>(n), format, args);
    va_end(args);
}

void Parser::line(int number, Span text)
{
    if (!text.empty() && text.back() == '\r')
        --text.n;
    if (text.find('\0') < text.n) {
        fault(number, "holds a NUL byte");
        return;
    }
    std::size_t first = 0;
    while (first < text.n && is_blank(text.p[first]))
        ++first;
    if (first == text.n || text.p[first] == '#')
        return;
    std::size_t equals = text.find('=');
    if (equals == text.n) {
        fault(number, "not a KEY=VALUE line");
        return;
    }
    Span key = text.sub(0, equals);
    Span given = text.sub(equals + 1, text.n - equals - 1);
    bool blanks = first != 0 || is_blank(key.back()) || (!given.empty() && is_blank(given.front()));
    std::size_t end = key.n;
    while (end > first && is_blank(key.p[end - 1]))
        --end;
    Span bare = key.sub(first, end - first);
    int index = 0;
    while (index < key_count && !bare.is(keys[index].name))
        ++index;
    if (blanks) {
        fault(number, "no blanks are allowed before the key or around \"=\"");
        // A key written with blanks is still there, not missing.
        if (index < key_count && seen_[index] == 0)
            seen_[index] = number;
        return;
    }
    if (index == key_count) {
        fault(number, "unknown key \"%.*s\"", shown(key), key.p);
        return;
    }
    if (seen_[index] != 0) {
        fault(number, "%s given twice (first on line %d)", keys[index].name, seen_[index]);
        return;
    }
    seen_[index] = number;
    if (!given.empty() && (given.front() == '"' || given.front() == '\'')) {
        if (given.n < 2 || given.back() != given.front()) {
            fault(number, "the quote that opens the value of %s is not closed", keys[index].name);
            return;
        }
        given = given.sub(1, given.n - 2);
    }
    value(number, keys[index], given);
}

void Parser::value(int number, const KeyRow& row, const Span& value)
{
    FanSettings& s = config_->settings;
    int* field = nullptr;
    switch (row.key) {
    case Key::curve:
        curve(number, value);
        return;
    case Key::valid:
        if (!parse_pair(value, row.low, row.high, &s.valid_low, &s.valid_high) ||
            s.valid_low > s.valid_high)
            fault(number, "VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"%.*s\"",
                  shown(value), value.p);
        return;
    case Key::textfile:
        if (value.empty() || value.front() != '/')
            fault(number, "TEXTFILE must be an absolute path: \"%.*s\"", shown(value), value.p);
        else if (value.back() == '/')
            fault(number, "TEXTFILE must name a file, not a directory: \"%.*s\"", shown(value),
                  value.p);
        else if (value.n >= max_textfile_path)
            fault(number, "TEXTFILE is longer than %zu bytes", max_textfile_path - 1);
        else
            std::snprintf(s.textfile, sizeof s.textfile, "%.*s", static_cast<int>(value.n),
                          value.p);
        return;
    case Key::refresh:
        field = &refresh_;
        break;
    case Key::hysteresis:
        field = &s.hysteresis;
        break;
    case Key::interval:
        field = &s.interval;
        break;
    case Key::failsafe_after:
        field = &s.failsafe_after;
        break;
    case Key::failsafe_pwm:
        field = &s.failsafe_pwm;
        break;
    case Key::exit_pwm:
        field = &s.exit_pwm;
        break;
    }
    if (!parse_decimal(value, row.low, row.high, field))
        fault(number, "%s must be a number in %d..%d: \"%.*s\"", row.name, row.low, row.high,
              shown(value), value.p);
}

void Parser::curve(int number, const Span& value)
{
    FanSettings& s = config_->settings;
    std::size_t at = 0;
    for (;;) {
        while (at < value.n && is_blank(value.p[at]))
            ++at;
        if (at == value.n)
            break;
        std::size_t end = at;
        while (end < value.n && !is_blank(value.p[end]))
            ++end;
        Span text = value.sub(at, end - at);
        at = end;
        CurvePoint p{};
        if (!parse_pair(text, 0, 255, &p.temp, &p.pwm)) {
            fault(number, "CURVE point \"%.*s\" is not TEMP:PWM, each in 0..255", shown(text),
                  text.p);
            return;
        }
        if (s.points > 0 && p.temp <= s.curve[s.points - 1].temp) {
            fault(number, "CURVE temperatures must rise: %d after %d", p.temp,
                  s.curve[s.points - 1].temp);
            return;
        }
        if (s.points > 0 && p.pwm < s.curve[s.points - 1].pwm) {
            fault(number, "CURVE PWM values must not fall: %d after %d", p.pwm,
                  s.curve[s.points - 1].pwm);
            return;
        }
        // Rising temperatures within 0..255 never fill more than the array.
        s.curve[s.points++] = p;
    }
    if (s.points == 0)
        fault(number, "CURVE has no points");
}

void Parser::finish()
{
    FanSettings& s = config_->settings;
    if (seen_[static_cast<int>(Key::curve)] == 0)
        fault(0, "CURVE is missing");
    if (refresh_ < 0)
        s.refresh = s.interval > 60 ? s.interval : 60;
    else if (refresh_ < s.interval)
        fault(seen_[static_cast<int>(Key::refresh)],
              "REFRESH must be a number in INTERVAL..86400, here %d..86400: \"%d\"", s.interval,
              refresh_);
    else
        s.refresh = refresh_;
    if (seen_[static_cast<int>(Key::exit_pwm)] == 0)
        s.exit_pwm = s.failsafe_pwm;
    if (config_->error_count > 0)
        config_->settings = FanSettings{};
}

} // namespace

void parse_fan_config(const char* name, const char* text, std::size_t length, FanConfig* config)
{
    *config = FanConfig{};
    Parser parser(name, config);
    Span all{text, length};
    std::size_t start = 0;
    int number = 0;
    while (start < length) {
        Span rest = all.sub(start, length - start);
        std::size_t end = rest.find('\n');
        parser.line(++number, rest.sub(0, end));
        start += end + 1;
    }
    parser.finish();
}

void read_fan_config(const char* path, FanConfig* config)
{
    *config = FanConfig{};
    auto refuse = [&](const char* what, int error) {
        config->error_count = 1;
        if (error != 0)
            std::snprintf(config->errors[0], FanConfig::max_error_length, "%s: %s: %s", path, what,
                          std::strerror(error));
        else
            std::snprintf(config->errors[0], FanConfig::max_error_length, "%s: %s", path, what);
    };
    // Non-blocking, so that a FIFO put in its place cannot stall the open.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refuse("cannot be opened", errno);
        return;
    }
    struct stat st {
    };
    char owner[128];
    char* text = nullptr;
    std::size_t length = 0;
    if (fstat(fd, &st) != 0) {
        refuse("cannot be read", errno);
    } else if (!S_ISREG(st.st_mode)) {
        refuse("not a regular file", 0);
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        std::snprintf(owner, sizeof owner,
                      "owned by user %u, neither root nor the effective user %u",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        refuse(owner, 0);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse("writable by group or others", 0);
    } else {
        std::size_t size = 0;
        for (;;) {
            if (length == size) {
                size = size == 0 ? 4096 : size * 2;
                char* grown = static_cast<char*>(std::realloc(text, size));
                if (grown == nullptr) {
                    refuse("cannot be read", ENOMEM);
                    break;
                }
                text = grown;
            }
            ssize_t n = ::read(fd, text + length, size - length);
            if (n > 0) {
                length += static_cast<std::size_t>(n);
            } else if (n == 0) {
                parse_fan_config(path, text, length, config);
                break;
            } else if (errno != EINTR) {
                refuse("cannot be read", errno);
                break;
            }
        }
    }
    std::free(text);
    ::close(fd);
}

} // namespace zelk
