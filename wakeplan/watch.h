// SPDX-License-Identifier: MIT
// The watcher of a boot woken by the board's timer: back to power-off
// once its jobs are done and nobody uses the PC (zelk-wakeplan --watch,
// the unit zelk-wakeplan-done.service).
#pragma once

#include "wakeplan/holds.h"
#include "wakeplan/wakeconfig.h"

#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace zelk
{

// One look at the system over the bus, the logins in utmp included: ""
// and *look, or what could not be asked.  settings say which timers count;
// *unit_paths gets the object paths of the units that timers start.
std::string look_at_system(sd_bus* bus, const WakePlanSettings& settings, Snapshot* look,
                           std::vector<std::string>* unit_paths);

// Runs the watcher until it powers the PC off, gives up for this boot, or
// SIGTERM or SIGINT ends it.  Returns 0, or 2 when logind refused the
// power-off or the verdict could not be read.
int run_watch(const WakePlanSettings& settings);

} // namespace zelk
