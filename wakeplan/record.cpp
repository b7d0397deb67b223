// SPDX-License-Identifier: MIT
// The record of the last plan, the verdict on this boot, and their files.
//
// Both files are read by the settings reader with a table of their keys,
// after it judged the file whole: a record that is empty, cut short, not
// KEY=VALUE lines, holds an unknown key or lacks one is refused, and a
// refused record never makes a boot the board's.

#include "wakeplan/record.h"

#include "support/fd.h"
#include "support/replace_file.h"
#include "support/settings.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk
{

namespace
{

// Seconds since the epoch: digits alone, below 10^18.
bool parse_seconds(std::string_view text, std::int64_t* value)
{
    // Eighteen digits give at most 999999999999999999, well below the 64-bit limit of about 9.2 *
    // 10^18, so the multiplication below cannot overflow. A sign or a space is refused too, and
    // *value is written only on success.
    if (text.empty() || text.size() > 18)
        return false;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *value = n;
    return true;
}

bool is_unit_name(std::string_view text)
{
    return !text.empty() && text.size() <= 255 && std::all_of(text.begin(), text.end(), [](char c) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return letter || c == ':' || c == '_' || c == '.' || c == '\\' || c == '@' || c == '-';
    });
}

// Lower case and without dashes, the form current_boot_id() returns: judge_boot() compares IDs as
// plain text, so a second spelling of the same ID would look like another boot.
bool is_boot_id(std::string_view text)
{
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A time key; empty_is_none: an empty value is 0.
template <class S, std::int64_t S::*field, bool empty_is_none>
void store_seconds(S& s, std::string_view value, const SettingsLine& line)
{
    // The empty value has to be tested first, as parse_seconds() refuses it. verdict_text() writes
    // a time of 0 as nothing, and this reads it back as 0; in a record an empty time is a fault.
    if (empty_is_none && value.empty())
        s.*field = 0;
    else if (!parse_seconds(value, &(s.*field)))
        line.fault("not a time in seconds since the epoch: \"%s\"", shown(value).text);
}

// The field is a template argument, so that each key gets a plain function of its own for the
// table. An empty name is allowed in a verdict, where no timer is named unless the board woke the
// PC.
template <class S, std::string S::*field, bool empty_allowed>
void store_unit(S& s, std::string_view value, const SettingsLine& line)
{
    if ((empty_allowed && value.empty()) || is_unit_name(value))
        s.*field = std::string(value);
    else
        line.fault("not a unit name: \"%s\"", shown(value).text);
}

// An empty ID is a fault here, so a writer must leave the whole line out when it has none.
template <class S, std::string S::*field>
void store_boot_id(S& s, std::string_view value, const SettingsLine& line)
{
    if (is_boot_id(value))
        s.*field = std::string(value);
    else
        line.fault("not a boot ID of 32 hexadecimal digits: \"%s\"", shown(value).text);
}

// The three words are those record_text() writes; a new action needs its word in both places.
void store_action(PlanRecord& r, std::string_view value, const SettingsLine& line)
{
    if (value == "wake")
        r.action = PlanRecord::wake;
    else if (value == "clear")
        r.action = PlanRecord::clear;
    else if (value == "leave")
        r.action = PlanRecord::leave;
    else
        line.fault("ACTION must be wake, clear or leave: \"%s\"", shown(value).text);
}

void store_woken(BootVerdict& v, std::string_view value, const SettingsLine& line)
{
    if (!parse_yes_no(value, &v.woken))
        line.fault("WOKEN must be yes or no: \"%s\"", shown(value).text);
}

void store_why(BootVerdict& v, std::string_view value, const SettingsLine& line)
{
    // Any text: the line has nothing to report.
    static_cast<void>(line);
    v.why = std::string(value);
}

// The position of a key here is also its index in the tables of required keys and in the lines
// array that parse_file() fills.
constexpr SettingsKey<PlanRecord> record_keys[] = {
    own_key("PLANNED", store_seconds<PlanRecord, &PlanRecord::planned, false>),
    own_key("ACTION", store_action),
    own_key("SWITCH_ON", store_seconds<PlanRecord, &PlanRecord::switch_on, false>),
    own_key("TIMER", store_unit<PlanRecord, &PlanRecord::timer, false>),
    own_key("DUE", store_seconds<PlanRecord, &PlanRecord::due, false>),
    own_key("USED_BY", store_boot_id<PlanRecord, &PlanRecord::used_by>),
};
// Given in every record, and in that of a wake.
constexpr bool record_required[] = {true, true, false, false, false, false};
// USED_BY stays optional even for a wake: a record that no boot has taken yet has no such line.
constexpr bool wake_required[] = {true, true, true, true, true, false};

constexpr SettingsKey<BootVerdict> verdict_keys[] = {
    own_key("WOKEN", store_woken),
    own_key("BOOT_ID", store_boot_id<BootVerdict, &BootVerdict::boot_id>),
    own_key("TIMER", store_unit<BootVerdict, &BootVerdict::timer, true>),
    own_key("DUE", store_seconds<BootVerdict, &BootVerdict::due, true>),
    own_key("BOOT", store_seconds<BootVerdict, &BootVerdict::boot, true>),
    own_key("SWITCH_ON", store_seconds<BootVerdict, &BootVerdict::switch_on, true>),
    own_key("WHY", store_why),
};
// Every key must be there although several values may be empty: verdict_text() writes all seven
// lines each time, so a lacking one means the file is not whole.
constexpr bool verdict_required[] = {true, true, true, true, true, true, true};

// These catch a key added to one table and not to the other. They compare lengths only: keys put
// in a different order still compile and would make the wrong ones required.
static_assert(std::size(record_required) == std::size(record_keys));
static_assert(std::size(wake_required) == std::size(record_keys));
static_assert(std::size(verdict_required) == std::size(verdict_keys));

// Keeps the first fault line.
FaultSink first_fault(std::string* to)
{
    // The lambda captures nothing and gets the string as its context, so the string must outlive
    // the SettingsFile that holds the sink. Later faults are dropped once it has text.
    return {[](void* context, const char* line) {
                auto* first = static_cast<std::string*>(context);
                if (first->empty())
                    *first = line;
            },
            to};
}

// Parses the text of a whole file into *out: "" or the first fault.
// lines[i] is the line of keys[i], 0 when it is not given.
template <class S, std::size_t N>
std::string parse_file(SettingsFile& file, const char* name, std::string_view text,
                       const SettingsKey<S> (&keys)[N], S* out, const std::string& fault,
                       int (&lines)[N])
{
    // This comes before the look at the last byte, since back() on an empty text is undefined.
    if (text.empty())
        return std::string(name) + ": empty";
    // Without this a file cut inside its last number could pass: "DUE=1797" is still a valid time,
    // only a wrong one.
    if (text.back() != '\n')
        return std::string(name) + ": cut short: its last line has no end";
    // Parsing goes into a local, so *out stays as it was when anything is refused. The fault
    // parameter must refer to the very string the file's sink writes to: it is still empty at the
    // call and holds the first fault after parse().
    S s;
    file.parse(text, keys, &s, lines);
    if (file.faults() > 0)
        return fault;
    *out = s;
    return "";
}

// "" when every key required is given, else which is not.
template <class S, std::size_t N>
std::string missing_key(const char* name, const SettingsKey<S> (&keys)[N],
                        const bool (&required)[N], const int (&lines)[N])
{
    // The first lacking key in table order is the one reported.
    for (std::size_t i = 0; i < N; ++i)
        if (required[i] && lines[i] == 0)
            return std::string(name) + ": no " + keys[i].name + "= line";
    return "";
}

std::string parse_record_in(SettingsFile& file, const char* name, std::string_view text,
                            PlanRecord* record, const std::string& fault)
{
    // The action decides what else is required, so it is looked at only after the text parsed
    // without a fault: ACTION=clear passes with PLANNED alone, ACTION=wake needs SWITCH_ON, TIMER
    // and DUE as well. A record without ACTION is refused by both tables.
    PlanRecord r;
    int lines[std::size(record_keys)] = {};
    std::string why = parse_file(file, name, text, record_keys, &r, fault, lines);
    if (why.empty())
        why = missing_key(name, record_keys,
                          r.action == PlanRecord::wake ? wake_required : record_required, lines);
    if (why.empty())
        *record = r;
    return why;
}

std::string parse_verdict_in(SettingsFile& file, const char* name, std::string_view text,
                             BootVerdict* verdict, const std::string& fault)
{
    BootVerdict v;
    int lines[std::size(verdict_keys)] = {};
    std::string why = parse_file(file, name, text, verdict_keys, &v, fault, lines);
    if (why.empty())
        why = missing_key(name, verdict_keys, verdict_required, lines);
    if (why.empty())
        *verdict = v;
    return why;
}

// Reads the file at path whole, refused unless trusted; then parse(file,
// text) judges its text.  *missing: there is nothing at path.
template <class Parse>
std::string read_trusted(const char* path, bool* missing, std::string* fault, Parse&& parse)
{
    // lstat() does not follow a link, so a link that leads nowhere counts as present and goes on
    // to the reader. Only ENOENT means missing; after another error the file is opened all the
    // same, so that the failure is not taken for a missing record.
    struct stat st {
    };
    *missing = lstat(path, &st) != 0 && errno == ENOENT;
    if (*missing)
        return "";
    SettingsFile file(path, first_fault(fault));
    // Asked for only when a path is read: parse_record() and parse_verdict() judge a text they are
    // handed and know nothing of a file's owner.
    file.require_root();
    std::string text(settings_max_size + 1, '\0');
    std::size_t length = 0;
    if (!file.read_text(text.data(), &length))
        return *fault;
    // Cuts off the unused zero bytes, so that the last byte parse_file() looks at is the last one
    // read.
    text.resize(length);
    return parse(file, text);
}

std::string seconds_text(std::int64_t s)
{
    return std::to_string(s) + " s";
}

} // namespace

// Gives a value a form that fits after KEY= on one line for a shell. A plain value, the empty one
// included, is returned bare; others are quoted, and what cannot be kept between the quotes
// becomes a question mark, so the text read back may differ from the value.
std::string shell_value(std::string_view value)
{
    bool plain = true;
    for (char c : value) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        plain = plain && (letter || c == '-' || c == '_' || c == '.' || c == ':' || c == '@');
    }
    if (plain)
        return std::string(value);
    // Between double quotes when that keeps a ' and a shell takes nothing
    // else in it for more than itself; nothing may end the quotes or the line.
    bool apostrophe = value.find('\'') != std::string_view::npos;
    // The value don't comes out as "don't" with its apostrophe kept. With a $ in it as well, as in
    // don't $x, single quotes are chosen and the apostrophe is lost: 'don?t $x'.
    char quote = apostrophe && value.find_first_of("\"$`\\") == std::string_view::npos ? '"' : '\'';
    std::string quoted(1, quote);
    for (char c : value) {
        // Between double quotes the value holds no '"'.
        bool kept = static_cast<unsigned char>(c) >= 0x20 && (c != '\'' || quote == '"');
        quoted += kept ? c : '?';
    }
    return quoted + quote;
}

std::string record_text(const PlanRecord& record)
{
    // Indexed by the value of record.action, so the words must stand in the order of that enum.
    static const char* const actions[] = {"wake", "clear", "leave"};
    std::string text =
        "PLANNED=" + std::to_string(record.planned) + "\nACTION=" + actions[record.action] + "\n";
    if (record.action == PlanRecord::wake)
        text += "SWITCH_ON=" + std::to_string(record.switch_on) +
                "\nTIMER=" + shell_value(record.timer) + "\nDUE=" + std::to_string(record.due) +
                "\n";
    // Left out while empty, as an empty ID would make the reader refuse the whole record.
    if (!record.used_by.empty())
        text += "USED_BY=" + record.used_by + "\n";
    return text;
}

std::string parse_record(const char* name, std::string_view text, PlanRecord* record)
{
    // Declared before the file, whose sink keeps a pointer to it. The name serves for messages
    // alone; nothing is opened here.
    std::string fault;
    SettingsFile file(name, first_fault(&fault));
    return parse_record_in(file, name, text, record, fault);
}

std::string verdict_text(const BootVerdict& v)
{
    // A time of 0 stands for none and is written as an empty value, which the verdict's keys read
    // back as 0.
    auto time = [](std::int64_t t) { return t == 0 ? std::string() : std::to_string(t); };
    return std::string("WOKEN=") + (v.woken ? "yes" : "no") + "\nBOOT_ID=" + v.boot_id +
           "\nTIMER=" + shell_value(v.timer) + "\nDUE=" + time(v.due) + "\nBOOT=" + time(v.boot) +
           "\nSWITCH_ON=" + time(v.switch_on) + "\nWHY=" + shell_value(v.why) + "\n";
}

std::string parse_verdict(const char* name, std::string_view text, BootVerdict* verdict)
{
    std::string fault;
    SettingsFile file(name, first_fault(&fault));
    return parse_verdict_in(file, name, text, verdict, fault);
}

// Goes through the reasons against a wake-up in order and keeps the first that applies; the boot
// is the board's only when none does. The order matters: the record's fields mean something only
// once it was found and not refused, and its times are compared only for a wake.
BootVerdict judge_boot(const RecordRead& read, const BootFacts& facts, int window)
{
    BootVerdict v;
    v.boot_id = facts.boot_id;
    v.boot = facts.boot;
    const PlanRecord& r = read.record;
    // Kept even when the boot turns out not to be the board's, so that the verdict still tells
    // when the PC was to be switched on. The timer and its due time are filled in only for a woken
    // boot.
    if (read.found && read.fault.empty() && r.action == PlanRecord::wake)
        v.switch_on = r.switch_on;
    if (!read.found) {
        v.why = "no plan is recorded: a first boot, or no stop planned since";
    } else if (!read.fault.empty()) {
        v.why = "the record is refused: " + read.fault;
    } else if (r.planned > facts.now + record_future_limit) {
        v.why = "the record is from the future: written " + seconds_text(r.planned - facts.now) +
                " after now";
    } else if (r.action == PlanRecord::clear) {
        v.why = "the last plan cleared the board's timer";
    } else if (r.action == PlanRecord::leave) {
        v.why = "the last plan left the board's timer as it was";
    } else if (r.planned >= facts.boot) {
        // A plan for this boot must have been written before it began. One written in the very
        // second of the start counts as written in this boot.
        v.why = "the record was written in this boot, " + seconds_text(r.planned - facts.boot) +
                " after its start";
    } else if (!r.used_by.empty() && r.used_by != facts.boot_id) {
        // A record already taken by this same boot passes, so judging again in one boot does not
        // turn the verdict round.
        v.why = "the record was taken for an earlier boot, " + r.used_by;
    } else if (facts.boot < r.switch_on - switch_on_slack) {
        v.why = "the boot came " + seconds_text(r.switch_on - facts.boot) +
                " before the board was to switch the PC on";
    } else if (facts.boot > r.switch_on + window) {
        v.why = "the boot came " + seconds_text(facts.boot - r.switch_on) +
                " after the board was to switch the PC on, later than WOKEN_WINDOW=" +
                std::to_string(window);
    } else {
        // Both ends of the span belong to it. With a switch-on at 10000 and a window of 600 a boot
        // at 10600 is the board's, and one at 10601 is refused as 601 s late; on the early side
        // switch_on_slack is allowed in the same way.
        v.woken = true;
        v.timer = r.timer;
        v.due = r.due;
    }
    return v;
}

// With no file the fault is empty too, so found must be looked at before an empty fault is read as
// a good record. After a refusal the record keeps its defaults.
RecordRead read_record(const char* path)
{
    RecordRead read;
    bool missing = false;
    std::string fault;
    read.fault =
        read_trusted(path, &missing, &fault, [&](SettingsFile& file, const std::string& text) {
            return parse_record_in(file, path, text, &read.record, fault);
        });
    read.found = !missing;
    return read;
}

// An empty result means either a verdict read or no file at all; *missing tells which. *verdict is
// written only when the whole text was accepted.
std::string read_verdict(const char* path, BootVerdict* verdict, bool* missing)
{
    std::string fault;
    return read_trusted(path, missing, &fault, [&](SettingsFile& file, const std::string& text) {
        return parse_verdict_in(file, path, text, verdict, fault);
    });
}

int write_state_file(const char* path, const std::string& text)
{
    return replace_file(path, text.data(), text.size(), true);
}

std::string current_boot_id()
{
    // The kernel gives 36 characters, four of them dashes, and a line feed; dropping those five
    // leaves the 32 digits. If the open or the read fails, n is -1, the loop does not run and the
    // result is empty.
    Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char text[64] = {};
    ssize_t n = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
    std::string id;
    for (ssize_t i = 0; i < n; ++i)
        if (text[i] != '-' && text[i] != '\n')
            id += text[i];
    return is_boot_id(id) ? id : std::string();
}

} // namespace zelk
