// SPDX-License-Identifier: MIT
// The record at each stop, the verdict at each start, and their lines.
//
// The verdict is made once per boot ID: a restart of the service in the
// same boot (a package upgrade restarts it, and its stop rewrites the
// record first) keeps the verdict it made.

#include "wakeplan/cycle.h"

#include "support/message.h"
#include "wakeplan/bus.h"
#include "wakeplan/moment.h"
#include "wakeplan/record.h"

#include <cstring>
#include <ctime>
#include <string>
#include <syslog.h>

namespace zelk
{

namespace
{

// The boot's time, seconds since the epoch: the kernel's start, or where
// that is 0 (in a container) the start of systemd.  "" or what went wrong.
std::string ask_boot_time(std::int64_t* boot)
{
    SystemBus bus;
    std::string error = connect_system_bus(&bus);
    std::uint64_t kernel = 0;
    std::uint64_t userspace = 0;
    // Each step runs only while error is empty, so the first failure is the one returned and *boot
    // is then left untouched.
    if (error.empty())
        error = get_u64_property(bus.get(), systemd_service, systemd_path, systemd_manager,
                                 "KernelTimestamp", &kernel);
    // The second property is asked for only when the first was read and is 0; a failed read does
    // not fall back on it.
    if (error.empty() && kernel == 0)
        error = get_u64_property(bus.get(), systemd_service, systemd_path, systemd_manager,
                                 "UserspaceTimestamp", &userspace);
    if (error.empty() && kernel == 0 && userspace == 0)
        error = "systemd gives neither KernelTimestamp nor UserspaceTimestamp";
    // Both stamps count microseconds, so 1700000000123456 becomes 1700000000 seconds.
    if (!error.empty())
        return error;
    *boot = static_cast<std::int64_t>((kernel != 0 ? kernel : userspace) / 1000000);
    return "";
}

// Shared by say_verdict(), the line for a verdict that stands and show_cycle(), so a verdict reads
// the same everywhere. The timer and due time are used only for a woken boot, the reason only for
// the others.
std::string verdict_line(const BootVerdict& v)
{
    if (v.woken)
        return "woken by the board's timer for " + v.timer + ", due " + moment_text(v.due);
    return "not woken by the board's timer (" + v.why + ")";
}

void say_verdict(const BootVerdict& v)
{
    nvprintf(LOG_NOTICE, "%s\n", verdict_line(v).c_str());
}

} // namespace

// Builds a fresh record instead of changing the old one, so a used_by mark that judge_this_boot()
// set for an earlier boot does not carry over to the new plan.
void record_plan(const Plan& plan, const WakeUp& wakeup, const std::vector<TimerUnit>& timers,
                 std::int64_t now)
{
    PlanRecord record;
    record.planned = now;
    if (plan.kind == Plan::clear) {
        record.action = PlanRecord::clear;
    } else if (plan.kind == Plan::leave || plan.kind == Plan::unknown) {
        // A plan of unknown kind is recorded like leave, without a timer or a switch-on time.
        record.action = PlanRecord::leave;
    } else {
        // Only here is plan.winner used as an index, so timers must be the list the plan was made
        // from, in the same order.
        record.action = PlanRecord::wake;
        // Two different times are kept: switch_on from the wake-up value, due from the plan.
        record.switch_on = wakeup.wakeup;
        record.timer = timers[static_cast<std::size_t>(plan.winner)].name;
        record.due = plan.due;
    }
    // The result is an errno value, 0 for success. A failure is only logged; the caller is not
    // told.
    int error = write_state_file(record_path, record_text(record));
    if (error != 0)
        nvprintf(LOG_ERR, "cannot record the plan in %s: %s\n", record_path, std::strerror(error));
}

void say_record_kept()
{
    nvprintf(LOG_ERR, "the record of the last plan is left as it is.\n");
}

// Runs in a fixed order: find the boot ID, keep a verdict already made for it, otherwise judge,
// mark the record if it woke the PC, then write and say the verdict.
void judge_this_boot(const WakePlanSettings* settings)
{
    BootFacts facts;
    facts.boot_id = current_boot_id();
    // Nothing is written without an ID, since the verdict could not be matched to its boot later.
    if (facts.boot_id.empty()) {
        nvprintf(LOG_ERR, "not woken by the board's timer (this boot's ID cannot be read)\n");
        return;
    }
    BootVerdict earlier;
    bool missing = false;
    // A verdict stands only if it is readable, present and of this boot. One that is missing,
    // refused or of another boot is replaced below.
    if (read_verdict(verdict_path, &earlier, &missing).empty() && !missing &&
        earlier.boot_id == facts.boot_id) {
        nvprintf(LOG_NOTICE, "the verdict on this boot stands: %s\n",
                 verdict_line(earlier).c_str());
        return;
    }
    BootVerdict v;
    std::string error = ask_boot_time(&facts.boot);
    facts.now = std::time(nullptr);
    // The boot time is checked before the settings, so when both fail the verdict names the time.
    // Both branches set boot_id, because print_woken() and the check above recognise the verdict
    // by it.
    if (!error.empty()) {
        v.boot_id = facts.boot_id;
        v.why = "the boot's time cannot be had: " + error;
    } else if (settings == nullptr) {
        v.boot_id = facts.boot_id;
        v.boot = facts.boot;
        v.why = "the settings are refused";
    } else {
        RecordRead read = read_record(record_path);
        v = judge_boot(read, facts, settings->woken_window);
        // Only a woken boot rewrites the record; any other verdict leaves it as it was.
        if (v.woken) {
            // Taken for this boot: no later boot is the board's by it.
            read.record.used_by = facts.boot_id;
            int failed = write_state_file(record_path, record_text(read.record));
            // A mark that cannot be written does not change v: this boot still counts as woken.
            if (failed != 0)
                nvprintf(LOG_WARNING, "cannot mark the record in %s as taken: %s\n", record_path,
                         std::strerror(failed));
        }
    }
    // Verdicts made for want of a boot time or settings are stored too. If the settings are
    // refused at the first start and corrected before a restart in the same boot, the first
    // verdict still stands. If this write fails, the next start judges again.
    int failed = write_state_file(verdict_path, verdict_text(v));
    if (failed != 0)
        nvprintf(LOG_ERR, "cannot write the verdict to %s: %s\n", verdict_path,
                 std::strerror(failed));
    say_verdict(v);
    // Said only when the settings were accepted, as the option is unknown otherwise.
    if (!v.woken && settings != nullptr && settings->power_off_when_done)
        nvprintf(LOG_NOTICE, "POWER_OFF_WHEN_DONE=yes does nothing in this boot: it was not "
                             "woken by the board's timer\n");
}

// Only reads the stored verdict and never judges, so it depends on judge_this_boot() having run in
// this boot.
int print_woken()
{
    std::string boot_id = current_boot_id();
    BootVerdict v;
    bool missing = false;
    std::string fault = read_verdict(verdict_path, &v, &missing);
    // Checked before fault, so an absent file is reported as no verdict yet and not as a refused
    // one.
    if (missing) {
        nvprintf(LOG_WARNING, "cannot tell: no verdict on this boot yet (%s is missing)\n",
                 verdict_path);
        return 2;
    }
    if (!fault.empty()) {
        nvprintf(LOG_WARNING, "cannot tell: the verdict is refused: %s\n", fault.c_str());
        return 2;
    }
    // The empty ID is tested by itself, so that an unreadable boot ID can never match a stored
    // one.
    if (boot_id.empty() || v.boot_id != boot_id) {
        nvprintf(LOG_WARNING, "cannot tell: no verdict on this boot yet (%s is of boot %s)\n",
                 verdict_path, v.boot_id.c_str());
        return 2;
    }
    say_verdict(v);
    return v.woken ? 0 : 1;
}

void show_cycle()
{
    // The fields of the record are looked at only once it is found and without fault; the timer,
    // due and switch-on times only for a wake record.
    RecordRead read = read_record(record_path);
    if (!read.found)
        nvprintf(LOG_NOTICE, "last record: none (%s)\n", record_path);
    else if (!read.fault.empty())
        nvprintf(LOG_NOTICE, "last record: refused: %s\n", read.fault.c_str());
    else if (read.record.action == PlanRecord::wake)
        nvprintf(LOG_NOTICE, "last record: planned %s: wake for %s, due %s, switch-on %s\n",
                 moment_text(read.record.planned).c_str(), read.record.timer.c_str(),
                 moment_text(read.record.due).c_str(), moment_text(read.record.switch_on).c_str());
    else
        nvprintf(LOG_NOTICE, "last record: planned %s: %s\n",
                 moment_text(read.record.planned).c_str(),
                 read.record.action == PlanRecord::clear ? "clear the board's timer"
                                                         : "leave the board's timer");
    std::string boot_id = current_boot_id();
    BootVerdict v;
    bool missing = false;
    std::string fault = read_verdict(verdict_path, &v, &missing);
    // The IDs are compared only when the verdict was read without fault; a refused file gets its
    // own line. A verdict left by an earlier boot shows as none yet.
    if (missing || (fault.empty() && v.boot_id != boot_id))
        nvprintf(LOG_NOTICE, "this boot: no verdict yet\n");
    else if (!fault.empty())
        nvprintf(LOG_NOTICE, "this boot: the verdict is refused: %s\n", fault.c_str());
    else
        nvprintf(LOG_NOTICE, "this boot: %s\n", verdict_line(v).c_str());
}

} // namespace zelk
