// SPDX-License-Identifier: MIT
// zelk-fancontrol as a black box, against a stand-in daemon that answers
// with a list of temperatures, or not at all.
//
// INTERVAL is 1 s throughout; each case is a test of its own, so that the
// cases run side by side.

#include "standins/answering.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "tests/testbed/fanrun.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::AnsweringDaemon;
using zelk::test::Bytes;
using zelk::test::Process;
using zelk::test::RunOptions;
using zelk::test::RunResult;
using zelk::test::silent;

using zelk::test::fan_options;
using zelk::test::FanWithDaemon;

// Runs the real program in a sandbox against a daemon that answers with chosen temperatures, and
// compares exit status, both output streams and the SetPWM values received. Steady runs go through
// a table entry that is started, waited for, stopped by a signal and then compared. Tests of
// reloads, outages and timing drive the same steps by hand. The rest cover refused settings files,
// the modes that end by themselves, the metrics file and several clients asking at once. Most
// waits are for a count of requests or values at the daemon, with short sleeps for what follows
// them.
constexpr const char* config_path = zelk::test::fan_config_path;
constexpr const char* in_fifo = zelk::test::fan_in_fifo;

std::string prefixed(const std::string& lines)
{
    return zelk::test::fan_prefixed(lines);
}

bool write_config(const std::string& text, const char* path = config_path)
{
    return zelk::test::write_fan_config(text, path);
}

// Gives the tests here their own suite name; the sandbox, with its own /tmp paths, comes from the
// base class.
class Fan : public zelk::test::SandboxTest
{
};

// A run of the program: the temperatures the daemon answers with, how
// many readings to wait for, and what the daemon and the streams get.
struct Scenario {
    std::string config; // INTERVAL=1 and EXIT_PWM=7 come first
    // One answer per request. Once the list is used up the last entry is repeated, so {50} serves
    // a run of five readings. The entry silent leaves a request without a reply.
    std::vector<int> temperatures;
    // Counted in requests that reach the daemon, so readings made while it is away must not be
    // included.
    std::size_t readings;
    std::vector<int> pwm; // the SetPWM values before EXIT_PWM's 7
    std::string out;      // before the stopping line
    std::string err;
    // Called before the program starts, to arrange for trouble such as a daemon that vanishes
    // after its first request.
    std::function<void(AnsweringDaemon&)> prepare = nullptr;
};

struct Outcome {
    RunResult result;
    // Unlike the list in Scenario, this includes the exit value as its last entry when that was
    // sent.
    std::vector<int> pwm;
    std::vector<AnsweringDaemon::Clock::time_point> requests;
};

// Runs the scenario and ends the program with sig once the last reading
// it waits for is done.
Outcome run_scenario(const Scenario& s, int sig = SIGTERM)
{
    Outcome outcome;
    FanWithDaemon run(s.temperatures);
    if (s.prepare)
        s.prepare(run.daemon);
    // The scenario's own text comes after these two keys. A key given twice is a fault, so a
    // scenario cannot set INTERVAL or EXIT_PWM itself; a test that needs other values starts the
    // program by hand.
    EXPECT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\n" + s.config), "");
    // Half as long again as the readings should take, plus 3 s for the start: 10.5 s for five
    // readings. The limit matters only when something fails.
    EXPECT_TRUE(run.daemon.wait_for_requests(s.readings, s.readings * 1500ms + 3000ms));
    EXPECT_TRUE(run.daemon.wait_for_pwm(s.pwm.size(), 3000ms));
    // The last reading's pause, drain and send are over well before the
    // next deadline; a reading after it answers the same and changes nothing.
    std::this_thread::sleep_for(600ms);
    outcome.result = run.fan.stop(sig);
    // Taken after the program has ended, so that the exit value is among them.
    outcome.pwm = run.daemon.pwm_values();
    outcome.requests = run.daemon.requests();
    return outcome;
}

// For runs that end well: adds the exit value 7 and the stopping line to what the scenario lists,
// and expects status 0. A run that should end with another status has to use run_scenario or its
// own steps.
void expect_scenario(const Scenario& s, int sig = SIGTERM)
{
    Outcome o = run_scenario(s, sig);
    std::vector<int> pwm = s.pwm;
    pwm.push_back(7);
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.pwm, pwm);
    EXPECT_EQ(o.result.out, s.out + "stopping: PWM 7\n");
    EXPECT_EQ(o.result.err, s.err);
}

TEST_F(Fan, FollowsTheCurveWithHysteresisOnDeadlines)
{
    // With c(t) = 2t: 50 gives 100 and 52 gives 104. Back at 50, c(53) = 106 is not below 104, so
    // nothing is sent. At 45, c(48) = 96 is below 104 and becomes the new value, and the second 45
    // leaves it there. Five readings thus make three values.
    Scenario s{"CURVE=0:0 100:200\nHYSTERESIS=3\n",
               {50, 52, 50, 45, 45},
               5,
               {100, 104, 96},
               "temperature 50: PWM 100\ntemperature 52: PWM 104\ntemperature 45: PWM 96\n",
               ""};
    Outcome o = run_scenario(s);
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.pwm, (std::vector<int>{100, 104, 96, 7}));
    EXPECT_EQ(o.result.out, s.out + "stopping: PWM 7\n");
    EXPECT_EQ(o.result.err, "");
    // Start to start on deadlines 1 s apart: never sooner, and no drift.
    ASSERT_GE(o.requests.size(), 5U);
    // The tenth of a second below INTERVAL allows for a request that was seen late followed by one
    // seen promptly.
    for (std::size_t i = 1; i < o.requests.size(); ++i)
        EXPECT_GE(o.requests[i] - o.requests[i - 1], 900ms) << "reading " << i;
    // Five requests span four intervals, so 4 s. If the pause began at the end of a reading, the
    // time each reading takes would be added four times over and push the span beyond the upper
    // limit.
    auto span = o.requests[4] - o.requests[0];
    EXPECT_GE(span, 3900ms);
    EXPECT_LT(span, 4500ms) << "start to start, not end to start";
}

TEST_F(Fan, RefreshSendsAnUnchangedValueAgain)
{
    // Readings fall at about 0, 1, 2, 3 and 4 s. The value goes out at the first and is due again
    // at 2 s and 4 s, hence three records but one printed line.
    Scenario s{"CURVE=0:0 100:200\nREFRESH=2\n", {50}, 5, {100, 100, 100},
               "temperature 50: PWM 100\n",      ""};
    Outcome o = run_scenario(s);
    EXPECT_EQ(o.result.status, 0);
    EXPECT_EQ(o.pwm, (std::vector<int>{100, 100, 100, 7}));
    EXPECT_EQ(o.result.out, s.out + "stopping: PWM 7\n") << "a refresh is not a change";
}

// The second miss starts the failsafe, and the third neither sends nor reports it again. At 60 the
// curve gives 120, which is sent although it lies below the 222 in force, because the failsafe
// value is no starting point for the hysteresis.
TEST_F(Fan, FailsafeWithoutRepliesAndTheWayBack)
{
    expect_scenario({"CURVE=0:0 100:200\nFAILSAFE_AFTER=2\nFAILSAFE_PWM=222\n",
                     {50, silent, silent, silent, 60},
                     5,
                     {100, 222, 120},
                     "temperature 50: PWM 100\ntemperature readings are back\n"
                     "temperature 60: PWM 120\n",
                     prefixed("no valid temperature in 2 readings: PWM 222\n")});
}

// Replies do arrive here, but outside 10..90 they count as misses just like silence. 0, 255 and 9
// make three in a row, which is the default limit; 91 merely prolongs the failsafe, and 50 ends
// it.
TEST_F(Fan, FailsafeOnReadingsOutsideValid)
{
    expect_scenario({"CURVE=0:0 100:200\nVALID=10:90\nFAILSAFE_PWM=222\n",
                     {50, 0, 255, 9, 91, 50},
                     6,
                     {100, 222, 100},
                     "temperature 50: PWM 100\ntemperature readings are back\n"
                     "temperature 50: PWM 100\n",
                     prefixed("no valid temperature in 3 readings: PWM 222\n")});
}

// Three misses stay below the limit of 4, so no value is due until 40 gives 80. As no failsafe had
// started, no line says that the readings are back.
TEST_F(Fan, NothingIsSentBeforeTheFirstValidReadingOrTheFailsafe)
{
    expect_scenario({"CURVE=0:0 100:200\nFAILSAFE_AFTER=4\n",
                     {silent, silent, silent, 40},
                     4,
                     {80},
                     "temperature 40: PWM 80\n",
                     ""});
}

// The scenario waits for two requests although four readings take place, as the daemon never sees
// the two made while it is away. Those two misses stay below the default failsafe limit, so 100 is
// still the curve's value when the FIFO returns. The outage is reported once, not per reading.
TEST_F(Fan, DaemonGoneAndBackTheValueIsSentAtTheNextReading)
{
    // The daemon answers the first request and is gone before the value
    // can go out; two readings find no daemon; the fourth finds it back.
    expect_scenario({"CURVE=0:0 100:200\n",
                     {50},
                     2,
                     {100},
                     std::string("FIFO \"") + in_fifo + "\" is back.\ntemperature 50: PWM 100\n",
                     prefixed(std::string("Could not open FIFO \"") + in_fifo + "\"!\n"),
                     [](AnsweringDaemon& d) { d.vanish_after(1, 2300ms); }});
}

TEST_F(Fan, SigtermAndSigintSendTheExitValue)
{
    // Each signal gets a complete run of its own, with a new daemon and a new process.
    for (int sig : {SIGTERM, SIGINT})
        expect_scenario({"CURVE=0:0 100:200\n", {50}, 1, {100}, "temperature 50: PWM 100\n", ""},
                        sig);
}

TEST_F(Fan, AnExitValueThatCannotBeSentEndsWith2)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=9\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    daemon.go_away();
    // The signal has to arrive before the next reading. A reading without a daemon would report
    // the missing FIFO itself, and the failed exit value would then report it a second time, where
    // one line is expected.
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 2);
    // The stopping line announces the exit value whether or not it can be delivered; status 2 and
    // the error line carry the failure.
    EXPECT_EQ(r.out, "temperature 50: PWM 100\nstopping: PWM 9\n");
    EXPECT_EQ(r.err, prefixed(std::string("Could not open FIFO \"") + in_fifo + "\"!\n"));
    EXPECT_EQ(daemon.pwm_values(), std::vector<int>{100});
}

// Each new setting shows up in the result: the curve in the second value, 50 instead of 100, and
// EXIT_PWM in the last, 5. The file is rewritten before the signal, so the reload cannot read the
// old text.
TEST_F(Fan, SighupWithAGoodFileStartsTheCurveAgain)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\nHYSTERESIS=3\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    // Standard output is a pipe here, as under systemd: each line comes
    // when it is printed.
    EXPECT_EQ(fan.read_out_until(24, 2000ms), "temperature 50: PWM 100\n");
    // With the old v of 100 the hysteresis would give c(53) = 53; after a
    // reload there is no v, so c(50) = 50.
    ASSERT_TRUE(write_config("INTERVAL=1\nCURVE=0:0 100:100\nHYSTERESIS=3\nEXIT_PWM=5\n"));
    ASSERT_EQ(kill(fan.pid(), SIGHUP), 0);
    ASSERT_TRUE(daemon.wait_for_pwm(2, 3000ms));
    // Lets the reading that sent the value finish, so that SIGTERM does not cut it short before
    // its line is out.
    std::this_thread::sleep_for(300ms);
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("temperature 50: PWM 100\nsettings read from ") + config_path +
                         "\ntemperature 50: PWM 50\nstopping: PWM 5\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 50, 5}));
}

// A SIGHUP with a file that is refused: its faults (behind the file's
// name), and the settings in force go on.
void expect_reload_refused(const std::string& text, const std::string& faults)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\nEXIT_PWM=7\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    Process& fan = run.fan;
    ASSERT_TRUE(daemon.wait_for_pwm(1, 3000ms));
    ASSERT_TRUE(write_config(text));
    ASSERT_EQ(kill(fan.pid(), SIGHUP), 0);
    // It goes on reading as before.
    ASSERT_TRUE(daemon.wait_for_requests(3, 4000ms));
    RunResult r = fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "temperature 50: PWM 100\nstopping: PWM 7\n");
    EXPECT_EQ(r.err,
              prefixed(std::string(config_path) + faults + "keeping the settings in force\n"));
    EXPECT_EQ(daemon.pwm_values(), (std::vector<int>{100, 7}));
}

// One bad line refuses the whole file: the curve and the exit value beside it are well formed, and
// still neither is used.
TEST_F(Fan, SighupWithABadFileKeepsTheSettingsInForce)
{
    expect_reload_refused("CURVE=0:0\nINTERVAL=0\nEXIT_PWM=1\n",
                          ":2: INTERVAL must be a number in 1..3600: \"0\"\n");
}

// The settings in this file are all acceptable, and the long line is a comment, so its size is the
// sole reason for the refusal. The comment's text alone fills the 65536 bytes, and the rest takes
// the file over the limit.
TEST_F(Fan, SighupWithAFileLargerThan64KiBKeepsTheSettingsInForce)
{
    expect_reload_refused("INTERVAL=1\nCURVE=0:0\nEXIT_PWM=1\n#" + std::string(65536, 'x') + "\n",
                          ": larger than 65536 bytes\n");
}

TEST_F(Fan, AReadingThatOverrunsSkipsToTheNextDeadlineAhead)
{
    FanWithDaemon run({50});
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 100:200\n"), "");
    AnsweringDaemon& daemon = run.daemon;
    ASSERT_TRUE(daemon.wait_for_requests(1, 3000ms));
    // Another client holds the reply FIFO's turn for 1.7 s from just
    // after the first reading: the second waits, and ends after the third
    // deadline has passed.
    std::this_thread::sleep_for(500ms);
    // Opened for reading and writing, a FIFO does not block on Linux while waiting for the other
    // end. Nothing is read here; the descriptor serves to hold the lock.
    int replies = ::open("/tmp/PAVOLD/pavold_out_fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(replies, 0);
    // The program takes the same lock for its turn at the replies, so its second reading, due at 1
    // s, has to wait. Closing the descriptor below gives the lock up.
    ASSERT_EQ(flock(replies, LOCK_EX), 0);
    // Together with the 500 ms above this holds the lock until 2.7 s after the first request.
    std::this_thread::sleep_for(2200ms);
    ::close(replies);
    ASSERT_TRUE(daemon.wait_for_requests(3, 4000ms));
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    std::vector<AnsweringDaemon::Clock::time_point> t = daemon.requests();
    ASSERT_GE(t.size(), 3U);
    // The second request went out when the turn came, 2.7 s in; its
    // reading ended about 3.05 s in, after the deadline at 3 s: the third
    // starts at 4 s, not back to back.
    EXPECT_GE(t[1] - t[0], 2500ms);
    EXPECT_GE(t[2] - t[1], 900ms);
    auto third = t[2] - t[0];
    // Starting back to back would put the third request near 3.05 s, and skipping one deadline too
    // many near 5 s. The bounds admit just the deadline at 4 s.
    EXPECT_GE(third, 3900ms);
    EXPECT_LT(third, 4500ms);
}

const std::string usage = prefixed(zelk::test::expected::fancontrol_usage);

// The options of its own; the shared ones are the frame's (programs_test).
TEST_F(Fan, ConfigNeedsAFile)
{
    // A daemon is listening although none should be needed: without one, a record sent by mistake
    // would have nowhere to arrive and the last check would prove nothing.
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    RunResult r = zelk::test::run_tool("zelk-fancontrol", {"-c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk-fancontrol: option requires an argument -- 'c'\n" + usage);
    EXPECT_EQ(daemon.take(), Bytes{}) << "nothing sent";
}

// The two temperatures produce one message of each kind: 50 is a valid reading, while 0 lies
// outside VALID=1:255 and, under --once, leads straight to the failsafe value. Standard error then
// holds just the fixed notice about syslog.
TEST_F(Fan, SyslogTakesEveryMessage)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    for (int t : {50, 0}) {
        FanWithDaemon fan({t});
        RunResult r = fan.run("CURVE=0:0 100:200\nVALID=1:255\n", {"--syslog", "--once"});
        EXPECT_EQ(r.out, "") << t;
        EXPECT_EQ(r.err, zelk::test::expected::syslog_notice) << t;
        std::vector<zelk::test::LogEntry> entries = sink.take();
        // Exactly one per run; this also relies on take having removed the entry of the run
        // before.
        ASSERT_EQ(entries.size(), 1U) << t;
        EXPECT_EQ(entries[0].ident, "zelk-fancontrol");
        EXPECT_EQ(entries[0].pid, r.pid);
        if (t == 50) {
            EXPECT_EQ(r.status, 0);
            // A syslog priority is facility times 8 plus severity. The user facility is 1, so 13
            // is a notice (8 + 5), and the 11 below is an error (8 + 3).
            EXPECT_EQ(entries[0].priority, 13);
            EXPECT_EQ(entries[0].text, "temperature 50: PWM 100\n");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(entries[0].priority, 11);
            EXPECT_EQ(entries[0].text, "no valid temperature in 1 readings: PWM 255\n");
        }
    }
}

// A file refused at start-up, by --check and by --once alike: its lines,
// status 2, and no record of any kind for the daemon.
struct Refusal {
    const char* name;
    // Creates the file, and returns false with errno set when that fails. It runs once per case,
    // so what it makes must still be there for all four modes.
    std::function<bool()> make;
    const char* path;
    // Without the program's prefix, which is added when the output is compared.
    std::string err;
};

void expect_refusals(const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        ASSERT_TRUE(c.make()) << c.name << ": " << std::strerror(errno);
        // The empty string stands for a plain run. That one would go on until a signal came, so
        // the refusal is also what makes it end by itself.
        for (const char* mode : {"", "--check", "--once", "--dry-run"}) {
            // A new daemon for every mode, so that a record found at the end belongs to this mode.
            zelk::test::DaemonStandin daemon;
            ASSERT_TRUE(daemon.create());
            ASSERT_TRUE(daemon.listen());
            RunOptions options;
            options.args = {"-c", c.path};
            // An empty mode must add nothing, as an empty string would reach the program as an
            // argument.
            if (*mode != '\0')
                options.args.emplace_back(mode);
            RunResult r = zelk::test::run_tool("zelk-fancontrol", options);
            std::string what = std::string(c.name) + " " + mode;
            EXPECT_EQ(r.status, 2) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, prefixed(c.err)) << what;
            EXPECT_EQ(daemon.take(), Bytes{}) << what;
        }
    }
}

TEST_F(Fan, EveryBadOrUnsafeFileIsRefused)
{
    // The first 32 faults are shown, the rest counted.
    std::string many_faults = "CURVE=1:1\n";
    std::string many_faults_err;
    for (int line = 2; line <= 41; ++line) {
        many_faults += "X=1\n";
        if (line <= 33)
            many_faults_err += "/tmp/m.conf:" + std::to_string(line) + ": unknown key \"X\"\n";
    }
    many_faults_err += "8 more faults\n";
    // The first line is a complete setting, so that size is all there is to complain about.
    const std::string too_large = "CURVE=1:1\n#" + std::string(65536, 'x') + "\n";
    // Returns a function that writes the file and sets its mode, to be run later by
    // expect_refusals. It keeps the pointers and not the text, so strings passed through c_str()
    // must live until the cases have run. The explicit chmod makes the mode independent of the
    // umask.
    auto file = [](const char* path, const char* text, mode_t mode) {
        return [=] { return write_config(text, path) && chmod(path, mode) == 0; };
    };
    // In the case with every fault, the faults do not hide one another. The first INTERVAL stays
    // in force when the second is refused, so the lower bound for REFRESH is 5 and the 4 on the
    // last line is a fault as well.
    expect_refusals({
        {"missing", [] { return true; }, "/tmp/none.conf",
         "/tmp/none.conf: cannot be opened: No such file or directory\n"},
        {"a directory", [] { return mkdir("/tmp/dir.conf", 0755) == 0; }, "/tmp/dir.conf",
         "/tmp/dir.conf: not a regular file\n"},
        {"a FIFO", [] { return mkfifo("/tmp/fifo.conf", 0600) == 0; }, "/tmp/fifo.conf",
         "/tmp/fifo.conf: not a regular file\n"},
        {"writable by the group", file("/tmp/g.conf", "CURVE=1:1\n", 0620), "/tmp/g.conf",
         "/tmp/g.conf: writable by group or others\n"},
        {"writable by others", file("/tmp/o.conf", "CURVE=1:1\n", 0602), "/tmp/o.conf",
         "/tmp/o.conf: writable by group or others\n"},
        {"an unknown key", file("/tmp/k.conf", "CURVE=1:1\nSPEED=3\n", 0644), "/tmp/k.conf",
         "/tmp/k.conf:2: unknown key \"SPEED\"\n"},
        {"no curve", file("/tmp/c.conf", "# nothing\n", 0600), "/tmp/c.conf",
         "/tmp/c.conf: CURVE is missing\n"},
        {"every fault, one line each",
         file("/tmp/e.conf", "CURVE=30:60 20:70\nINTERVAL=5\nINTERVAL=6\nREFRESH=4\n", 0600),
         "/tmp/e.conf",
         "/tmp/e.conf:1: CURVE temperatures must rise: 20 after 30\n"
         "/tmp/e.conf:3: INTERVAL given twice (first on line 2)\n"
         "/tmp/e.conf:4: REFRESH must be a number in INTERVAL..86400, here 5..86400: \"4\"\n"},
        {"larger than 64 KiB", file("/tmp/big.conf", too_large.c_str(), 0600), "/tmp/big.conf",
         "/tmp/big.conf: larger than 65536 bytes\n"},
        {"more faults than are shown", file("/tmp/m.conf", many_faults.c_str(), 0600),
         "/tmp/m.conf", many_faults_err},
        {"a symlink to a file writable by others",
         [=] {
             // The link's target has the wrong mode, so the check must look at the file behind the
             // link. The message names the path as it was given, which is the link.
             return file("/tmp/w.conf", "CURVE=1:1\n", 0666)() &&
                    symlink("/tmp/w.conf", "/tmp/l.conf") == 0;
         },
         "/tmp/l.conf", "/tmp/l.conf: writable by group or others\n"},
    });
}

TEST_F(Fan, AFileOfAnotherUserIsRefused)
{
    // Where only the user is mapped (an ordinary user's run), no file can
    // be given to another; the machine's own files of root are seen as
    // nobody's there, and serve instead.
    if (zelk::test::only_the_user_is_mapped()) {
        // Nothing has to be made, so the first step just succeeds. The contents are no settings
        // file either, but the owner is the one fault expected, which means that it is judged
        // before any line is parsed.
        expect_refusals({
            {"owned by nobody, as seen here", [] { return true; }, "/etc/passwd",
             "/etc/passwd: owned by user 65534, neither root nor the effective user 0\n"},
        });
        return;
    }
    // With more users mapped, a well-formed file is given away by chown, and its owner is then the
    // one thing wrong with it.
    expect_refusals({
        {"owned by nobody",
         [] {
             return write_config("CURVE=1:1\n", "/tmp/u.conf") &&
                    chown("/tmp/u.conf", 65534, 65534) == 0;
         },
         "/tmp/u.conf",
         "/tmp/u.conf: owned by user 65534, neither root nor the effective user 0\n"},
    });
}

// The table runs from the first point to the last. Its third column is the curve at temperature +
// HYSTERESIS, the value down to which a falling temperature takes the fan. For 31 it shows c(32) =
// 70, and for 33, past the last point, the flat 71.
TEST_F(Fan, CheckPrintsTheCurveAndSendsNothing)
{
    zelk::test::DaemonStandin daemon;
    ASSERT_TRUE(daemon.create());
    ASSERT_TRUE(daemon.listen());
    // Also shows that a value may stand in quotes.
    ASSERT_TRUE(write_config("CURVE='30:60 32:70 33:71'\nHYSTERESIS=1\n"));
    RunResult r = zelk::test::run_tool("zelk-fancontrol", fan_options({"--check"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "temperature  PWM  PWM at temperature+1\n"
                     "         30   60   65\n"
                     "         31   65   70\n"
                     "         32   70   71\n"
                     "         33   71   71\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(daemon.take(), Bytes{});
}

// status is 0 only for a valid reading. A run that had to use the failsafe value ends with 2 even
// though that value was sent.
struct OnceCase {
    const char* name;
    std::vector<int> temperatures;
    int status;
    std::vector<int> pwm;
    std::string out;
    std::string err;
};

TEST_F(Fan, OnceReadsSetsAndEnds)
{
    const OnceCase cases[] = {
        {"a valid reading", {50}, 0, {100}, "temperature 50: PWM 100\n", ""},
        {"no reply: the failsafe value",
         {silent},
         2,
         {222},
         "",
         prefixed("no valid temperature in 1 readings: PWM 222\n")},
        {"outside VALID: the failsafe value",
         {5},
         2,
         {222},
         "",
         prefixed("no valid temperature in 1 readings: PWM 222\n")},
    };
    // EXIT_PWM is set so that a 7 among the values would give away an exit value sent by mistake.
    // FAILSAFE_AFTER is left out, yet a single miss is enough under --once, as there will be no
    // further reading to wait for.
    const std::string settings = "CURVE=0:0 100:200\nVALID=10:90\nFAILSAFE_PWM=222\nEXIT_PWM=7\n";
    for (const OnceCase& c : cases) {
        FanWithDaemon fan(c.temperatures);
        AnsweringDaemon& daemon = fan.daemon;
        RunResult r = fan.run(settings, {"--once"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(daemon.pwm_values(), c.pwm) << c.name << ": one record, no EXIT_PWM";
        EXPECT_EQ(daemon.requests().size(), 1U) << c.name;
    }
    // No daemon exists any more, as each one ended with its pass through the loop. The settings
    // file of the last pass is still in place, which is where the 222 comes from. That value
    // cannot be sent, but the missing FIFO is reported once.
    RunResult gone = zelk::test::run_tool("zelk-fancontrol", fan_options({"--once"}));
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, prefixed(std::string("Could not open FIFO \"") + in_fifo +
                                 "\"!\nno valid temperature in 1 readings: PWM 222\n"));
}

TEST_F(Fan, DryRunReadsAndDecidesButSendsNoValue)
{
    // The directory must exist, or the missing text file further down would prove nothing about
    // the dry run.
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    // Serves here just to hold the settings and the temperatures; the remaining fields are not
    // looked at.
    Scenario s{"CURVE=0:0 100:200\nTEXTFILE=/tmp/metrics/zelk.prom\n", {50, 60}, 2, {}, "", ""};
    {
        // The block ends this daemon and its program before the next pair is set up.
        FanWithDaemon run(s.temperatures);
        ASSERT_EQ(run.start("INTERVAL=1\nEXIT_PWM=7\n" + s.config, {"--dry-run"}), "");
        AnsweringDaemon& daemon = run.daemon;
        ASSERT_TRUE(daemon.wait_for_requests(2, 4000ms));
        std::this_thread::sleep_for(600ms);
        RunResult r = run.fan.stop(SIGTERM);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "temperature 50: PWM 100 (not sent)\ntemperature 60: PWM 120 (not sent)\n"
                         "stopping: PWM 7 (not sent)\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(daemon.pwm_values(), std::vector<int>{});
        // Requests do go out in a dry run; it is the values and the text file that are held back.
        EXPECT_GE(daemon.requests().size(), 2U) << "the readings are made";
        EXPECT_NE(access("/tmp/metrics/zelk.prom", F_OK), 0) << "no text file";
    }

    FanWithDaemon once({50});
    // -n is the short form of --dry-run. Combined with --once there is no stopping line, since the
    // program ends without a signal.
    RunResult o = once.run("INTERVAL=1\nEXIT_PWM=7\n" + s.config, {"--once", "-n"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "temperature 50: PWM 100 (not sent)\n");
    EXPECT_EQ(once.daemon.pwm_values(), std::vector<int>{});
}

// The text file as a parser of the format reads it: one line per sample,
// "family type sample value".
std::string parsed_metrics(const std::string& path)
{
    // Prints a header for each family, with its type and number of samples, and then its samples,
    // indented. A family that is declared but empty therefore shows up with a count of 0.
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
    // Standard error is merged in, so that a complaint from the parser lands in the compared text
    // and is shown when the comparison fails.
    std::string command = "/usr/bin/python3 /tmp/parse.py " + path + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr)
        out += buffer;
    pclose(p);
    return out;
}

bool have_prometheus_client()
{
    return std::system("/usr/bin/python3 -c 'import prometheus_client' >/dev/null 2>&1") == 0;
}

TEST_F(Fan, TextFileIsReadByAPrometheusParserAndOnlyReplacedByRename)
{
    ZELK_SKIP_UNLESS_INSTALLED(have_prometheus_client(), "python3-prometheus-client");
    ASSERT_EQ(mkdir("/tmp/metrics", 0755), 0);
    // Set up before the program starts, so that the creation of the first file is seen. It does
    // not block, which lets the loop at the end stop when the queue is empty.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Being told of creation, writing, closing, changed attributes and deletion is what would
    // reveal a file that was not put in place by a rename.
    ASSERT_GE(inotify_add_watch(watch, "/tmp/metrics",
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB |
                                    IN_DELETE),
              0);

    // Silence before and after the one valid reading gives two misses in all. FAILSAFE_AFTER=5
    // keeps them from starting the failsafe, so zelk_failsafe stays at 0.
    FanWithDaemon run({silent, 50, silent});
    AnsweringDaemon& daemon = run.daemon;
    // The program inherits this umask. It would strip the read rights of group and others from a
    // file created without further care.
    mode_t old_umask = umask(077); // the file is 0644 all the same
    std::string failed = run.start(
        "INTERVAL=1\nCURVE=0:0 100:200\nFAILSAFE_AFTER=5\nTEXTFILE=/tmp/metrics/zelk.prom\n");
    // Put back before the result is checked, as a failed ASSERT leaves the test at once.
    umask(old_umask);
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(daemon.wait_for_requests(1, 3000ms));
    // The request arrives well before the reading ends, and the file is written only after the
    // reading. The pause covers the wait for a reply that never comes.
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
    // The temperature is still 50 although the last reading had no answer: the sample keeps the
    // last valid one. The file is written once more at the end, which is how the exit value gets
    // into zelk_pwm.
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
    // The parser drops the _total ending from a counter's family name, so the line as it was
    // written is checked in the raw text.
    std::string text = zelk::test::file_text("/tmp/metrics/zelk.prom");
    EXPECT_NE(text.find("\n# TYPE zelk_temperature_readings_missed_total counter\n"),
              std::string::npos)
        << text;
    struct stat st {
    };
    ASSERT_EQ(stat("/tmp/metrics/zelk.prom", &st), 0);
    // The mask includes the setuid, setgid and sticky bits, so none of these may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644U);

    // Every change of the file's name came by rename; nothing wrote it in place.
    int renames = 0;
    // The kernel fills the buffer with event records that are read in place through a cast, so it
    // needs their alignment.
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = read(watch, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // Events about files with other names, such as one written first and then renamed, are
            // passed over. An event without a name has len 0 and must not have its name read.
            if (e->len > 0 && std::string(e->name) == "zelk.prom") {
                EXPECT_EQ(e->mask & ~IN_MOVED_TO, 0U) << "event " << std::hex << e->mask;
                renames += (e->mask & IN_MOVED_TO) != 0;
            }
            // The records vary in size: len counts the name with its padding, so the next record
            // starts after the fixed part plus len.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // One for each of the three readings; the file written at the end may add another.
    EXPECT_GE(renames, 3);
    // No temporary file is left behind.
    ASSERT_EQ(unlink("/tmp/metrics/zelk.prom"), 0);
    // rmdir refuses a directory that is not empty, so it fails if any other file is still there.
    EXPECT_EQ(rmdir("/tmp/metrics"), 0) << std::strerror(errno);
}

TEST_F(Fan, GetTempRunsAtTheSameTimeEachGetTheirOwnAnswer)
{
    // All different, so that a number read tells which answer it was.
    std::vector<int> values;
    for (int t = 1; t <= 60; ++t)
        values.push_back(t);
    FanWithDaemon run(values);
    // c(t) = t and no hysteresis: every reading is a change, printed.
    ASSERT_EQ(run.start("INTERVAL=1\nCURVE=0:0 255:255\nHYSTERESIS=0\nEXIT_PWM=0\n"), "");
    // Three threads with three runs each ask for nine answers, while the fan program goes on
    // asking once a second.
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(std::async(std::launch::async, [] {
            std::vector<std::string> outs;
            for (int k = 0; k < 3; ++k)
                outs.push_back(zelk::test::run_tool("ZelkGetTemp").out);
            return outs;
        }));
    std::vector<int> seen;
    for (auto& run : runs)
        for (const std::string& out : run.get())
            seen.push_back(std::atoi(out.c_str()));
    // Stopped just after a reading printed its line: a stop cuts a reading
    // in progress short, and its answer would be nobody's.
    std::size_t printed = run.fan.read_out_until(SIZE_MAX, 100ms).size();
    run.fan.read_out_until(printed + 1, 3000ms);
    RunResult r = run.fan.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    for (const std::string& line : zelk::test::split_lines(r.out)) {
        int t = 0;
        int pwm = 0;
        // Both numbers must be found, which leaves out the stopping line. With c(t) = t they have
        // to agree.
        if (std::sscanf(line.c_str(), "temperature %d: PWM %d", &t, &pwm) == 2) {
            EXPECT_EQ(t, pwm) << line;
            seen.push_back(t);
        }
    }
    std::vector<int> answered = run.daemon.answered();
    std::sort(seen.begin(), seen.end());
    std::sort(answered.begin(), answered.end());
    // Nine from the separate runs and at least one from the fan program.
    EXPECT_GE(seen.size(), 10U);
    // Compared after sorting, as the order among the clients is open. A lost answer would be
    // missing from seen, and one read by two clients would appear in it twice.
    EXPECT_EQ(seen, answered) << "each answer read once, by the one who asked";
}

} // namespace
