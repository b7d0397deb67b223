// SPDX-License-Identifier: MIT
// The planner's keys.

#include "wakeplan/wakeconfig.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sys/stat.h>

namespace zelk
{

namespace
{

// Every glob of TIMERS that can never match a timer unit's name, one
// fault each: a glob that does not end in ".timer" or "*".
bool check_timer_globs(std::string_view value, const SettingsLine& line)
{
    constexpr std::string_view blanks = " \t";
    constexpr std::string_view suffix = ".timer";
    bool good = true;
    for (std::size_t at = value.find_first_not_of(blanks); at != std::string_view::npos;
         at = value.find_first_not_of(blanks, at)) {
        std::size_t end = std::min(value.find_first_of(blanks, at), value.size());
        std::string_view glob = value.substr(at, end - at);
        bool timer = glob.back() == '*' ||
                     (glob.size() >= suffix.size() &&
                      glob.compare(glob.size() - suffix.size(), suffix.size(), suffix) == 0);
        if (!timer) {
            line.fault("TIMERS: \"%s\" can never match a timer: a glob must end in .timer or *",
                       shown(glob).text);
            good = false;
        }
        at = end;
    }
    return good;
}

constexpr SettingsKey<WakePlanSettings> plan_keys[] = {
    text_key("TIMERS", &WakePlanSettings::timers, check_timer_globs),
    yes_no_key("WAKE_SYSTEM_TIMERS", &WakePlanSettings::wake_system_timers),
    number_key("EARLY", &WakePlanSettings::early, 0, max_early),
    yes_no_key("CLEAR_WHEN_NONE", &WakePlanSettings::clear_when_none),
    number_key("WOKEN_WINDOW", &WakePlanSettings::woken_window, 60, 3600),
    yes_no_key("POWER_OFF_WHEN_DONE", &WakePlanSettings::power_off_when_done),
    // Below 900 s the board could not wake the PC for the timer.
    number_key("STAY_FOR", &WakePlanSettings::stay_for, 900, 86400),
    number_key("QUIET", &WakePlanSettings::quiet, 10, 3600),
    number_key("GRACE", &WakePlanSettings::grace, 0, 600),
};
constexpr std::size_t key_count = std::size(plan_keys);

} // namespace

int parse_wakeplan_config(const char* name, std::string_view text, WakePlanSettings* settings,
                          FaultSink sink)
{
    SettingsFile file(name, sink);
    WakePlanSettings s;
    int lines[key_count] = {};
    file.parse(text, plan_keys, &s, lines);
    if (file.faults() == 0)
        *settings = s;
    return file.faults();
}

int read_wakeplan_config(const char* path, bool named, WakePlanSettings* settings, FaultSink sink)
{
    // Nothing at all at the default path: the defaults.  Anything there,
    // a dangling symlink too, is read and judged.
    struct stat st {
    };
    if (!named && lstat(path, &st) != 0 && errno == ENOENT) {
        *settings = WakePlanSettings{};
        return 0;
    }
    SettingsFile file(path, sink);
    WakePlanSettings s;
    int lines[key_count] = {};
    file.read(plan_keys, &s, lines);
    if (file.faults() == 0)
        *settings = s;
    return file.faults();
}

} // namespace zelk
