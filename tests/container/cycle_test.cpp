// SPDX-License-Identifier: MIT
// The cycle in a booted Debian 12: a boot that the board's timer woke for
// a job powers itself off once the job is done and nobody uses the PC,
// and the stop plans the next wake-up; a person, an inhibitor or a boot
// that is not the board's keeps it on.
//
// Each case writes the record a stop would have written before the boot
// (its switch-on time a minute before it), a timer due shortly after the
// boot with a short job, and another counted timer due tomorrow.  Where
// one boot can show several things, it shows them all.

#include "standins/text.h"
#include "tests/container/booted.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::BootOptions;
using zelk::test::Clock;
using zelk::test::RunResult;
using zelk::test::shown;

constexpr const char* plan_unit = "zelk-wakeplan.service";
constexpr const char* done_unit = "zelk-wakeplan-done.service";
constexpr const char* plan_config = "/etc/zelk-wakeplan.conf";
const int poweroff_signal = SIGRTMIN + 4;

class Cycle : public zelk::test::ServiceDebian
{
protected:
    void prepare() override
    {
        ASSERT_NO_FATAL_FAILURE(ServiceDebian::prepare());
        RunResult r = container_.run({"systemctl", "enable", plan_unit, done_unit});
        ASSERT_EQ(r.status, 0) << "systemctl enable: " << shown(r);
        // On disk, to be read after the power-off.
        r = container_.run({"mkdir", "-p", "/var/log/journal", "/var/lib/zelk-tools"});
        ASSERT_EQ(r.status, 0) << shown(r);
        t0_ = std::time(nullptr);
    }

    // A timer due at the epoch second due, and its job: a shell command.
    void add_timer(const std::string& name, std::time_t due, const std::string& job)
    {
        std::string service = name.substr(0, name.size() - 6) + ".service";
        write_inside("/etc/systemd/system/" + name,
                     "[Timer]\nOnCalendar=@" + std::to_string(due) +
                         "\nAccuracySec=1s\n\n[Install]\nWantedBy=timers.target\n");
        write_inside("/etc/systemd/system/" + service,
                     "[Service]\nType=oneshot\nExecStart=/bin/sh -c '" + job + "'\n");
        RunResult r = container_.run({"systemctl", "enable", name});
        ASSERT_EQ(r.status, 0) << "systemctl enable " << name << ": " << shown(r);
    }

    // The record of a stop before the boot that planned to wake the PC
    // for timer, due at due, the board switching it on at switch_on.
    void write_record(const std::string& timer, std::time_t switch_on, std::time_t due)
    {
        write_inside("/var/lib/zelk-tools/wakeplan.state",
                     "PLANNED=" + std::to_string(t0_ - 3600) +
                         "\nACTION=wake\nSWITCH_ON=" + std::to_string(switch_on) +
                         "\nTIMER=" + timer + "\nDUE=" + std::to_string(due) + "\n");
        RunResult r = container_.run({"chmod", "0644", "/var/lib/zelk-tools/wakeplan.state"});
        ASSERT_EQ(r.status, 0) << shown(r);
    }

    // The usual case: the job 30 s after now, the record of its wake-up,
    // another counted timer tomorrow, and the settings given.
    void woken_for_a_job(const std::string& settings, const std::string& job = "sleep 3")
    {
        ASSERT_NO_FATAL_FAILURE(add_timer("zelk-wake-job.timer", t0_ + 30, job));
        ASSERT_NO_FATAL_FAILURE(add_timer("zelk-wake-tomorrow.timer", t0_ + 86400, "true"));
        ASSERT_NO_FATAL_FAILURE(write_record("zelk-wake-job.timer", t0_ - 60, t0_ + 30));
        write_inside(plan_config, settings);
    }

    [[nodiscard]] bool boot_it()
    {
        if (!terminal_.open())
            return false;
        BootOptions options;
        options.tty = terminal_.path();
        options.pavold = container_.scratch() + "/pavold";
        return boot(options);
    }

    // Waits for the container to end on its own: nspawn's status, -1
    // when limit passed first.
    int wait_for_end(std::chrono::seconds limit)
    {
        return container_.wait(limit, [&](auto deadline) { terminal_.watch(deadline); });
    }

    // Waits until the planner's lines hold text; false when limit passed.
    bool wait_for_line(const std::string& text, std::chrono::seconds limit)
    {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (live_journal().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(300ms);
        }
        return false;
    }

    // What zelk-wakeplan logged, while the container runs.
    std::string live_journal()
    {
        RunResult r = container_.exec({"env", "SYSTEMD_COLORS=0", "journalctl", "--no-pager",
                                       "--identifier=zelk-wakeplan", "--output=cat"});
        return r.out;
    }

    // ... and after it ended.
    std::string journal()
    {
        RunResult r = container_.run({"env", "SYSTEMD_COLORS=0", "journalctl", "--no-pager",
                                      "--directory=/var/log/journal", "--identifier=zelk-wakeplan",
                                      "--output=cat"});
        return r.out;
    }

    // The delay of the last SetTimer record the daemon got, or -1.
    long last_set_timer_delay()
    {
        auto records = daemon_.records();
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            const auto& b = it->bytes;
            if (b.size() == 5 && b[0] == 0x04)
                return static_cast<std::int32_t>(std::uint32_t{b[1]} << 24 |
                                                 std::uint32_t{b[2]} << 16 |
                                                 std::uint32_t{b[3]} << 8 | std::uint32_t{b[4]});
        }
        return -1;
    }

    std::time_t t0_ = 0;
    zelk::test::Terminal terminal_;
};

// The job runs, the PC is quiet for QUIET=10 s, and with GRACE=0 it
// powers off; the stop programs the board for tomorrow's timer.  On the
// way the planner's service is restarted, as an upgrade restarts it: the
// verdict stays.
TEST_F(Cycle, TheJobDoneThePCPowersItselfOff)
{
    ASSERT_NO_FATAL_FAILURE(woken_for_a_job("POWER_OFF_WHEN_DONE=yes\nQUIET=10\nGRACE=0\n"));
    if (!boot_it())
        return;
    RunResult r = container_.exec({"zelk-wakeplan", "--woken"});
    ASSERT_EQ(r.status, 0) << shown(r) << live_journal()
                           << container_.exec({"journalctl", "--no-pager", "-b"}).out;
    EXPECT_EQ(r.out.rfind("woken by the board's timer for zelk-wake-job.timer, due ", 0), 0u)
        << shown(r);
    RunResult verdict = container_.exec({"cat", "/run/zelk-tools/woken"});
    EXPECT_EQ(verdict.out.rfind("WOKEN=yes\n", 0), 0u) << verdict.out;

    r = container_.exec({"systemctl", "restart", plan_unit});
    EXPECT_EQ(r.status, 0) << shown(r);
    r = container_.exec({"zelk-wakeplan", "--woken"});
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_EQ(container_.exec({"cat", "/run/zelk-tools/woken"}).out, verdict.out)
        << "the restart made another verdict";

    int status = wait_for_end(120s);
    ASSERT_EQ(status, 0) << "the container did not power itself off:\n"
                         << container_.log() << "\n"
                         << journal();
    std::time_t off = std::time(nullptr);
    std::string logged = journal();
    for (const char* line :
         {"woken by the board's timer for zelk-wake-job.timer, due ",
          "the verdict on this boot stands: woken by the board's timer for zelk-wake-job.timer",
          "the job runs: zelk-wake-job.service",
          "the jobs are done and nothing holds the PC on: it powers off after QUIET=10 s of quiet",
          "the PC was quiet for 10 s: powering off in GRACE=0 s", "powering off",
          "waking for zelk-wake-tomorrow.timer, due "})
        EXPECT_NE(logged.find(line), std::string::npos) << "no line \"" << line << "\" in\n"
                                                        << logged;
    // Tomorrow's timer less the board's 600 s, from the moment of the stop.
    long delay = last_set_timer_delay();
    long expected = static_cast<long>(t0_ + 86400 - 600 - off);
    EXPECT_LE(std::abs(delay - expected), 5) << "delay " << delay << ", expected " << expected;
}

} // namespace
