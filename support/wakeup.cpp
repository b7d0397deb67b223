// SPDX-License-Identifier: MIT
// The wake-up decision and ZelkWakeUp's report of it.

#include "support/wakeup.h"

#include "support/fifo.h"
#include "support/message.h"

#include <ctime>
#include <syslog.h>

namespace zelk
{

WakeUp clear_wakeup()
{
    return {WakeUp::clear, 0, 0, 0};
}

bool local_time(std::int64_t t, std::tm* local)
{
    // localtime_r(), unlike localtime(), need not read the zone itself.
    static bool zone_read = false;
    if (!zone_read) {
        tzset();
        zone_read = true;
    }
    const std::time_t when = t;
    return localtime_r(&when, local) != nullptr;
}

WakeUp decide_wakeup(std::int64_t requested, std::int64_t now)
{
    if (is_too_close(requested, now))
        return {WakeUp::too_close, now, 0, 0};
    // A clock before 1970 must not overflow the lead of the largest time.
    std::int64_t lead = now < 0 && requested > INT64_MAX + now ? INT64_MAX : requested - now;
    // The record carries a signed 32-bit delay, 68 years from any moment;
    // a time further ahead is sent as the longest delay there is.
    std::int64_t ahead = lead - wakeup_advance;
    auto delay = static_cast<std::int32_t>(ahead > INT32_MAX ? INT32_MAX : ahead);
    return {WakeUp::set, now, delay, now + delay};
}

namespace
{

void print_moment(const char* label, const std::tm& t)
{
    nvprintf(LOG_NOTICE, "%s : %02d.%02d.%04d, %02d:%02d:%02d\n", label, t.tm_mday, t.tm_mon + 1,
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec);
}

int clear_timer(const Fd& fifo)
{
    WriteResult sent = write_once(fifo, ClearTimer());
    if (!sent.complete) {
        report_failed_write("Error during send 'ClearTimer' to ATMEL-Controller.\n", sent.error);
        return 2;
    }
    nvprintf(LOG_NOTICE, "Send 'ClearTimer' to ATMEL-Controller. No wakeup-time given.\n");
    return 0;
}

int set_timer(Fd& fifo, const WakeUp& wakeup)
{
    std::tm now_tm{};
    std::tm wakeup_tm{};
    local_time(wakeup.now, &now_tm);
    local_time(wakeup.wakeup, &wakeup_tm);

    WriteResult sent = write_once(fifo, SetTimer(wakeup.delay));
    if (!sent.complete) {
        report_failed_write("Error during write of wakeup-time to ATMEL-Controller.\n", sent.error);
        return 2;
    }
    fifo.close();
    nvprintf(LOG_NOTICE, "Send 'SetTimer' to ATMEL-Controller successful.\n");
    print_moment("Actual time is", now_tm);
    print_moment("Wakeup time is", wakeup_tm);
    nvprintf(LOG_NOTICE, "System is reactivated in %d seconds.\n", wakeup.delay);
    return 0;
}

} // namespace

int program_wakeup(Fd& fifo, const WakeUp& wakeup)
{
    switch (wakeup.kind) {
    case WakeUp::clear:
        return clear_timer(fifo);
    case WakeUp::set:
        return set_timer(fifo, wakeup);
    case WakeUp::too_close:
        break;
    }
    nvprintf(LOG_ERR, "No wakeup-time written to ATMEL-Controller. Wake Up time must be\n");
    nvprintf(LOG_ERR, "at least %d minutes in the future.\n", minimum_lead / 60);
    return 2;
}

} // namespace zelk
