// SPDX-License-Identifier: MIT
// The settings of the fan control, read from its configuration file.
//
// The file is text of KEY=VALUE lines, read and never run.  Reading it
// yields either the settings or every fault found, each as one line
// "FILE:LINE: what", for the caller to print: start-up, --check and a
// reload share this one reader.  Like the rest of the support code it
// needs nothing of libstdc++ at run time: fixed arrays, no heap.
#pragma once

#include <cstddef>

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
constexpr std::size_t max_textfile_path = 4096; // PATH_MAX, with its NUL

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

// The outcome of reading a configuration: error_count is 0 when settings
// holds what the file says.
struct FanConfig {
    static constexpr int max_errors = 32;
    static constexpr std::size_t max_error_length = 512;

    FanSettings settings;
    int error_count = 0;                            // every fault found
    char errors[max_errors][max_error_length] = {}; // the first max_errors of them
};

// Parses length bytes of configuration text into *config; name is the
// file's name as the error lines give it.
void parse_fan_config(const char* name, const char* text, std::size_t length, FanConfig* config);

// Opens path, refuses it unless it is a regular file owned by root or the
// effective user and writable by neither group nor others, and parses it
// into *config.
void read_fan_config(const char* path, FanConfig* config);

} // namespace zelk
