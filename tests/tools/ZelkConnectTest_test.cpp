// SPDX-License-Identifier: MIT
// ZelkPowerOff and ZelkConnectTest as black boxes on a real
// pseudo-terminal bound at /dev/ttyS0.

#include "standins/controller.h"
#include "standins/expected.h"
#include "standins/process.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"
#include "support/serial.h"
#include "tests/testbed/cases.h"
#include "tests/testbed/log_check.h"
#include "tests/testbed/sandbox_test.h"
#include "tests/testbed/trace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::RunResult;
using zelk::test::ToolCase;

using zelk::test::expected::connect_frame;
using zelk::test::expected::power_off_frame;

// Fixes the program name for ZelkPowerOff, so the expected texts below are written without it. It
// hides the helper of the same name, hence the full qualification inside.
std::string prefixed(const std::string& lines)
{
    return zelk::test::prefixed("ZelkPowerOff", lines);
}

// Must stay above the two texts that append it: constants of one source file that need run-time
// construction are built in the order they are defined.
const std::string usage = prefixed(zelk::test::expected::poweroff_usage);
const std::string out_of_range = prefixed("PowerOff-value is out of range (1..255)\n") + usage;
const std::string conflict =
    prefixed("two different PowerOff-values specified at the same time\n") + usage;

// Linux keeps the line speed inside c_cflag. These bits are masked out where the flags that must
// stay are compared, since the speed has to change.
constexpr tcflag_t speed_bits = CBAUD | CBAUDEX;
// The control flags the set-up is allowed to change. Whatever is in neither this mask nor
// speed_bits must come through as found, HUPCL included.
constexpr tcflag_t set_control = CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL | CRTSCTS;

// The port as a console or another program would leave it: cooked,
// echoing, slow, two stop bits, odd parity chosen, hardware flow control on
// (with the lines not wired, nothing would go out).
termios cooked(termios t, bool hangup)
{
    t.c_iflag = BRKINT | ICRNL | INLCR | IXON | IMAXBEL;
    t.c_oflag = OPOST | ONLCR | OCRNL;
    t.c_lflag = ECHO | ECHOE | ICANON | ISIG | IEXTEN;
    // HUPCL and CLOCAL are cleared first, so hangup alone decides the one and the tool has to set
    // the other. The character size and CREAD are carried over from t.
    t.c_cflag = (t.c_cflag & ~(HUPCL | CLOCAL)) | (hangup ? HUPCL : 0) | CRTSCTS | CSTOPB | PARODD;
    // Both values differ from the 1 and 1 the tools must set, so a tool that left them alone would
    // be noticed.
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B9600);
    return t;
}

// What the set-up must change, and what it must keep, of the settings
// found before.
void expect_raw_from(const termios& before, const termios& after, const std::string& name)
{
    // The whole word is compared: a single translation or flow control flag left over from
    // cooked() fails here, and IGNBRK, which cooked() leaves off, must have been added.
    EXPECT_EQ(after.c_iflag, tcflag_t{IGNBRK}) << name;
    // Just OPOST may go. ONLCR and OCRNL stay set, but they do nothing once output post-processing
    // is off.
    EXPECT_EQ(after.c_oflag, before.c_oflag & ~tcflag_t{OPOST}) << name;
    EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t{CS8}) << name;
    EXPECT_EQ(after.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS), 0u) << name;
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL}) << name;
    EXPECT_EQ(after.c_cflag & ~(set_control | speed_bits),
              before.c_cflag & ~(set_control | speed_bits))
        << name << ": HUPCL and the other control flags stay";
    EXPECT_EQ(after.c_lflag, 0u) << name;
    EXPECT_EQ(after.c_cc[VMIN], 1) << name;
    EXPECT_EQ(after.c_cc[VTIME], 1) << name;
    // Stands for the control characters the set-up has no business with.
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]) << name;
    EXPECT_EQ(cfgetispeed(&after), speed_t{B115200}) << name;
    EXPECT_EQ(cfgetospeed(&after), speed_t{B115200}) << name;
}

// Compares the four flag words and the two read limits. The speed is covered by c_cflag; the other
// control characters are not looked at.
bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

class Serial : public zelk::test::SandboxTest
{
protected:
    void prepare() override
    {
        // The terminal has to exist before make_cooked can read and change its settings.
        ASSERT_TRUE(controller_.attach());
        make_cooked(true);
    }
    void make_cooked(bool hangup)
    {
        // An assertion that fails here returns from this function alone; a caller goes on unless
        // it checks for the failure itself.
        ASSERT_TRUE(controller_.set_settings(cooked(controller_.settings(), hangup)));
        // Read back instead of keeping what was asked for, because a pseudo-terminal overrides
        // some flags. The comparisons need what the port really held.
        before_ = controller_.settings();
        ASSERT_NE(before_.c_lflag & ICANON, 0u);
        ASSERT_NE(before_.c_oflag & ONLCR, 0u);
        ASSERT_EQ(cfgetospeed(&before_), speed_t{B9600});
        ASSERT_EQ(before_.c_cflag & (CRTSCTS | CSTOPB | PARODD),
                  tcflag_t{CRTSCTS | CSTOPB | PARODD})
            << "the pseudo-terminal keeps these, so the tools must clear them";
    }
    zelk::test::ControllerStandin controller_;
    // The settings as read back by the last make_cooked. A test that changes the port afterwards
    // by other means does not update it.
    termios before_{};
};

TEST_F(Serial, PowerOffCommandLines)
{
    // The last field is what the port must receive, empty for a run that must leave it alone. The
    // values 10 and 13 are line feed and carriage return: under the cooked settings ONLCR would
    // send 0x0A as 0x0D 0x0A, and OCRNL would send 0x0D as 0x0A, so these rows fail if
    // post-processing stays on. With 10 and 300 the conflict is reported, not the range, so the
    // values are compared with each other first.
    const std::vector<ToolCase> cases = {
        {"-p 30",
         {"-p", "30"},
         0,
         "",
         "ZelkPowerOff: Send 'Power-Off in 30 seconds' to ATMEL-Controller.\n",
         power_off_frame(30)},
        {"0x0A passes raw",
         {"-p", "10"},
         0,
         "",
         "ZelkPowerOff: Send 'Power-Off in 10 seconds' to ATMEL-Controller.\n",
         power_off_frame(0x0A)},
        {"0x0D passes raw",
         {"-p", "13"},
         0,
         "",
         "ZelkPowerOff: Send 'Power-Off in 13 seconds' to ATMEL-Controller.\n",
         power_off_frame(0x0D)},
        {"lowest",
         {"-p", "1"},
         0,
         "",
         "ZelkPowerOff: Send 'Power-Off in 1 seconds' to ATMEL-Controller.\n",
         power_off_frame(1)},
        {"highest",
         {"--poweroff=255"},
         0,
         "",
         "ZelkPowerOff: Send 'Power-Off in 255 seconds' to ATMEL-Controller.\n",
         power_off_frame(0xFF)},
        {"the same value twice",
         {"-p", "10", "-p", "10"},
         0,
         "",
         "ZelkPowerOff: Send 'Power-Off in 10 seconds' to ATMEL-Controller.\n",
         power_off_frame(0x0A)},
        {"no options", {}, 0, "", "", {}},
        {"-p 0", {"-p", "0"}, 2, "", out_of_range, {}},
        {"empty value is 0", {"--poweroff="}, 2, "", out_of_range, {}},
        {"-p 256", {"-p", "256"}, 2, "", out_of_range, {}},
        {"-p 10 -p 20", {"-p", "10", "-p", "20"}, 2, "", conflict, {}},
        {"conflict before range", {"-p", "10", "-p", "300"}, 2, "", conflict, {}},
        {"not a number", {"-p", "3s"}, 2, "", prefixed("\"3s\" is not a number\n") + usage, {}},
        {"-p alone",
         {"-p"},
         2,
         "",
         "ZelkPowerOff: option requires an argument -- 'p'\n" + usage,
         {}},
    };
    zelk::test::CaseRun how;
    how.tool = "ZelkPowerOff";
    // A run that sent its frame leaves the port raw. Without this the next case would start from
    // settings that already pass.
    how.before = [this](const ToolCase&) { make_cooked(true); };
    how.received = [this](const ToolCase& c) {
        // One byte more than expected is asked for, so that a surplus byte shows. A case that
        // sends nothing waits just briefly for silence.
        return controller_.receive(c.sent.size() + 1, c.sent.empty() ? 50ms : 500ms);
    };
    // An empty frame means the run was refused or had nothing to do, so even the port's settings
    // must be as before. Otherwise the full raw set-up is expected.
    how.after = [this](const ToolCase& c, const std::string& what) {
        if (c.sent.empty()) {
            EXPECT_TRUE(same_settings(controller_.settings(), before_))
                << what << ": the port is not touched";
        } else {
            expect_raw_from(before_, controller_.settings(), what);
        }
    };
    zelk::test::run_cases(how, cases);
}

TEST_F(Serial, PowerOffKeepsHangupAsFound)
{
    // Both states are tried, since a set-up that forced HUPCL either way would still pass one of
    // them.
    for (bool hangup : {false, true}) {
        make_cooked(hangup);
        RunResult r = zelk::test::run_tool("ZelkPowerOff", {"-p", "30"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(controller_.receive(18, 500ms), power_off_frame(30));
        EXPECT_EQ((controller_.settings().c_cflag & HUPCL) != 0, hangup);
    }
}

TEST_F(Serial, PowerOffReportsToTheSyslogWhenAsked)
{
    // The sink has to be listening before the tool starts, or the entry would have nowhere to go.
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    RunResult r = zelk::test::run_tool("ZelkPowerOff", {"--syslog", "-p", "30"});
    EXPECT_EQ(r.status, 0);
    // With --syslog the message moves to the log: standard output stays empty and standard error
    // holds just the notice.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, zelk::test::expected::syslog_notice);
    EXPECT_EQ(controller_.receive(18, 500ms), power_off_frame(30));
    zelk::test::expect_log(sink.take(),
                           {{11, "Send 'Power-Off in 30 seconds' to ATMEL-Controller.\n"}},
                           "ZelkPowerOff", r.pid);
}

TEST_F(Serial, ConnectTestSendsTheFrameAndPrintsEveryByte)
{
    // Started in the background instead of run to its end, because this tool keeps reading until
    // it is stopped or loses the line.
    zelk::test::Process tool;
    zelk::test::RunOptions options;
    // The frame is expected despite these arguments: the tool takes no options and must not answer
    // with a usage text.
    options.args = {"--help", "extra"};
    ASSERT_TRUE(tool.start("ZelkConnectTest", options));
    // The frame has 22 bytes; the 23rd is asked for so that anything sent after it would show.
    EXPECT_EQ(controller_.receive(23, 1000ms), connect_frame);
    expect_raw_from(before_, controller_.settings(), "ZelkConnectTest");

    // The values are chosen for their edges: 0xC8 must print as 200, where a signed char would
    // give -56; 0x0A must arrive untranslated; and 0x00 must count as a byte, not as an end.
    ASSERT_TRUE(controller_.send({0x41, 0xC8, 0x0A, 0x00}));
    const std::string lines =
        "Gelesener Wert: 65\nGelesener Wert: 200\nGelesener Wert: 10\nGelesener Wert: 0\n";
    EXPECT_EQ(tool.read_out_until(lines.size(), 2000ms), lines);

    RunResult r = tool.stop(SIGTERM);
    // Death by a signal is given as 128 plus its number, so 143 for SIGTERM: the tool does not
    // catch it and end by itself.
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
}

// Idle, it waits up to 100 ms for input on each pass: about ten waits a
// second, however busy the machine is.
TEST_F(Serial, ConnectTestWaitsInsteadOfSpinning)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    zelk::test::Process tool;
    zelk::test::RunOptions options;
    options.args = {"-qq", "-o",         "/tmp/trace",
                    "-e",  "trace=poll", zelk::test::tool_path("ZelkConnectTest")};
    // The leak check of a sanitizer build does not work in a process that is being traced, so it
    // is switched off.
    options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
    ASSERT_TRUE(tool.start(strace, options));
    // The frame shows that the tool is past its set-up, so the two seconds that follow are idle
    // ones.
    EXPECT_EQ(controller_.receive(22, 2000ms), connect_frame);
    std::this_thread::sleep_for(2000ms);
    // The signal goes to the traced tool, not to strace, which then ends by itself with its trace
    // written out.
    for (pid_t child : zelk::test::children_of(tool.pid()))
        kill(child, SIGTERM);
    RunResult r = tool.finish(5s);
    EXPECT_EQ(r.out, "");
    int waits = 0;
    // Counts the polls that asked for 100 ms and ran out. A loop that polled with no timeout would
    // not be counted, and so would fail the lower limit.
    for (const auto& call : zelk::test::parse_trace(zelk::test::file_text("/tmp/trace")))
        waits += call.name == "poll" && call.line.find(", 100)") != std::string::npos &&
                 call.line.find("= 0 (Timeout)") != std::string::npos;
    // Two seconds of 100 ms waits make about 20. The lower limit leaves room for a slow machine,
    // the upper one for a wait at the edges.
    EXPECT_GE(waits, 12) << "two idle seconds";
    EXPECT_LE(waits, 21) << "two idle seconds";
}

// A line that is gone (an adapter pulled, here the pseudo-terminal's
// master closed) reads as the end or an error on every pass: the tool
// prints what came before, says so and ends.  The end of the line is no
// error, whatever a call before it left in errno: started without
// standard input, the tool's start-up leaves EBADF there.
class SerialHangUp : public Serial, public ::testing::WithParamInterface<bool>
{
};

TEST_P(SerialHangUp, ConnectTestEndsWhenTheLineHangsUp)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    zelk::test::RunOptions options;
    // Descriptor 0 is closed for the run, which gives the errno left over from start-up that the
    // test is about.
    if (GetParam())
        options.closed = {0};
    zelk::test::Process tool;
    ASSERT_TRUE(tool.start("ZelkConnectTest", options));
    ASSERT_EQ(controller_.receive(22, 2000ms), connect_frame);
    ASSERT_TRUE(controller_.send({0x41, 0xC8}));
    const std::string lines = "Gelesener Wert: 65\nGelesener Wert: 200\n";
    // Both lines are awaited before the line is cut, so the hang-up cannot overtake bytes still on
    // their way.
    ASSERT_EQ(tool.read_out_until(lines.size(), 2000ms), lines);
    controller_.hang_up();
    // No signal is sent: the tool has to end by itself within the limit.
    RunResult r = tool.finish(3000ms);
    EXPECT_FALSE(r.timed_out) << "it went on reading a line that is gone";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "ZelkConnectTest: Connection to device \"/dev/ttyS0\" lost!\n"
                     "ZelkConnectTest: errorcode is 0.\n"); // a hung-up line reads as the end
    zelk::test::expect_log(sink.take(), {{11, "Connection to device \"/dev/ttyS0\" lost!"}},
                           "ZelkConnectTest", -1);
}

INSTANTIATE_TEST_SUITE_P(StandardInput, SerialHangUp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest puts this into the test's name, where it accepts no
                             // spaces or punctuation.
                             return std::string(info.param ? "Closed" : "Open");
                         });

// A pseudo-terminal forces 8 data bits and the receiver on, and clears
// parity, whatever it is asked: what the tools ask for is read from the
// TCSETS request strace decodes.
TEST_F(Serial, BothToolsAskForEverySetting)
{
    const std::string strace = zelk::test::strace_program();
    ZELK_SKIP_UNLESS_INSTALLED(!strace.empty(), "strace");
    for (const char* tool : {"ZelkPowerOff", "ZelkConnectTest"}) {
        // The tool before this one left the port raw, and before_ must describe what this one
        // finds.
        make_cooked(true);
        zelk::test::RunOptions options;
        // Structures are printed in full (-v) and constants as plain numbers (-X raw), so that
        // each flag word can be read back as a value.
        options.args = {"-qq", "-v",         "-X",
                        "raw", "-e",         "trace=ioctl",
                        "-o",  "/tmp/ioctl", zelk::test::tool_path(tool)};
        if (std::string(tool) == "ZelkPowerOff")
            options.args.insert(options.args.end(), {"-p", "30"});
        options.env = {zelk::test::sanitizer_options("detect_leaks=0")};
        zelk::test::Process process;
        ASSERT_TRUE(process.start(strace, options));
        EXPECT_EQ(controller_.receive(std::string(tool) == "ZelkPowerOff" ? 18 : 22, 2000ms).size(),
                  std::string(tool) == "ZelkPowerOff" ? 18u : 22u);
        // ZelkConnectTest runs until it is stopped. ZelkPowerOff may have ended already, and then
        // there may be no child to signal.
        for (pid_t child : zelk::test::children_of(process.pid()))
            kill(child, SIGTERM);
        process.finish(5000ms);

        std::vector<termios> requests;
        for (const auto& call : zelk::test::parse_trace(zelk::test::file_text("/tmp/ioctl"))) {
            termios t{};
            if (zelk::test::requested_termios(call.line, &t))
                requests.push_back(t);
        }
        // A single request means that every setting changes at once, with no half-set port in
        // between.
        ASSERT_EQ(requests.size(), 1u) << tool << ": one TCSETS";
        const termios& asked = requests[0];
        EXPECT_EQ(asked.c_iflag, tcflag_t{IGNBRK}) << tool;
        EXPECT_EQ(asked.c_oflag, before_.c_oflag & ~tcflag_t{OPOST}) << tool;
        EXPECT_EQ(asked.c_cflag & CSIZE, tcflag_t{CS8}) << tool;
        EXPECT_EQ(asked.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS), 0u) << tool;
        EXPECT_EQ(asked.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL}) << tool;
        EXPECT_EQ(asked.c_cflag & speed_bits, tcflag_t{B115200}) << tool;
        EXPECT_EQ(asked.c_cflag & ~(set_control | speed_bits),
                  before_.c_cflag & ~(set_control | speed_bits))
            << tool << ": HUPCL and the other control flags stay";
        EXPECT_EQ(asked.c_lflag, 0u) << tool;
        EXPECT_EQ(asked.c_cc[VMIN], 1) << tool;
        EXPECT_EQ(asked.c_cc[VTIME], 1) << tool;
    }
}

// Every bit on, then the settings: what must be off is off, whatever a
// port could hold.
TEST(SerialSettings, ClearWhatTheyMustFromAnyStart)
{
    // Works on a bare structure without a port, so flags that a pseudo-terminal would refuse can
    // be tried as well.
    termios t{};
    t.c_iflag = ~tcflag_t{0};
    t.c_oflag = ~tcflag_t{0};
    t.c_cflag = ~tcflag_t{0};
    t.c_lflag = ~tcflag_t{0};
    // A filler that differs from the 1 expected for VMIN and VTIME; VINTR must still hold it at
    // the end.
    for (cc_t& c : t.c_cc)
        c = 0x55;
    zelk::apply_serial_settings(t);
    EXPECT_EQ(t.c_iflag, tcflag_t{IGNBRK});
    EXPECT_EQ(t.c_oflag, ~tcflag_t{OPOST});
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL), tcflag_t{CREAD | CLOCAL | HUPCL});
    // The old speed must be replaced, not added to: with every speed bit on at the start, merely
    // setting the new bits would leave them all on.
    EXPECT_EQ(cfgetispeed(&t), speed_t{B115200});
    EXPECT_EQ(cfgetospeed(&t), speed_t{B115200});
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_EQ(t.c_cc[VINTR], 0x55);
}

// Bytes already on the line are the past, not the controller's answer.
TEST_F(Serial, ConnectTestDropsWhatWaitedBeforeIt)
{
    termios quiet = before_;
    quiet.c_lflag &= ~tcflag_t{ECHO}; // no echo back to the controller
    ASSERT_TRUE(controller_.set_settings(quiet));
    // Queued before the tool is started. If they were kept, lines such as 34 for 0x22 would be
    // printed ahead of the answer.
    ASSERT_TRUE(controller_.send({0x11, 0x22, '\n', 0x33}));
    // Gives the bytes time to reach the port's input queue; arriving after the tool's start they
    // would count as an answer.
    std::this_thread::sleep_for(50ms);

    zelk::test::Process tool;
    ASSERT_TRUE(tool.start("ZelkConnectTest", {}));
    // The answer is sent after the frame has arrived, since a byte sent earlier could be dropped
    // with the old ones.
    EXPECT_EQ(controller_.receive(22, 1000ms), connect_frame);
    ASSERT_TRUE(controller_.send({0x44}));
    const std::string line = "Gelesener Wert: 68\n";
    // One character more than the line is asked for, so that the output of a stale byte still has
    // time to appear.
    tool.read_out_until(line.size() + 1, 500ms);
    RunResult r = tool.stop(SIGTERM);
    EXPECT_EQ(r.out, line);
}

// Attaches no controller, so a test begins without a terminal at /dev/ttyS0.
class SerialMissing : public zelk::test::SandboxTest
{
};

// One state of the device path: with plant_file a regular file is put there before the tools run,
// and message is what they must log.
struct MissingCase {
    const char* name;
    bool plant_file;
    std::string message;
};

TEST_F(SerialMissing, SetUpFailuresGoToTheSyslogOnly)
{
    zelk::test::SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    // The order matters: the planted file is not removed, so the case without a device has to come
    // first.
    const MissingCase cases[] = {
        {"no device", false, "Could not open device \"/dev/ttyS0\"!"},
        {"a regular file", true, "Device \"/dev/ttyS0\" is not a TTY!"},
    };
    for (const MissingCase& c : cases) {
        if (c.plant_file) {
            ASSERT_TRUE(std::ofstream("/dev/ttyS0") << "precious");
        }
        for (const char* tool : {"ZelkPowerOff", "ZelkConnectTest"}) {
            zelk::test::RunOptions options;
            if (std::string(tool) == "ZelkPowerOff")
                options.args = {"-p", "30"};
            // ZelkConnectTest would read on for good if it took the path for a working line; the
            // limit ends such a run.
            options.limit = 3000ms;
            RunResult r = zelk::test::run_tool(tool, options);
            EXPECT_EQ(r.status, 2) << c.name << ", " << tool;
            EXPECT_EQ(r.out, "") << c.name << ", " << tool;
            EXPECT_EQ(r.err, "") << c.name << ", " << tool;
            // The sink is emptied after every run, so each entry is checked against the tool that
            // wrote it.
            zelk::test::expect_log(sink.take(), {{11, c.message}}, tool, -1,
                                   c.name + std::string(", ") + tool);
        }
        if (c.plant_file) {
            // The tools must find out that this is no terminal before they write: the file is
            // neither truncated nor given a frame.
            EXPECT_EQ(zelk::test::file_text("/dev/ttyS0"), "precious");
        }
    }

    // The regular file of the last case is still in place, which is why this run reports that the
    // device is not a TTY.
    RunResult logged = zelk::test::run_tool("ZelkPowerOff", {"-l", "-p", "30"});
    EXPECT_EQ(logged.status, 2);
    EXPECT_EQ(logged.err, zelk::test::expected::syslog_notice);
    zelk::test::expect_log(sink.take(), {{11, "Device \"/dev/ttyS0\" is not a TTY!"}},
                           "ZelkPowerOff", logged.pid,
                           "with --syslog the entry carries the process id");
}

} // namespace
