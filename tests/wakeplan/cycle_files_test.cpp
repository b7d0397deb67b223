// SPDX-License-Identifier: MIT
// The record and the verdict as files: written whole, 0644, and trusted
// only as the settings file is; zelk-wakeplan --woken and --boot as black
// boxes.  /var/lib and /run are the sandbox's own, empty for each test;
// the runs are pointed at a bus address in the test's own /tmp, where no
// bus answers.

#include "standins/process.h"
#include "standins/sandbox.h"
#include "standins/text.h"
#include "tests/testbed/planner.h"
#include "tests/testbed/sandbox_test.h"
#include "wakeplan/cycle.h"
#include "wakeplan/record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using zelk::test::RunOptions;
using zelk::test::RunResult;

class CycleFiles : public zelk::test::SandboxTest
{
protected:
    void prepare() override
    {
        ASSERT_TRUE(zelk::test::cover_state_directories()) << std::strerror(errno);
        boot_id_ = zelk::current_boot_id();
        ASSERT_EQ(boot_id_.size(), 32u) << "this boot's ID";
    }

    static void put(const char* path, const std::string& text, mode_t mode = 0644)
    {
        unlink(path);
        FILE* f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr) << std::strerror(errno);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(chmod(path, mode), 0);
    }

    static std::vector<std::string> entries(const char* directory)
    {
        std::vector<std::string> names;
        DIR* d = opendir(directory);
        if (d == nullptr)
            return names;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    static RunResult wakeplan(const std::vector<std::string>& args, uid_t uid = -1)
    {
        RunOptions options;
        options.args = args;
        options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/no_bus_here"}, {"TZ", "UTC0"}};
        options.uid = uid;
        return zelk::test::run_tool("zelk-wakeplan", options);
    }

    std::string verdict(bool woken, const std::string& boot_id, const std::string& why = "")
    {
        return std::string("WOKEN=") + (woken ? "yes" : "no") + "\nBOOT_ID=" + boot_id +
               (woken ? "\nTIMER=zelk-wake-backup.timer\nDUE=1766124000\n" : "\nTIMER=\nDUE=\n") +
               "BOOT=1766123300\nSWITCH_ON=" + (woken ? "1766123400" : "") + "\nWHY=" + why + "\n";
    }

    std::string boot_id_;
};

std::string prefixed(const std::string& lines)
{
    return zelk::test::prefixed("zelk-wakeplan", lines);
}

// The stop's record: the lines of the plan, mode 0644 whatever the umask,
// and no temporary file left beside it.
TEST_F(CycleFiles, TheStopRecordsThePlanWhole)
{
    zelk::Plan plan;
    plan.kind = zelk::Plan::wake;
    plan.winner = 1;
    plan.due = 1766124000;
    plan.requested = 1766124000;
    std::vector<zelk::TimerUnit> timers(2);
    timers[0].name = "apt-daily.timer";
    timers[1].name = "zelk-wake-backup.timer";
    zelk::WakeUp wakeup = zelk::decide_wakeup(plan.requested, 1766100000);
    ASSERT_EQ(wakeup.wakeup, 1766123400) << "the switch-on time: the time less 600 s";
    mode_t old = umask(0077);
    zelk::record_plan(plan, wakeup, timers, 1766100000);
    umask(old);
    EXPECT_EQ(zelk::test::file_text(zelk::record_path),
              "PLANNED=1766100000\nACTION=wake\nSWITCH_ON=1766123400\n"
              "TIMER=zelk-wake-backup.timer\nDUE=1766124000\n");
    struct stat st {
    };
    ASSERT_EQ(stat(zelk::record_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries("/var/lib/zelk-tools"), std::vector<std::string>{"wakeplan.state"});

    plan.kind = zelk::Plan::clear;
    zelk::record_plan(plan, zelk::clear_wakeup(), timers, 1766100100);
    EXPECT_EQ(zelk::test::file_text(zelk::record_path), "PLANNED=1766100100\nACTION=clear\n");
    EXPECT_EQ(entries("/var/lib/zelk-tools"), std::vector<std::string>{"wakeplan.state"});
}

// A record is trusted only as the settings file is: a regular file,
// root's, not writable by group or others.  Refused by name.
TEST_F(CycleFiles, ARecordIsTrustedOnlyAsTheSettingsFileIs)
{
    const std::string good = "PLANNED=1\nACTION=clear\n";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;       // -1: root's
        bool directory;    // a directory at the path
        const char* fault; // "" taken
    };
    const Case cases[] = {
        {"0644, root's", 0644, static_cast<uid_t>(-1), false, ""},
        {"0600, root's", 0600, static_cast<uid_t>(-1), false, ""},
        {"writable by group", 0664, static_cast<uid_t>(-1), false,
         "/var/lib/zelk-tools/wakeplan.state: writable by group or others"},
        {"writable by others", 0646, static_cast<uid_t>(-1), false,
         "/var/lib/zelk-tools/wakeplan.state: writable by group or others"},
        {"a directory", 0755, static_cast<uid_t>(-1), true,
         "/var/lib/zelk-tools/wakeplan.state: not a regular file"},
        {"another user's", 0644, 1, false,
         "/var/lib/zelk-tools/wakeplan.state: owned by user 1, not root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) && zelk::test::only_the_user_is_mapped()) {
            std::printf("left out (only this user is mapped): %s\n", c.name);
            continue;
        }
        rmdir(zelk::record_path);
        unlink(zelk::record_path);
        if (c.directory)
            ASSERT_EQ(mkdir(zelk::record_path, c.mode), 0);
        else
            put(zelk::record_path, good, c.mode);
        if (c.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(chown(zelk::record_path, c.owner, 0), 0) << std::strerror(errno);
        }
        zelk::RecordRead read = zelk::read_record(zelk::record_path);
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.fault, c.fault);
        if (*c.fault == '\0') {
            EXPECT_EQ(read.record.action, zelk::PlanRecord::clear);
        }
    }
    rmdir(zelk::record_path);
    unlink(zelk::record_path);
    EXPECT_FALSE(zelk::read_record(zelk::record_path).found);
}

// --woken: 0 woken, 1 not, 2 cannot tell; the verdict line on standard
// output, the reason it cannot tell on standard error.
TEST_F(CycleFiles, WokenSaysTheVerdictOfThisBoot)
{
    const std::string other = "22222222222222222222222222222222";
    struct Case {
        const char* name;
        std::string text; // "" no file
        mode_t mode;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"no verdict yet", "", 0644, 2, "",
         prefixed("cannot tell: no verdict on this boot yet (/run/zelk-tools/woken is missing)\n")},
        {"woken", verdict(true, boot_id_), 0644, 0,
         "woken by the board's timer for zelk-wake-backup.timer, due 2025-12-19 06:00:00 UTC "
         "(06:00:00 UTC)\n",
         ""},
        {"not woken", verdict(false, boot_id_, "'the last plan cleared the board?s timer'"), 0644,
         1, "not woken by the board's timer (the last plan cleared the board?s timer)\n", ""},
        {"a verdict of another boot", verdict(true, other), 0644, 2, "",
         prefixed("cannot tell: no verdict on this boot yet (/run/zelk-tools/woken is of boot "
                  "22222222222222222222222222222222)\n")},
        {"writable by others", verdict(true, boot_id_), 0666, 2, "",
         prefixed("cannot tell: the verdict is refused: /run/zelk-tools/woken: writable by group "
                  "or others\n")},
        {"cut short", verdict(true, boot_id_).substr(0, 60), 0644, 2, "",
         prefixed("cannot tell: the verdict is refused: /run/zelk-tools/woken: cut short: its "
                  "last line has no end\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(zelk::verdict_path);
        if (!c.text.empty())
            put(zelk::verdict_path, c.text, c.mode);
        RunResult r = wakeplan({"--woken"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// An ordinary user may ask, and a verdict of another user is refused.
TEST_F(CycleFiles, WokenWorksForAnOrdinaryUser)
{
    ZELK_SKIP_UNLESS_OTHER_USERS("the planner cannot be run as another user");
    put(zelk::verdict_path, verdict(true, boot_id_));
    ASSERT_EQ(chmod("/run/zelk-tools", 0755), 0);
    RunResult r = wakeplan({"--woken"}, 65534);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(chown(zelk::verdict_path, 65534, 65534), 0);
    r = wakeplan({"--woken"}, 65534);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, prefixed("cannot tell: the verdict is refused: /run/zelk-tools/woken: owned "
                              "by user 65534, not root\n"));
}

// --boot never fails for a verdict it cannot make: without systemd to ask
// for the boot's time the verdict is "not woken", and says why.  Made
// once per boot: a second start keeps it.
TEST_F(CycleFiles, ABootVerdictThatCannotBeMadeIsNotWoken)
{
    put(zelk::record_path, "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER=a.timer\nDUE=3\n");
    RunResult r = wakeplan({"--boot"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string why = "the boot's time cannot be had: cannot connect to the system bus: ";
    EXPECT_EQ(r.out.rfind("not woken by the board's timer (" + why, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    std::string text = zelk::test::file_text(zelk::verdict_path);
    EXPECT_EQ(text.rfind("WOKEN=no\nBOOT_ID=" + boot_id_ +
                             "\nTIMER=\nDUE=\nBOOT=\nSWITCH_ON=\nWHY=\"" + why,
                         0),
              0u)
        << text;
    struct stat st {
    };
    ASSERT_EQ(stat(zelk::verdict_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The record is left as it was.
    EXPECT_EQ(zelk::test::file_text(zelk::record_path),
              "PLANNED=1\nACTION=wake\nSWITCH_ON=2\nTIMER=a.timer\nDUE=3\n");

    // A restart in the same boot keeps the verdict it made.
    put(zelk::verdict_path, verdict(true, boot_id_));
    r = wakeplan({"--boot"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "the verdict on this boot stands: woken by the board's timer for "
                     "zelk-wake-backup.timer, due 2025-12-19 06:00:00 UTC (06:00:00 UTC)\n");
    EXPECT_EQ(zelk::test::file_text(zelk::verdict_path), verdict(true, boot_id_));
    r = wakeplan({"--woken"});
    EXPECT_EQ(r.status, 0);

    // One of another boot is replaced.
    put(zelk::verdict_path, verdict(true, "22222222222222222222222222222222"));
    r = wakeplan({"--boot"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(zelk::test::file_text(zelk::verdict_path).rfind("WOKEN=no\nBOOT_ID=" + boot_id_, 0),
              0u);
    r = wakeplan({"--woken"});
    EXPECT_EQ(r.status, 1);
}

} // namespace
