// SPDX-License-Identifier: MIT
// The settings of the fan control, read from its configuration file.
//
// The shared settings reader reads the file; what the fan control adds is
// its table of keys and the checks across them.  Reading yields either
// the settings or every fault found, each handed to the caller's sink as
// one line "FILE:LINE: what": start-up, --check and a reload share it.
#pragma once

#include "support/settings.h"

#include <cstddef>
#include <string_view>

namespace zelk
{

constexpr const char* fan_config_path = "/etc/zelk-fancontrol.conf";

// One point of the curve: at temperature temp, the PWM value pwm.
struct CurvePoint {
    int temp;
    int pwm;
};

// Temperatures rise strictly within 0..255: at most one point for each.
constexpr int max_curve_points = 256;
constexpr std::size_t max_textfile_path = settings_text_size; // PATH_MAX, with its NUL

struct FanSettings {
    CurvePoint curve[max_curve_points] =
        {}; // temperatures strictly rising, PWM values never falling
    int points = 0;
    int hysteresis = 3;
    int interval = 10; // seconds between reading starts
    int refresh = 60;  // seconds after which an unchanged value is sent again
    int valid_low = 0; // readings outside valid_low..valid_high count as none
    int valid_high = 255;
    int failsafe_after = 3; // readings in a row without a valid one
    int failsafe_pwm = 255;
    int exit_pwm = 255;
    char textfile[max_textfile_path] = ""; // absolute path, or empty for none
};

// Parses text as the configuration file called name (as the fault lines
// give it).  Returns the number of faults found, each handed to sink as
// it is found (the first settings_shown_faults of them); *settings holds
// what the text says when that is 0, and is left as it was otherwise.
int parse_fan_config(const char* name, std::string_view text, FanSettings* settings,
                     FaultSink sink);

// Reads the file at path as parse_fan_config parses text, after the
// refusals of SettingsFile::read (one fault).
int read_fan_config(const char* path, FanSettings* settings, FaultSink sink);

} // namespace zelk
