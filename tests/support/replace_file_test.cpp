// SPDX-License-Identifier: MIT
// The text file's replacement: its temporary file is a dot file of this
// process, made afresh whatever was left at its name, and never left
// behind when a step fails; a failure is reported and the old file kept.

#include "support/replace_file.h"
#include "standins/answering.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Replaces one metrics file, first through zelk::replace_file and then through the fan control
// program, and checks both the reported error and what the directory holds afterwards. The path is
// fixed, so every test makes the directory itself, and the tables that remake it clear it after
// each case or the next mkdir would fail. The last test works in two passes: a traced run that
// succeeds tells which close belongs to the temporary file, and a later run has just that close
// fail.
constexpr const char* metrics_dir = "/tmp/metrics";
constexpr const char* metrics_file = "/tmp/metrics/zelk.prom";

class TextFile : public zelk::test::SandboxTest
{
};

// The names in a directory but "." and "..", sorted.
std::vector<std::string> entries(const char* dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    // A failure comes back as a list of one entry, so a failed comparison prints the reason
    // instead of looking like an empty directory.
    if (d == nullptr)
        return {"cannot be opened: " + std::string(std::strerror(errno))};
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    // readdir promises no order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// False on a failed open, a short write or a failed close. The mode counts only when the file is
// created, and the umask still applies to it.
bool write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close stands first in the condition so that the descriptor is released even after a
    // short write.
    return ::close(fd) == 0 && written;
}

// Gives 0 or the errno value of the failure, which the tests compare with constants such as
// ENOSPC.
int replace(const std::string& text)
{
    return zelk::replace_file(metrics_file, text.data(), text.size());
}

// A tmpfs of two pages on the metrics directory: the old file takes one,
// filler the other, and nothing more can be written there.
bool make_full_disk()
{
    // The steps stop at the first failure, which leaves its errno for the caller's message. The
    // directory has to exist before it can be mounted on, and the files must come after the mount
    // or they would lie hidden beneath it.
    return mkdir(metrics_dir, 0755) == 0 &&
           mount("tmpfs", metrics_dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=8k,mode=0755") == 0 &&
           write_file(metrics_file, "old\n") &&
           write_file("/tmp/metrics/filler", std::string(4096, 'f'));
}

TEST_F(TextFile, TheTemporaryFileIsADotFileOfThisProcessRenamedOverTheOld)
{
    ASSERT_EQ(mkdir(metrics_dir, 0755), 0);
    ASSERT_TRUE(write_file(metrics_file, "old\n"));
    // Set up before the replacement, because inotify reports only what happens after the watch is
    // added. Being non-blocking, the read loop below ends once the queue is empty instead of
    // waiting for more.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, metrics_dir, IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    EXPECT_EQ(replace("zelk_pwm 100\n"), 0);

    std::vector<std::string> events;
    // The bytes are read through inotify_event pointers, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(watch, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // The watch asks for three kinds of event, so what is neither a creation nor a move
            // away is taken as the move onto the final name.
            const char* what = (e->mask & IN_CREATE)       ? "made "
                               : (e->mask & IN_MOVED_FROM) ? "renamed from "
                                                           : "renamed to ";
            events.push_back(what + std::string(e->len > 0 ? e->name : ""));
            // Records vary in length: the name's field, padding included, follows the fixed part,
            // and len gives its size.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // Not "*.prom", which the collector reads; one name per process.
    const std::string temporary = ".zelk.prom." + std::to_string(getpid());
    // The list is compared whole and in order, so a second temporary file or a rename before the
    // creation would fail here.
    EXPECT_EQ(events, (std::vector<std::string>{"made " + temporary, "renamed from " + temporary,
                                                "renamed to zelk.prom"}));
    EXPECT_EQ(zelk::test::file_text(metrics_file), "zelk_pwm 100\n");
    EXPECT_EQ(entries(metrics_dir), std::vector<std::string>{"zelk.prom"});
}

// What an earlier run with this process id left at the temporary name, or
// someone planted there, is removed, never written into or followed.
TEST_F(TextFile, AnEntryAtTheTemporaryNameIsReplacedNotWrittenInto)
{
    // replace() runs inside this process, so getpid() gives the number it will use in the name.
    const std::string temporary = "/tmp/metrics/.zelk.prom." + std::to_string(getpid());
    const std::string other = "/tmp/metrics/other";
    const std::string others_text = "someone else's file, longer than the new one\n";
    struct Case {
        const char* name;
        std::function<int()> plant; // 0, or the errno of the step that failed
    };
    // The lambdas hold the paths by reference and leave errno to be returned, so a failed link
    // shows its cause in the assertion.
    const Case cases[] = {
        {"a regular file, a hard link of another",
         [&] { return ::link(other.c_str(), temporary.c_str()) == 0 ? 0 : errno; }},
        {"a symbolic link to another",
         [&] { return ::symlink(other.c_str(), temporary.c_str()) == 0 ? 0 : errno; }},
        {"a symbolic link to nowhere",
         [&] { return ::symlink("/tmp/metrics/none", temporary.c_str()) == 0 ? 0 : errno; }},
    };
    ASSERT_EQ(mkdir(metrics_dir, 0755), 0);
    for (const Case& c : cases) {
        ASSERT_TRUE(write_file(other, others_text, 0600)) << c.name;
        // From the second case on the file already exists and open ignores its mode argument.
        // Setting it here gives the mode check below a known start, so a chmod that went through a
        // link would show.
        ASSERT_EQ(chmod(other.c_str(), 0600), 0);
        ASSERT_EQ(c.plant(), 0) << c.name;
        EXPECT_EQ(replace("zelk_pwm 100\n"), 0) << c.name;
        EXPECT_EQ(zelk::test::file_text(metrics_file), "zelk_pwm 100\n") << c.name;
        EXPECT_EQ(zelk::test::file_text(other), others_text) << c.name;
        struct stat st {
        };
        ASSERT_EQ(stat(other.c_str(), &st), 0) << c.name;
        // In the hard link case the count is 2 after planting and falls back to 1 only when the
        // temporary name lets go of this file.
        EXPECT_EQ(st.st_nlink, 1U) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0600U) << c.name;
        // Also shows that the dangling link was not followed: that would have made an entry named
        // "none".
        EXPECT_EQ(entries(metrics_dir), (std::vector<std::string>{"other", "zelk.prom"})) << c.name;
        // Without this, the next case could pass on the text this one wrote.
        ASSERT_EQ(unlink(metrics_file), 0);
    }
}

TEST_F(TextFile, AFailedReplacementLeavesTheOldFileAndNoTemporaryOne)
{
    struct Case {
        const char* name;
        std::function<bool()> prepare;
        std::string text;
        int error;
        std::vector<std::string> left; // the directory's entries after it
    };
    // The two cases fail at different steps. 12288 bytes cannot fit in a file system of 8192, so
    // the writing fails; a directory at the final name lets the temporary file be written and
    // refuses the rename with EISDIR.
    const Case cases[] = {
        {"a full disk",
         make_full_disk,
         std::string(3 * 4096, 'x'),
         ENOSPC,
         {"filler", "zelk.prom"}},
        {"a directory in the way",
         [] { return mkdir(metrics_dir, 0755) == 0 && mkdir(metrics_file, 0755) == 0; },
         "zelk_pwm 100\n",
         EISDIR,
         {"zelk.prom"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.prepare()) << c.name << ": " << std::strerror(errno);
        // Read before the call and compared after it, so the case with a directory at this path
        // needs no expected text of its own.
        std::string before = zelk::test::file_text(metrics_file);
        EXPECT_EQ(replace(c.text), c.error) << c.name;
        EXPECT_EQ(zelk::test::file_text(metrics_file), before) << c.name;
        EXPECT_EQ(entries(metrics_dir), c.left) << c.name;
        // Unmounting comes first, since a mount point cannot be removed. The results of these
        // three calls are ignored because not every case has a mount or a filler file.
        umount2(metrics_dir, MNT_DETACH);
        std::remove(metrics_file);
        std::remove("/tmp/metrics/filler");
        ASSERT_EQ(rmdir(metrics_dir), 0) << c.name << ": " << std::strerror(errno);
    }
}

// The fan control's run with a text file whose write fails: the failure
// is reported, the record goes out all the same, and the old file stays.
TEST_F(TextFile, TheFanControlReportsAFailedWriteAndKeepsTheOldFile)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    // With the daemon answering 50, this curve gives 100: halfway from 0:0 to 100:200.
    ASSERT_TRUE(
        write_file("/tmp/fan.conf", "CURVE=0:0 100:200\nTEXTFILE=/tmp/metrics/zelk.prom\n", 0600));

    // One --once run under strace with the extra arguments.
    auto run = [&](const std::vector<std::string>& strace_args) {
        // A new daemon for each run, so the values it has recorded come from that run alone.
        zelk::test::AnsweringDaemon daemon({50});
        EXPECT_TRUE(daemon.ok());
        zelk::test::RunOptions options;
        options.args = {"-qq", "-o", "/tmp/trace"};
        options.args.insert(options.args.end(), strace_args.begin(), strace_args.end());
        for (std::string arg : {zelk::test::tool_path("zelk-fancontrol"), std::string("-c"),
                                std::string("/tmp/fan.conf"), std::string("--once")})
            options.args.push_back(arg);
        // The leak check of the sanitizer does not work in a process that is being traced.
        options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
        zelk::test::RunResult r = zelk::test::run_tool(strace, options);
        EXPECT_EQ(daemon.pwm_values(), std::vector<int>{100});
        return r;
    };

    // Which close is the temporary file's: the first one of the descriptor
    // its open returned.
    ASSERT_EQ(mkdir(metrics_dir, 0755), 0);
    // A run that succeeds, made only to number the close calls.
    run({"-e", "trace=openat,close"});
    std::vector<zelk::test::TracedCall> calls =
        zelk::test::parse_trace(zelk::test::file_text("/tmp/trace"));
    int close_of_temporary = 0;
    std::string fd;
    for (const zelk::test::TracedCall& call : calls) {
        if (call.name == "openat" &&
            call.line.find("/tmp/metrics/.zelk.prom.") != std::string::npos)
            fd = call.line.substr(call.line.rfind("= ") + 2);
        else if (!fd.empty() && call.name == "close" && zelk::test::first_argument(call) == fd) {
            // Descriptor numbers are reused, so closes before the open are skipped and the search
            // ends at the first match after it. The occurrence is the count that strace's "when="
            // takes.
            close_of_temporary = call.occurrence;
            break;
        }
    }
    // Zero means that no such close was found; strace counts from 1.
    ASSERT_GT(close_of_temporary, 0) << zelk::test::file_text("/tmp/trace");
    ASSERT_EQ(unlink(metrics_file), 0);
    ASSERT_EQ(rmdir(metrics_dir), 0);

    struct Case {
        const char* name;
        std::function<bool()> prepare;
        std::vector<std::string> strace_args;
        const char* error;
        std::vector<std::string> left;
    };
    // The number from the first run fits the second case as long as the program makes the same
    // closes before that one.
    const Case cases[] = {
        {"a full disk", make_full_disk, {}, "No space left on device", {"filler", "zelk.prom"}},
        // Where a full or network file system may first say a write was lost.
        {"a failed close",
         [] { return mkdir(metrics_dir, 0755) == 0 && write_file(metrics_file, "old\n"); },
         {"-e", "trace=close", "-e",
          "inject=close:error=EIO:when=" + std::to_string(close_of_temporary)},
         "Input/output error",
         {"zelk.prom"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.prepare()) << c.name << ": " << std::strerror(errno);
        zelk::test::RunResult r = run(c.strace_args);
        // Shows that the error was really injected, so the case cannot pass on an untouched run.
        if (!c.strace_args.empty()) {
            EXPECT_NE(zelk::test::file_text("/tmp/trace").find("(INJECTED)"), std::string::npos)
                << c.name;
        }
        EXPECT_EQ(r.status, 0) << c.name << ": the record went out";
        EXPECT_EQ(r.out, "temperature 50: PWM 100\n") << c.name;
        EXPECT_EQ(r.err, std::string("zelk-fancontrol: text file \"") + metrics_file +
                             "\" could not be written: " + c.error + "\n")
            << c.name;
        EXPECT_EQ(zelk::test::file_text(metrics_file), "old\n") << c.name;
        EXPECT_EQ(entries(metrics_dir), c.left) << c.name;
        umount2(metrics_dir, MNT_DETACH);
        std::remove(metrics_file);
        std::remove("/tmp/metrics/filler");
        ASSERT_EQ(rmdir(metrics_dir), 0) << c.name << ": " << std::strerror(errno);
    }
}

} // namespace
