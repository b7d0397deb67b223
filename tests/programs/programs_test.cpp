// SPDX-License-Identifier: MIT
// The table of programs against the build's rows, and the command-line
// cases every program with options shares, one table over them all.

#include "standins/expected.h"
#include "standins/text.h"
#include "tests/built_programs.h"
#include "tests/testbed/programs.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <termios.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::Bytes;
using zelk::test::Launch;
using zelk::test::Program;

// A program with a row but no entry would be left out of every
// cross-cutting test without a word: it fails here.  One that cannot run
// in the sandbox says why, and is named in the output.
TEST(ProgramTable, EveryProgramOfTheBuildHasAnEntry)
{
    // An empty list would let the loop below pass without checking anything.
    ASSERT_GT(std::size(zelk::test::built_programs), 0U);
    for (const zelk::test::BuiltProgram& built : zelk::test::built_programs) {
        const Program* p = zelk::test::program_entry(built.name);
        // A failure here does not stop the test, so that each missing program is named in one run;
        // the pointer is therefore tested again below.
        EXPECT_NE(p, nullptr) << built.name
                              << " has a row (zelk_program) but no entry in the tests' table "
                                 "of programs (tests/testbed/programs.cpp)";
        if (p != nullptr && p->not_in_sandbox != nullptr)
            std::printf("%s is left out of the sandboxed tests: %s\n", p->name, p->not_in_sandbox);
    }
    for (const Program& p : zelk::test::program_table()) {
        // The other direction is only reported, since a build may leave programs out.
        if (!zelk::test::is_built(p.name))
            std::printf("%s has an entry but is not built here\n", p.name);
        EXPECT_TRUE(p.not_in_sandbox == nullptr || *p.not_in_sandbox != '\0')
            << p.name << ": a program left out of the sandbox says why";
        // The helpers below dereference the usage and read the banner on the strength of this
        // pairing.
        EXPECT_EQ(p.usage == nullptr, p.banner == nullptr)
            << p.name << ": a program with options has a usage text and a banner";
        EXPECT_FALSE(p.sent.empty()) << p.name << ": its run sends something";
    }
}

std::string usage_of(const Program& p)
{
    return zelk::test::prefixed(p.name, *p.usage);
}

std::string banner_of(const Program& p)
{
    return std::string(p.banner) + "\nVersion-0.0.1\n";
}

// For a stream that must stay empty; it has the signature of the two helpers above so that it fits
// the same table.
std::string nothing(const Program&)
{
    return "";
}

// One command line of the shared frame: what every program with options
// prints for it, with nothing sent.
struct FrameCase {
    const char* name;
    std::vector<std::string> args; // "RUN": the program's run
    int status;
    // Functions, not strings: the text depends on the program's name, so one row serves them all.
    std::function<std::string(const Program&)> out;
    std::function<std::string(const Program&)> err;
    std::string argv0 = ""; // "PATH" for a path to the program
};

// The message is captured by copy, as the argument is gone when the test calls the function. It
// must end its own line: for ZelkSetPWM, "invalid option -- 'x'\n" gives "ZelkSetPWM: invalid
// option -- 'x'" and then the usage.
std::function<std::string(const Program&)> rejected(const std::string& what)
{
    return [what](const Program& p) { return std::string(p.name) + ": " + what + usage_of(p); };
}

// The rows where -h or --version follows the run's options require a program to act only once its
// whole command line is read: the run before them must send nothing. -v needs a value, so in "-v
// -l" the -l is swallowed and no notice about the log is printed.
const FrameCase frame_cases[] = {
    {"--help", {"--help"}, 2, nothing, usage_of},
    {"-h", {"-h"}, 2, nothing, usage_of},
    {"-h after the run's options", {"RUN", "-h"}, 2, nothing, usage_of},
    {"--version", {"--version"}, 0, banner_of, nothing},
    {"--version after the run's options", {"RUN", "--version"}, 0, banner_of, nothing},
    {"-v with a value, which it ignores", {"-v", "1"}, 0, banner_of, nothing},
    {"-v takes -l as its value", {"-v", "-l"}, 0, banner_of, nothing},
    {"-v alone", {"-v"}, 2, nothing, rejected("option requires an argument -- 'v'\n")},
    {"an unknown long option",
     {"--bogus"},
     2,
     nothing,
     rejected("unrecognized option '--bogus'\n")},
    {"an unknown short option", {"-x"}, 2, nothing, rejected("invalid option -- 'x'\n")},
    {"argv[0] with a path: the platform names it, the frame its base name",
     {"-x"},
     2,
     nothing,
     [](const Program& p) {
         return "/usr/local/bin/" + std::string(p.name) + ": invalid option -- 'x'\n" + usage_of(p);
     },
     "PATH"},
    {"a leftover after the run's options",
     {"RUN", "extra"},
     2,
     nothing,
     [](const Program& p) {
         // getopt reports no error for a leftover word, so this refusal is the program's own and
         // carries its prefix.
         return zelk::test::prefixed(p.name, "invalid parameter: extra\n") + usage_of(p);
     }},
};

class SharedFrame : public zelk::test::LinkTest,
                    public ::testing::WithParamInterface<const Program*>
{
};

TEST_P(SharedFrame, CommandLines)
{
    const Program& p = *GetParam();
    for (const FrameCase& c : frame_cases) {
        Launch launch;
        launch.args = c.args;
        if (c.argv0 == "PATH")
            launch.options.argv0 = "/usr/local/bin/" + std::string(p.name);
        std::string what = std::string(p.name) + ", " + c.name;
        // Taken anew for each row, so that a change is blamed on the command line that made it.
        const termios port = controller_.settings();
        zelk::test::ProgramRun run = zelk::test::run_program(p, {&daemon_, &controller_}, launch);
        const termios after = controller_.settings();
        EXPECT_TRUE(port.c_iflag == after.c_iflag && port.c_oflag == after.c_oflag &&
                    port.c_cflag == after.c_cflag && port.c_lflag == after.c_lflag)
            << what << ": the port is not touched";
        EXPECT_EQ(run.result.status, c.status) << what;
        EXPECT_EQ(run.result.out, c.out(p)) << what;
        EXPECT_EQ(run.result.err, c.err(p)) << what;
        EXPECT_EQ(run.got, Bytes{}) << what << ": nothing sent";
        // A second look at the serial line itself, whichever peer the program has; with no wait it
        // takes just what is already there.
        EXPECT_EQ(controller_.receive(4096, 0ms), Bytes{}) << what << ": nothing on the line";
    }
}

// One test for each program, running through all the rows; programs without options have no usage
// or banner to compare.
INSTANTIATE_TEST_SUITE_P(Programs, SharedFrame,
                         ::testing::ValuesIn(zelk::test::sandboxed_programs_with_options()),
                         [](const auto& info) { return zelk::test::test_name(*info.param); });

} // namespace
