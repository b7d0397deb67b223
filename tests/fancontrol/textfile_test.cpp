// SPDX-License-Identifier: MIT
// The text file: its replacement (its temporary file is a dot file of
// this process, made afresh whatever was left at its name, and never left
// behind when a step fails; a failure is reported and the old file kept),
// and zelk-fancontrol's file as a black box (read by a Prometheus parser,
// the value last sent while the daemon is away and after a stop, a file
// that cannot be written).

#include "support/replace_file.h"
#include "standins/answering.h"
#include "standins/process.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

constexpr const char* metrics_dir = "/tmp/metrics";
constexpr const char* metrics_file = "/tmp/metrics/zelk.prom";

// Each test makes /tmp/metrics itself and asserts that mkdir succeeds, so it must start without
// one; a test that runs several cases clears up between them.
class TextFile : public zelk::test::SandboxTest
{
};

// The names in a directory but "." and "..", sorted.
std::vector<std::string> entries(const char* dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    // The reason is returned as if it were a name: the comparison in the test then fails and shows
    // it, where an empty list could pass for an empty directory.
    if (d == nullptr)
        return {"cannot be opened: " + std::string(std::strerror(errno))};
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    // readdir gives no particular order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// The mode counts only when the file is made, and the umask still cuts it; an existing file is
// emptied and keeps its mode. A short write is a failure, and the descriptor is closed either way.
bool write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// Runs the replacement in the test's own process, so the temporary name carries the test's process
// id. The result is 0 or an errno value.
int replace(const std::string& text)
{
    return zelk::replace_file(metrics_file, text.data(), text.size());
}

// A tmpfs of two pages on the metrics directory: the old file takes one,
// filler the other, and nothing more can be written there.
bool make_full_disk()
{
    // 8k is two pages of 4096 bytes: the 4 bytes of "old" use up a whole page and the filler the
    // second. An empty file can still be made, since tmpfs counts data pages and inodes apart, so
    // the failure comes when data is written. The steps stop at the first failure, which leaves
    // its errno for the caller's message.
    return mkdir(metrics_dir, 0755) == 0 &&
           mount("tmpfs", metrics_dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=8k,mode=0755") == 0 &&
           write_file(metrics_file, "old\n") &&
           write_file("/tmp/metrics/filler", std::string(4096, 'f'));
}

TEST_F(TextFile, TheTemporaryFileIsADotFileOfThisProcessRenamedOverTheOld)
{
    ASSERT_EQ(mkdir(metrics_dir, 0755), 0);
    ASSERT_TRUE(write_file(metrics_file, "old\n"));
    // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting
    // for more. The watch is added after the old file was written and before the replacement, so
    // the queue holds the replacement's events alone.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, metrics_dir, IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    EXPECT_EQ(replace("zelk_pwm 100\n"), 0);

    std::vector<std::string> events;
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(watch, buffer, sizeof buffer)) > 0) {
        // One read can return several events of different lengths. Each is a header followed by
        // len bytes, the name with its padding zeros, so the step to the next one is the header's
        // size plus len.
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // Three kinds are watched, so what is neither a creation nor the first half of a
            // rename is the second half.
            const char* what = (e->mask & IN_CREATE)       ? "made "
                               : (e->mask & IN_MOVED_FROM) ? "renamed from "
                                                           : "renamed to ";
            events.push_back(what + std::string(e->len > 0 ? e->name : ""));
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // Not "*.prom", which the collector reads; one name per process.
    const std::string temporary = ".zelk.prom." + std::to_string(getpid());
    // Both names lie in the watched directory, so the one rename gives two events, the old name
    // first. The exact list also rules out that zelk.prom was created directly.
    EXPECT_EQ(events, (std::vector<std::string>{"made " + temporary, "renamed from " + temporary,
                                                "renamed to zelk.prom"}));
    EXPECT_EQ(zelk::test::file_text(metrics_file), "zelk_pwm 100\n");
    EXPECT_EQ(entries(metrics_dir), std::vector<std::string>{"zelk.prom"});
}

// What an earlier run with this process id left at the temporary name, or
// someone planted there, is removed, never written into or followed.
TEST_F(TextFile, AnEntryAtTheTemporaryNameIsReplacedNotWrittenInto)
{
    const std::string temporary = "/tmp/metrics/.zelk.prom." + std::to_string(getpid());
    const std::string other = "/tmp/metrics/other";
    // Longer than the new text, so that writing into this file would show with or without
    // truncation: either the text is cut short or its start is overwritten.
    const std::string others_text = "someone else's file, longer than the new one\n";
    struct Case {
        const char* name;
        // Called when "other" exists. The lambdas hold references to the paths above, which
        // outlive the table.
        std::function<int()> plant; // 0, or the errno of the step that failed
    };
    // Each entry would betray a plain open and write in its own way: the hard link and the first
    // symbolic link through the changed text of "other", the link to nowhere through a new entry
    // "none" in the directory.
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
        // write_file's mode is subject to the umask, and the check below wants exactly 0600.
        ASSERT_EQ(chmod(other.c_str(), 0600), 0);
        ASSERT_EQ(c.plant(), 0) << c.name;
        EXPECT_EQ(replace("zelk_pwm 100\n"), 0) << c.name;
        EXPECT_EQ(zelk::test::file_text(metrics_file), "zelk_pwm 100\n") << c.name;
        EXPECT_EQ(zelk::test::file_text(other), others_text) << c.name;
        struct stat st {
        };
        ASSERT_EQ(stat(other.c_str(), &st), 0) << c.name;
        // Back to one link: the temporary name was removed, not emptied or written through.
        EXPECT_EQ(st.st_nlink, 1U) << c.name;
        // A mode set through the entry at the temporary name would show here, on the file it led
        // to.
        EXPECT_EQ(st.st_mode & 07777, 0600U) << c.name;
        EXPECT_EQ(entries(metrics_dir), (std::vector<std::string>{"other", "zelk.prom"})) << c.name;
        // The next case starts without a text file, so its result cannot be the one left here.
        // "other" stays and is written afresh.
        ASSERT_EQ(unlink(metrics_file), 0);
    }
}

TEST_F(TextFile, AFailedReplacementLeavesTheOldFileAndNoTemporaryOne)
{
    struct Case {
        const char* name;
        // Builds the metrics directory from nothing; the loop removes it again after each case.
        std::function<bool()> prepare;
        std::string text;
        int error;
        std::vector<std::string> left; // the directory's entries after it
    };
    // The two cases fail at different steps. 3 * 4096 bytes are more than the whole 8k disk holds,
    // so the write fails with ENOSPC. With a directory at the final name the temporary file can be
    // written, and only the rename over the directory fails, with EISDIR; the complete temporary
    // file must then be removed.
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
        std::string before = zelk::test::file_text(metrics_file);
        EXPECT_EQ(replace(c.text), c.error) << c.name;
        EXPECT_EQ(zelk::test::file_text(metrics_file), before) << c.name;
        EXPECT_EQ(entries(metrics_dir), c.left) << c.name;
        // Serves both cases, so some of these calls fail and are not checked: without a mount
        // there is nothing to unmount, and with one the files go away with it. std::remove also
        // removes an empty directory, as the second case needs. The rmdir is checked, for the next
        // case's mkdir relies on it.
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
    ASSERT_TRUE(
        write_file("/tmp/fan.conf", "CURVE=0:0 100:200\nTEXTFILE=/tmp/metrics/zelk.prom\n", 0600));

    // One --once run under strace with the extra arguments.
    auto run = [&](const std::vector<std::string>& strace_args) {
        // A new daemon for each run, so that the values compared below are this run's alone. 50 on
        // the curve from 0:0 to 100:200 gives 100.
        zelk::test::AnsweringDaemon daemon({50});
        EXPECT_TRUE(daemon.ok());
        zelk::test::RunOptions options;
        // The trace goes to a file and strace's own messages are silenced, so that standard error
        // holds the fan control's lines only and can be compared whole.
        options.args = {"-qq", "-o", "/tmp/trace"};
        options.args.insert(options.args.end(), strace_args.begin(), strace_args.end());
        for (std::string arg : {zelk::test::tool_path("zelk-fancontrol"), std::string("-c"),
                                std::string("/tmp/fan.conf"), std::string("--once")})
            options.args.push_back(arg);
        // The leak check of the sanitizers does not work in a process that is being traced.
        options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
        zelk::test::RunResult r = zelk::test::run_tool(strace, options);
        EXPECT_EQ(daemon.pwm_values(), std::vector<int>{100});
        return r;
    };

    // Which close is the temporary file's: the first one of the descriptor
    // its open returned.
    ASSERT_EQ(mkdir(metrics_dir, 0755), 0);
    // A trial run that succeeds, only to count the closes. The injection below uses that count, so
    // it needs the later run to make the same closes up to this one: the arguments and the
    // daemon's answer must stay the same.
    run({"-e", "trace=openat,close"});
    std::vector<zelk::test::TracedCall> calls =
        zelk::test::parse_trace(zelk::test::file_text("/tmp/trace"));
    int close_of_temporary = 0;
    std::string fd;
    // Descriptor numbers are used again after a close, so closes before the temporary file's open
    // are passed over while fd is empty. The number is what follows the last "= " of the open's
    // line: a line ending in "= 5" gives "5", and the next close of 5 is the one sought.
    for (const zelk::test::TracedCall& call : calls) {
        if (call.name == "openat" &&
            call.line.find("/tmp/metrics/.zelk.prom.") != std::string::npos)
            fd = call.line.substr(call.line.rfind("= ") + 2);
        else if (!fd.empty() && call.name == "close" && zelk::test::first_argument(call) == fd) {
            close_of_temporary = call.occurrence;
            break;
        }
    }
    // Still 0 when no such close was found; the count cannot be used for the injection then.
    ASSERT_GT(close_of_temporary, 0) << zelk::test::file_text("/tmp/trace");
    // The cases make the directory themselves, and their mkdir would fail on this one.
    ASSERT_EQ(unlink(metrics_file), 0);
    ASSERT_EQ(rmdir(metrics_dir), 0);

    struct Case {
        const char* name;
        std::function<bool()> prepare;
        // Empty for a run without injection; the loop looks for the injection's mark only when
        // there are some.
        std::vector<std::string> strace_args;
        const char* error;
        std::vector<std::string> left;
    };
    // On the full disk the write fails by itself. In the other case all the data has been written
    // when the close reports EIO, and the file must still not be renamed over the old one.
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
        if (!c.strace_args.empty()) {
            // Proves that the injection took place: with a count beyond the run's last close
            // nothing would be injected.
            EXPECT_NE(zelk::test::file_text("/tmp/trace").find("(INJECTED)"), std::string::npos)
                << c.name;
        }
        // A text file that cannot be written does not change the exit status.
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

namespace zelk::test
{
namespace
{

using namespace std::chrono_literals;

class FanTextFile : public SandboxTest
{
};

// The text file as a parser of the format reads it: one line per sample,
// "family type sample value".
std::string parsed_metrics(const std::string& path)
{
    // Each family gives its name, type and number of samples, so one without a value shows as
    // "zelk_pwm gauge 0". The ' ' printed first and print's own separator make the two spaces
    // before each sample in the expected texts.
    const char* script = "import sys\n"
                         "from prometheus_client.parser import text_string_to_metric_families\n"
                         "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                         "    print(f.name, f.type, len(f.samples))\n"
                         "    for s in f.samples:\n"
                         "        print(' ', s.name, s.value, s.labels, s.timestamp)\n";
    FILE* f = std::fopen("/tmp/parse.py", "w");
    if (f == nullptr)
        return "";
    std::fputs(script, f);
    std::fclose(f);
    // Standard error is joined in, so that a parser's exception appears in the failed comparison
    // instead of an empty text.
    std::string command = "/usr/bin/python3 /tmp/parse.py " + path + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buffer[256];
    // A line longer than the buffer comes in pieces, which are simply joined.
    while (std::fgets(buffer, sizeof buffer, p) != nullptr)
        out += buffer;
    pclose(p);
    return out;
}

bool have_prometheus_client()
{
    return std::system("/usr/bin/python3 -c 'import prometheus_client' >/dev/null 2>&1") == 0;
}

TEST_F(FanTextFile, TextFileIsReadByAPrometheusParserAndOnlyReplacedByRename)
{
    ZELK_SKIP_UNLESS_INSTALLED(have_prometheus_client(), "python3-prometheus-client");
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // More kinds of event than a rename causes: writing, closing after a write, a change of mode
    // and a removal are watched so that the check at the end can find them on the file's name.
    ASSERT_GE(inotify_add_watch(watch, "/tmp/metrics",
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB |
                                    IN_DELETE),
              0);

    // A missed reading, a valid one and a missed one: the count of misses goes from 1 to 2 while
    // the temperature stays 50. FAILSAFE_AFTER=5 is not reached, so zelk_failsafe stays 0.
    FanWithDaemon run({silent, 50, silent});
    AnsweringDaemon& daemon = run.daemon;
    mode_t old_umask = umask(077); // the file is 0644 all the same
    std::string failed = run.start(
        "INTERVAL=1\nCURVE=0:0 100:200\nFAILSAFE_AFTER=5\nTEXTFILE=/tmp/metrics/zelk.prom\n");
    // The program has inherited the umask by now. It is put back before the assertion, which may
    // leave the test.
    umask(old_umask);
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(daemon.wait_for_requests(1, 3000ms));
    // A request only shows that a reading has begun. The pause lets it end as missed and the file
    // be replaced, and is shorter than INTERVAL.
    std::this_thread::sleep_for(600ms);
    std::string first = parsed_metrics("/tmp/metrics/zelk.prom");
    ASSERT_TRUE(daemon.wait_for_requests(3, 4000ms));
    std::this_thread::sleep_for(600ms);
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);

    EXPECT_EQ(first, "zelk_temperature gauge 0\n"
                     "zelk_pwm gauge 0\n"
                     "zelk_failsafe gauge 1\n"
                     "  zelk_failsafe 0.0 {} None\n"
                     "zelk_temperature_readings_missed counter 1\n"
                     "  zelk_temperature_readings_missed_total 1.0 {} None\n")
        << "before the first valid reading and the first send: no samples";
    // The settings name neither EXIT_PWM nor FAILSAFE_PWM, so the stop sends 255, and the file is
    // written once more after that.
    EXPECT_EQ(parsed_metrics("/tmp/metrics/zelk.prom"),
              "zelk_temperature gauge 1\n"
              "  zelk_temperature 50.0 {} None\n"
              "zelk_pwm gauge 1\n"
              "  zelk_pwm 255.0 {} None\n"
              "zelk_failsafe gauge 1\n"
              "  zelk_failsafe 0.0 {} None\n"
              "zelk_temperature_readings_missed counter 1\n"
              "  zelk_temperature_readings_missed_total 2.0 {} None\n")
        << "kept on exit, as after the third reading but for EXIT_PWM (FAILSAFE_PWM's 255), "
           "the value sent last";
    // The parser drops "_total" from a counter's family name, so only the raw text can show that
    // the TYPE line carries it.
    std::string text = file_text("/tmp/metrics/zelk.prom");
    EXPECT_NE(text.find("\n# TYPE zelk_temperature_readings_missed_total counter\n"),
              std::string::npos)
        << text;
    struct stat st {
    };
    ASSERT_EQ(stat("/tmp/metrics/zelk.prom", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);

    // Every change of the file's name came by rename; nothing wrote it in place.
    int renames = 0;
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = read(watch, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // The temporary file's events are passed over: it is made and written under its own
            // name. Events without a name concern the directory itself.
            if (e->len > 0 && std::string(e->name) == "zelk.prom") {
                // Any bit besides IN_MOVED_TO fails, so even a mode changed after the rename would
                // be noticed.
                EXPECT_EQ(e->mask & ~IN_MOVED_TO, 0U) << "event " << std::hex << e->mask;
                renames += (e->mask & IN_MOVED_TO) != 0;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // At least one for each of the three readings; the stop may add more, so the number is not
    // exact.
    EXPECT_GE(renames, 3);
    // No temporary file is left behind.
    ASSERT_EQ(unlink("/tmp/metrics/zelk.prom"), 0);
    // Fails when the directory still holds an entry, whatever its name.
    EXPECT_EQ(rmdir("/tmp/metrics"), 0) << std::strerror(errno);
}

// zelk_pwm is what the daemon was sent last, not what is due: with the
// daemon away the failsafe value is decided, and never sent.
TEST_F(FanTextFile, TheTextFileShowsTheValueLastSentWhileTheDaemonIsAway)
{
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    FanWithDaemon run({50});
    // FAILSAFE_AFTER=1 makes the first missed reading enough for the failsafe. 100, 222 and 7 are
    // distinct, so the file shows which of the three it tells of.
    ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nFAILSAFE_AFTER=1\n"
                        "FAILSAFE_PWM=222\nTEXTFILE=" +
                        std::string(fan_metrics_file) + "\n"),
              "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    ASSERT_TRUE(wait_for_metrics("zelk_pwm 100\n", 3000ms));
    daemon.go_away();
    // From here on the failsafe value is decided, so a zelk_pwm that followed the decision would
    // already be 222.
    ASSERT_TRUE(wait_for_metrics("zelk_failsafe 1\n", 5000ms));
    std::string away = file_text(fan_metrics_file);
    // The line break in front ties the match to the start of a line, so a comment line that names
    // the metric does not count.
    EXPECT_NE(away.find("\nzelk_pwm 100\n"), std::string::npos) << away;
    RunResult r = fan.stop(SIGTERM);
    // 2 because EXIT_PWM could not be sent at the stop.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(daemon.pwm_values(), std::vector<int>{100});
    std::string stopped = file_text(fan_metrics_file);
    EXPECT_NE(stopped.find("\nzelk_pwm 100\n"), std::string::npos) << stopped;
}

// A text file that cannot be written: reported when it starts, not again
// while it goes on, and its end is told.
TEST_F(FanTextFile, ATextFileThatCannotBeWrittenIsReportedOnceAndWhenItIsWrittenAgain)
{
    FanWithDaemon run({50});
    // The directory of the text file is left out on purpose, so each write fails with ENOENT until
    // the test makes it.
    ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\nCURVE=0:0 100:200\nTEXTFILE=" +
                        std::string(fan_metrics_file) + "\n"),
              "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    // The third reading starts after the second one's text file failed.
    ASSERT_TRUE(daemon.wait_for_requests(3, 5000ms));
    // This alone ends the failure: the program tries again at its next reading and needs no
    // reload.
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    EXPECT_TRUE(wait_for_metrics("zelk_pwm 100\n", 3000ms));
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("temperature 50: PWM 100\ntext file \"") + fan_metrics_file +
                         "\" is written again.\nstopping: PWM 7\n");
    // At least two writes failed before the directory was made, and the whole of standard error is
    // still this one line.
    EXPECT_EQ(r.err, fan_prefixed(std::string("text file \"") + fan_metrics_file +
                                  "\" could not be written: No such file or directory\n"));
}

struct StopCase {
    const char* name;
    bool daemon_gone; // before the stop: EXIT_PWM cannot go out
    int status;
    const char* pwm_line; // what the text file says after the stop
};

TEST_F(FanTextFile, TheTextFileAfterAStopSaysWhatWasSentLast)
{
    // Both cases use this directory, and the second run starts with the first one's file, which
    // says 7. The check for 100 while the fan control runs therefore also shows that the new run
    // has replaced it.
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    const StopCase cases[] = {
        {"EXIT_PWM sent", false, 0, "\nzelk_pwm 7\n"},
        {"EXIT_PWM not sent", true, 2, "\nzelk_pwm 100\n"},
    };
    for (const StopCase& c : cases) {
        FanWithDaemon run({50});
        ASSERT_EQ(run.start_and_wait("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n"
                                     "TEXTFILE=/tmp/metrics/zelk.prom\n"),
                  "")
            << c.name;
        // start_and_wait comes first, and the pause then gives the text file time to follow.
        std::this_thread::sleep_for(300ms);
        std::string running = file_text("/tmp/metrics/zelk.prom");
        EXPECT_NE(running.find("\nzelk_pwm 100\n"), std::string::npos) << c.name << running;
        // The stop then cannot deliver EXIT_PWM=7: the run ends with 2 and the file keeps 100, the
        // last value that went out.
        if (c.daemon_gone)
            run.daemon.go_away();
        RunResult r = run.fan.stop(SIGTERM);
        EXPECT_EQ(r.status, c.status) << c.name;
        std::string stopped = file_text("/tmp/metrics/zelk.prom");
        EXPECT_NE(stopped.find(c.pwm_line), std::string::npos) << c.name << ":\n" << stopped;
    }
}

} // namespace
} // namespace zelk::test
