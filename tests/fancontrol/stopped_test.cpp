// SPDX-License-Identifier: MIT
// zelk-fancontrol --stopped, as systemd runs it after the service ended:
// FAILSAFE_PWM after every end but a clean stop or a file refused at
// start, 255 when the settings cannot be read.

#include "fancontrol/fancontrol.h"
#include "standins/daemon.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using zelk::test::Bytes;
using zelk::test::RunOptions;
using zelk::test::RunResult;

// One row for zelk::failsafe_due. The strings are passed on as they stand, so null (unset) and ""
// (set but empty) are separate cases.
struct EndCase {
    const char* result; // $SERVICE_RESULT, null when unset
    const char* status; // $EXIT_STATUS
    bool failsafe;
};

// Every result systemd 252 gives a service, with the status it goes with.
TEST(ServiceEnd, TheFailsafeIsDueAfterEveryEndButACleanStopOrARefusedFile)
{
    // False comes from two rules: the result "success" whatever the status, and "exit-code"
    // together with the status "2". The row "02" shows that the status is compared as text, not as
    // a number, and the row with "2" but no result shows that the status alone excuses nothing.
    const EndCase cases[] = {
        {"success", "0", false},
        {"success", "TERM", false}, // a SuccessExitStatus= signal
        {"exit-code", "2", false},  // the settings refused at start
        {"exit-code", "1", true},
        {"exit-code", "203", true}, // the program could not be run
        {"exit-code", "02", true},
        {"exit-code", nullptr, true},
        {"signal", "KILL", true},
        {"signal", "TERM", true},
        {"core-dump", "SEGV", true},
        {"watchdog", "ABRT", true},
        {"oom-kill", "KILL", true},
        {"timeout", "TERM", true},
        {"resources", nullptr, true},
        {"protocol", nullptr, true},
        {"start-limit-hit", nullptr, true},
        {nullptr, nullptr, true}, // run by hand
        {nullptr, "2", true},
        {"", "", true},
    };
    for (const EndCase& c : cases)
        EXPECT_EQ(zelk::failsafe_due(c.result, c.status), c.failsafe)
            << (c.result != nullptr ? c.result : "(unset)") << " "
            << (c.status != nullptr ? c.status : "(unset)");
}

constexpr const char* config_path = "/tmp/fan.conf";

// True only when the text was written, the stream closed and the mode set. fclose stands first in
// the chain so that the stream is closed even after a failed fputs, and because buffered text may
// fail to reach the file only then. chmod sets the exact mode, which fopen leaves to the umask.
bool write_file(const char* path, const std::string& text, mode_t mode)
{
    FILE* f = std::fopen(path, "w");
    if (f == nullptr)
        return false;
    bool written = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written && chmod(path, mode) == 0;
}

struct StopCase {
    const char* name;
    const char* result; // $SERVICE_RESULT, null when unset
    const char* status; // $EXIT_STATUS, null when unset
    const char* config; // the file's text, null for none
    bool dry_run;
    // Empty when nothing may be sent, else 0x07 and the PWM value. The 0x07 is not the EXIT_PWM=7
    // of the good file: the cases without that setting expect it too.
    Bytes record;    // what the daemon gets
    // Empty means that standard error stays empty, without even the prefix.
    std::string err; // behind "zelk-fancontrol: "
};

class Stopped : public zelk::test::DaemonTest
{
protected:
    void prepare() override
    {
        // The cases say which of these the program sees.
        unsetenv("SERVICE_RESULT");
        unsetenv("EXIT_STATUS");
    }
};

TEST_F(Stopped, SendsTheFailsafeValueOnlyWhenTheEndCallsForIt)
{
    const char* good = "CURVE=30:60 45:120\nFAILSAFE_PWM=222\nEXIT_PWM=7\n";
    const char* bad = "CURVE=30:60 45:120\nFAILSAFE_PWM=222\nSPEED=3\n";
    // The refused file expects no output though it is still bad: when no failsafe is due, its
    // faults are not reported.
    const StopCase cases[] = {
        {"a clean stop", "success", "0", good, false, {}, ""},
        {"a file refused at start", "exit-code", "2", bad, false, {}, ""},
        {"killed",
         "signal",
         "KILL",
         good,
         false,
         {0x07, 222},
         "the service ended with signal (KILL): PWM 222\n"},
        {"the watchdog's kill",
         "watchdog",
         "ABRT",
         good,
         false,
         {0x07, 222},
         "the service ended with watchdog (ABRT): PWM 222\n"},
        {"ended with 1",
         "exit-code",
         "1",
         good,
         false,
         {0x07, 222},
         "the service ended with exit-code (1): PWM 222\n"},
        {"run by hand",
         nullptr,
         nullptr,
         good,
         false,
         {0x07, 222},
         "the service ended with no result (no status): PWM 222\n"},
        {"a crash with a file gone bad since",
         "core-dump",
         "SEGV",
         bad,
         false,
         {0x07, 255},
         std::string(config_path) + ":3: unknown key \"SPEED\"\n" +
             "the service ended with core-dump (SEGV): PWM 255\n"},
        {"a crash with the file gone",
         "core-dump",
         "SEGV",
         nullptr,
         false,
         {0x07, 255},
         std::string(config_path) + ": cannot be opened: No such file or directory\n" +
             "the service ended with core-dump (SEGV): PWM 255\n"},
        {"a dry run",
         "signal",
         "KILL",
         good,
         true,
         {},
         "the service ended with signal (KILL): PWM 222 (not sent)\n"},
    };
    for (const StopCase& c : cases) {
        // Removes the previous case's file, so that a case with a null config finds none. The
        // first case has nothing to remove, so the result is ignored.
        unlink(config_path);
        if (c.config != nullptr) {
            ASSERT_TRUE(write_file(config_path, c.config, 0600)) << c.name;
        }
        RunOptions options;
        options.args = {"--stopped", "-c", config_path};
        if (c.dry_run)
            options.args.emplace_back("--dry-run");
        if (c.result != nullptr)
            options.env.emplace_back("SERVICE_RESULT", c.result);
        if (c.status != nullptr)
            options.env.emplace_back("EXIT_STATUS", c.status);
        RunResult r = zelk::test::run_tool("zelk-fancontrol", options);
        // 0 in every case, even with settings that cannot be read: falling back to 255 counts as
        // success.
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err.empty() ? "" : zelk::test::prefixed("zelk-fancontrol", c.err))
            << c.name;
        EXPECT_EQ(daemon_.take(), c.record) << c.name;
    }
}

TEST_F(Stopped, AFailsafeValueThatCannotBeSentEndsWith2)
{
    ASSERT_TRUE(write_file(config_path, "CURVE=30:60\nFAILSAFE_PWM=222\n", 0600));
    // Makes the send itself fail: the settings are good and 222 is decided, but the FIFO cannot be
    // opened.
    daemon_.close_input();
    RunOptions options;
    options.args = {"--stopped", "-c", config_path};
    options.env = {{"SERVICE_RESULT", "signal"}, {"EXIT_STATUS", "KILL"}};
    RunResult r = zelk::test::run_tool("zelk-fancontrol", options);
    EXPECT_EQ(r.status, 2);
    // The value is announced before it is sent, so that line stands first even though the send
    // fails.
    EXPECT_EQ(r.err, zelk::test::prefixed("zelk-fancontrol",
                                          "the service ended with signal (KILL): PWM 222\n"
                                          "Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!\n"));
}

} // namespace
