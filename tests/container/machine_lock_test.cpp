// SPDX-License-Identifier: MIT
// The machine-wide lock of the containers: taken when free with its
// holder written in, refused after the wait with the holder named, and
// under a process that holds it already (a run wrapped in flock) taken
// beside it, still one process at a time.  Each case uses a lock file of
// its own, never the machine's.

#include "tests/container/container.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MachineLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-lock-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        directory_ = pattern;
        path_ = directory_ + "/zelk-container.lock";
    }

    void TearDown() override
    {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        unlink(path_.c_str());
        unlink((path_ + ".nested").c_str());
        rmdir(directory_.c_str());
    }

    // A child that takes the lock as holder and keeps it until killed;
    // returns its pid once it holds it, or -1.
    pid_t holder(const std::string& name)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            zelk::Fd lock;
            bool taken = zelk::test::take_machine_lock(path_, name, 30s, lock).empty();
            if (write(ready[1], taken ? "y" : "n", 1) != 1 || !taken)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char answer = 0;
        bool taken = child > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
        if (child > 0)
            children_.push_back(child);
        return taken ? child : -1;
    }

    // Waits until a waiter blocks in flock() on the lock file (as
    // /proc/locks shows it); false when none did within 30 s.
    bool queued() const
    {
        struct stat st = {};
        if (stat(path_.c_str(), &st) != 0)
            return false;
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        for (int i = 0; i < 3000; ++i) {
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);)
                if (line.find("-> FLOCK") != std::string::npos &&
                    line.find(inode) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Takes the lock into lock, waiting in flock() until the holder other
    // is killed; what take_machine_lock said.
    std::string take_once_other_goes(pid_t other, zelk::Fd& lock)
    {
        std::string waited = "not yet";
        std::thread waiter([&] {
            waited = zelk::test::take_machine_lock(path_, "Container.Mine.Test", 60s, lock);
        });
        EXPECT_TRUE(queued()) << "no waiter blocked in flock()";
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        children_.clear();
        waiter.join();
        return waited;
    }

    // Whether a child takes the lock within 30 s.
    bool child_takes_it()
    {
        pid_t child = fork();
        if (child == 0) {
            zelk::Fd lock;
            _exit(zelk::test::take_machine_lock(path_, "Container.Child.Case", 30s, lock).empty()
                      ? 0
                      : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    std::string directory_;
    std::string path_;
    std::vector<pid_t> children_;
};

TEST_F(MachineLock, AFreeLockIsTakenAndNamesItsHolder)
{
    zelk::Fd lock;
    EXPECT_EQ(zelk::test::take_machine_lock(path_, "Container.A.B", 1s, lock), "");
    EXPECT_TRUE(lock);
    EXPECT_EQ(contents(path_), "pid " + std::to_string(getpid()) + " Container.A.B\n");
    // Held: another open of the file cannot have it.
    int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    lock.close();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "closing the lock releases it";
    close(other);
}

TEST_F(MachineLock, AHeldLockIsRefusedAfterTheWaitNamingItsHolder)
{
    pid_t other = holder("Container.Other.Test");
    ASSERT_GT(other, 0);
    zelk::Fd lock;
    std::string why = zelk::test::take_machine_lock(path_, "Container.Mine.Test", 300ms, lock);
    EXPECT_FALSE(lock);
    EXPECT_NE(why.find(path_ + " is held by pid " + std::to_string(other) + " ("),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("which wrote \"pid " + std::to_string(other) + " Container.Other.Test\""),
              std::string::npos)
        << why;
    EXPECT_EQ(contents(path_), "pid " + std::to_string(other) + " Container.Other.Test\n")
        << "the waiter writes nothing into a lock it does not hold";

    // A waiter in the kernel's queue has it once the holder is gone.
    EXPECT_EQ(take_once_other_goes(other, lock), "");
    EXPECT_TRUE(lock);
    EXPECT_EQ(contents(path_), "pid " + std::to_string(getpid()) + " Container.Mine.Test\n");
}

// As under "flock -w 3600 /run/lock/zelk-container.lock ctest ...": this
// process holds the lock, its children take the one beside it, one at a
// time.
TEST_F(MachineLock, UnderAnAncestorThatHoldsItTheChildrenTakeTheNestedLockInTurn)
{
    int own = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(own, 0);
    ASSERT_EQ(flock(own, LOCK_EX | LOCK_NB), 0);

    pid_t first = holder("Container.First.Case");
    ASSERT_GT(first, 0) << "a child of the holder must not wait for its own parent";
    EXPECT_EQ(contents(path_ + ".nested"),
              "pid " + std::to_string(first) + " Container.First.Case\n");

    int status = 0;
    pid_t second = fork();
    if (second == 0) {
        zelk::Fd lock;
        std::string why =
            zelk::test::take_machine_lock(path_, "Container.Second.Case", 300ms, lock);
        bool named = why.find(path_ + ".nested is held by pid " + std::to_string(first)) !=
                     std::string::npos;
        _exit(!lock && named ? 0 : 1);
    }
    ASSERT_GT(second, 0);
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a second child got the lock while the first held it, or the holder was not named";
    close(own);
}

// A harness that waited holds the lock through the open file its waiting
// child locked, and /proc/locks names that child, gone: the pid it wrote
// into the file still lets its own children in, and once it let go, that
// pid counts no more.
TEST_F(MachineLock, AfterAWaitTheHoldersChildrenStillTakeTheNestedLock)
{
    pid_t other = holder("Container.Other.Test");
    ASSERT_GT(other, 0);
    zelk::Fd lock;
    ASSERT_EQ(take_once_other_goes(other, lock), "");
    EXPECT_TRUE(child_takes_it()) << "a child of the holder waited for its own parent";

    zelk::test::release_machine_lock(lock);
    EXPECT_EQ(contents(path_), "") << "the holder is cleared once it lets go";
    pid_t next = holder("Container.Next.Test");
    ASSERT_GT(next, 0);
    int status = 0;
    pid_t child = fork();
    if (child == 0) {
        zelk::Fd mine;
        std::string why = zelk::test::take_machine_lock(path_, "Container.Child.Case", 300ms, mine);
        _exit(!mine && !why.empty() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a child of a process that let go ran beside another holder";
}

} // namespace
