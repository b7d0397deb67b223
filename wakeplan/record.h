// SPDX-License-Identifier: MIT
// The record of the last plan and the verdict on this boot.
//
// At every stop the planner records what it sent the board; at the next
// start that record tells whether the board's timer switched the PC on.
// Both are files of shell-readable KEY=VALUE lines, replaced whole, that
// ordinary users may read and only root may write: they are trusted only
// as the settings file is (a regular file, root's, not writable by group
// or others), and read by the same reader.
//
// The texts and the verdict are pure functions, apart from the reading
// and writing of the files, so that every rule can be checked case by case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk
{

constexpr const char* record_path = "/var/lib/zelk-tools/wakeplan.state";
constexpr const char* verdict_path = "/run/zelk-tools/woken";

// The board switches the PC on this long before the time it is sent, and
// a PC takes a while to boot: a boot this much before the switch-on time
// is still the board's.
constexpr int switch_on_slack = 120;
// A record written further than this ahead of the clock is refused.
constexpr std::int64_t record_future_limit = 86400;

struct PlanRecord {
    enum Action { wake, clear, leave };
    std::int64_t planned = 0; // seconds since the epoch
    Action action = leave;
    std::int64_t switch_on = 0; // wake: when the board is to switch the PC on
    std::string timer;          // wake: the timer unit planned for
    std::int64_t due = 0;       // wake: its next elapse
    std::string used_by;        // the boot ID of the boot it woke, empty while none
};

// The lines of the record, PLANNED= to DUE= (and USED_BY= once used).
std::string record_text(const PlanRecord& record);

// Parses text as the record file called name.  Returns "" and sets
// *record, or the first fault ("NAME:LINE: what", "NAME: what").
std::string parse_record(const char* name, std::string_view text, PlanRecord* record);

// The verdict on one boot.
struct BootVerdict {
    bool woken = false;
    std::string boot_id;        // 32 hexadecimal digits
    std::string timer;          // woken: the timer the PC was switched on for
    std::int64_t due = 0;       // woken: its time
    std::int64_t boot = 0;      // the boot's time, 0 when it could not be had
    std::int64_t switch_on = 0; // the record's switch-on time, 0 without one
    std::string why;            // not woken: why not
};

std::string verdict_text(const BootVerdict& verdict);
std::string parse_verdict(const char* name, std::string_view text, BootVerdict* verdict);

// A record as read from its file: missing, refused (fault), or record.
struct RecordRead {
    bool found = false;
    std::string fault; // found: "" when the record could be read
    PlanRecord record;
};

// What is known of this boot: its ID, its time (seconds since the epoch)
// and the clock now.
struct BootFacts {
    std::string boot_id;
    std::int64_t boot = 0;
    std::int64_t now = 0;
};

// The verdict on the boot from the last record: woken by the board's
// timer when the record is a wake, written before this boot, not taken
// for another boot, and the boot came between its switch-on time less
// switch_on_slack and that time plus window seconds.
BootVerdict judge_boot(const RecordRead& read, const BootFacts& facts, int window);

// value as a shell takes it: as it stands when every byte is a letter, a
// digit or one of "-_.:@"; between double quotes when it holds a ' but
// none of "$`\; else between single quotes, a ' in it made a '?'.  A
// control character is a '?' too.
std::string shell_value(std::string_view value);

// The record file at path, read and parsed, refused unless trusted.
RecordRead read_record(const char* path);

// The verdict file at path, read and parsed, refused unless trusted.
// Returns "" and sets *verdict, or the fault; *missing is set when there
// is no file.
std::string read_verdict(const char* path, BootVerdict* verdict, bool* missing);

// Replaces the file at path with text, mode 0644, synced.  Returns 0 or
// the errno of the step that failed.
int write_state_file(const char* path, const std::string& text);

// This boot's ID from the kernel, 32 hexadecimal digits; "" when it
// cannot be read.
std::string current_boot_id();

} // namespace zelk
