// SPDX-License-Identifier: MIT
// zelk-fancontrol as a black box with its settings file: -c is needed,
// every bad or unsafe file is refused with each of its faults, a file of
// another user too, and the faults not shown are counted.
//
// Against the answering stand-in daemon; INTERVAL is 1 s unless a case
// says otherwise, and each case is a test of its own, so that they run
// side by side.

#include "standins/daemon.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zelk::test
{
namespace
{

using namespace std::chrono_literals;

class FanSettings : public SandboxTest
{
};

const std::string usage = fan_prefixed(expected::fancontrol_usage);

// The options of its own; the shared ones are the frame's (programs_test).
TEST_F(FanSettings, ConfigNeedsAFile)
{
    DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    RunResult r = run_tool("zelk-fancontrol", {"-c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk-fancontrol: option requires an argument -- 'c'\n" + usage);
    EXPECT_EQ(daemon.take(), Bytes{}) << "nothing sent";
}

// A file refused at start-up, by --check and by --once alike: its lines,
// status 2, and no record of any kind for the daemon.
struct Refusal {
    const char* name;
    std::function<bool()> make;
    const char* path;
    std::string err;
};

void expect_refusals(const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        ASSERT_TRUE(c.make()) << c.name << ": " << std::strerror(errno);
        for (const char* mode : {"", "--check", "--once", "--dry-run"}) {
            DaemonStandin daemon;
            ASSERT_TRUE(daemon.create());
            ASSERT_TRUE(daemon.listen());
            RunOptions options;
            options.args = {"-c", c.path};
            if (*mode != '\0')
                options.args.emplace_back(mode);
            RunResult r = run_tool("zelk-fancontrol", options);
            std::string what = std::string(c.name) + " " + mode;
            EXPECT_EQ(r.status, 2) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, fan_prefixed(c.err)) << what;
            EXPECT_EQ(daemon.take(), Bytes{}) << what;
        }
    }
}

TEST_F(FanSettings, EveryBadOrUnsafeFileIsRefused)
{
    // The first 32 faults are shown, the rest counted.
    std::string many_faults = "CURVE=1:1\n";
    std::string many_faults_err;
    for (int line = 2; line <= 41; ++line) {
        many_faults += "X=1\n";
        if (line <= 33)
            many_faults_err += "/tmp/m.conf:" + std::to_string(line) + ": unknown key \"X\"\n";
    }
    many_faults_err += "8 more faults\n";
    const std::string too_large = "CURVE=1:1\n#" + std::string(65536, 'x') + "\n";
    auto file = [](const char* path, const char* text, mode_t mode) {
        return [=] { return write_fan_config(text, path) && chmod(path, mode) == 0; };
    };
    expect_refusals({
        {"missing", [] { return true; }, "/tmp/none.conf",
         "/tmp/none.conf: cannot be opened: No such file or directory\n"},
        {"a directory", [] { return mkdir("/tmp/dir.conf", 0755) == 0; }, "/tmp/dir.conf",
         "/tmp/dir.conf: not a regular file\n"},
        {"a FIFO", [] { return mkfifo("/tmp/fifo.conf", 0600) == 0; }, "/tmp/fifo.conf",
         "/tmp/fifo.conf: not a regular file\n"},
        {"writable by the group", file("/tmp/g.conf", "CURVE=1:1\n", 0620), "/tmp/g.conf",
         "/tmp/g.conf: writable by group or others\n"},
        {"writable by others", file("/tmp/o.conf", "CURVE=1:1\n", 0602), "/tmp/o.conf",
         "/tmp/o.conf: writable by group or others\n"},
        {"an unknown key", file("/tmp/k.conf", "CURVE=1:1\nSPEED=3\n", 0644), "/tmp/k.conf",
         "/tmp/k.conf:2: unknown key \"SPEED\"\n"},
        {"no curve", file("/tmp/c.conf", "# nothing\n", 0600), "/tmp/c.conf",
         "/tmp/c.conf: CURVE is missing\n"},
        {"every fault, one line each",
         file("/tmp/e.conf", "CURVE=30:60 20:70\nINTERVAL=5\nINTERVAL=6\nREFRESH=4\n", 0600),
         "/tmp/e.conf",
         "/tmp/e.conf:1: CURVE temperatures must rise: 20 after 30\n"
         "/tmp/e.conf:3: INTERVAL given twice (first on line 2)\n"
         "/tmp/e.conf:4: REFRESH must be a number in INTERVAL..86400, here 5..86400: \"4\"\n"},
        {"larger than 64 KiB", file("/tmp/big.conf", too_large.c_str(), 0600), "/tmp/big.conf",
         "/tmp/big.conf: larger than 65536 bytes\n"},
        {"more faults than are shown", file("/tmp/m.conf", many_faults.c_str(), 0600),
         "/tmp/m.conf", many_faults_err},
        {"a symlink to a file writable by others",
         [=] {
             return file("/tmp/w.conf", "CURVE=1:1\n", 0666)() &&
                    symlink("/tmp/w.conf", "/tmp/l.conf") == 0;
         },
         "/tmp/l.conf", "/tmp/l.conf: writable by group or others\n"},
    });
}

TEST_F(FanSettings, AFileOfAnotherUserIsRefused)
{
    // Where only the user is mapped (an ordinary user's run), no file can
    // be given to another; the machine's own files of root are seen as
    // nobody's there, and serve instead.
    if (only_the_user_is_mapped()) {
        expect_refusals({
            {"owned by nobody, as seen here", [] { return true; }, "/etc/passwd",
             "/etc/passwd: owned by user 65534, neither root nor the effective user 0\n"},
        });
        return;
    }
    expect_refusals({
        {"owned by nobody",
         [] {
             return write_fan_config("CURVE=1:1\n", "/tmp/u.conf") &&
                    chown("/tmp/u.conf", 65534, 65534) == 0;
         },
         "/tmp/u.conf",
         "/tmp/u.conf: owned by user 65534, neither root nor the effective user 0\n"},
    });
}

// The faults beyond the 32 shown are counted in one line, and only they.
TEST_F(FanSettings, OnlyTheFaultsNotShownAreCountedInTheLastLine)
{
    struct Case {
        int faults;
        const char* last; // the line after the 32 shown, if any
    };
    const Case cases[] = {{31, ""}, {32, ""}, {33, "1 more faults\n"}, {100, "68 more faults\n"}};
    for (const Case& c : cases) {
        std::string text = "CURVE=1:1\n";
        std::string shown;
        for (int line = 2; line < c.faults + 2; ++line) {
            text += "X=1\n";
            if (line <= 33)
                shown += std::string(fan_config_path) + ":" + std::to_string(line) +
                         ": unknown key \"X\"\n";
        }
        ASSERT_TRUE(write_fan_config(text));
        RunResult r = run_tool("zelk-fancontrol", {"--check", "-c", fan_config_path});
        EXPECT_EQ(r.status, 2) << c.faults;
        EXPECT_EQ(r.out, "") << c.faults;
        EXPECT_EQ(r.err, fan_prefixed(shown + c.last)) << c.faults;
    }
}

} // namespace
} // namespace zelk::test
