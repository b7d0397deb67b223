// SPDX-License-Identifier: MIT
// The fixtures of the tests in a booted Debian 12: a fresh copy of the
// cached root with the package built the Debian way, and the stand-in
// daemon of the services.
#pragma once

#include "tests/container/container.h"
#include "tests/testbed/steps.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#ifndef ZELK_CONTAINER_PACKAGE_DIR
#error "ZELK_CONTAINER_PACKAGE_DIR must name the directory of the package built for these tests"
#endif

namespace zelk::test
{

constexpr std::chrono::seconds boot_limit{60};
constexpr std::chrono::seconds shutdown_limit{60};

// The package Debian.build built: the only .deb in its directory.
inline std::string built_package()
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(ZELK_CONTAINER_PACKAGE_DIR)) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
                found.push_back(std::string(ZELK_CONTAINER_PACKAGE_DIR) + "/" + name);
        }
        closedir(dir);
    }
    return found.size() == 1 ? found[0] : "";
}

inline std::string shown(const RunResult& r)
{
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") +
           "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// The base of every test here: a fresh copy of the cached Debian root,
// removed again after the test.  Without root, nspawn or debootstrap, or
// where nspawn cannot run a container, the test skips and says why; with
// CI set a skip is a failure, except for an ordinary user, who can never
// have a container.
class BootedDebian : public ::testing::Test
{
protected:
    // The root first, then the fixture's own prepare(); a skip or a fatal
    // failure of either ends the set-up.
    void SetUp() final
    {
        zelk::test::run_steps({[this] { unpack_root(); }, [this] { prepare(); }});
    }

    // The fixture's own set-up, once the root is unpacked.
    virtual void prepare() {}

    void unpack_root()
    {
        std::string why = zelk::test::container_unavailable();
        if (!why.empty() && geteuid() != 0)
            GTEST_SKIP() << why;
        if (!why.empty())
            ZELK_SKIP_OR_FAIL(why);
        package_ = built_package();
        ASSERT_FALSE(package_.empty()) << "no single package in " ZELK_CONTAINER_PACKAGE_DIR
                                          ": the test Debian.build builds it";
        std::string tarball;
        why = zelk::test::container_root(tarball);
        if (!why.empty())
            ZELK_SKIP_OR_FAIL(why);
        ASSERT_EQ(container_.unpack(tarball), "");
        why = container_.cannot_run();
        if (!why.empty())
            ZELK_SKIP_OR_FAIL("systemd-nspawn cannot run a container here: " + why);
    }

    // Installs the package as a user does, with dpkg in the container.
    void install()
    {
        BootOptions options;
        options.package = package_;
        RunResult r = container_.run({"dpkg", "-i", "/mnt/package.deb"}, options);
        ASSERT_EQ(r.status, 0) << "dpkg -i: " << shown(r);
    }

    // Runs a command in the container, booted or not.
    RunResult inside(const std::vector<std::string>& command)
    {
        return container_.running() ? container_.exec(command) : container_.run(command);
    }

    // Writes a file in the container, as its root user would.
    void write_inside(const std::string& path, const std::string& text)
    {
        RunResult r = inside({"sh", "-c", "printf '%s' \"$1\" >\"$2\"", "sh", text, path});
        ASSERT_EQ(r.status, 0) << "writing " << path << ": " << shown(r);
    }

    // Boots the container; a container that cannot boot here is a skip.
    // Returns whether it runs: otherwise the test is over.
    [[nodiscard]] bool boot(const BootOptions& options)
    {
        return zelk::test::run_steps({[&] {
            std::string why = container_.boot(options, boot_limit);
            if (!why.empty())
                ZELK_SKIP_OR_FAIL("systemd-nspawn could not boot a container: " + why);
        }});
    }

    std::string package_;
    Container container_;
};

class ServiceDebian : public BootedDebian
{
protected:
    void prepare() override
    {
        ASSERT_NO_FATAL_FAILURE(install());
        ASSERT_TRUE(daemon_.start(container_.scratch() + "/pavold")) << std::strerror(errno);
    }

    // A property of a unit in the booted container, as systemctl shows it.
    std::string unit_property(const std::string& unit, const std::string& name)
    {
        RunResult r = container_.exec({"systemctl", "show", "--property=" + name, "--value", unit});
        return r.out.substr(0, r.out.find('\n'));
    }

    std::string records_shown()
    {
        std::string text;
        for (const auto& record : daemon_.records())
            text += zelk::test::hex_bytes(record.bytes) + "\n";
        return text.empty() ? "no records\n" : text;
    }

    // Destroyed before the container, which holds its directory.
    zelk::test::FifoDaemon daemon_;
};

} // namespace zelk::test
