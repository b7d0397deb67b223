// SPDX-License-Identifier: MIT
// The fan control's keys, and the checks across them.
//
// Each key's row says where its value goes; the curve and VALID have
// parsers of their own, TEXTFILE a check.  REFRESH's floor is INTERVAL,
// which may come after it: that and the keys that follow others' values
// when not given are settled once the whole file is read.

#include "fancontrol/fanconfig.h"

#include <iterator>

namespace zelk
{

namespace
{

// "A:B" with both numbers in low..high.
bool parse_pair(std::string_view text, int low, int high, int* a, int* b)
{
    std::size_t colon = text.find(':');
    return colon != std::string_view::npos &&
           parse_decimal(text_before(text, colon), low, high, a) &&
           parse_decimal(text_after(text, colon), low, high, b);
}

void parse_curve(FanSettings& s, std::string_view value, const SettingsLine& line)
{
    for (;;) {
        std::size_t at = value.find_first_not_of(" \t");
        if (at == std::string_view::npos)
            break;
        value.remove_prefix(at);
        std::size_t end = value.find_first_of(" \t");
        std::string_view text = text_before(value, end);
        value.remove_prefix(text.size());
        CurvePoint p{};
        if (!parse_pair(text, 0, 255, &p.temp, &p.pwm)) {
            line.fault("CURVE point \"%s\" is not TEMP:PWM, each in 0..255", shown(text).text);
            return;
        }
        if (s.points > 0 && p.temp <= s.curve[s.points - 1].temp) {
            line.fault("CURVE temperatures must rise: %d after %d", p.temp,
                       s.curve[s.points - 1].temp);
            return;
        }
        if (s.points > 0 && p.pwm < s.curve[s.points - 1].pwm) {
            line.fault("CURVE PWM values must not fall: %d after %d", p.pwm,
                       s.curve[s.points - 1].pwm);
            return;
        }
        // Rising temperatures within 0..255 never fill more than the array.
        s.curve[s.points++] = p;
    }
    if (s.points == 0)
        line.fault("CURVE has no points");
}

void parse_valid(FanSettings& s, std::string_view value, const SettingsLine& line)
{
    int low = 0;
    int high = 0;
    if (!parse_pair(value, 0, 255, &low, &high) || low > high) {
        line.fault("VALID must be LOW:HIGH, each in 0..255, LOW not above HIGH: \"%s\"",
                   shown(value).text);
        return;
    }
    s.valid_low = low;
    s.valid_high = high;
}

bool check_textfile(std::string_view value, const SettingsLine& line)
{
    if (value.empty() || value.front() != '/') {
        line.fault("TEXTFILE must be an absolute path: \"%s\"", shown(value).text);
        return false;
    }
    if (value.back() == '/') {
        line.fault("TEXTFILE must name a file, not a directory: \"%s\"", shown(value).text);
        return false;
    }
    return true;
}

constexpr SettingsKey<FanSettings> fan_keys[] = {
    own_key("CURVE", parse_curve),
    number_key("HYSTERESIS", &FanSettings::hysteresis, 0, 255),
    number_key("INTERVAL", &FanSettings::interval, 1, 3600),
    // Its floor is INTERVAL, checked at the end.
    number_key("REFRESH", &FanSettings::refresh, 1, 86400),
    own_key("VALID", parse_valid),
    number_key("FAILSAFE_AFTER", &FanSettings::failsafe_after, 1, 1000),
    number_key("FAILSAFE_PWM", &FanSettings::failsafe_pwm, 0, 255),
    number_key("EXIT_PWM", &FanSettings::exit_pwm, 0, 255),
    text_key("TEXTFILE", &FanSettings::textfile, check_textfile),
};
constexpr std::size_t key_count = std::size(fan_keys);

// The checks across keys, once the whole file is read: lines[i] is the
// line of fan_keys[i], 0 when it is not given.
void finish(SettingsFile& file, FanSettings& s, const int (&lines)[key_count])
{
    auto line = [&lines](std::string_view name) { return line_of(fan_keys, lines, name); };
    if (line("CURVE") == 0)
        file.fault(0, "CURVE is missing");
    if (s.refresh == 0)
        s.refresh = s.interval > 60 ? s.interval : 60;
    else if (s.refresh < s.interval)
        file.fault(line("REFRESH"),
                   "REFRESH must be a number in INTERVAL..86400, here %d..86400: \"%d\"",
                   s.interval, s.refresh);
    if (line("EXIT_PWM") == 0)
        s.exit_pwm = s.failsafe_pwm;
}

// The settings before a file is read: the defaults, with REFRESH below
// its range until a sound value is given.
FanSettings unread_settings()
{
    FanSettings s;
    s.refresh = 0;
    return s;
}

// Hands on what the file said when it had no fault; returns the faults.
int keep(const SettingsFile& file, const FanSettings& s, FanSettings* settings)
{
    if (file.faults() == 0)
        *settings = s;
    return file.faults();
}

} // namespace

int parse_fan_config(const char* name, std::string_view text, FanSettings* settings, FaultSink sink)
{
    SettingsFile file(name, sink);
    FanSettings s = unread_settings();
    int lines[key_count] = {};
    file.parse(text, fan_keys, &s, lines);
    finish(file, s, lines);
    return keep(file, s, settings);
}

int read_fan_config(const char* path, FanSettings* settings, FaultSink sink)
{
    SettingsFile file(path, sink);
    FanSettings s = unread_settings();
    int lines[key_count] = {};
    if (file.read(fan_keys, &s, lines))
        finish(file, s, lines);
    return keep(file, s, settings);
}

} // namespace zelk
