// SPDX-License-Identifier: MIT
// write_once: what one write(2) of a record did, said exactly: all of it,
// part of it (no failure, and no errno from before it), or a failure with
// its own errno.

#include "support/fd.h"
#include "support/fifo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

struct Case {
    const char* name;
    bool read_only;    // the descriptor is open for reading alone
    rlim_t limit;      // the file size limit while the record is written
    std::size_t bytes; // what the write took
    int error;         // and the errno it failed with
    bool complete;
};

// The record goes to a file in memory; the size limit of the process cuts
// a write that would pass it short, as a full disk does.
TEST(WriteOnce, SaysWhatTheWriteDid)
{
    const Case cases[] = {
        {"the whole record", false, RLIM_INFINITY, 5, 0, true},
        {"two bytes of five", false, 2, 2, 0, false},
        {"a descriptor open for reading", true, RLIM_INFINITY, 0, EBADF, false},
    };
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* xfsz = signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        zelk::Fd file(memfd_create("record", MFD_CLOEXEC));
        ASSERT_TRUE(file) << c.name << ": " << std::strerror(errno);
        if (c.read_only) {
            std::string self = "/proc/self/fd/" + std::to_string(file.get());
            file = zelk::Fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(file) << c.name << ": " << std::strerror(errno);
        }
        rlimit limit = saved;
        limit.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << c.name;
        // An errno left from before, which must not come back as the result.
        errno = EBUSY;
        zelk::WriteResult sent = zelk::write_once(file, zelk::SetTimer(360));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0) << c.name;
        EXPECT_EQ(sent.bytes, c.bytes) << c.name;
        EXPECT_EQ(sent.size, 5u) << c.name;
        EXPECT_EQ(sent.error, c.error) << c.name << ": " << std::strerror(sent.error);
        EXPECT_EQ(sent.complete(), c.complete) << c.name;
    }
    signal(SIGXFSZ, xfsz);
}

} // namespace
