// SPDX-License-Identifier: MIT
// The record of the last plan and the verdict on a boot, by tables: their
// texts, what the reader takes and refuses, and the verdict from a
// record, a boot time and a boot ID.

#include "wakeplan/record.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using zelk::BootFacts;
using zelk::BootVerdict;
using zelk::PlanRecord;
using zelk::RecordRead;

// Holds the plan record and the boot verdict to their exact texts and to the decision between
// them. Records built by the two helpers go through record_text and back through parse_record, and
// judge_boot turns a record that was read, the boot's facts and a window into a verdict, which
// goes through verdict_text and parse_verdict in the same way. Both parsers return an empty string
// on success and otherwise a fault that begins with the name they were given, followed by a line
// number where one line is to blame. The last test covers the quoting of shell values.
PlanRecord wake_record(std::int64_t planned, std::int64_t switch_on, const char* timer,
                       std::int64_t due, const char* used_by = "")
{
    PlanRecord r;
    r.planned = planned;
    r.action = PlanRecord::wake;
    r.switch_on = switch_on;
    r.timer = timer;
    r.due = due;
    r.used_by = used_by;
    return r;
}

// For clear and leave, which have no timer: the wake fields stay at PlanRecord's defaults, and the
// text is expected to hold PLANNED and ACTION alone.
PlanRecord other_record(std::int64_t planned, PlanRecord::Action action)
{
    PlanRecord r;
    r.planned = planned;
    r.action = action;
    return r;
}

TEST(PlanRecord, Texts)
{
    struct Case {
        const char* name;
        PlanRecord record;
        const char* text;
    };
    // The doubled backslash is C++ escaping: the name holds one backslash followed by x2d, and
    // that backslash is what calls for the quotes. 4102444800 is above 2147483647, the largest
    // signed 32-bit number, so a time narrowed on the way out or back would show.
    const Case cases[] = {
        {"a wake", wake_record(1766100000, 1766128800, "zelk-wake-backup.timer", 1766129400),
         "PLANNED=1766100000\nACTION=wake\nSWITCH_ON=1766128800\nTIMER=zelk-wake-backup.timer\n"
         "DUE=1766129400\n"},
        {"a wake taken for a boot",
         wake_record(1, 2, "a.timer", 3, "0123456789abcdef0123456789abcdef"),
         "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER=a.timer\nDUE=3\n"
         "USED_BY=0123456789abcdef0123456789abcdef\n"},
        {"a timer name with an escape is quoted", wake_record(1, 2, "zelk-wake-a\\x2db.timer", 3),
         "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER='zelk-wake-a\\x2db.timer'\nDUE=3\n"},
        {"after 2038", wake_record(4102444800, 4102448400, "y.timer", 4102449000),
         "PLANNED=4102444800\nACTION=wake\nSWITCH_ON=4102448400\nTIMER=y.timer\nDUE=4102449000\n"},
        {"a clear", other_record(1766100000, PlanRecord::clear),
         "PLANNED=1766100000\nACTION=clear\n"},
        {"a leave", other_record(1766100000, PlanRecord::leave),
         "PLANNED=1766100000\nACTION=leave\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelk::record_text(c.record), c.text);
        // And read back as written.
        PlanRecord back;
        EXPECT_EQ(zelk::parse_record("wakeplan.state", c.text, &back), "");
        EXPECT_EQ(back.planned, c.record.planned);
        EXPECT_EQ(back.action, c.record.action);
        // For clear and leave the text has no such line, so this and the fields below must come
        // back with the same defaults that the record started from.
        EXPECT_EQ(back.switch_on, c.record.switch_on);
        EXPECT_EQ(back.timer, c.record.timer);
        EXPECT_EQ(back.due, c.record.due);
        EXPECT_EQ(back.used_by, c.record.used_by);
    }
}

TEST(PlanRecord, BadRecordsAreRefusedByName)
{
    struct Case {
        const char* name;
        // A std::string and not a const char*, because one text holds a NUL byte and a pointer
        // would end there. That row passes its length, 24, for the same reason.
        std::string text;
        const char* fault;
    };
    // A last line without a newline is refused even when every key is there, since DUE=3 may be
    // the start of a longer number. A cut between lines leaves whole lines and shows up as a
    // missing key instead. The time of 1 followed by 18 zeros still fits in 64 signed bits, so it
    // takes a limit of the reader's own, not just an overflow check, to refuse it.
    const Case cases[] = {
        {"empty", "", "s: empty"},
        {"cut short in a line", "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER=a.timer\nDUE=3",
         "s: cut short: its last line has no end"},
        {"cut short between lines", "PLANNED=1\nACTION=wake\nSWITCH_ON=2\n", "s: no TIMER= line"},
        {"a wake without its time", "PLANNED=1\nACTION=wake\nTIMER=a.timer\nDUE=3\n",
         "s: no SWITCH_ON= line"},
        {"no action", "PLANNED=1\n", "s: no ACTION= line"},
        {"no time of the plan", "ACTION=clear\n", "s: no PLANNED= line"},
        {"not KEY=VALUE", "PLANNED=1\nACTION=clear\ngarbage\n", "s:3: not a KEY=VALUE line"},
        {"an unknown key", "PLANNED=1\nACTION=clear\nWHEN=2\n", "s:3: unknown key \"WHEN\""},
        {"a key twice", "PLANNED=1\nPLANNED=2\nACTION=clear\n",
         "s:2: PLANNED given twice (first on line 1)"},
        {"an odd action", "PLANNED=1\nACTION=sleep\n",
         "s:2: ACTION must be wake, clear or leave: \"sleep\""},
        {"a negative time", "PLANNED=-1\nACTION=clear\n",
         "s:1: not a time in seconds since the epoch: \"-1\""},
        {"a time with a fraction", "PLANNED=1.5\nACTION=clear\n",
         "s:1: not a time in seconds since the epoch: \"1.5\""},
        {"a time beyond any clock", "PLANNED=1000000000000000000\nACTION=clear\n",
         "s:1: not a time in seconds since the epoch: \"1000000000000000000\""},
        {"an empty time", "PLANNED=\nACTION=clear\n",
         "s:1: not a time in seconds since the epoch: \"\""},
        {"a timer that is no unit name",
         "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER=a b;rm\nDUE=3\n",
         "s:4: not a unit name: \"a b;rm\""},
        {"an empty timer", "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER=\nDUE=3\n",
         "s:4: not a unit name: \"\""},
        {"a boot ID too short", "PLANNED=1\nACTION=clear\nUSED_BY=0123\n",
         "s:3: not a boot ID of 32 hexadecimal digits: \"0123\""},
        {"a NUL byte", std::string("PLANNED=1\0\nACTION=clear\n", 24), "s:1: holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with values that no row's text contains, so a parser that stored fields before it
        // found the fault would be caught below.
        PlanRecord r = wake_record(7, 8, "untouched.timer", 9);
        EXPECT_EQ(zelk::parse_record("s", c.text, &r), c.fault);
        EXPECT_EQ(r.planned, 7) << "a refused record is left as it was";
        EXPECT_EQ(r.timer, "untouched.timer");
    }
}

// Texts that the reader accepts although record_text does not write them all in this form, so they
// are compared by field and not written out again.
TEST(PlanRecord, WhatTheReaderTakes)
{
    struct Case {
        const char* name;
        const char* text;
        PlanRecord want;
    };
    const Case cases[] = {
        {"comments and blank lines", "# the plan\n\nPLANNED=5\nACTION=clear\n",
         other_record(5, PlanRecord::clear)},
        {"a quoted timer", "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER='a\\x2db.timer'\nDUE=3\n",
         wake_record(1, 2, "a\\x2db.timer", 3)},
        {"a clear ignores no wake keys", "PLANNED=1\nACTION=clear\nSWITCH_ON=2\n",
         other_record(1, PlanRecord::clear)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanRecord r;
        ASSERT_EQ(zelk::parse_record("s", c.text, &r), "");
        EXPECT_EQ(r.planned, c.want.planned);
        EXPECT_EQ(r.action, c.want.action);
        // The wake fields count only for a wake. The clear row has a SWITCH_ON=2 that its expected
        // record lacks, so comparing them there would test something that this table does not
        // promise.
        if (c.want.action == PlanRecord::wake) {
            EXPECT_EQ(r.switch_on, c.want.switch_on);
            EXPECT_EQ(r.timer, c.want.timer);
            EXPECT_EQ(r.due, c.want.due);
        }
    }
}

// The verdict on a boot.  The record of each case was written at 1000,
// the board to switch the PC on at 100000; WOKEN_WINDOW=600 but where
// said.
TEST(BootVerdict, FromTheRecordTheBootAndItsID)
{
    const char* this_boot = "11111111111111111111111111111111";
    const char* other_boot = "22222222222222222222222222222222";
    // Wraps a record as one that was read without a fault.
    auto found = [](const PlanRecord& r) {
        RecordRead read;
        read.found = true;
        read.record = r;
        return read;
    };
    const PlanRecord wake = wake_record(1000, 100000, "zelk-wake-backup.timer", 100600);
    RecordRead missing;
    RecordRead refused;
    // Found but faulty, which must be told apart from a missing record: the reason quotes the
    // fault instead of speaking of a first boot.
    refused.found = true;
    refused.fault = "/var/lib/zelk-tools/wakeplan.state: writable by group or others";
    struct Case {
        const char* name;
        RecordRead read;
        std::int64_t boot;
        std::int64_t now;
        int window;
        bool woken;
        const char* why; // not woken
    };
    // The boot may come at most 120 s before the switch-on time, whatever the window, and at most
    // the window after it: with 100000 and 600, from 99880 to 100600, both ends included. A record
    // written at or after the boot's start belongs to this boot and says nothing about how it
    // began. One written at 186421, over a day (86400 s) after now at 100020, is reported as from
    // the future although it is later than the boot too. A record used by another boot is refused,
    // but by this one it gives the same answer again.
    const Case cases[] = {
        {"a minute before the switch-on time", found(wake), 99940, 99960, 600, true, ""},
        {"at the switch-on time", found(wake), 100000, 100020, 600, true, ""},
        {"120 s before it, at the edge", found(wake), 99880, 99900, 600, true, ""},
        {"121 s before it", found(wake), 99879, 99900, 600, false,
         "the boot came 121 s before the board was to switch the PC on"},
        {"hours before it", found(wake), 89200, 89300, 600, false,
         "the boot came 10800 s before the board was to switch the PC on"},
        {"WOKEN_WINDOW after it, at the edge", found(wake), 100600, 100700, 600, true, ""},
        {"a second later", found(wake), 100601, 100700, 600, false,
         "the boot came 601 s after the board was to switch the PC on, later than "
         "WOKEN_WINDOW=600"},
        {"a narrow window", found(wake), 100061, 100100, 60, false,
         "the boot came 61 s after the board was to switch the PC on, later than "
         "WOKEN_WINDOW=60"},
        {"a wide window", found(wake), 103600, 103700, 3600, true, ""},
        {"no record: a first boot", missing, 100000, 100020, 600, false,
         "no plan is recorded: a first boot, or no stop planned since"},
        {"a refused record", refused, 100000, 100020, 600, false,
         "the record is refused: /var/lib/zelk-tools/wakeplan.state: writable by group or "
         "others"},
        {"the last plan cleared the timer", found(other_record(1000, PlanRecord::clear)), 100000,
         100020, 600, false, "the last plan cleared the board's timer"},
        {"the last plan left the timer", found(other_record(1000, PlanRecord::leave)), 100000,
         100020, 600, false, "the last plan left the board's timer as it was"},
        {"written in this boot", found(wake_record(100010, 100000, "a.timer", 100600)), 100000,
         100020, 600, false, "the record was written in this boot, 10 s after its start"},
        {"written at the boot's second", found(wake_record(100000, 100000, "a.timer", 100600)),
         100000, 100020, 600, false, "the record was written in this boot, 0 s after its start"},
        {"from the future by more than a day",
         found(wake_record(100020 + 86401, 100000, "a.timer", 100600)), 100000, 100020, 600, false,
         "the record is from the future: written 86401 s after now"},
        {"taken for an earlier boot",
         found(wake_record(1000, 100000, "a.timer", 100600, other_boot)), 100000, 100020, 600,
         false, "the record was taken for an earlier boot, 22222222222222222222222222222222"},
        {"taken for this boot: still this boot's",
         found(wake_record(1000, 100000, "a.timer", 100600, this_boot)), 100000, 100020, 600, true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootFacts facts{this_boot, c.boot, c.now};
        BootVerdict v = zelk::judge_boot(c.read, facts, c.window);
        EXPECT_EQ(v.woken, c.woken);
        EXPECT_EQ(v.why, c.why);
        // The ID and the time of the boot are filled in whatever the verdict, also when there was
        // no record to read.
        EXPECT_EQ(v.boot_id, this_boot);
        EXPECT_EQ(v.boot, c.boot);
        if (c.woken) {
            EXPECT_EQ(v.timer, c.read.record.timer);
            EXPECT_EQ(v.due, c.read.record.due);
            // A plain number will do, as each woken row has its switch-on time at 100000.
            EXPECT_EQ(v.switch_on, 100000);
        } else {
            // A boot that was not woken must not name a timer, even when the record held a good
            // one.
            EXPECT_EQ(v.timer, "");
            EXPECT_EQ(v.due, 0);
        }
    }
}

TEST(BootVerdict, Texts)
{
    BootVerdict woken;
    woken.woken = true;
    woken.boot_id = "0123456789abcdef0123456789abcdef";
    woken.timer = "zelk-wake-backup.timer";
    woken.due = 100600;
    woken.boot = 99940;
    woken.switch_on = 100000;
    // The timer and the two times stay unset, and the text shows them as empty values, not as 0.
    // The reason holds single quotes and a newline: it is expected in double quotes, with the
    // newline turned into a question mark so that the value stays on its line.
    BootVerdict not_woken;
    not_woken.boot_id = "0123456789abcdef0123456789abcdef";
    not_woken.boot = 99940;
    not_woken.why = "it's 'odd'\nhere";
    struct Case {
        const char* name;
        BootVerdict verdict;
        const char* text;
    };
    const Case cases[] = {
        {"woken", woken,
         "WOKEN=yes\nBOOT_ID=0123456789abcdef0123456789abcdef\nTIMER=zelk-wake-backup.timer\n"
         "DUE=100600\nBOOT=99940\nSWITCH_ON=100000\nWHY=\n"},
        {"not woken, a why with quotes and a newline", not_woken,
         "WOKEN=no\nBOOT_ID=0123456789abcdef0123456789abcdef\nTIMER=\nDUE=\nBOOT=99940\n"
         "SWITCH_ON=\nWHY=\"it's 'odd'?here\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelk::verdict_text(c.verdict), c.text);
        BootVerdict back;
        // The reason is left out of the comparisons below because its newline became a question
        // mark in the text and cannot be restored.
        ASSERT_EQ(zelk::parse_verdict("woken", c.text, &back), "");
        EXPECT_EQ(back.woken, c.verdict.woken);
        EXPECT_EQ(back.boot_id, c.verdict.boot_id);
        EXPECT_EQ(back.timer, c.verdict.timer);
        // An empty DUE= must read back as the value of a due time that was never set.
        EXPECT_EQ(back.due, c.verdict.due);
        EXPECT_EQ(back.boot, c.verdict.boot);
        EXPECT_EQ(back.switch_on, c.verdict.switch_on);
    }
}

TEST(BootVerdict, BadVerdictsAreRefused)
{
    // Valid lines to complete a text, so that the fault can only come from the WOKEN or BOOT_ID
    // line before them.
    const std::string good_tail = "TIMER=\nDUE=\nBOOT=5\nSWITCH_ON=\nWHY=x\n";
    struct Case {
        const char* name;
        std::string text;
        const char* fault;
    };
    // WHY is the last line written, so its absence gives away a text cut between two lines. A boot
    // ID in capitals is refused although its digits are hexadecimal.
    const Case cases[] = {
        {"empty", "", "woken: empty"},
        {"cut short", "WOKEN=yes\nBOOT_ID=0123456789abcdef0123456789abcdef\nTIMER=a.timer",
         "woken: cut short: its last line has no end"},
        {"no WHY",
         "WOKEN=no\nBOOT_ID=0123456789abcdef0123456789abcdef\nTIMER=\nDUE=\nBOOT=5\n"
         "SWITCH_ON=\n",
         "woken: no WHY= line"},
        {"WOKEN neither yes nor no",
         "WOKEN=1\nBOOT_ID=0123456789abcdef0123456789abcdef\n" + good_tail,
         "woken:1: WOKEN must be yes or no: \"1\""},
        {"a boot ID in capitals",
         "WOKEN=no\nBOOT_ID=0123456789ABCDEF0123456789ABCDEF\n" + good_tail,
         "woken:2: not a boot ID of 32 hexadecimal digits: \"0123456789ABCDEF0123456789ABCDEF\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootVerdict v;
        EXPECT_EQ(zelk::parse_verdict("woken", c.text, &v), c.fault);
    }
}

TEST(PlanRecord, ShellValues)
{
    struct Case {
        const char* value;
        const char* shown;
    };
    // Single quotes are the rule, as the shell expands nothing inside them. A value with a single
    // quote in it gets double quotes, but the shell would expand $HOME there, so with both in one
    // value the single quotes stay and the inner quote becomes a question mark. A tab becomes one
    // too.
    const Case cases[] = {
        {"zelk-wake-a.timer", "zelk-wake-a.timer"},
        {"a@b:c_d", "a@b:c_d"},
        {"", ""},
        {"a b", "'a b'"},
        {"a\\x2d", "'a\\x2d'"},
        {"$(rm)", "'$(rm)'"},
        {"it's", "\"it's\""},
        {"it's $HOME", "'it?s $HOME'"},
        {"a\tb", "'a?b'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zelk::shell_value(c.value), c.shown) << c.value;
}

} // namespace
