// SPDX-License-Identifier: MIT
// The container copies leave nothing behind: a copy goes with its
// container, a later run removes those of a run that was killed and only
// those, and where nspawn cannot run a container the tests skip with what
// it said, their copies removed all the same.

#include "tests/container/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using zelk::test::Container;
using zelk::test::RunOptions;
using zelk::test::RunResult;

// What is in a directory, its own entries sorted, . and .. left out.
std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Another run's GoogleTest output, shown so that CTest does not take its
// "[  SKIPPED ]" lines for this test's.
std::string quoted(std::string text)
{
    for (std::size_t at = text.find("[  SKIPPED ]"); at != std::string::npos;
         at = text.find("[  SKIPPED ]", at))
        text.replace(at, 12, "[  skipped ]");
    return text;
}

bool exists(const std::string& path)
{
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0;
}

// A scratch directory of the test's own, which the copies go to (TMPDIR),
// removed afterwards.
class Copies : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-copies.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        base_ = pattern;
        const char* tmp = std::getenv("TMPDIR");
        if (tmp != nullptr)
            saved_tmpdir_ = tmp;
        had_tmpdir_ = tmp != nullptr;
        setenv("TMPDIR", base_.c_str(), 1);
    }

    void TearDown() override
    {
        if (had_tmpdir_)
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        if (!base_.empty()) {
            RunOptions options;
            options.args = {"-rf", base_};
            zelk::test::run_tool("/bin/rm", options);
        }
    }

    // A copy as unpack() leaves it, a root file system with a few levels
    // of directories, named base/zelk-container.SUFFIX.
    std::string plant(const std::string& suffix, bool with_lock)
    {
        std::string copy = base_ + "/zelk-container." + suffix;
        for (const std::string& dir :
             {copy, copy + "/root", copy + "/root/etc", copy + "/root/usr", copy + "/root/usr/lib"})
            EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
        std::ofstream(copy + "/root/etc/hostname") << "zelk\n";
        EXPECT_EQ(symlink("usr/lib", (copy + "/root/lib").c_str()), 0);
        if (with_lock)
            std::ofstream(copy + "/owner.lock");
        return copy;
    }

    std::string base_;

private:
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

// A test process that holds a copy's lock, as the test that made it does,
// until it is killed.
class Owner
{
public:
    explicit Owner(const std::string& copy)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        zelk::Fd ready_in(ends[0]);
        zelk::Fd ready_out(ends[1]);
        pid_ = fork();
        if (pid_ == 0) {
            zelk::Fd lock(::open((copy + "/owner.lock").c_str(), O_RDWR));
            if (!lock || flock(lock.get(), LOCK_EX) != 0 || ::write(ready_out.get(), "1", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        ready_out.close();
        char byte = 0;
        locked_ = pid_ > 0 && ::read(ready_in.get(), &byte, 1) == 1;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { kill_it(); }

    bool locked() const { return locked_; }

    void kill_it()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

TEST_F(Copies, AContainersCopyGoesWithIt)
{
    // A root of a few files, made here: no Debian root is needed.
    std::string tree = plant("tree00", false);
    std::string tarball = base_ + "/root.tar";
    RunResult r = zelk::test::run_tool("/bin/tar", {"-C", tree + "/root", "-cf", tarball, "."});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(zelk::test::run_tool("/bin/rm", {"-rf", tree}).status, 0);
    std::string copy;
    {
        Container container;
        ASSERT_EQ(container.unpack(tarball), "");
        copy = container.scratch();
        EXPECT_TRUE(exists(container.path("/etc/hostname"))) << "unpacked in " << copy;
        // Another run's sweep, meanwhile, leaves it.
        EXPECT_EQ(zelk::test::remove_abandoned_copies(base_), "");
        EXPECT_TRUE(exists(container.path("/etc/hostname"))) << "a running test's copy was removed";
    }
    EXPECT_FALSE(exists(copy)) << "the copy outlived its container";
    EXPECT_EQ(entries(base_), (std::vector<std::string>{"root.tar", "zelk-container.lock"}));
}

TEST_F(Copies, ALaterRunRemovesOnlyTheCopiesOfTestsThatAreGone)
{
    struct Case {
        const char* what;
        const char* suffix;
        bool with_lock;
        bool owner_alive; // a process holds the lock
        bool owner_killed;
        long age; // seconds since it last changed
        bool removed;
    };
    const Case cases[] = {
        {"a running test's", "runs00", true, true, false, 0, false},
        {"a running test's, made long ago", "runs01", true, true, false, 7200, false},
        {"a killed test's", "kill00", true, true, true, 0, true},
        {"a test's that ended without removing it", "gone00", true, false, false, 0, true},
        {"an older version's, maybe running", "old000", false, false, false, 600, false},
        {"an older version's, unchanged for two hours", "old001", false, false, false, 7200, true},
    };
    std::vector<std::unique_ptr<Owner>> owners;
    for (const Case& c : cases) {
        std::string copy = plant(c.suffix, c.with_lock);
        if (c.owner_alive) {
            owners.push_back(std::make_unique<Owner>(copy));
            ASSERT_TRUE(owners.back()->locked()) << c.what;
            if (c.owner_killed)
                owners.back()->kill_it();
        }
        if (c.age > 0) {
            timeval times[2];
            gettimeofday(&times[0], nullptr);
            times[0].tv_sec -= c.age;
            times[1] = times[0];
            ASSERT_EQ(utimes(copy.c_str(), times), 0) << std::strerror(errno);
        }
    }
    // What a copy's symlinks lead to stays: the removal never follows one.
    ASSERT_EQ(mkdir((base_ + "/kept").c_str(), 0755), 0);
    std::ofstream(base_ + "/kept/file") << "kept\n";
    for (const Case& c : cases)
        ASSERT_EQ(symlink((base_ + "/kept").c_str(),
                          (base_ + "/zelk-container." + c.suffix + "/root/kept").c_str()),
                  0);
    // Not copies at all, whatever their age.
    std::ofstream(base_ + "/zelk-container.file00") << "a file, not a copy\n";
    ASSERT_EQ(mkdir((base_ + "/zelk-container.longer-name").c_str(), 0755), 0);

    EXPECT_EQ(zelk::test::remove_abandoned_copies(base_), "");
    for (const Case& c : cases) {
        std::string copy = base_ + "/zelk-container." + c.suffix;
        EXPECT_EQ(exists(copy), !c.removed) << c.what << (c.removed ? " was left" : " was removed");
        if (!c.removed) {
            EXPECT_TRUE(exists(copy + "/root/etc/hostname")) << c.what << " was touched";
        }
    }
    EXPECT_TRUE(exists(base_ + "/kept/file"));
    EXPECT_TRUE(exists(base_ + "/zelk-container.file00"));
    EXPECT_TRUE(exists(base_ + "/zelk-container.longer-name"));
}

// Without the cgroup file system (a tmpfs over /sys/fs/cgroup, in a mount
// namespace of its own) nspawn runs no container: the tests run there, one
// that installs the package first and one that boots at once, skip with
// nspawn's words and remove their copies.
TEST_F(Copies, WhereNspawnCannotRunTheTestsSkipWithItsWordsAndLeaveNoCopy)
{
    std::string why = zelk::test::container_unavailable();
    if (!why.empty()) {
        if (geteuid() == 0 && std::getenv("CI") != nullptr)
            FAIL() << why << " (and CI may not skip)";
        GTEST_SKIP() << why;
    }
    // The tests it runs take the machine's container lock: held here, so
    // that they take the one beside it and never wait for others' boots
    // within this test's limit.
    zelk::Fd lock;
    ASSERT_EQ(zelk::test::take_machine_lock(zelk::test::machine_lock_path,
                                            "Container.Copies.WhereNspawnCannotRun",
                                            zelk::test::machine_lock_wait, lock),
              "");
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(n, 0);
    self.resize(static_cast<std::size_t>(n));
    std::string empty = base_ + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    const std::vector<std::string> tests = {
        "Package.InstallRemoveAndPurgeOnACleanDebian",
        "Endings/ShutdownHook.TheBoardCutsThePowerOnlyAtAPowerOffWithADelay/PowerOffBySignal"};

    // In the namespace: what nspawn says of any directory, then the tests.
    RunOptions options;
    options.args = {"-m",
                    "/bin/sh",
                    "-c",
                    "mount -t tmpfs tmpfs /sys/fs/cgroup || exit 99\n"
                    "systemd-nspawn --register=no --keep-unit --quiet -D \"$1\" /bin/true "
                    "2>&1 >/dev/null | sed 's/^/nspawn: /'\n"
                    "exec env -u CI TMPDIR=\"$2\" \"$3\" --gtest_filter=\"$4\"",
                    "sh",
                    empty,
                    base_,
                    self,
                    tests[0] + ":" + tests[1]};
    options.limit = std::chrono::seconds(300);
    RunResult r = zelk::test::run_tool("/usr/bin/unshare", options);
    ASSERT_NE(r.status, 99) << "no tmpfs over /sys/fs/cgroup: " << r.err;
    std::string words;
    for (std::size_t at = r.out.find("nspawn: "); at != std::string::npos;
         at = r.out.find("nspawn: ", at + 1))
        words += r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
    ASSERT_FALSE(words.empty()) << "nspawn ran a container without cgroups:\n" << quoted(r.out);
    EXPECT_EQ(r.status, 0) << quoted(r.out) << r.err;
    std::string reason =
        "systemd-nspawn cannot run a container here: systemd-nspawn ended with status 1:\n" + words;
    for (const std::string& test : tests) {
        std::size_t at = r.out.find("[  SKIPPED ] " + test + " (");
        if (at == std::string::npos) {
            ADD_FAILURE() << test << " did not skip:\n" << quoted(r.out);
            continue;
        }
        std::size_t begin = r.out.rfind("[ RUN      ] " + test + "\n", at);
        EXPECT_NE(r.out.substr(begin == std::string::npos ? 0 : begin, at).find(reason),
                  std::string::npos)
            << test << " did not give nspawn's words (" << words << "):\n"
            << quoted(r.out);
    }
    EXPECT_EQ(entries(base_), (std::vector<std::string>{"empty", "zelk-container.lock"}))
        << "left in TMPDIR";
}

} // namespace
