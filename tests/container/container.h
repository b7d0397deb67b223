// SPDX-License-Identifier: MIT
// A Debian 12 machine in a container, booted by systemd-nspawn with systemd
// as its PID 1, for the tests that need what systemd itself does: a real
// power-off, reboot or halt, the shutdown hooks, the package's units.
//
// Each container is a fresh copy of a cached root file system
// (make-root), unpacked in a scratch directory and removed with the
// container, however long that takes.  The test that made a copy holds a
// lock in it for as long as it lives, so that a later run can tell the
// copies of a killed run from those of a run still going on, and remove
// them.  nspawn runs unregistered (--register=no --keep-unit): it
// needs neither systemd nor machined on the machine that runs the tests.
// It tells its start-up and the container's readiness through the
// service-manager notification protocol, to a socket of the test's own;
// commands run inside through nsenter, in every namespace of the
// container's PID 1.  The pseudo-terminal and the FIFO directory that
// stand in for the board and its daemon live on the machine and are bound
// into the container, so the machine's own /dev/ttyS0, /dev/log, /dev/kmsg
// and /tmp/PAVOLD are never touched.
#pragma once

#include "standins/daemon.h"
#include "standins/process.h"
#include "support/fd.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A skip that says why; with CI set in the environment, a failure.
#define ZELK_SKIP_OR_FAIL(why)                                                                     \
    do {                                                                                           \
        if (std::getenv("CI") != nullptr)                                                          \
            FAIL() << (why) << " (and CI may not skip)";                                           \
        GTEST_SKIP() << (why);                                                                     \
    } while (false)

namespace zelk::test
{

using Clock = std::chrono::steady_clock;

// What every boot of these tests can need: none of it, or a host path for
// each.
struct BootOptions {
    std::string tty;     // bound at /dev/ttyS0
    std::string pavold;  // a directory bound at /tmp/PAVOLD
    std::string package; // a file bound read-only at /mnt/package.deb
};

// The machine-wide lock of these tests' containers: two never run at the
// same time on one machine, whichever processes start them (on a machine
// with cgroup v1 every container nspawn starts unregistered shares one
// control-group tree, and the systemd of one prunes the groups of
// another's units).  A container takes it before nspawn first runs in it
// and keeps it until it is removed.
constexpr const char* machine_lock_path = "/run/lock/zelk-container.lock";
// Long enough for every container test of a run, one after another, on a
// loaded 2-core machine.
constexpr std::chrono::minutes machine_lock_wait{30};

// Takes the exclusive flock on path into lock, waiting up to limit, and
// writes "pid PID HOLDER" into the file it holds.  Where a process that
// started this one holds path already (a run wrapped in
// "flock path ctest ..."), the lock path.nested is taken instead, which
// keeps the wrapped processes apart.  Returns "" or, when limit passed
// first, who holds the lock.
std::string take_machine_lock(const std::string& path, const std::string& holder,
                              std::chrono::milliseconds limit, zelk::Fd& lock);

// Clears the holder written into the file, then lets the lock go.
void release_machine_lock(zelk::Fd& lock);

// Who holds the flock on path: the pid and command line of the process
// that took it (from /proc/locks) and what its holder wrote into the file;
// "" when nobody does.
std::string machine_lock_holder(const std::string& path);

// The status nspawn ends with when the container asked for a reboot.
constexpr int reboot_status = 133;

class Container
{
public:
    Container() = default;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    // Ends a container still running and removes the copy.
    ~Container();

    // Unpacks a fresh copy of the root tarball in a scratch directory of
    // its own, in $TMPDIR or /var/tmp, once the copies an earlier run left
    // there are removed.  Returns "" or what went wrong.
    std::string unpack(const std::string& tarball);

    // Whether nspawn can run a command in the copy: "" when it can,
    // otherwise what nspawn said (on a machine without the cgroup file
    // system, say).
    std::string cannot_run();

    // Runs a command in the copy while it is not booted (systemd-nspawn -D
    // ROOT COMMAND), with the boot options' bindings.
    RunResult run(const std::vector<std::string>& command, const BootOptions& options = {});

    // Boots the copy; returns "" once the container's systemd reports the
    // boot finished, otherwise what nspawn said.
    std::string boot(const BootOptions& options, std::chrono::seconds limit);

    // Runs a command in the booted container, in all of its namespaces.
    RunResult exec(const std::vector<std::string>& command,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

    // Sends sig to the container's PID 1; false when it is not running.
    bool signal(int sig);

    // Waits for nspawn to end and returns its exit status, 128 + the
    // signal that killed it, or -1 when limit passed first.  Meanwhile
    // watch(deadline) is called whenever nothing else is to be done; it
    // waits for what it watches until the deadline it is given, at most.
    template <class Watch> int wait(std::chrono::milliseconds limit, Watch&& watch)
    {
        auto deadline = Clock::now() + limit;
        for (;;) {
            int status = reap();
            if (status >= 0 || Clock::now() >= deadline)
                return status;
            watch(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
        }
    }
    int wait(std::chrono::milliseconds limit);

    // What nspawn and the container's console printed so far.
    std::string log() const;

    // Path on this machine of a path inside the copy.
    std::string path(const std::string& inside) const { return root_ + inside; }

    // The scratch directory, a place for the stand-ins' files.
    const std::string& scratch() const { return scratch_; }

    bool running() const { return nspawn_ > 0; }

private:
    std::vector<std::string> nspawn_command(const BootOptions& options) const;
    // The machine-wide lock, taken once: "" or why not.
    std::string lock_machine();
    int reap();
    void end();

    std::string scratch_;
    zelk::Fd owner_lock_;   // held while the copy is this test's
    zelk::Fd machine_lock_; // held from nspawn's first run until the copy is removed
    std::string root_;
    std::string machine_;
    pid_t nspawn_ = -1;
    pid_t leader_ = -1;
    int status_ = -1;
};

// The cached root tarball, made when missing.  Returns "" and sets
// tarball, or says why it cannot be had.
std::string container_root(std::string& tarball);

// Removes the copies in base whose test is gone (a run that was killed):
// those whose owner's lock nobody holds, and those without one (made by an
// older version of these tests) in which nothing changed for an hour.  The
// copies of a run going on stay.  Returns "" or what could not be removed.
std::string remove_abandoned_copies(const std::string& base);

// Why these tests cannot run here ("" when they can): root, nspawn,
// debootstrap and nsenter.
std::string container_unavailable();

// A pseudo-terminal standing in for the board on the serial line.  The
// test holds the master and a slave descriptor of its own, so the line
// never hangs up between the tools that open it.
class Terminal
{
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    // Opens the pair; false on failure.
    bool open();

    // The slave's path, to bind into the container.
    const std::string& path() const { return path_; }

    // Takes what has come, waiting until the deadline at most.
    void watch(Clock::time_point deadline);

    // Everything received so far, and when its first byte came.
    const Bytes& received() const { return received_; }
    Clock::time_point first_byte() const { return first_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    Bytes received_;
    Clock::time_point first_{};
};

// The controller daemon's stand-in on this machine: a root-owned 0755
// directory with the two FIFOs, as pavold makes them, bound into the
// container at /tmp/PAVOLD.  A thread of its own reads every record and
// answers each GetTemp with the temperature set.
class FifoDaemon
{
public:
    struct Record {
        Clock::time_point when;
        Bytes bytes;
    };

    FifoDaemon() = default;
    FifoDaemon(const FifoDaemon&) = delete;
    FifoDaemon& operator=(const FifoDaemon&) = delete;
    ~FifoDaemon();

    // Makes directory (which must not exist) with the FIFOs and starts
    // answering.  False with errno on failure.
    bool start(const std::string& directory);

    // The value the next GetTemp replies carry.
    void set_temperature(std::uint8_t value) { temperature_ = value; }

    // Every record received so far.
    std::vector<Record> records() const;

    // The SetPWM values received so far, in order.
    std::vector<int> pwm_values() const;

    // Waits until the last SetPWM value received is value; false when
    // limit passed first.
    bool wait_for_pwm(int value, std::chrono::milliseconds limit) const;

private:
    void serve();

    std::string directory_;
    int in_ = -1;
    int out_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<std::uint8_t> temperature_{0};
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::thread thread_;
};

} // namespace zelk::test
