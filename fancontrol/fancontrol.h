// SPDX-License-Identifier: MIT
// The fan control's run: readings on deadlines, the values sent, the
// failsafe, the reports, the reload and the exit value.
#pragma once

#include "fancontrol/fanconfig.h"

namespace zelk
{

// How the run goes beyond the settings.
struct FanRun {
    const char* config_path; // read again on SIGHUP
    bool dry_run;            // decide and print, but send no SetPWM and write no text file
};

// Reads the settings from path into *settings, each fault printed at
// LOG_ERR as it is found.  Returns false, leaving *settings, when there
// was one.
bool load_fan_settings(const char* path, FanSettings* settings);

// Prints the curve as a table: each temperature from the first point to
// the last, with c(t) and c(t + HYSTERESIS).
void print_curve(const FanSettings& settings);

// One reading, one decision, one SetPWM record.  Returns 0 when the
// reading was valid and the record went out (or would have, with dry_run),
// else 2; without a valid reading FAILSAFE_PWM is sent.
int run_once(const FanRun& run, const FanSettings& settings);

// Runs until SIGTERM or SIGINT, then sends EXIT_PWM.  Returns 0, or 2
// when that record could not be sent or the signals could not be caught.
int run_fan_control(const FanRun& run, const FanSettings& settings);

// Whether the end of the service, as systemd tells ExecStopPost= in
// $SERVICE_RESULT and $EXIT_STATUS (each null when unset), calls for the
// failsafe value: after every end but a clean stop ("success"), except a
// settings file refused at start ("exit-code" with status 2), after which
// nothing was ever sent.
bool failsafe_due(const char* service_result, const char* exit_status);

// The run after the service stopped: when failsafe_due, sends FAILSAFE_PWM
// from the settings at run.config_path, or 255 when they cannot be read.
// Returns 0 when it went out or none was due, 2 when it could not be sent.
int run_stopped(const FanRun& run, const char* service_result, const char* exit_status);

} // namespace zelk
