// SPDX-License-Identifier: MIT
// The test bed where it cannot be had: in a chroot whose root is not a
// mount point, the tests skip (fail under CI) and the demo fails, each
// saying what is wrong and what helps.

#include "standins/process.h"
#include "tests/testbed/sandbox_test.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#ifndef ZELK_DEMO
#error "ZELK_DEMO must name the built demo"
#endif

namespace
{

using zelk::test::RunResult;

const std::string why =
    "make / private: / is not a mount point (a chroot into a plain directory?), so its mounts "
    "cannot be kept from the machine's; bind the root onto itself first (mount --bind DIR DIR, "
    "then chroot DIR), or enter it with unshare -m and pivot_root";

class TestBed : public zelk::test::SandboxTest
{
};

// The inner run's output for a failure message; ctest would take its
// "[  SKIPPED ]" line for this test's own and count the failure as a skip.
std::string quoted(const RunResult& r)
{
    std::string text = r.out + r.err;
    for (std::size_t at = 0; (at = text.find("[  SKIPPED ]", at)) != std::string::npos;)
        text.replace(at, 12, "[ (skipped) ]");
    return text;
}

// Runs program (copied into the root) with args in a chroot made in the
// test's /tmp from the machine's /usr, /proc and the sandbox's /dev, in a
// mount namespace of its own; its root is a plain directory.  CI is set
// for it only when ci.
RunResult in_chroot(const std::string& chroot, const std::string& program,
                    const std::vector<std::string>& args, bool ci)
{
    const std::string script = R"sh(set -e
root=$(mktemp -d /tmp/chroot.XXXXXX)
mkdir -p "$root/usr" "$root/proc" "$root/dev"
mount --rbind /usr "$root/usr"
mount --rbind /proc "$root/proc"
mount --rbind /dev "$root/dev"
for link in bin lib lib32 lib64 libx32 sbin; do
    if [ -L "/$link" ]; then ln -s "$(readlink "/$link")" "$root/$link"; fi
done
cp "$3" "$root/program"
if [ "$2" = ci ]; then export CI=true; else unset CI; fi
chroot=$1
shift 3
exec "$chroot" "$root" /program "$@")sh";
    zelk::test::RunOptions options;
    options.args = {"-m", "/bin/sh", "-c", script, "sh", chroot, ci ? "ci" : "", program};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return zelk::test::run_tool(zelk::test::find_program("unshare"), options);
}

TEST_F(TestBed, SaysWhatHelpsInAChrootWithoutAMountPoint)
{
    for (const char* needed : {"unshare", "mount", "cp", "mktemp"})
        ZELK_SKIP_UNLESS_INSTALLED(!zelk::test::find_program(needed).empty(), needed);
    // An ordinary user's PATH often lacks /usr/sbin, where chroot lives.
    std::string chroot = zelk::test::find_program("chroot");
    if (chroot.empty() && access("/usr/sbin/chroot", X_OK) == 0)
        chroot = "/usr/sbin/chroot";
    ZELK_SKIP_UNLESS_INSTALLED(!chroot.empty(), "chroot");
    // The demo lies in the build tree, which the test's /tmp hides when
    // the tree is below /tmp; the test binary is reached through /proc.
    ASSERT_TRUE(zelk::test::keep_tools_visible());
    const std::string tests = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::vector<std::string> one_test = {"--gtest_filter=TestBed.*"};

    RunResult skipped = in_chroot(chroot, tests, one_test, false);
    EXPECT_EQ(skipped.status, 0) << quoted(skipped);
    EXPECT_NE(skipped.out.find("Skipped\nno private mount namespace: " + why + "\n"),
              std::string::npos)
        << quoted(skipped);
    EXPECT_NE(skipped.out.find("[  SKIPPED ] 1 test"), std::string::npos) << quoted(skipped);

    RunResult under_ci = in_chroot(chroot, tests, one_test, true);
    EXPECT_EQ(under_ci.status, 1) << quoted(under_ci);
    EXPECT_NE(under_ci.out.find("no private mount namespace (" + why + "), and CI may not skip"),
              std::string::npos)
        << quoted(under_ci);

    RunResult demo = in_chroot(chroot, ZELK_DEMO, {}, false);
    EXPECT_EQ(demo.status, 2) << quoted(demo);
    EXPECT_EQ(demo.out, "zelk-demo: no private mount namespace to run in (" + why +
                            ").\n"
                            "zelk-demo: the README's \"How the tests work\" says what it needs, "
                            "in a chroot too.\n");
}

} // namespace
