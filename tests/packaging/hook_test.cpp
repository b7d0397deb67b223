// SPDX-License-Identifier: MIT
// The system-shutdown hook as systemd runs it, with its configuration in a
// private /etc/default, the controller on a pseudo-terminal and a stand-in
// /dev/kmsg in the sandbox's /dev; and its install step, run by itself.

#include "standins/controller.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef ZELK_CMAKE_COMMAND
#error "ZELK_CMAKE_COMMAND must name the cmake that builds the suite"
#endif

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::RunResult;

constexpr const char* config = "/etc/default/zelk-tools";
constexpr const char* kmsg = "/dev/kmsg";
// The end of every refusal by the hook. It holds the line end, so finding it at the end of the
// output also shows that the line is complete.
const std::string no_power = "; the board is not told to cut the power\n";

// Replaces the file's content. Binary mode keeps bytes such as the "\r\n" of the CRLF cases as
// given. It makes no directories and reports no failure, so a missing directory shows only in the
// checks that follow.
void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The source tree, reachable again when it lies below the sandbox's /tmp.
bool keep_source_visible()
{
    std::string source = ZELK_SOURCE_DIR;
    // A source in /tmp/src is asked to be kept visible, while one in /home/src skips the call and
    // counts as visible at once.
    return source.compare(0, 5, "/tmp/") != 0 || zelk::test::keep_visible(source);
}

// Runs a hook as systemd does, with the arguments given.
RunResult run_hook(const std::string& hook, const std::vector<std::string>& args)
{
    zelk::test::RunOptions options;
    // The script's path comes first for /bin/sh, and args follow as its $1 and onwards, which is
    // where systemd puts the verb.
    options.args = {hook};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"PATH", "/nonexistent"}}; // the hook trusts no PATH
    options.limit = 5000ms;                   // a hook that blocks holds up the power-off
    return zelk::test::run_tool("/bin/sh", options);
}

// Runs the installed-style hook against three replaceable things: the configuration file,
// /dev/kmsg and the controller. run() sets up the first two for each call, while the controller is
// attached once in prepare() and stays until a test drops it.
class ShutdownHook : public zelk::test::SandboxTest
{
protected:
    void prepare() override
    {
        ASSERT_TRUE(zelk::test::keep_tools_visible());
        ASSERT_TRUE(keep_source_visible());
        ASSERT_TRUE(zelk::test::cover_directory("/etc/default")) << "a private /etc/default";
        // Set between the mount and the controller, so that TearDown() undoes the mount even if
        // attach() fails.
        covered_ = true;
        controller_.emplace();
        ASSERT_TRUE(controller_->attach());
    }
    void TearDown() override
    {
        // Only a mount made by prepare() may be undone here. It goes before the sandbox's own
        // TearDown().
        if (covered_)
            umount2("/etc/default", MNT_DETACH);
        remove_kmsg();
        SandboxTest::TearDown();
    }

    // The sandbox's /dev/kmsg: a plain file that collects what is written.
    static void remove_kmsg()
    {
        // Clears the path whatever a test put there: a bind mount, a plain file or a directory.
        // The mount must go first, as a mount point cannot be unlinked. unlink() then takes a file
        // and rmdir() a directory, and the calls that do not fit fail without effect.
        umount2(kmsg, MNT_DETACH);
        unlink(kmsg);
        rmdir(kmsg);
    }

    // Runs the hook with args, its configuration holding text (none: no
    // file), with an empty stand-in /dev/kmsg unless keep_kmsg.
    RunResult run(const std::optional<std::string>& text, const std::vector<std::string>& args,
                  bool keep_kmsg = false)
    {
        // Starts each case from an empty path, so that no text means no file and not the file of
        // the case before.
        unlink(config);
        if (text)
            write_text(config, *text);
        return run_as_placed(args, keep_kmsg);
    }

    // The same with whatever is at the configuration's path now.
    static RunResult run_as_placed(const std::vector<std::string>& args, bool keep_kmsg)
    {
        // The path is cleared before the file is written, as a directory or mount left there would
        // get in the way. An empty file lets the tests compare the log as a whole.
        if (!keep_kmsg) {
            remove_kmsg();
            write_text(kmsg, "");
        }
        return run_hook(zelk::test::tool_path("zelk-poweroff"), args);
    }

    // What the controller received within the time a sent frame needs.
    Bytes received(bool expected)
    {
        // Asks for the 18 bytes of one frame, with a long limit when one is due and a short one
        // when only silence is expected.
        Bytes frame = controller_->receive(18, expected ? 1000ms : 50ms);
        // A stray byte after the frame is added to it and so breaks the comparison in the tests.
        // In the silent cases it gives a late byte another 20ms to show up.
        Bytes more = controller_->receive(1, 20ms);
        frame.insert(frame.end(), more.begin(), more.end());
        return frame;
    }

    // Optional, so that tests can run the hook with no controller and attach a new one later.
    std::optional<zelk::test::ControllerStandin> controller_;
    bool covered_ = false;
};

// Reads the packaged default from the source tree. prepare() must have kept that tree visible, or
// the text would not be the shipped one.
std::string shipped()
{
    return zelk::test::file_text(std::string(ZELK_SOURCE_DIR) + "/packaging/zelk-tools.default");
}

// The value is not quoted or escaped, so a case controls each byte behind the equals sign. The
// comment line in front shows that the hook finds the assignment below other lines.
std::string with_delay(const std::string& value)
{
    return "# comment\nZELK_POWEROFF_DELAY=" + value + "\n";
}

// What ZelkPowerOff, not the hook, prints on success. The tests need the two apart, because only
// the hook's own lines belong in the kernel log.
std::string sent_line(int seconds)
{
    return "ZelkPowerOff: Send 'Power-Off in " + std::to_string(seconds) +
           " seconds' to ATMEL-Controller.\n";
}

// For a refusal, saying is the text between the hook's name and the configuration's path, and so
// ends in "in". An empty saying with no seconds stands for a run that must stay silent.
struct Case {
    const char* name;
    std::optional<std::string> config;
    std::vector<std::string> args;
    int seconds;        // the delay of the frame sent, 0: nothing sent
    const char* saying; // on standard error, "" for nothing
};

TEST_F(ShutdownHook, CutsThePowerOnlyOnPoweroffWithAValidDelay)
{
    // The last assignment alone decides: ten then 8 sends 8, while 8 then ten sends nothing. One
    // carriage return counts as part of the line end, so 10\r\r\n leaves one over and is reported
    // as 10?. Control characters are shown as question marks, which turns the escape, tab and
    // delete of the long case into 1?[2J?0?. Other refused values must appear unchanged, even
    // where echo or printf would interpret them.
    const Case cases[] = {
        {"poweroff, 1 second", with_delay("1"), {"poweroff"}, 1, ""},
        {"poweroff, 10 seconds", with_delay("10"), {"poweroff"}, 10, ""},
        {"poweroff, 255 seconds", with_delay("255"), {"poweroff"}, 255, ""},
        {"a value in double quotes", with_delay("\"30\""), {"poweroff"}, 30, ""},
        {"a value in single quotes", with_delay("'31'"), {"poweroff"}, 31, ""},
        {"a last line without a line end",
         "# comment\nZELK_POWEROFF_DELAY=12",
         {"poweroff"},
         12,
         ""},
        {"the last of several assignments",
         "ZELK_POWEROFF_DELAY=5\nZELK_POWEROFF_DELAY=9\n",
         {"poweroff"},
         9,
         ""},
        {"a valid one after a bad one",
         "ZELK_POWEROFF_DELAY=ten\nZELK_POWEROFF_DELAY=8\n",
         {"poweroff"},
         8,
         ""},
        {"CRLF line ends", "# comment\r\nZELK_POWEROFF_DELAY=10\r\n", {"poweroff"}, 10, ""},
        {"CRLF, quoted", "ZELK_POWEROFF_DELAY=\"20\"\r\n", {"poweroff"}, 20, ""},
        {"CRLF, no last line end", "ZELK_POWEROFF_DELAY=11\r", {"poweroff"}, 11, ""},
        {"reboot", with_delay("10"), {"reboot"}, 0, ""},
        {"halt", with_delay("10"), {"halt"}, 0, ""},
        {"kexec", with_delay("10"), {"kexec"}, 0, ""},
        {"no verb", with_delay("10"), {}, 0, ""},
        {"as shipped", shipped(), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY is not set in"},
        {"empty", with_delay(""), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY is not set in"},
        {"emptied by the last assignment",
         "ZELK_POWEROFF_DELAY=9\nZELK_POWEROFF_DELAY=\n",
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY is not set in"},
        {"no configuration file",
         std::nullopt,
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY is not set in"},
        {"zero", with_delay("0"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=0 in"},
        {"256", with_delay("256"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=256 in"},
        {"not a number", with_delay("ten"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=ten in"},
        {"a bad one after a valid one",
         "ZELK_POWEROFF_DELAY=8\nZELK_POWEROFF_DELAY=ten\n",
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=ten in"},
        {"a command",
         with_delay("$(touch /tmp/ran)"),
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=$(touch /tmp/ran) in"},
        {"leading zeros", with_delay("0000000010"), {"poweroff"}, 10, ""},
        {"a long number", with_delay("1000"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=1000 in"},
        {"a number past any integer",
         with_delay("99999999999999999999"),
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=99999999999999999999 in"},
        {"quoted, as it stands",
         with_delay("\"ten\""),
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=\"ten\" in"},
        {"a half quote", with_delay("'10"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY='10 in"},
        {"an escape of echo", with_delay("7\\c8"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=7\\c8 in"},
        {"backslashes and a format",
         with_delay("\\n\\033%s%n"),
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=\\n\\033%s%n in"},
        {"a leading dash", with_delay("-n"), {"poweroff"}, 0, "ZELK_POWEROFF_DELAY=-n in"},
        {"control characters",
         with_delay("1\x1b[2J\t0\x7f"),
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=1?[2J?0? in"},
        {"CRLF, not a number",
         "ZELK_POWEROFF_DELAY=ten\r\n",
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=ten in"},
        {"only one carriage return is a line end",
         "ZELK_POWEROFF_DELAY=10\r\r\n",
         {"poweroff"},
         0,
         "ZELK_POWEROFF_DELAY=10? in"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.config, c.args);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Read before the next case, whose run() replaces the file with an empty one.
        std::string logged = zelk::test::file_text(kmsg);
        Bytes frame = received(c.seconds != 0);
        if (c.seconds != 0) {
            EXPECT_EQ(frame,
                      zelk::test::expected::power_off_frame(static_cast<std::uint8_t>(c.seconds)))
                << c.name;
            EXPECT_EQ(r.err, sent_line(c.seconds)) << c.name;
            EXPECT_EQ(logged, "") << c.name << ": ZelkPowerOff's line is not the hook's";
        } else if (*c.saying == '\0') {
            // Verbs other than poweroff, and no verb at all, are no error: the hook sends nothing
            // and says nothing, even with a valid delay configured.
            EXPECT_EQ(frame, Bytes{}) << c.name;
            EXPECT_EQ(r.err, "") << c.name;
            EXPECT_EQ(logged, "") << c.name;
        } else {
            EXPECT_EQ(frame, Bytes{}) << c.name;
            // One line: the hook's name, the value, the file, the outcome.
            std::string line = "zelk-poweroff: " + std::string(c.saying) + " " + config;
            // Compares from the first character, so nothing may come before the hook's name. For
            // 256 the start is "zelk-poweroff: ZELK_POWEROFF_DELAY=256 in
            // /etc/default/zelk-tools".
            EXPECT_EQ(r.err.compare(0, line.size(), line), 0) << c.name << ": " << r.err;
            // The first line end is also the last character, so the refusal is a single line even
            // for values with control characters.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - no_power.size()), no_power) << c.name;
            EXPECT_EQ(logged, r.err) << c.name << ": the kernel log has every line the hook said";
        }
    }
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the configuration was run";
}

// A FIFO would block the hook, and with it the power-off, for ever.
TEST_F(ShutdownHook, ReadsOnlyARegularFile)
{
    // make puts something at the configuration's path and says whether that worked. It is a
    // function because the path must be cleared just before each case is built.
    struct FileCase {
        const char* name;
        std::function<bool()> make;
        int seconds; // the delay of the frame sent, 0: refused as not regular
    };
    // Opening a FIFO for reading waits for a writer, and /dev/zero never ends, so neither may be
    // read. The two symlinks show that it is the target's type that counts: the one to a FIFO is
    // refused, the one to a regular file is read and sends 13.
    const FileCase cases[] = {
        {"a FIFO", [] { return mkfifo(config, 0644) == 0; }, 0},
        {"a directory", [] { return mkdir(config, 0755) == 0; }, 0},
        {"a symlink to a FIFO",
         [] { return mkfifo("/tmp/fifo", 0644) == 0 && symlink("/tmp/fifo", config) == 0; }, 0},
        {"a device", [] { return symlink("/dev/zero", config) == 0; }, 0},
        {"a symlink to a regular file",
         [] {
             write_text("/tmp/file", with_delay("13"));
             return symlink("/tmp/file", config) == 0;
         },
         13},
    };
    // The full line, as neither the value nor the reason varies here. It says "is not set: " and
    // names the file's type, unlike the "is not set in" for a file that was read.
    const std::string refusal =
        "zelk-poweroff: ZELK_POWEROFF_DELAY is not set: " + std::string(config) +
        " is not a regular file" + no_power;
    for (const FileCase& c : cases) {
        // mkfifo(), mkdir() and symlink() all fail on a path that exists, so it has to be free
        // first.
        unlink(config);
        ASSERT_TRUE(c.make()) << c.name;
        // run() would unlink the object just made and write a plain file, so the hook is started
        // on the path as it is.
        RunResult r = run_as_placed({"poweroff"}, false);
        // rmdir() takes the directory case and unlink() the others. Cleaning up before the checks
        // leaves the path free for the next case even if one of them ends the test.
        rmdir(config);
        unlink(config);
        unlink("/tmp/fifo");
        // Checked first, since a hook stopped at the time limit explains any failure below.
        EXPECT_FALSE(r.timed_out) << c.name << ": the hook blocked";
        EXPECT_EQ(r.status, 0) << c.name;
        Bytes frame = received(c.seconds != 0);
        if (c.seconds == 0) {
            EXPECT_EQ(r.err, refusal) << c.name;
            EXPECT_EQ(zelk::test::file_text(kmsg), refusal) << c.name;
            EXPECT_EQ(frame, Bytes{}) << c.name;
        } else {
            EXPECT_EQ(r.err, sent_line(c.seconds)) << c.name;
            EXPECT_EQ(zelk::test::file_text(kmsg), "") << c.name;
            EXPECT_EQ(frame,
                      zelk::test::expected::power_off_frame(static_cast<std::uint8_t>(c.seconds)))
                << c.name;
        }
    }
}

// A writable stand-in /dev/kmsg, bound from a file of the test's /tmp.
bool bind_ok()
{
    ::mkdir("/tmp/kmsg", 0755);
    // Empties the log that an earlier call left behind. The directory may also be there already,
    // which is why the result of mkdir() is not looked at.
    write_text("/tmp/kmsg/log", "");
    // A bind mount, not a plain file, so that a case can make this one path read-only afterwards.
    return zelk::test::bind_onto("/tmp/kmsg/log", kmsg);
}

// Every line the hook says goes to the kernel log too, where one can be
// opened; without one, nothing else changes.
TEST_F(ShutdownHook, SaysItAlsoInTheKernelLog)
{
    struct KmsgCase {
        const char* name;
        std::function<bool()> make; // the sandbox's /dev/kmsg
        // Whether the hook can write there, and so whether its line must turn up in the log.
        bool written;
    };
    // The writable one has to stay first: its standard error is the reference that the other three
    // are compared with.
    const KmsgCase kmsgs[] = {
        {"a writable /dev/kmsg", [] { return bind_ok(); }, true},
        {"no /dev/kmsg", [] { return true; }, false},
        {"a read-only /dev/kmsg",
         [] {
             // The bind comes first and a remount then makes it read-only. MS_BIND together with
             // MS_REMOUNT changes the flag of this one mount and leaves the file system below it
             // writable.
             return bind_ok() &&
                    mount(nullptr, kmsg, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         false},
        {"a directory at /dev/kmsg", [] { return mkdir(kmsg, 0755) == 0; }, false},
    };
    // One outcome of the hook, to be tried with each kind of /dev/kmsg. hook_says and err differ
    // when a frame is sent: ZelkPowerOff then prints a line, but the hook has nothing to say.
    struct Said {
        const char* name;
        std::optional<std::string> config;
        bool tty;    // a controller on /dev/ttyS0
        int seconds; // the frame sent
        std::string hook_says;
        std::string err; // all of standard error
    };
    const std::string unset =
        "zelk-poweroff: ZELK_POWEROFF_DELAY is not set in " + std::string(config) + no_power;
    const std::string refused = "zelk-poweroff: ZELK_POWEROFF_DELAY=ten in " + std::string(config) +
                                " is not a number from 1 to 255" + no_power;
    // The last row leaves its texts empty because the message holds the full path of ZelkPowerOff,
    // which depends on the build. The loop takes that line from the output and checks its two
    // ends.
    const Said runs[] = {
        {"sent", with_delay("10"), true, 10, "", sent_line(10)},
        {"not set", with_delay(""), true, 0, unset, unset},
        {"refused", with_delay("ten"), true, 0, refused, refused},
        {"ZelkPowerOff failed", with_delay("10"), false, 0, "", ""}, // its line: see below
    };
    for (const Said& said : runs) {
        // Starts empty for each outcome and is filled by the first kind of /dev/kmsg.
        std::string err_with_kmsg;
        for (const KmsgCase& k : kmsgs) {
            std::string what = std::string(said.name) + ", " + k.name;
            // The controller is changed only when a row needs it otherwise than the row before
            // left it, so the rows can stand in any order.
            if (said.tty && !controller_) {
                controller_.emplace();
                ASSERT_TRUE(controller_->attach()) << what;
            } else if (!said.tty && controller_) {
                controller_.reset();
                umount2("/dev/ttyS0", MNT_DETACH);
                unlink("/dev/ttyS0");
            }
            // The path must be free for make(): "no /dev/kmsg" does nothing itself and relies on
            // this, and mkdir() fails on a path that exists.
            remove_kmsg();
            ASSERT_TRUE(k.make()) << what;
            // keep_kmsg is true here, as run() would otherwise put a plain file in place of what
            // make() set up.
            RunResult r = run(said.config, {"poweroff"}, true);
            // The log has to be read before remove_kmsg() unmounts it.
            std::string logged = zelk::test::file_text(kmsg);
            remove_kmsg();
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.out, "") << what;
            // Without a controller there is no frame to ask for: controller_ is empty then, and
            // received() would use it.
            if (said.tty) {
                EXPECT_EQ(r.err, said.err) << what;
                Bytes frame = received(said.seconds != 0);
                EXPECT_EQ(frame, said.seconds != 0 ? zelk::test::expected::power_off_frame(
                                                         static_cast<std::uint8_t>(said.seconds))
                                                   : Bytes{})
                    << what;
            }
            std::string says = said.hook_says;
            if (!said.tty) {
                // The hook's line last (ZelkPowerOff's own go to the system log), naming
                // ZelkPowerOff by its full path.
                std::vector<std::string> lines = zelk::test::split_lines(r.err);
                // back() needs at least one line, so an empty standard error has to stop the test
                // here.
                ASSERT_GE(lines.size(), 1u) << what << ": " << r.err;
                says = lines.back();
                const std::string tail = "/ZelkPowerOff --poweroff 10 failed with status 2\n";
                // 16 characters are the hook's name, colon and blank, and the slash that begins an
                // absolute path.
                EXPECT_EQ(says.compare(0, 16, "zelk-poweroff: /"), 0) << what << ": " << says;
                // Keeps the start position of the substr() below from wrapping past zero on a
                // short line.
                ASSERT_GE(says.size(), tail.size()) << what;
                EXPECT_EQ(says.substr(says.size() - tail.size()), tail) << what;
            }
            // The log holds the hook's line and nothing else. For "sent" it stays empty even when
            // writable, as ZelkPowerOff's line is not copied there.
            EXPECT_EQ(logged, k.written ? says : "") << what;
            // The writable case stores its standard error, and the others must match it byte for
            // byte: a /dev/kmsg that cannot be opened may not add so much as a shell's complaint.
            if (k.written)
                err_with_kmsg = r.err;
            else
                EXPECT_EQ(r.err, err_with_kmsg) << what << ": standard error changed";
        }
    }
}

// A failing ZelkPowerOff does not fail the shutdown.
TEST_F(ShutdownHook, NeverFailsTheShutdown)
{
    // The exit status stays 0 although ZelkPowerOff ends with 2, and the failure is only reported.
    controller_.reset(); // no /dev/ttyS0
    RunResult r = run(with_delay("10"), {"poweroff"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("failed with status 2"), std::string::npos) << r.err;
}

// The install step by itself, as `cmake --install` runs it, into the
// sandbox's /tmp.
class HookInstall : public zelk::test::SandboxTest
{
protected:
    void prepare() override
    {
        ASSERT_TRUE(keep_source_visible());
        // Left empty, so a pkg-config that looks only here finds no systemd, whatever the host has
        // installed.
        ASSERT_EQ(mkdir("/tmp/nopc", 0755), 0) << "a pkg-config path without systemd";
    }

    // Installs the hook for prefix (its directory shutdown_dir, under the
    // prefix unless absolute) into destdir ("" for none), pkg-config
    // looking in pc_path alone (none: no pkg-config on PATH).
    static RunResult install(const std::string& prefix, const std::string& shutdown_dir,
                             const std::string& destdir, const std::string& pc_path)
    {
        const std::string source = ZELK_SOURCE_DIR;
        zelk::test::RunOptions options;
        // CMake wants the -D settings before -P, or the script does not see them.
        options.args = {"-DCMAKE_INSTALL_PREFIX=" + prefix,
                        "-Dzelk_bindir=bin",
                        "-Dzelk_shutdown_dir=" + shutdown_dir,
                        "-Dzelk_source=" + source,
                        "-Dzelk_binary=/tmp/build",
                        "-P",
                        source + "/packaging/install-hook.cmake"};
        // PKG_CONFIG_LIBDIR replaces pkg-config's built-in directories, and PKG_CONFIG_PATH, which
        // is searched in addition, is emptied. Together they keep the host's own systemd out of
        // the result.
        options.env = {
            {"DESTDIR", destdir}, {"PKG_CONFIG_LIBDIR", pc_path}, {"PKG_CONFIG_PATH", ""}};
        if (pc_path == "none")
            options.env.emplace_back("PATH", "/nonexistent");
        // Four times what a hook gets, as this starts CMake and runs a whole script.
        options.limit = 20000ms;
        return zelk::test::run_tool(ZELK_CMAKE_COMMAND, options);
    }
};

// The two paths stand in single quotes in the hook: no prefix may end
// the quote, whatever it holds.  (CMake itself takes a backslash in a
// path for a slash.)
TEST_F(HookInstall, AnyPrefixIsSafe)
{
    // Holds a single quote, which would end the quoting in the hook, and two forms of command
    // substitution. If any shell evaluated either, /tmp/ran would appear, which the last check
    // looks for. The blanks and double quotes would split or alter a path that is not quoted.
    const std::string prefix = "/tmp/it's $(touch /tmp/ran) \"q\" `touch /tmp/ran` root";
    // With no DESTDIR the files land directly under the prefix, where the hook also looks for them
    // when it runs.
    RunResult installed = install(prefix, "lib/systemd/system-shutdown", "", "/tmp/nopc");
    ASSERT_EQ(installed.status, 0) << installed.err;
    const std::string hook = prefix + "/lib/systemd/system-shutdown/zelk-poweroff";
    const std::string configuration = prefix + "/etc/default/zelk-tools";
    ASSERT_EQ(access(hook.c_str(), X_OK), 0) << installed.out << installed.err;
    // A stand-in ZelkPowerOff at the prefix's path says how it was run.
    ASSERT_EQ(mkdir((prefix + "/bin").c_str(), 0755), 0);
    const std::string standin = prefix + "/bin/ZelkPowerOff";
    // Records the path it was called by and its arguments. It needs only printf and a redirection,
    // which the shell does itself, as run_hook() gives a PATH that leads nowhere.
    write_text(standin, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >/tmp/standin\n");
    ASSERT_EQ(chmod(standin.c_str(), 0755), 0);

    // Run before a delay is set, this shows that the configuration's path came through the quoting
    // whole, as the message repeats it. The second run does the same for the path of ZelkPowerOff.
    RunResult as_shipped = run_hook(hook, {"poweroff"});
    EXPECT_EQ(as_shipped.status, 0);
    EXPECT_EQ(as_shipped.err,
              "zelk-poweroff: ZELK_POWEROFF_DELAY is not set in " + configuration + no_power);
    // write_text() makes no directories, so this relies on the install having made etc/default
    // under the prefix.
    write_text(configuration, "ZELK_POWEROFF_DELAY=7\n");
    RunResult on = run_hook(hook, {"poweroff"});
    EXPECT_EQ(on.status, 0);
    EXPECT_EQ(on.err, "");
    EXPECT_EQ(zelk::test::file_text("/tmp/standin"), standin + " --poweroff 7\n");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the prefix was run";
}

// The prefix is known only when the install runs, and so is whether
// systemd will ever run the hook from there.
TEST_F(HookInstall, WarnsWhereSystemdDoesNotLook)
{
    // A systemd whose directory is reached through a symlink, as /lib is
    // /usr/lib on a merged /usr.
    ASSERT_EQ(mkdir("/tmp/pc", 0755), 0);
    // /tmp/sys/link leads to /tmp/sys/real, so system-shutdown has two names. The directory itself
    // is never made: the install step has to see that both names mean the same place while the
    // last part does not exist.
    ASSERT_EQ(mkdir("/tmp/sys", 0755), 0);
    ASSERT_EQ(mkdir("/tmp/sys/real", 0755), 0);
    ASSERT_EQ(symlink("real", "/tmp/sys/link"), 0);
    write_text("/tmp/pc/systemd.pc", "systemdshutdowndir=/tmp/sys/link/system-shutdown\n"
                                     "Name: systemd\nDescription: a stand-in\nVersion: 252\n");
    struct InstallCase {
        const char* name;
        std::string prefix;
        std::string shutdown_dir;
        std::string pc_path;
        std::string warning; // the directory systemd reads, "" for no warning
    };
    // A warning is due only when systemd's directory is known and differs from the hook's. Another
    // name for it, or extra slashes, is no difference, but a directory below it is. Where systemd
    // or pkg-config is not found there is nothing to compare with, so the install stays silent.
    const InstallCase cases[] = {
        {"/usr/local", "/usr/local", "lib/systemd/system-shutdown", "/tmp/pc",
         "/tmp/sys/link/system-shutdown"},
        {"the directory systemd names", "/usr/local", "/tmp/sys/link/system-shutdown", "/tmp/pc",
         ""},
        {"the same through the symlink", "/usr/local", "/tmp/sys/real/system-shutdown", "/tmp/pc",
         ""},
        {"with a slash too many", "/usr/local", "/tmp/sys//real/system-shutdown/", "/tmp/pc", ""},
        {"a directory below it", "/usr/local", "/tmp/sys/real/system-shutdown/zelk", "/tmp/pc",
         "/tmp/sys/link/system-shutdown"},
        {"no systemd", "/usr/local", "lib/systemd/system-shutdown", "/tmp/nopc", ""},
        {"no pkg-config", "/usr/local", "lib/systemd/system-shutdown", "none", ""},
    };
    for (const InstallCase& c : cases) {
        RunResult r = install(c.prefix, c.shutdown_dir, "/tmp/dest", c.pc_path);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        // The directory as it will be on the running system: a relative one goes under the prefix,
        // giving /usr/local/lib/systemd/system-shutdown, and an absolute one stands alone. DESTDIR
        // is not part of it.
        std::string dir =
            c.shutdown_dir[0] == '/' ? c.shutdown_dir : c.prefix + "/" + c.shutdown_dir;
        // The file itself is found below /tmp/dest, for example at
        // /tmp/dest/usr/local/lib/systemd/system-shutdown/zelk-poweroff.
        EXPECT_EQ(access(("/tmp/dest" + dir + "/zelk-poweroff").c_str(), X_OK), 0)
            << c.name << ": installed into the DESTDIR";
        if (c.warning.empty()) {
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.name << ": " << r.err;
        } else {
            // The warning has to name where the hook went, where systemd looks, and the exact
            // option that would bring the two together.
            const std::vector<std::string> named = {"CMake Warning", dir, c.warning,
                                                    "-DZELK_SHUTDOWN_DIR=" + c.warning};
            for (const std::string& name : named)
                EXPECT_NE(r.err.find(name), std::string::npos) << c.name << ": " << r.err;
        }
        // The absolute cases name places that exist in the sandbox, so an install that ignored
        // DESTDIR would create this directory.
        EXPECT_EQ(access("/tmp/sys/real/system-shutdown", F_OK), -1)
            << c.name << ": DESTDIR left out";
    }
}

} // namespace
