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
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

namespace
{

// Turns the text of a configuration into a FanConfig, line by line. read_fan_config opens and
// checks the file, gathers its text and hands it to parse_fan_config, which splits it at newlines
// and feeds a Parser. Parser::line isolates key and value, and Parser::value, with curve for
// CURVE, checks the value and stores it in config_. finish must come after the last line, since it
// settles what depends on several keys and puts the settings back to their defaults if a fault was
// recorded.
enum class Key { curve, hysteresis, interval, refresh, valid, failsafe_after, failsafe_pwm, exit_pwm, textfile };

struct KeyRow {
    const char* name;
    Key key;
    int low;  // numbers only: the range
    int high;
};

// The rows must stand in the order of Key's enumerators: Parser::line indexes seen_ by row and
// finish by enumerator, so a row out of place would look up another key's line.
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
constexpr std::size_t key_count = sizeof keys / sizeof keys[0];

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A decimal number of digits only within low..high.
bool parse_decimal(const std::string& text, int low, int high, int* value)
{
    // Signs, blanks and empty text fail here; leading zeros pass, so "007" is 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long long n = 0;
    for (char c : text) {
        n = n * 10 + (c - '0');
        // Stopping at the first excess keeps n from overflowing however long the text is: with
        // high 255, "2560" gives 2, 25, 256 and ends there.
        if (n > high)
            return false;
    }
    if (n < low)
        return false;
    *value = static_cast<int>(n);
    return true;
}

// "A:B" with both numbers in low..high.
bool parse_pair(const std::string& text, int low, int high, int* a, int* b)
{
    // Only the first colon splits, so "1:2:3" fails on its second half "2:3". *a may already be
    // set when the second number fails.
    std::size_t colon = text.find(':');
    return colon != std::string::npos && parse_decimal(text.substr(0, colon), low, high, a) &&
           parse_decimal(text.substr(colon + 1), low, high, b);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...)
{
    // vsnprintf cuts a longer message to 511 bytes and its terminator.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

class Parser
{
public:
    explicit Parser(const std::string& name) : name_(name) {}

    void line(int number, std::string text);
    FanConfig finish();

private:
    void fault(int number, const std::string& what)
    {
        config_.errors.push_back(format("%s:%d: %s", name_.c_str(), number, what.c_str()));
    }
    void value(int number, const KeyRow& row, const std::string& value);
    void curve(int number, const std::string& value);

    // A reference, so the string given to the constructor must outlive the Parser.
    const std::string& name_;
    FanConfig config_;
    int seen_[key_count] = {}; // the line of each key, 0 while not seen
    int refresh_ = -1;         // as given, -1 when not
};

void Parser::line(int number, std::string text)
{
    // Lets a file with CRLF line ends parse like one with plain newlines.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    // Later messages take the text through c_str(), which would end at the NUL.
    if (text.find('\0') != std::string::npos) {
        fault(number, "holds a NUL byte");
        return;
    }
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#')
        return;
    // The first "=" splits the line; later ones stay in the value.
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        fault(number, "not a KEY=VALUE line");
        return;
    }
    std::string key = text.substr(0, equals);
    std::string value = text.substr(equals + 1);
    bool blanks = first != 0 || is_blank(key.back()) || (!value.empty() && is_blank(value.front()));
    std::size_t end = key.find_last_not_of(" \t");
    // The key without the blanks around it, used for the lookup: in "  CURVE =" first is 2 and end
    // is 6, which leaves the 5 characters of CURVE.
    std::string bare = end == std::string::npos ? "" : key.substr(first, end + 1 - first);
    std::size_t index = 0;
    while (index < key_count && bare != keys[index].name)
        ++index;
    if (blanks) {
        fault(number, "no blanks are allowed before the key or around \"=\"");
        // A key written with blanks is still there, not missing.
        if (index < key_count && seen_[index] == 0)
            seen_[index] = number;
        return;
    }
    if (index == key_count) {
        fault(number, format("unknown key \"%s\"", key.c_str()));
        return;
    }
    if (seen_[index] != 0) {
        fault(number, format("%s given twice (first on line %d)", key.c_str(), seen_[index]));
        return;
    }
    // Marked before the value is checked, so a key with a bad value is not reported as missing
    // too, and a second one still counts as a repeat.
    seen_[index] = number;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        // A lone quote is both front and back of the value, hence the size test. A blank or
        // comment after the closing quote also ends up here, as nothing is stripped from the end
        // of the line.
        if (value.size() < 2 || value.back() != value.front()) {
            fault(number, format("the quote that opens the value of %s is not closed", key.c_str()));
            return;
        }
        value = value.substr(1, value.size() - 2);
    }
    // this-> is needed because the local string value hides the method of that name.
    this->value(number, keys[index], value);
}

void Parser::value(int number, const KeyRow& row, const std::string& value)
{
    FanSettings& s = config_.settings;
    // Each case below returns or sets field; a new Key needs a case too, or parse_decimal would
    // write through null.
    int* field = nullptr;
    switch (row.key) {
    case Key::curve:
        curve(number, value);
        return;
    case Key::valid:
        // The limits are compared only once both have parsed; equal ones are accepted. A
        // half-stored pair does no harm, as the fault makes finish reset the settings.
        if (!parse_pair(value, row.low, row.high, &s.valid_low, &s.valid_high) ||
            s.valid_low > s.valid_high)
            fault(number, format("VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"%s\"",
                                 value.c_str()));
        return;
    case Key::textfile:
        // The path "/" passes the first test and is refused by the second, as it also ends in a
        // slash.
        if (value.empty() || value.front() != '/')
            fault(number, format("TEXTFILE must be an absolute path: \"%s\"", value.c_str()));
        else if (value.back() == '/')
            fault(number, format("TEXTFILE must name a file, not a directory: \"%s\"", value.c_str()));
        else
            s.textfile = value;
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
        fault(number, format("%s must be a number in %d..%d: \"%s\"", row.name, row.low, row.high,
                             value.c_str()));
}

void Parser::curve(int number, const std::string& value)
{
    std::vector<CurvePoint>& points = config_.settings.curve;
    std::size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string::npos) {
        std::size_t end = value.find_first_of(" \t", at);
        std::string text = value.substr(at, end == std::string::npos ? end : end - at);
        // For the last point end is npos, and the next search from npos finds nothing, which ends
        // the loop.
        at = end;
        CurvePoint p{};
        if (!parse_pair(text, 0, 255, &p.temp, &p.pwm)) {
            fault(number, format("CURVE point \"%s\" is not TEMP:PWM, each in 0..255", text.c_str()));
            return;
        }
        // An equal temperature is refused as well, so no two points share one; equal PWM values
        // may follow each other.
        if (!points.empty() && p.temp <= points.back().temp) {
            fault(number, format("CURVE temperatures must rise: %d after %d", p.temp,
                                 points.back().temp));
            return;
        }
        if (!points.empty() && p.pwm < points.back().pwm) {
            fault(number, format("CURVE PWM values must not fall: %d after %d", p.pwm,
                                 points.back().pwm));
            return;
        }
        points.push_back(p);
    }
    // Reached with an empty or all-blank value, such as CURVE="".
    if (points.empty())
        fault(number, "CURVE has no points");
}

FanConfig Parser::finish()
{
    FanSettings& s = config_.settings;
    auto line_of = [this](Key key) { return seen_[static_cast<int>(key)]; };
    if (line_of(Key::curve) == 0)
        config_.errors.push_back(name_ + ": CURVE is missing");
    // Checked here and not in value, because INTERVAL may stand below REFRESH in the file. Without
    // REFRESH the larger of INTERVAL and 60 is taken: 10 gives 60, 90 gives 90.
    if (refresh_ < 0) {
        s.refresh = s.interval > 60 ? s.interval : 60;
    } else if (refresh_ < s.interval) {
        fault(line_of(Key::refresh),
              format("REFRESH must be a number in INTERVAL..86400, here %d..86400: \"%d\"",
                     s.interval, refresh_));
    } else {
        s.refresh = refresh_;
    }
    // An EXIT_PWM not given follows FAILSAFE_PWM, so this too has to wait for the last line.
    if (line_of(Key::exit_pwm) == 0)
        s.exit_pwm = s.failsafe_pwm;
    // Values stored before or after a fault are dropped together, so a caller never gets half of a
    // file's settings.
    if (!config_.errors.empty())
        config_.settings = FanSettings{};
    return config_;
}

} // namespace

FanConfig parse_fan_config(const std::string& name, const std::string& text)
{
    Parser parser(name);
    std::size_t start = 0;
    int number = 0;
    // A last line without a newline is still parsed, and a final newline adds no empty line. Blank
    // lines are passed on too, which keeps number in step with the file.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        parser.line(++number, text.substr(start, end - start));
        start = end + 1;
    }
    return parser.finish();
}

FanConfig read_fan_config(const char* path)
{
    FanConfig refused;
    // Non-blocking, so that a FIFO put in its place cannot stall the open.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refused.errors.push_back(format("%s: cannot be opened: %s", path, std::strerror(errno)));
        return refused;
    }
    struct stat st {
    };
    std::string text;
    std::string fault;
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        fault = format("cannot be read: %s", std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        fault = "not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        fault = format("owned by user %u, neither root nor the effective user %u",
                       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fault = "writable by group or others";
    } else {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
            // A read interrupted by a signal is tried again; another error ends the loop, and the
            // text gathered so far is not parsed.
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR) {
                fault = format("cannot be read: %s", std::strerror(errno));
                break;
            }
        }
    }
    ::close(fd);
    if (!fault.empty()) {
        refused.errors.push_back(std::string(path) + ": " + fault);
        return refused;
    }
    return parse_fan_config(path, text);
}

} // namespace zelk
