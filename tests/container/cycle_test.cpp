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
    // For an ordinary user too, and --show says it with the record.
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", "zelk-wakeplan"};
    std::vector<std::string> command = as_nobody;
    command.push_back("--woken");
    r = container_.exec(command);
    EXPECT_EQ(r.status, 0) << shown(r);
    command.back() = "--show";
    r = container_.exec(command);
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_NE(r.out.find("\nlast record: planned "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": wake for zelk-wake-job.timer, due "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nthis boot: woken by the board's timer for zelk-wake-job.timer, due "),
              std::string::npos)
        << r.out;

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

// A block inhibitor of shutdown, taken by root once the jobs are done:
// logind would let root power off regardless, the watcher waits for it.
TEST_F(Cycle, ItPowersOffOnlyAfterAShutdownInhibitorEnds)
{
    ASSERT_NO_FATAL_FAILURE(woken_for_a_job("POWER_OFF_WHEN_DONE=yes\nQUIET=20\nGRACE=0\n"));
    if (!boot_it())
        return;
    ASSERT_TRUE(wait_for_line("the jobs are done", 90s)) << live_journal();
    RunResult r =
        container_.exec({"systemd-run", "--unit=holder", "systemd-inhibit", "--what=shutdown",
                         "--mode=block", "--who=backup", "--why=copying", "sleep", "30"});
    ASSERT_EQ(r.status, 0) << shown(r);
    auto taken = Clock::now();
    int status = wait_for_end(150s);
    auto ended = Clock::now();
    ASSERT_EQ(status, 0) << "the container did not power itself off:\n" << journal();
    EXPECT_GE(ended - taken, 30s) << "it powered off while the inhibitor held";
    std::string logged = journal();
    EXPECT_NE(logged.find("the PC stays on: backup (copying) blocks the shutdown"),
              std::string::npos)
        << logged;
}

// A person: a logind session of class user, or a login in utmp alone.
// Once seen, the boot is never powered off automatically.
struct PersonCase {
    const char* name;
    const char* settings;
    const char* job;
    const char* after;  // the line after which the person comes
    const char* person; // "session": a PAM session as nobody; "utmp": a login line alone
    const char* said;   // part of the line
};

std::ostream& operator<<(std::ostream& out, const PersonCase& c)
{
    return out << c.name;
}

const PersonCase person_cases[] = {
    {"ASessionOpenedBeforeTheJobEnds", "POWER_OFF_WHEN_DONE=yes\nQUIET=10\nGRACE=0\n", "sleep 15",
     "the job runs", "session", "a person uses the PC (session "},
    {"ASessionOpenedInTheQuietTime", "POWER_OFF_WHEN_DONE=yes\nQUIET=40\nGRACE=0\n", "sleep 1",
     "the jobs are done", "session", "a person uses the PC (session "},
    {"ALoginInUtmpAlone", "POWER_OFF_WHEN_DONE=yes\nQUIET=10\nGRACE=0\n", "sleep 15",
     "the job runs", "utmp", "a person uses the PC (zelk on pts/7)"},
};

class CyclePerson : public Cycle, public ::testing::WithParamInterface<PersonCase>
{
};

TEST_P(CyclePerson, APersonKeepsThePCOn)
{
    const PersonCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(woken_for_a_job(c.settings, c.job));
    if (!boot_it())
        return;
    ASSERT_TRUE(wait_for_line(c.after, 90s)) << live_journal();
    RunResult r;
    if (std::string(c.person) == "session") {
        // A session of its own on no terminal would be class background,
        // as a cron job's: the user class is asked for, as a login's.
        r = container_.exec({"systemd-run", "--unit=person", "-p", "PAMName=login", "-p",
                             "User=nobody", "--setenv=XDG_SESSION_TYPE=tty",
                             "--setenv=XDG_SESSION_CLASS=user", "sleep", "1000"});
    } else {
        // A login of a process that lives, recorded in utmp and nowhere else.
        r = container_.exec(
            {"sh", "-c",
             "systemd-run --unit=person sleep 1000 >/dev/null 2>&1 && sleep 0.5 && "
             "pid=$(systemctl show -p MainPID --value person.service) && "
             "{ utmpdump /run/utmp 2>/dev/null; "
             "printf '[7] [%05d] [ts/7] [zelk    ] [pts/7       ] [                    ] "
             "[0.0.0.0        ] [%s]\\n' \"$pid\" \"$(date -u +%Y-%m-%dT%H:%M:%S,000000+00:00)\"; "
             "} >/tmp/utmp.txt && utmpdump -r </tmp/utmp.txt >/run/utmp"});
    }
    ASSERT_EQ(r.status, 0) << shown(r);
    ASSERT_TRUE(wait_for_line(c.said, 90s))
        << live_journal() << container_.exec({"loginctl", "list-sessions", "--no-legend"}).out
        << container_
               .exec({"sh", "-c",
                      "loginctl show-session $(loginctl list-sessions "
                      "--no-legend | awk '{print $1}')"})
               .out;
    EXPECT_EQ(wait_for_end(60s), -1) << "it powered off with a person on it:\n" << journal();
    std::string logged = live_journal();
    EXPECT_NE(logged.find("this boot is never powered off automatically"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("powering off"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(People, CyclePerson, ::testing::ValuesIn(person_cases),
                         [](const ::testing::TestParamInfo<PersonCase>& info) {
                             return std::string(info.param.name);
                         });

// Boots that are not the board's stay on, whatever POWER_OFF_WHEN_DONE
// says: a line says why, and nothing else happens.
struct NotWokenCase {
    const char* name;
    bool record;     // a record whose switch-on time is hours from the boot
    const char* why; // part of --woken's line
};

std::ostream& operator<<(std::ostream& out, const NotWokenCase& c)
{
    return out << c.name;
}

const NotWokenCase not_woken_cases[] = {
    {"ARecordHoursFromTheBoot", true, "the boot came "},
    {"NoRecordAtAll", false, "no plan is recorded: a first boot"},
};

class CycleNotWoken : public Cycle, public ::testing::WithParamInterface<NotWokenCase>
{
};

TEST_P(CycleNotWoken, ItStaysOn)
{
    const NotWokenCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(add_timer("zelk-wake-job.timer", t0_ + 20, "sleep 1"));
    if (c.record) {
        ASSERT_NO_FATAL_FAILURE(write_record("zelk-wake-job.timer", t0_ + 3 * 3600, t0_ + 20));
    }
    write_inside(plan_config, "POWER_OFF_WHEN_DONE=yes\nQUIET=10\nGRACE=0\n");
    if (!boot_it())
        return;
    RunResult r = container_.exec({"zelk-wakeplan", "--woken"});
    EXPECT_EQ(r.status, 1) << shown(r);
    EXPECT_EQ(r.out.rfind(std::string("not woken by the board's timer (") + c.why, 0), 0u)
        << shown(r);
    // The job runs, and the quiet time passes: still on.
    EXPECT_EQ(wait_for_end(50s), -1) << "it powered off:\n" << journal();
    EXPECT_EQ(unit_property(done_unit, "ActiveState"), "inactive");
    std::string logged = live_journal();
    EXPECT_NE(logged.find("POWER_OFF_WHEN_DONE=yes does nothing in this boot: it was not woken "
                          "by the board's timer"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("powering off"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("watching for the end of the jobs"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(Boots, CycleNotWoken, ::testing::ValuesIn(not_woken_cases),
                         [](const ::testing::TestParamInfo<NotWokenCase>& info) {
                             return std::string(info.param.name);
                         });

// A reboot while the job runs: the next boot is not the board's, and
// stays on.
TEST_F(Cycle, ARebootDuringTheJobIsNotWokenAgain)
{
    ASSERT_NO_FATAL_FAILURE(
        woken_for_a_job("POWER_OFF_WHEN_DONE=yes\nQUIET=10\nGRACE=0\n", "sleep 60"));
    if (!boot_it())
        return;
    ASSERT_TRUE(wait_for_line("the job runs", 90s)) << live_journal();
    container_.exec({"systemctl", "reboot"});
    ASSERT_EQ(wait_for_end(60s), zelk::test::reboot_status) << container_.log();
    BootOptions options;
    options.tty = terminal_.path();
    options.pavold = container_.scratch() + "/pavold";
    if (!boot(options))
        return;
    RunResult r = container_.exec({"zelk-wakeplan", "--woken"});
    EXPECT_EQ(r.status, 1) << shown(r);
    EXPECT_EQ(r.out.rfind("not woken by the board's timer (", 0), 0u) << shown(r);
    EXPECT_EQ(wait_for_end(30s), -1) << "it powered off:\n" << journal();
    EXPECT_EQ(unit_property(done_unit, "ActiveState"), "inactive");
}

// A second counted timer due 5 minutes after the first job: the PC stays
// on for it, runs it, and powers off after both.
TEST_F(Cycle, ASecondJobDueSoonRunsBeforeThePowerOff)
{
    ASSERT_NO_FATAL_FAILURE(woken_for_a_job("POWER_OFF_WHEN_DONE=yes\nQUIET=10\nGRACE=0\n"));
    ASSERT_NO_FATAL_FAILURE(add_timer("zelk-wake-second.timer", t0_ + 30 + 300, "sleep 1"));
    if (!boot_it())
        return;
    int status = wait_for_end(480s);
    ASSERT_EQ(status, 0) << "the container did not power itself off:\n" << journal();
    std::string logged = journal();
    EXPECT_NE(logged.find("the PC stays on: zelk-wake-second.timer is due within STAY_FOR=1800 s"),
              std::string::npos)
        << logged;
    RunResult second = container_.run({"env", "SYSTEMD_COLORS=0", "journalctl", "--no-pager",
                                       "--directory=/var/log/journal",
                                       "--unit=zelk-wake-second.service", "--output=cat"});
    EXPECT_NE(second.out.find("Finished zelk-wake-second.service"), std::string::npos)
        << second.out;
    long delay = last_set_timer_delay();
    long expected = static_cast<long>(t0_ + 86400 - 600 - std::time(nullptr));
    EXPECT_LE(std::abs(delay - expected), 5) << "delay " << delay << ", expected " << expected;
}

} // namespace
