// SPDX-License-Identifier: MIT
// What systemd does with the package: dpkg on a clean Debian 12, and the
// shutdown hook at a real power-off, reboot and halt, each in a container
// of its own booted with systemd as PID 1.

#include "standins/expected.h"
#include "standins/text.h"
#include "tests/container/booted.h"
#include "tests/container/container.h"
#include "tests/testbed/steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::BootedDebian;
using zelk::test::BootOptions;
using zelk::test::Bytes;
using zelk::test::Clock;
using zelk::test::Container;
using zelk::test::RunResult;
using zelk::test::ServiceDebian;
using zelk::test::shown;
using zelk::test::shutdown_limit;

constexpr const char* fan_unit = "zelk-fancontrol.service";
constexpr const char* fan_config = "/etc/zelk-fancontrol.conf";
constexpr std::uint8_t temperature = 40;
// At 40 the curve gives 60 + (120 - 60) * 10 / 15 = 100.
const std::string good_config = "# as a user writes it\n"
                                "CURVE=30:60 45:120 60:255\n"
                                "INTERVAL=1\n"
                                "EXIT_PWM=200\n";
constexpr int curve_value = 100;
constexpr int exit_pwm = 200;
const Bytes exit_record = {0x07, exit_pwm};

// The lines of a listing found in one and not the other, marked - and +.
std::string difference(const std::string& before, const std::string& after)
{
    std::vector<std::string> a = zelk::test::split_lines(before);
    std::vector<std::string> b = zelk::test::split_lines(after);
    std::set<std::string> in_a(a.begin(), a.end());
    std::set<std::string> in_b(b.begin(), b.end());
    std::string text;
    for (const std::string& line : a)
        if (in_b.count(line) == 0)
            text += "- " + line;
    for (const std::string& line : b)
        if (in_a.count(line) == 0)
            text += "+ " + line;
    return text;
}

// The package on a clean Debian 12, installed into the running system as
// a user installs it: dpkg meets its dependencies from the base system,
// the settings are a conffile that dpkg -r keeps and dpkg -P removes, and
// a purge leaves the file system as it was before the install.
class Package : public BootedDebian
{
protected:
    // Every path of the root file system with its type, mode and owner,
    // less what dpkg, the journal and systemd keep changing on their own.
    std::string listing(RunResult& r)
    {
        r = container_.exec({"find",
                             "/",
                             "-xdev",
                             "(",
                             "-path",
                             "/var/lib/dpkg",
                             "-o",
                             "-path",
                             "/var/log",
                             "-o",
                             "-path",
                             "/var/cache",
                             "-o",
                             "-path",
                             "/var/lib/systemd",
                             "-o",
                             "-path",
                             "/tmp",
                             "-o",
                             "-path",
                             "/var/tmp",
                             "-o",
                             "-path",
                             "/run",
                             "-o",
                             "-path",
                             "/mnt",
                             ")",
                             "-prune",
                             "-o",
                             "-printf",
                             "%y %m %u:%g %p\\n"});
        std::vector<std::string> lines = zelk::test::split_lines(r.out);
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines)
            text += line;
        return text;
    }
};

TEST_F(Package, InstallRemoveAndPurgeOnACleanDebian)
{
    BootOptions options;
    options.package = package_;
    if (!boot(options))
        return;
    auto in = [this](const std::vector<std::string>& command) { return container_.exec(command); };
    auto status = [&] {
        return in({"dpkg-query", "--show", "--showformat=${db:Status-Abbrev}", "zelk-tools"}).out;
    };
    const std::string config = "/etc/default/zelk-tools";

    RunResult r;
    std::string before = listing(r);
    ASSERT_EQ(r.status, 0) << "find: " << shown(r);
    ASSERT_NE(before.find(" /etc/default\n"), std::string::npos) << before;

    r = in({"dpkg", "-i", "/mnt/package.deb"});
    ASSERT_EQ(r.status, 0) << "dpkg -i on a clean Debian 12: " << shown(r);
    EXPECT_EQ(status(), "ii ") << "installed, configured, its dependencies met";
    r = in({"dpkg-query", "--show", "--showformat=${Conffiles}", "zelk-tools"});
    EXPECT_NE(r.out.find(" " + config + " "), std::string::npos) << "conffiles: " << r.out;
    EXPECT_EQ(in({"test", "-x", "/usr/lib/systemd/system-shutdown/zelk-poweroff"}).status, 0)
        << "the shutdown hook is where systemd runs it";
    // The fan service is there, but off until the user turns it on:
    // neither enabled nor started, not even tried.
    EXPECT_EQ(in({"systemctl", "is-enabled", fan_unit}).out, "disabled\n");
    EXPECT_EQ(in({"systemctl", "is-active", fan_unit}).out, "inactive\n");
    r = in({"systemctl", "show", "--property=ConditionTimestampMonotonic", "--value", fan_unit});
    EXPECT_EQ(r.out, "0\n") << "a start was tried at install";

    // A user's setting survives the removal: that is what a conffile is.
    write_inside(config, "ZELK_POWEROFF_DELAY=42\n");
    r = in({"dpkg", "-r", "zelk-tools"});
    ASSERT_EQ(r.status, 0) << "dpkg -r: " << shown(r);
    EXPECT_EQ(status(), "rc ") << "removed, its configuration kept";
    EXPECT_EQ(in({"cat", config}).out, "ZELK_POWEROFF_DELAY=42\n")
        << "dpkg -r kept the user's " << config;
    EXPECT_NE(in({"test", "-e", "/usr/bin/ZelkPowerOff"}).status, 0) << "dpkg -r left the programs";
    EXPECT_NE(in({"test", "-e", "/usr/lib/systemd/system-shutdown/zelk-poweroff"}).status, 0)
        << "dpkg -r left the shutdown hook";

    r = in({"dpkg", "-P", "zelk-tools"});
    ASSERT_EQ(r.status, 0) << "dpkg -P: " << shown(r);
    EXPECT_EQ(status(), "") << "purged, dpkg knows nothing of it";
    std::string after = listing(r);
    ASSERT_EQ(r.status, 0) << "find: " << shown(r);
    EXPECT_EQ(difference(before, after), "")
        << "what dpkg -P left or changed, against a clean Debian";
}

// How a user ends the machine, and what the board should hear then.
struct Ending {
    const char* name;
    bool delay_set;                   // ZELK_POWEROFF_DELAY=42, or as shipped
    int signal;                       // to PID 1, or 0 for the command
    std::vector<std::string> command; // in the container
    bool power_cut;                   // the PowerOff frame for 42 s on the line
    int status;                       // nspawn's
};

std::ostream& operator<<(std::ostream& out, const Ending& e)
{
    return out << e.name;
}

const int poweroff_signal = SIGRTMIN + 4;
const int reboot_signal = SIGRTMIN + 5;
const int halt_signal = SIGRTMIN + 3;

const Ending endings[] = {
    {"PowerOffBySignal", true, poweroff_signal, {}, true, 0},
    {"PowerOffBySystemctl", true, 0, {"systemctl", "--no-block", "poweroff"}, true, 0},
    {"RebootBySignal", true, reboot_signal, {}, false, zelk::test::reboot_status},
    {"RebootBySystemctl",
     true,
     0,
     {"systemctl", "--no-block", "reboot"},
     false,
     zelk::test::reboot_status},
    {"HaltBySignal", true, halt_signal, {}, false, 0},
    {"PowerOffWithoutADelay", false, poweroff_signal, {}, false, 0},
};

// The shutdown hook under systemd's own shutdown: the board hears the
// exact frame at a power-off with a delay set, nothing at a reboot, a halt
// or without a delay, and the shutdown always completes.
class ShutdownHook : public BootedDebian, public ::testing::WithParamInterface<Ending>
{
};

TEST_P(ShutdownHook, TheBoardCutsThePowerOnlyAtAPowerOffWithADelay)
{
    const Ending& e = GetParam();
    install();
    if (HasFatalFailure())
        return;
    if (e.delay_set)
        write_inside("/etc/default/zelk-tools", "ZELK_POWEROFF_DELAY=42\n");
    zelk::test::Terminal terminal;
    ASSERT_TRUE(terminal.open());
    BootOptions options;
    options.tty = terminal.path();
    if (!boot(options))
        return;

    if (e.signal != 0) {
        ASSERT_TRUE(container_.signal(e.signal));
    } else {
        RunResult r = container_.exec(e.command);
        ASSERT_EQ(r.status, 0) << shown(r);
    }
    int status = container_.wait(shutdown_limit, [&](auto deadline) { terminal.watch(deadline); });
    terminal.watch(Clock::now() + 200ms);
    EXPECT_EQ(status, e.status) << "the shutdown did not complete as asked:\n" << container_.log();
    Bytes expected = e.power_cut ? zelk::test::expected::power_off_frame(42) : Bytes{};
    EXPECT_EQ(zelk::test::hex_bytes(terminal.received()), zelk::test::hex_bytes(expected))
        << "on the line at the end\n"
        << container_.log();
}

INSTANTIATE_TEST_SUITE_P(Endings, ShutdownHook, ::testing::ValuesIn(endings),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param.name);
                         });

// A service of the package under systemd, against the daemon's stand-in on
// this machine, its FIFO directory bound at the container's /tmp/PAVOLD.
// The fan service.
class FanService : public ServiceDebian
{
protected:
    void prepare() override
    {
        ASSERT_NO_FATAL_FAILURE(ServiceDebian::prepare());
        daemon_.set_temperature(temperature);
    }

    // Settings written and the service enabled, as the man page says.
    void enable(const std::string& config)
    {
        write_inside(fan_config, config);
        RunResult r = container_.run({"systemctl", "enable", fan_unit});
        ASSERT_EQ(r.status, 0) << "systemctl enable: " << shown(r);
    }

    // Boots with the daemon's stand-in, and the terminal when given.
    [[nodiscard]] bool boot_with_daemon(const zelk::test::Terminal* terminal = nullptr)
    {
        BootOptions options;
        options.pavold = container_.scratch() + "/pavold";
        if (terminal != nullptr)
            options.tty = terminal->path();
        return boot(options);
    }

    std::string property(const std::string& name) { return unit_property(fan_unit, name); }

    // After the before records, within limit: the records expected
    // (what, for the failure message).
    void expect_records_after(std::size_t before, const std::vector<Bytes>& expected,
                              Clock::duration limit, const char* what)
    {
        auto deadline = Clock::now() + limit;
        while (daemon_.records().size() < before + expected.size() && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::vector<Bytes> after;
        for (const auto& record : daemon_.records())
            after.push_back(record.bytes);
        after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(after, expected) << what << ":\n" << records_shown();
    }

    // FAILSAFE_PWM 222 from ExecStopPost, then the new instance's reading
    // and value.
    void expect_failsafe_then_a_new_instance(std::size_t before, Clock::duration limit)
    {
        expect_records_after(before, {{0x07, 222}, {0x06, 0x00}, {0x07, curve_value}}, limit,
                             "the failsafe value, then the new instance's reading and value");
    }
};

TEST_F(FanService, EnabledItStartsAtBootAndTheCurvesValueReachesTheDaemon)
{
    enable(good_config);
    if (!boot_with_daemon())
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown() << container_.log();
    EXPECT_EQ(daemon_.pwm_values().front(), curve_value) << records_shown();
    EXPECT_EQ(daemon_.records().front().bytes, (Bytes{0x06, 0x00})) << "a reading came first";
    EXPECT_EQ(property("ActiveState"), "active");
}

TEST_F(FanService, ReloadTakesAChangedFile)
{
    enable(good_config);
    if (!boot_with_daemon())
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown();
    std::string pid = property("MainPID");
    // At 40 this curve gives 50 + 200 * 10 / 30 = 116.7, rounded to 117.
    write_inside(fan_config, "CURVE=30:50 60:250\nINTERVAL=1\nEXIT_PWM=200\n");
    RunResult r = container_.exec({"systemctl", "reload", fan_unit});
    ASSERT_EQ(r.status, 0) << "systemctl reload: " << shown(r);
    EXPECT_TRUE(daemon_.wait_for_pwm(117, 15s)) << records_shown();
    EXPECT_EQ(property("MainPID"), pid) << "reloaded, not restarted";
}

TEST_F(FanService, StopLeavesExitPwmAsTheLastRecord)
{
    enable(good_config);
    if (!boot_with_daemon())
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown();
    RunResult r = container_.exec({"systemctl", "stop", fan_unit});
    ASSERT_EQ(r.status, 0) << "systemctl stop: " << shown(r);
    // Two readings' time: a program still running would have asked again.
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(daemon_.records().empty());
    EXPECT_EQ(daemon_.records().back().bytes, exit_record) << records_shown();
    EXPECT_EQ(property("ActiveState"), "inactive");
    EXPECT_EQ(property("Result"), "success");
}

TEST_F(FanService, PowerOffSendsExitPwmThenTheBoardCutsThePower)
{
    enable(good_config);
    write_inside("/etc/default/zelk-tools", "ZELK_POWEROFF_DELAY=42\n");
    zelk::test::Terminal terminal;
    ASSERT_TRUE(terminal.open());
    if (!boot_with_daemon(&terminal))
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown();
    ASSERT_TRUE(container_.signal(poweroff_signal));
    int status = container_.wait(shutdown_limit, [&](auto deadline) { terminal.watch(deadline); });
    terminal.watch(Clock::now() + 200ms);
    EXPECT_EQ(status, 0) << container_.log();
    auto records = daemon_.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().bytes, exit_record) << records_shown();
    EXPECT_EQ(zelk::test::hex_bytes(terminal.received()),
              zelk::test::hex_bytes(zelk::test::expected::power_off_frame(42)))
        << container_.log();
    if (!terminal.received().empty()) {
        EXPECT_LT(records.back().when, terminal.first_byte())
            << "the fan's last word came after the power cut";
    }
}

TEST_F(FanService, ABadFileFailsTheUnitOnceAndItStaysFailed)
{
    enable(good_config + "NO_SUCH_KEY=1\n");
    if (!boot_with_daemon())
        return;
    auto deadline = Clock::now() + 15s;
    while (property("ActiveState") != "failed" && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(property("ActiveState"), "failed");
    // Long enough for systemd's restarts (100 ms apart by default) to
    // show, were there any.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(property("ActiveState"), "failed");
    EXPECT_EQ(property("NRestarts"), "0");
    EXPECT_EQ(property("ExecMainStatus"), "2");
    EXPECT_EQ(records_shown(), "no records\n") << "a refused file sends nothing";
}

// The package's maintainer scripts with the service running: installing
// the package again, as an upgrade does, restarts it, and removing the
// package stops it, EXIT_PWM its last word.
TEST_F(FanService, AnUpgradeRestartsItAndARemovalStopsIt)
{
    enable(good_config);
    BootOptions options;
    options.pavold = container_.scratch() + "/pavold";
    options.package = package_;
    if (!boot(options))
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown();
    std::string pid = property("MainPID");
    RunResult r = container_.exec({"dpkg", "-i", "/mnt/package.deb"});
    ASSERT_EQ(r.status, 0) << "dpkg -i over the installed package: " << shown(r);
    EXPECT_EQ(property("ActiveState"), "active");
    EXPECT_NE(property("MainPID"), pid) << "not restarted by the upgrade";
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown();
    r = container_.exec({"dpkg", "-r", "zelk-tools"});
    ASSERT_EQ(r.status, 0) << "dpkg -r: " << shown(r);
    // A stop that failed says why in the unit's journal.
    EXPECT_EQ(property("ActiveState"), "inactive")
        << "not stopped cleanly by the removal; the unit's journal:\n"
        << container_.exec({"journalctl", "--no-pager", "-o", "short-monotonic", "-u", fan_unit})
               .out;
    ASSERT_FALSE(daemon_.records().empty());
    EXPECT_EQ(daemon_.records().back().bytes, exit_record) << records_shown();
}

// After an end that is not a clean stop, ExecStopPost= sends the failsafe
// value, then systemd starts the control again.  A long INTERVAL keeps the
// killed program from asking again in between: each record has one author.
TEST_F(FanService, AfterAKillTheFailsafeComesBeforeTheNewInstancesFirstRequest)
{
    enable("CURVE=30:60 45:120 60:255\nINTERVAL=60\nEXIT_PWM=200\nFAILSAFE_PWM=222\n");
    if (!boot_with_daemon())
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown() << container_.log();
    const std::size_t before = daemon_.records().size();
    ASSERT_EQ(before, 2U) << records_shown();
    std::string pid = property("MainPID");
    RunResult r = container_.exec({"kill", "-KILL", pid});
    ASSERT_EQ(r.status, 0) << "kill: " << shown(r);
    expect_failsafe_then_a_new_instance(before, 15s);
    EXPECT_EQ(property("ActiveState"), "active");
    EXPECT_EQ(property("NRestarts"), "1");
    std::string now = property("MainPID");
    EXPECT_NE(now, pid);
    EXPECT_NE(now, "0");
}

// Type=notify: systemctl start returns once the first reading is done and
// its value went out, and systemctl status shows what is in force.
TEST_F(FanService, StartReturnsWithTheFanUnderControlAndStatusShowsIt)
{
    write_inside(fan_config, good_config);
    if (!boot_with_daemon())
        return;
    RunResult r = container_.exec({"systemctl", "start", fan_unit});
    ASSERT_EQ(r.status, 0) << "systemctl start: " << shown(r);
    // The record was written before READY=1; the stand-in's thread may
    // take a moment to read it.  The reading's pause alone is 250 ms.
    EXPECT_TRUE(daemon_.wait_for_pwm(curve_value, 100ms))
        << "systemctl start returned before the value went out:\n"
        << records_shown();
    EXPECT_EQ(property("ActiveState"), "active");
    EXPECT_EQ(property("StatusText"), "temperature 40: PWM 100");
    r = container_.exec({"systemctl", "status", "--no-pager", fan_unit});
    EXPECT_NE(r.out.find("Status: \"temperature 40: PWM 100\""), std::string::npos) << r.out;
}

// A loop that stops (SIGSTOP) pings no more: the watchdog kills it, the
// failsafe value goes out and systemd starts the control again.
TEST_F(FanService, AStoppedLoopIsKilledByTheWatchdogThenTheFailsafeAndARestart)
{
    enable("CURVE=30:60 45:120 60:255\nINTERVAL=60\nEXIT_PWM=200\nFAILSAFE_PWM=222\n");
    RunResult r = container_.run({"mkdir", "-p", "/etc/systemd/system/zelk-fancontrol.service.d"});
    ASSERT_EQ(r.status, 0) << shown(r);
    write_inside("/etc/systemd/system/zelk-fancontrol.service.d/watchdog.conf",
                 "[Service]\nWatchdogSec=3s\n");
    if (!boot_with_daemon())
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown() << container_.log();
    const std::size_t before = daemon_.records().size();
    ASSERT_EQ(before, 2U) << records_shown();
    std::string pid = property("MainPID");
    // Pinging every 1.5 s, it lives past the watchdog's 3 s.
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(property("MainPID"), pid) << "killed while it was pinging";
    r = container_.exec({"kill", "-STOP", pid});
    ASSERT_EQ(r.status, 0) << "kill: " << shown(r);
    expect_failsafe_then_a_new_instance(before, 20s);
    EXPECT_EQ(property("NRestarts"), "1");
    EXPECT_NE(property("MainPID"), pid);
    r = container_.exec({"journalctl", "--no-pager", "-o", "cat", "-u", fan_unit});
    EXPECT_NE(r.out.find("the service ended with watchdog"), std::string::npos) << r.out;
}

// A stray SIGTERM (kill PID, systemctl kill) is no stop that systemd was
// asked for: the control ends cleanly with EXIT_PWM, and systemd starts it
// again after its restart delay (100 ms), no failsafe in between.  After
// systemctl stop nothing more comes.  The signal goes to the main process
// alone: in a run with containers booted side by side, systemd 252 once
// failed to walk the unit's control group for other processes, of which
// there are none ("Input/output error").
TEST_F(FanService, AStraySigtermRestartsItAndAStopIsFinal)
{
    enable("CURVE=30:60 45:120 60:255\nINTERVAL=60\nEXIT_PWM=200\nFAILSAFE_PWM=222\n");
    if (!boot_with_daemon())
        return;
    ASSERT_TRUE(daemon_.wait_for_pwm(curve_value, 15s)) << records_shown() << container_.log();
    const std::size_t before = daemon_.records().size();
    ASSERT_EQ(before, 2U) << records_shown();
    std::string pid = property("MainPID");
    RunResult r =
        container_.exec({"systemctl", "kill", "--kill-whom=main", "-s", "TERM", fan_unit});
    ASSERT_EQ(r.status, 0) << "systemctl kill: " << shown(r);
    // The restart delay, the start and a reading's 0.35 s are far inside.
    expect_records_after(before, {exit_record, {0x06, 0x00}, {0x07, curve_value}}, 10s,
                         "EXIT_PWM, then the new instance's reading and value");
    EXPECT_EQ(property("ActiveState"), "active");
    EXPECT_EQ(property("NRestarts"), "1");
    EXPECT_NE(property("MainPID"), pid);

    r = container_.exec({"systemctl", "stop", fan_unit});
    ASSERT_EQ(r.status, 0) << "systemctl stop: " << shown(r);
    const std::size_t stopped = daemon_.records().size();
    // Many restart delays: a new instance would have asked by then.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(daemon_.records().size(), stopped) << records_shown();
    EXPECT_EQ(daemon_.records().back().bytes, exit_record) << records_shown();
    EXPECT_EQ(property("ActiveState"), "inactive");
    EXPECT_EQ(property("NRestarts"), "1");
}

// zelk-wakeplan under systemd: the package installed and the planner's
// unit enabled, timers set up as a user sets them up, the daemon's stand-in
// bound at /tmp/PAVOLD and a pseudo-terminal at /dev/ttyS0.  The journal is
// kept on disk, so that what the planner said at the power-off can be read
// afterwards.
constexpr const char* plan_unit = "zelk-wakeplan.service";
constexpr const char* plan_config = "/etc/zelk-wakeplan.conf";

// Each "@+N" in text as "@" and the time N seconds after t0.
std::string at_times(const std::string& text, std::time_t t0)
{
    return zelk::test::at_times(text, t0, "@");
}

struct TimerFile {
    const char* name; // of the .timer; its .service runs /bin/true
    const char* body; // the [Timer] section's settings, "@+N" for now + N
};

// The daemon's stand-in: what it must have received at the end.
struct Expected {
    enum Kind { set_timer, clear_timer, nothing };
    Kind kind;
    int delay = 0;      // set_timer: seconds after the power-off, as the planner computes it
    bool exact = false; // delay exactly, or within 5 s of the time since the timers were made
};

struct PlanEnding {
    const char* name;
    const char* config;                  // nullptr: no file
    std::vector<TimerFile> timers;       // made before the boot
    std::vector<std::string> after_boot; // shell lines run once booted, "@+N" as above
    const char* unit_state;              // the planner's unit once booted
    const char* config_after_boot;       // nullptr: the file stays as it is
    bool daemon;                         // the stand-in bound at /tmp/PAVOLD
    Expected expected;
    std::vector<std::pair<int, std::string>> log; // journal lines: priority, a part of the text
};

std::ostream& operator<<(std::ostream& out, const PlanEnding& e)
{
    return out << e.name;
}

const TimerFile backup_in_two_hours = {"zelk-wake-backup.timer",
                                       "OnCalendar=@+7200\nPersistent=yes\n"};
const TimerFile other_in_one_hour = {"other-job.timer", "OnCalendar=@+3600\n"};
const std::string recording_line = "systemctl stop zelk-wake-recording.timer 2>/dev/null; "
                                   "systemd-run --unit=zelk-wake-recording --on-calendar=@+";

const PlanEnding plan_endings[] = {
    {"TheCountedTimerInTwoHours",
     nullptr,
     {backup_in_two_hours, other_in_one_hour},
     {},
     "active",
     nullptr,
     true,
     {Expected::set_timer, 7200 - 600},
     {{5, "waking for zelk-wake-backup.timer, due "}}},
    {"ARecordingMovedToFiveMinutesAhead",
     nullptr,
     {other_in_one_hour},
     {recording_line + "10800 /bin/true", recording_line + "300 /bin/true"},
     "active",
     nullptr,
     true,
     {Expected::set_timer, 300, true},
     {{4, "zelk-wake-recording.timer is due "}, {4, "the job is missed"}}},
    {"EarlyInsideTheBoardsLead",
     "EARLY=86400\n",
     {backup_in_two_hours},
     {},
     "active",
     nullptr,
     true,
     {Expected::set_timer, 900 - 600, true},
     {{4, "waking for zelk-wake-backup.timer, due "},
      {4, ": EARLY=86400 would have the PC up by "},
      {4, ", less than the board's 15 minutes ahead; it switches the PC on at "}}},
    {"NoCountedTimerClearsTheBoard",
     nullptr,
     {other_in_one_hour},
     {},
     "active",
     nullptr,
     true,
     {Expected::clear_timer},
     {{5, "no timer to wake for: the board's timer is cleared"}}},
    {"NoCountedTimerWithClearWhenNoneNo",
     "CLEAR_WHEN_NONE=no\n",
     {other_in_one_hour},
     {},
     "active",
     nullptr,
     true,
     {Expected::nothing},
     {{5, "(CLEAR_WHEN_NONE=no)"}}},
    {"TheDaemonGone",
     nullptr,
     {backup_in_two_hours},
     {},
     "active",
     nullptr,
     false,
     {Expected::nothing},
     {{3, "Could not open FIFO \"/tmp/PAVOLD/pavold_in_fifo\"!"}}},
    {"ABadFileFailsTheUnitAtBoot",
     "EARLY=86401\n",
     {backup_in_two_hours},
     {},
     "failed",
     nullptr,
     true,
     {Expected::nothing},
     {}},
    {"AFileMadeBadAfterBoot",
     "EARLY=0\n",
     {backup_in_two_hours},
     {},
     "active",
     "EARLY=86401\n",
     true,
     {Expected::nothing},
     {{3, "the settings are refused: the board's timer is left as it is."}}},
};

class WakePlanService : public ServiceDebian
{
protected:
    void prepare() override
    {
        ASSERT_NO_FATAL_FAILURE(ServiceDebian::prepare());
        RunResult r = container_.run({"systemctl", "enable", plan_unit});
        ASSERT_EQ(r.status, 0) << "systemctl enable: " << shown(r);
        // On disk, to be read after the power-off.
        r = container_.run({"mkdir", "-p", "/var/log/journal"});
        ASSERT_EQ(r.status, 0) << shown(r);
    }

    // A timer as a user adds one: its unit, a service, enabled.
    void add_timer(const TimerFile& timer, std::time_t t0)
    {
        std::string name = timer.name;
        std::string service = name.substr(0, name.size() - 6) + ".service";
        write_inside("/etc/systemd/system/" + name, "[Timer]\n" + at_times(timer.body, t0) +
                                                        "\n[Install]\nWantedBy=timers.target\n");
        write_inside("/etc/systemd/system/" + service,
                     "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        RunResult r = container_.run({"systemctl", "enable", name});
        ASSERT_EQ(r.status, 0) << "systemctl enable " << name << ": " << shown(r);
    }

    // The planner's unit once the boot has started it, or failed it.
    std::string settled_state()
    {
        auto deadline = Clock::now() + 15s;
        std::string state;
        while ((state = unit_property(plan_unit, "ActiveState")) != "active" && state != "failed" &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return state;
    }

    // The delay of the one record the daemon received, a SetTimer.
    void take_set_timer(std::int32_t* delay)
    {
        auto records = daemon_.records();
        ASSERT_EQ(records.size(), 1u) << records_shown();
        const Bytes& got = records[0].bytes;
        ASSERT_EQ(got.size(), 5u) << records_shown();
        ASSERT_EQ(got[0], 0x04) << records_shown();
        *delay =
            static_cast<std::int32_t>(std::uint32_t{got[1]} << 24 | std::uint32_t{got[2]} << 16 |
                                      std::uint32_t{got[3]} << 8 | std::uint32_t{got[4]});
    }

    // Boots with the daemon's stand-in.
    [[nodiscard]] bool boot_with_daemon()
    {
        BootOptions options;
        options.pavold = container_.scratch() + "/pavold";
        return boot(options) && settled_state() == "active";
    }

    // Powers the container off as systemctl poweroff does, and waits for
    // the end.  Returns when it was asked to.
    std::time_t power_off()
    {
        std::time_t off = std::time(nullptr);
        EXPECT_TRUE(container_.signal(poweroff_signal));
        EXPECT_EQ(container_.wait(shutdown_limit), 0) << "the power-off did not complete:\n"
                                                      << container_.log();
        return off;
    }

    // A time stamp of a unit in seconds since the epoch, 0 when none.
    std::time_t unit_time(const std::string& unit, const std::string& name)
    {
        RunResult r = container_.exec(
            {"sh", "-c", "date -d \"$(systemctl show --property=\"$1\" --value \"$2\")\" +%s", "sh",
             name, unit});
        return r.status == 0 ? std::atol(r.out.c_str()) : 0;
    }

    // Waits until the unit's sub-state is state; false when limit passed.
    bool wait_for_sub_state(const std::string& unit, const std::string& state,
                            std::chrono::seconds limit)
    {
        auto deadline = Clock::now() + limit;
        while (unit_property(unit, "SubState") != state) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // What the planner logged at priorities from..to, after the container
    // ended.
    std::string journal(int from, int to)
    {
        RunResult r = container_.run(
            {"env", "SYSTEMD_COLORS=0", "journalctl", "--no-pager", "--directory=/var/log/journal",
             "--identifier=zelk-wakeplan", "--output=cat",
             "--priority=" + std::to_string(from) + ".." + std::to_string(to)});
        return r.out;
    }
};

class WakePlanAtPowerOff : public WakePlanService, public ::testing::WithParamInterface<PlanEnding>
{
};

TEST_P(WakePlanAtPowerOff, TheBoardGetsWhatThePlanCallsFor)
{
    const PlanEnding& e = GetParam();
    std::time_t t0 = std::time(nullptr);
    for (const TimerFile& timer : e.timers) {
        add_timer(timer, t0);
        if (HasFatalFailure())
            return;
    }
    if (e.config != nullptr)
        write_inside(plan_config, e.config);
    write_inside("/etc/default/zelk-tools", "ZELK_POWEROFF_DELAY=42\n");
    zelk::test::Terminal terminal;
    ASSERT_TRUE(terminal.open());
    BootOptions options;
    options.tty = terminal.path();
    if (e.daemon)
        options.pavold = container_.scratch() + "/pavold";
    if (!boot(options))
        return;
    ASSERT_EQ(settled_state(), e.unit_state) << container_.log();
    for (const std::string& line : e.after_boot) {
        RunResult r = container_.exec({"sh", "-c", at_times(line, std::time(nullptr))});
        ASSERT_EQ(r.status, 0) << line << ": " << shown(r);
    }
    if (!e.after_boot.empty()) {
        // Run twice, the line leaves one timer, moved to its second time.
        RunResult r = container_.exec(
            {"systemctl", "list-timers", "--all", "--no-legend", "zelk-wake-recording.timer"});
        EXPECT_EQ(zelk::test::split_lines(r.out).size(), 1u) << r.out;
        std::string next = unit_property("zelk-wake-recording.timer", "NextElapseUSecRealtime");
        RunResult in_five = container_.exec(
            {"date", "-d", "@" + std::to_string(std::time(nullptr) + 300), "+%a %Y-%m-%d"});
        EXPECT_EQ(next.compare(0, in_five.out.size() - 1, in_five.out, 0, in_five.out.size() - 1),
                  0)
            << "the second run did not move the job: " << next;
    }
    if (e.config_after_boot != nullptr)
        write_inside(plan_config, e.config_after_boot);

    std::time_t off = std::time(nullptr);
    ASSERT_TRUE(container_.signal(poweroff_signal));
    int status = container_.wait(shutdown_limit, [&](auto deadline) { terminal.watch(deadline); });
    terminal.watch(Clock::now() + 200ms);
    ASSERT_EQ(status, 0) << "the power-off did not complete:\n" << container_.log();
    EXPECT_EQ(zelk::test::hex_bytes(terminal.received()),
              zelk::test::hex_bytes(zelk::test::expected::power_off_frame(42)))
        << "the hook's frame, at the end of the power-off\n"
        << container_.log();

    auto records = daemon_.records();
    RunResult unit_log = container_.run(
        {"env", "SYSTEMD_COLORS=0", "journalctl", "--no-pager", "--directory=/var/log/journal",
         "--unit=" + std::string(plan_unit), "--output=short-monotonic"});
    SCOPED_TRACE("what the journal says of " + std::string(plan_unit) + ":\n" + unit_log.out);
    switch (e.expected.kind) {
    case Expected::nothing:
        EXPECT_EQ(records_shown(), "no records\n");
        break;
    case Expected::clear_timer:
        EXPECT_EQ(records_shown(), "05\n");
        break;
    case Expected::set_timer: {
        std::int32_t delay = 0;
        ASSERT_NO_FATAL_FAILURE(take_set_timer(&delay));
        if (e.expected.exact) {
            EXPECT_EQ(delay, e.expected.delay);
        } else {
            // The timers were made at t0, the planner ran a little after off.
            std::int64_t expected = e.expected.delay - (off - t0);
            EXPECT_LE(std::abs(delay - expected), 5)
                << "delay " << delay << ", expected " << expected;
        }
        if (!terminal.received().empty()) {
            EXPECT_LT(records[0].when, terminal.first_byte())
                << "the wake-up time came after the power cut";
        }
        break;
    }
    }
    for (const auto& [priority, text] : e.log) {
        std::string logged = journal(priority, priority);
        EXPECT_NE(logged.find(text), std::string::npos)
            << "no line at level " << priority << " with \"" << text << "\"; the journal has:\n"
            << logged;
    }
}

INSTANTIATE_TEST_SUITE_P(Plans, WakePlanAtPowerOff, ::testing::ValuesIn(plan_endings),
                         [](const ::testing::TestParamInfo<PlanEnding>& info) {
                             return std::string(info.param.name);
                         });

// A job still running at the power-off: systemd gives its timer no next
// elapse until the job's service has stopped, which at a shutdown happens
// while the planner runs.  The plan waits for it and wakes the PC for the
// timer's next time, alone or beside a later timer that counts.  A job
// that takes longer than the wait leaves the plan to the others.
struct RunningJob {
    const char* name;
    bool later_timer; // a counted timer due in three hours beside it
    int stop_s;       // how long the job takes to stop
    // What the daemon receives: the delay of its SetTimer for this many
    // seconds after the timer was made (less the board's 600 s), or no
    // record at all (0).
    int due;
    std::vector<std::pair<int, std::string>> log; // journal lines: priority, a part of the text
};

std::ostream& operator<<(std::ostream& out, const RunningJob& e)
{
    return out << e.name;
}

class WakePlanWithAJobRunning : public WakePlanService,
                                public ::testing::WithParamInterface<RunningJob>
{
};

TEST_P(WakePlanWithAJobRunning, ThePlanComesOnceTheJobsServiceHasStopped)
{
    const RunningJob& e = GetParam();
    if (!boot_with_daemon())
        return;
    // Due in 3 s, then in two hours; its job takes stop_s to stop.  The
    // later timer in three hours.
    std::time_t made = std::time(nullptr);
    std::string start = "systemctl daemon-reload && systemctl start zelk-wake-backup.timer";
    if (e.later_timer) {
        write_inside("/etc/systemd/system/zelk-wake-later.timer",
                     at_times("[Timer]\nOnCalendar=@+10800\n", made));
        write_inside("/etc/systemd/system/zelk-wake-later.service",
                     "[Service]\nType=oneshot\nExecStart=/bin/true\n");
        start += " zelk-wake-later.timer";
    }
    write_inside("/etc/systemd/system/zelk-wake-backup.timer",
                 at_times("[Timer]\nOnCalendar=@+3\nOnCalendar=@+7200\n", made));
    // Its ExecStop= is what takes the time: systemd runs it before any
    // signal, whatever the job does with one.
    write_inside("/etc/systemd/system/zelk-wake-backup.service",
                 "[Service]\nExecStart=/bin/sleep 600\nExecStop=/bin/sleep " +
                     std::to_string(e.stop_s) + "\n");
    RunResult r = container_.exec({"sh", "-c", start});
    ASSERT_EQ(r.status, 0) << shown(r);
    ASSERT_TRUE(wait_for_sub_state("zelk-wake-backup.timer", "running", 30s))
        << "the timer never ran its job: " << unit_property("zelk-wake-backup.timer", "SubState");
    EXPECT_EQ(unit_property("zelk-wake-backup.service", "ActiveState"), "active");

    std::time_t off = power_off();
    if (HasFailure())
        return;
    SCOPED_TRACE("the planner said:\n" + journal(0, 7));
    if (e.due == 0) {
        EXPECT_EQ(records_shown(), "no records\n");
    } else {
        std::int32_t delay = 0;
        ASSERT_NO_FATAL_FAILURE(take_set_timer(&delay));
        // The board told to switch the PC on 600 s before the time; the
        // planner sent it up to 15 s after off.
        std::int64_t expected = made + e.due - 600 - off;
        EXPECT_LE(std::abs(delay - expected), 16) << "delay " << delay << ", expected " << expected;
    }
    for (const auto& [priority, text] : e.log) {
        std::string logged = journal(priority, priority);
        EXPECT_NE(logged.find(text), std::string::npos)
            << "no line at level " << priority << " with \"" << text << "\"";
    }
    if (e.stop_s < 15) {
        EXPECT_EQ(journal(0, 4), "") << "a warning or worse";
    }
}

const std::string waiting_line =
    "zelk-wake-backup.timer is running its job: waiting for systemd to "
    "set its next elapse once the job has ended, 15 s at most";
const std::string still_running_line =
    "zelk-wake-backup.timer is still running its job after 15 s: "
    "its next run is not known, and the PC ";

const RunningJob running_jobs[] = {
    {"Alone", false, 3, 7200, {{5, waiting_line}, {5, "waking for zelk-wake-backup.timer, due "}}},
    {"BesideALaterTimer",
     true,
     3,
     7200,
     {{5, waiting_line}, {5, "waking for zelk-wake-backup.timer, due "}}},
    {"AloneLongerThanTheWait",
     false,
     20,
     0,
     {{5, waiting_line},
      {4, still_running_line + "will not wake for it"},
      {5, "no timer to wake for that is known: the board's timer is left as it is"}}},
    {"BesideALaterTimerLongerThanTheWait",
     true,
     20,
     10800,
     {{5, waiting_line},
      {4, still_running_line + "is woken for the earliest of the other timers"},
      {5, "waking for zelk-wake-later.timer, due "}}},
};

INSTANTIATE_TEST_SUITE_P(Jobs, WakePlanWithAJobRunning, ::testing::ValuesIn(running_jobs),
                         [](const ::testing::TestParamInfo<RunningJob>& info) {
                             return std::string(info.param.name);
                         });

// A timer with RandomizedDelaySec=: drawn anew at every start, the delay
// in its next elapse is gone after the boot, and the PC wakes for the
// calendar's own time; kept across boots (FixedRandomDelay=yes), the next
// elapse is the job's time.
struct RandomDelay {
    const char* name;
    bool fixed;
};

std::ostream& operator<<(std::ostream& out, const RandomDelay& e)
{
    return out << e.name;
}

class WakePlanWithARandomDelay : public WakePlanService,
                                 public ::testing::WithParamInterface<RandomDelay>
{
};

TEST_P(WakePlanWithARandomDelay, ThePlanIsForTheTimeTheJobRunsAfterTheBoot)
{
    const RandomDelay& e = GetParam();
    std::time_t t0 = std::time(nullptr);
    const std::string timer = "zelk-wake-backup.timer";
    add_timer({timer.c_str(), e.fixed ? "OnCalendar=@+7200\nRandomizedDelaySec=6h\n"
                                        "FixedRandomDelay=yes\n"
                                      : "OnCalendar=@+7200\nRandomizedDelaySec=6h\n"},
              t0);
    if (HasFatalFailure() || !boot_with_daemon())
        return;
    std::time_t next = unit_time(timer, "NextElapseUSecRealtime");
    // A delay drawn anew is drawn again until it is one that shows.
    for (int tries = 0; !e.fixed && next - (t0 + 7200) < 120 && tries < 20; ++tries) {
        container_.exec({"systemctl", "restart", timer});
        next = unit_time(timer, "NextElapseUSecRealtime");
    }
    ASSERT_GE(next, t0 + 7200) << "the next elapse is before the calendar's time";
    if (!e.fixed) {
        ASSERT_GE(next - (t0 + 7200), 120) << "no delay drawn in 20 starts";
    }

    RunResult show = container_.exec({"zelk-wakeplan", "--show"});
    EXPECT_EQ(show.status, 0) << shown(show);
    EXPECT_NE(show.out.find(e.fixed ? "; counts: its name matches TIMERS; planned for its next "
                                      "elapse, random delay included: FixedRandomDelay=yes"
                                    : "; counts: its name matches TIMERS; planned for its "
                                      "calendar time, "),
              std::string::npos)
        << show.out;

    std::time_t off = power_off();
    if (HasFailure())
        return;
    std::int32_t delay = 0;
    ASSERT_NO_FATAL_FAILURE(take_set_timer(&delay));
    std::int64_t due = e.fixed ? next : t0 + 7200;
    std::int64_t expected = due - 600 - off;
    EXPECT_LE(std::abs(delay - expected), 5)
        << "delay " << delay << ", expected " << expected << " (the next elapse was " << next
        << ", the calendar's time " << t0 + 7200 << ")";
}

const RandomDelay random_delays[] = {
    {"DrawnAtEveryStart", false},
    {"FixedAcrossBoots", true},
};

INSTANTIATE_TEST_SUITE_P(Delays, WakePlanWithARandomDelay, ::testing::ValuesIn(random_delays),
                         [](const ::testing::TestParamInfo<RandomDelay>& info) {
                             return std::string(info.param.name);
                         });

// --show as an ordinary user, through the system bus: every timer listed,
// a monotonic one as not counted and why, and the plan.
TEST_F(WakePlanService, ShowWorksForAnOrdinaryUser)
{
    std::time_t t0 = std::time(nullptr);
    // zelk-wake-bad.timer has nothing to elapse on, zelk-wake-gone.timer
    // no unit file at all.
    const TimerFile timers[] = {backup_in_two_hours,
                                other_in_one_hour,
                                {"zelk-wake-mono.timer", "OnActiveSec=1h\n"},
                                {"zelk-wake-bad.timer", ""}};
    for (const TimerFile& timer : timers) {
        add_timer(timer, t0);
        if (HasFatalFailure())
            return;
    }
    RunResult gone = container_.run({"ln", "-s", "/etc/systemd/system/zelk-wake-gone.timer",
                                     "/etc/systemd/system/timers.target.wants/"});
    ASSERT_EQ(gone.status, 0) << shown(gone);
    BootOptions options;
    options.pavold = container_.scratch() + "/pavold";
    if (!boot(options))
        return;
    ASSERT_EQ(settled_state(), "active");
    RunResult r = container_.exec({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "sh", "-c", "id -u; exec zelk-wakeplan --show"});
    EXPECT_EQ(r.status, 0) << shown(r);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = zelk::test::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "65534\n");
    // A line that starts with start and holds part.
    auto has_line = [&](const std::string& start, const std::string& part) {
        for (const std::string& line : lines)
            if (line.compare(0, start.size(), start) == 0 && line.find(part) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has_line("zelk-wake-mono.timer: next in ",
                         " s on the monotonic clock; not counted: its next elapse is on the "
                         "monotonic clock alone, which starts again at the next boot"))
        << r.out;
    EXPECT_TRUE(has_line("zelk-wake-backup.timer: next ", "; counts: its name matches TIMERS"))
        << r.out;
    EXPECT_TRUE(has_line("other-job.timer: next ", "; not counted: its name matches no glob"))
        << r.out;
    // Loaded or not, with systemd's own words for why not.
    EXPECT_TRUE(has_line("zelk-wake-bad.timer: no next elapse; not counted: it is bad-setting, "
                         "not loaded: ",
                         "zelk-wake-bad.timer"))
        << r.out;
    EXPECT_TRUE(has_line("zelk-wake-gone.timer: no next elapse; not counted: it is not-found, "
                         "not loaded: ",
                         "zelk-wake-gone.timer"))
        << r.out;
    EXPECT_TRUE(has_line("while zelk-wakeplan.service is enabled it sets the board's timer at "
                         "every shutdown, and a time set by hand with ZelkWakeUp is replaced then",
                         "a systemd-run timer lasts only until the next boot"))
        << r.out;
    EXPECT_TRUE(has_line("waking for zelk-wake-backup.timer, due ", "")) << r.out;
    EXPECT_TRUE(has_line("would send 'SetTimer': the board would switch the PC on in ", ""))
        << r.out;
    EXPECT_EQ(records_shown(), "no records\n") << "--show sent a record";
}

} // namespace
