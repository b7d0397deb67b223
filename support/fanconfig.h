// SPDX-License-Identifier: MIT
// The settings of the fan control, read from its configuration file.
//
// The file is text of KEY=VALUE lines, read and never run.  Reading it
// yields either the settings or every fault found, each as one line
// "FILE:LINE: what", for the caller to print: start-up, --check and a
// reload share this one reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk
{

constexpr const char* fan_config_path = "/etc/zelk-fancontrol.conf";

// One point of the curve: at temperature temp, the PWM value pwm.
struct CurvePoint {
    int temp;
    int pwm;
};

struct FanSettings {
    std::vector<CurvePoint> curve; // temperatures strictly rising, PWM values never falling
    int hysteresis = 3;
    int interval = 10;             // seconds between reading starts
    int refresh = 60;              // seconds after which an unchanged value is sent again
    int valid_low = 0;             // readings outside valid_low..valid_high count as none
    int valid_high = 255;
    int failsafe_after = 3;        // readings in a row without a valid one
    int failsafe_pwm = 255;
    int exit_pwm = 255;
    std::string textfile;          // absolute path, or empty for none
};

// The outcome of reading a configuration: errors is empty when settings
// holds what the file says.
struct FanConfig {
    FanSettings settings;
    std::vector<std::string> errors;
};

// Parses the text of a configuration; name is the file's name as the
// error lines give it.
FanConfig parse_fan_config(const std::string& name, const std::string& text);

// Opens path, refuses it unless it is a regular file owned by root or the
// effective user and writable by neither group nor others, and parses it.
FanConfig read_fan_config(const char* path);

} // namespace zelk
