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

// The rows the checks at the end look at.
constexpr std::size_t curve_key = 0;
constexpr std::size_t refresh_key = 3;
constexpr std::size_t exit_pwm_key = 7;
static_assert(std::string_view(fan_keys[curve_key].name) == "CURVE");
static_assert(std::string_view(fan_keys[refresh_key].name) == "REFRESH");
static_assert(std::string_view(fan_keys[exit_pwm_key].name) == "EXIT_PWM");

void finish(SettingsFile& file, FanSettings& s, const int (&lines)[key_count])
{
    if (lines[curve_key] == 0)
        file.fault(0, "CURVE is missing");
    if (s.refresh == 0)
        s.refresh = s.interval > 60 ? s.interval : 60;
    else if (s.refresh < s.interval)
        file.fault(lines[refresh_key],
                   "REFRESH must be a number in INTERVAL..86400, here %d..86400: \"%d\"",
                   s.interval, s.refresh);
    if (lines[exit_pwm_key] == 0)
        s.exit_pwm = s.failsafe_pwm;
}

// The settings from load(file, settings, lines), which parses or reads the
// file and returns whether it was parsed; then the checks across keys.
template <typename Load>
int load_fan_config(const char* name, FanSettings* settings, FaultSink sink, Load load)
{
    SettingsFile file(name, sink);
    FanSettings s;
    // Below its range until a sound value is given.
    s.refresh = 0;
    int lines[key_count] = {};
    if (load(file, s, lines))
        finish(file, s, lines);
    if (file.faults() == 0)
        *settings = s;
    return file.faults();
}

} // namespace

int parse_fan_config(const char* name, std::string_view text, FanSettings* settings, FaultSink sink)
{
    return load_fan_config(name, settings, sink,
                           [text](SettingsFile& file, FanSettings& s, int(&lines)[key_count]) {
                               file.parse(text, fan_keys, &s, lines);
                               return true;
                           });
}

int read_fan_config(const char* path, FanSettings* settings, FaultSink sink)
{
    return load_fan_config(path, settings, sink,
                           [](SettingsFile& file, FanSettings& s, int(&lines)[key_count]) {
                               return file.read(fan_keys, &s, lines);
                           });
}

} // namespace zelk
