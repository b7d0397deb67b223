// SPDX-License-Identifier: MIT
// Tools started at the same time: ZelkGetTemp runs take turns on the shared
// reply FIFO, and one-shot records never split or interleave.

#include "standins/daemon.h"
#include "standins/process.h"
#include "support/fifo.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::DaemonStandin;
using zelk::test::RunResult;
using Clock = std::chrono::steady_clock;

// Runs count tools at once and collects them all.
std::vector<RunResult>
run_together(const std::vector<std::pair<std::string, std::vector<std::string>>>& runs)
{
    // Held by pointer, so when the vector grows only the pointers move and each Process stays at
    // its address.
    std::vector<std::unique_ptr<zelk::test::Process>> started;
    for (const auto& [tool, args] : runs) {
        started.push_back(std::make_unique<zelk::test::Process>());
        zelk::test::RunOptions options;
        options.args = args;
        // A start that fails is recorded but does not end the loop. Its Process stays in the list,
        // so the entries keep matching runs.
        EXPECT_TRUE(started.back()->start(tool, options)) << tool;
    }
    std::vector<RunResult> results;
    // Finished in the order of runs, not in the order they end, so results[i] belongs to runs[i];
    // the callers name a failed run by that index.
    for (auto& process : started)
        results.push_back(process->finish(30s));
    return results;
}

// Room for this many tools with their two pipes each, or a skip.
#define REQUIRE_OPEN_FILES(count)                                                                  \
    do {                                                                                           \
        rlimit files{};                                                                            \
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);                                            \
        rlim_t needed = 2 * (count) + 64;                                                          \
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)                            \
            GTEST_SKIP() << "needs " << needed << " open files, the hard limit is "                \
                         << files.rlim_max;                                                        \
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {                          \
            files.rlim_cur = needed;                                                               \
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);                                        \
        }                                                                                          \
    } while (false)

// Adds nothing to DaemonTest but a name for this group of tests; daemon_ is inherited.
class Together : public zelk::test::DaemonTest
{
};

// A daemon that answers every GetTemp with a new value: 1, 2, 3, ...
TEST_F(Together, GetTempRunsEachGetTheirOwnAnswer)
{
    for (int count : {2, 4}) {
        // The daemon thread holds this by reference. It ends only when the flag is set, so the
        // flag must be set before daemon.get(), which would otherwise wait for good.
        std::atomic<bool> done{false};
        auto daemon = std::async(std::launch::async, [&] {
            int answered = 0;
            Bytes pending;
            while (!done) {
                Bytes bytes = daemon_.receive(5ms);
                pending.insert(pending.end(), bytes.begin(), bytes.end());
                // Requests are taken two bytes at a time, and an odd byte waits in pending for its
                // other half. If 06 00 06 arrives, the first pair is answered and the last 06 is
                // kept for the next receive. A pair that starts with another byte is dropped
                // without an answer.
                for (; pending.size() >= 2; pending.erase(pending.begin(), pending.begin() + 2))
                    if (pending[0] == 0x06)
                        daemon_.reply({0x06, static_cast<std::uint8_t>(++answered)});
            }
            return answered;
        });
        auto start = Clock::now();
        std::vector<RunResult> results =
            run_together(std::vector<std::pair<std::string, std::vector<std::string>>>(
                static_cast<std::size_t>(count), {"ZelkGetTemp", {}}));
        auto took = Clock::now() - start;
        done = true;
        // Also shows that no run asked twice: each request taken adds one to the count.
        EXPECT_EQ(daemon.get(), count);

        // A set drops duplicates, so two runs that read the same answer leave it short. With four
        // runs, outputs 1, 2, 3, 3 give three values and the check fails.
        std::set<std::string> values;
        for (const RunResult& r : results) {
            EXPECT_EQ(r.status, 0) << count;
            EXPECT_NE(r.out, "0\n") << count << " at once: a run got no answer";
            values.insert(r.out);
        }
        EXPECT_EQ(values.size(), static_cast<std::size_t>(count)) << "each its own value";
        // The lower bound catches windows that overlap, the upper one a run that waits much longer
        // than its turn. For two runs they are 690 and 1700 ms, for four 1380 and 2400 ms; the
        // extra second leaves room for starting the processes.
        EXPECT_GE(took, count * 345ms) << count << " at once: served one after the other";
        EXPECT_LT(took, count * 350ms + 1000ms) << count << " at once: one window each";
        std::printf("%d ZelkGetTemp started together: %lld ms\n", count,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

// A run whose 5 s for its turn ran out goes on without it, and throws
// nothing away before its request: what waits may be the answer of the
// run that holds the turn.  It is read in the window, as before.
TEST_F(Together, ARunWithoutItsTurnThrowsNothingAway)
{
    // O_RDWR lets the FIFO be opened with nobody at the other end. An flock belongs to the open
    // file, which an inherited descriptor would share, so O_CLOEXEC keeps the lock out of the
    // tool's hands.
    int holder = ::open(zelk::daemon_output_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Must be in the FIFO before the tool starts. It is the only answer sent in this test, so the
    // 99 (0x63) printed below can only come from here: a run that emptied the FIFO first would
    // have nothing to print it from.
    ASSERT_TRUE(daemon_.reply({0x06, 0x63})); // the holder's answer, not yet read
    auto start = Clock::now();
    RunResult r = zelk::test::run_tool("ZelkGetTemp");
    auto took = Clock::now() - start;
    ::close(holder);
    EXPECT_GE(took, 5000ms) << "the turn was not waited for";
    EXPECT_EQ(r.out, "99\n");
    // The request was still sent, once, although the turn was not had.
    EXPECT_EQ(daemon_.take(), (Bytes{0x06, 0x00}));
}

// 300 one-shot runs at once: the daemon reads 300 whole records.
TEST_F(Together, OneShotRecordsStayWhole)
{
    // Asks for 2 * 300 + 64 = 664 open files. This is a macro because the skip and the ASSERTs
    // have to return from the test itself.
    REQUIRE_OPEN_FILES(300);
    std::atomic<bool> done{false};
    auto daemon = std::async(std::launch::async, [&] {
        Bytes all;
        while (!done) {
            Bytes bytes = daemon_.receive(5ms);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        // Bytes may arrive between the last receive and the end of the loop. By now all the runs
        // have ended, so this take gets the remainder.
        Bytes rest = daemon_.take();
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    });
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    // Records may arrive in any order, and the 100 {0x05} records are alike. A plain set would
    // merge those and hide a lost one.
    std::multiset<Bytes> expected;
    const std::string later = std::to_string(std::time(nullptr) + 7200);
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) {
            // The value must fit the record's one byte, hence the modulo: i = 258 sends 2.
            runs.push_back({"ZelkSetPWM", {"-s", std::to_string(i % 256)}});
            expected.insert({0x07, static_cast<std::uint8_t>(i % 256)});
        } else if (i % 3 == 1) {
            runs.push_back({"ZelkWakeUp", {"-d"}});
            expected.insert({0x05});
        } else {
            // Nothing is added to expected: the delay in this record depends on when the run reads
            // the clock, so these are only counted below.
            runs.push_back({"ZelkWakeUp", {"-s", later}});
        }
    }
    std::vector<RunResult> results = run_together(runs);
    done = true;
    Bytes all = daemon.get();
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i].status, 0) << runs[i].first << " #" << i << ": " << results[i].err;

    std::vector<Bytes> records = zelk::test::split_records(all);
    ASSERT_EQ(records.size(), 300u);
    std::multiset<Bytes> fixed;
    int timers = 0;
    for (const Bytes& record : records) {
        // Whatever is not a whole timer record goes to fixed. One damaged timer record therefore
        // fails both checks: 99 timers, and a record in fixed that was not expected.
        if (record.size() == 5 && record[0] == 0x04)
            ++timers;
        else
            fixed.insert(record);
    }
    EXPECT_EQ(timers, 100);
    EXPECT_TRUE(fixed == expected) << "records split, interleaved or lost";
}

// The same against a pipe the daemon no longer drains: every run fails
// with EAGAIN, and not a byte of a record gets in.
TEST_F(Together, FullPipeTakesNothingFromAnyRun)
{
    REQUIRE_OPEN_FILES(300);
    ASSERT_TRUE(daemon_.fill_input());
    int before = 0;
    // FIONREAD counts the waiting bytes without reading them, so the pipe stays full for the runs.
    ASSERT_EQ(ioctl(daemon_.input(), FIONREAD, &before), 0);
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    for (int i = 0; i < 300; ++i)
        runs.push_back(
            i % 2 == 0
                ? std::make_pair(std::string("ZelkSetPWM"), std::vector<std::string>{"-s", "200"})
                : std::make_pair(std::string("ZelkWakeUp"), std::vector<std::string>{"-d"}));
    std::vector<RunResult> results = run_together(runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].status, 2) << runs[i].first << " #" << i;
        EXPECT_NE(results[i].err.find("errorcode is 11.\n"), std::string::npos)
            << runs[i].first << " #" << i << ": " << results[i].err;
    }
    int after = 0;
    ASSERT_EQ(ioctl(daemon_.input(), FIONREAD, &after), 0);
    EXPECT_EQ(after, before);
    // Comes after the second count because it empties the pipe.
    Bytes left = daemon_.take();
    EXPECT_EQ(left.size(), static_cast<std::size_t>(before));
    // The filling is all zeros, while the records tried here, 07 C8 and 05, hold no zero byte, so
    // even a single byte of one would show.
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](std::uint8_t b) { return b == 0; }))
        << "part of a record reached the pipe";
}

} // namespace
