// SPDX-License-Identifier: MIT
// Running a built tool as a child process, its output collected through pipes.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zelk::test
{

struct RunOptions {
    std::vector<std::string> args;
    std::string argv0;                                    // default: the tool's name
    std::vector<std::pair<std::string, std::string>> env; // set on top of ours
    std::chrono::milliseconds limit{10000};               // killed after this long
    uid_t uid = static_cast<uid_t>(-1);                   // run as this user (and group)
    bool closed_streams = false; // standard output and error lead to pipes nobody reads
    // Standard output is a pipe filled to the brim, read only as the test
    // reads it; the filler is no part of the output.
    bool full_out = false;
    // When not -1: standard output and error are this descriptor (a
    // terminal, a socket), the same file description as the test's.
    int out_to = -1;
    std::vector<int> closed; // standard descriptors the tool starts without
    int input = -1;          // standard input: this descriptor, else /dev/null
    int inherited = 0;       // descriptors it inherits open, numbered from 3
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    bool timed_out = false;
    pid_t pid = -1;
    std::chrono::microseconds cpu{0}; // user and system time it used
    std::string out;
    std::string err;
};

// A tool started in the background.
class Process
{
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Starts tool (a file in the tool directory); false if it could not.
    bool start(const std::string& tool, const RunOptions& options);

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds at least bytes bytes or the
    // time is up; returns what was read so far (all of it).
    const std::string& read_out_until(std::size_t bytes, std::chrono::milliseconds limit);

    // Waits for the process to end, reading both streams; kills it when
    // limit passes first.
    RunResult finish(std::chrono::milliseconds limit);

    // Sends sig and collects the process.
    RunResult stop(int sig);

private:
    void pump(int timeout_ms);
    bool ended() const;
    RunResult reap(bool timed_out);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::size_t filler_ = 0; // bytes at the start of standard output that the test put there
    std::string out_text_;
    std::string err_text_;
};

// The children of a process, as /proc shows them.
std::vector<pid_t> children_of(pid_t parent);

// True when a child of parent holds path open (as /proc shows it).
bool child_holds_open(pid_t parent, const std::string& path);

// ASAN_OPTIONS for a sanitizer build's tool run in a way its checks cannot
// follow (under ptrace, with a library preloaded before the runtime): the
// ones in force, then these.  The plain build's tools ignore it.
std::pair<std::string, std::string> sanitizer_options(const std::string& options);

// The full path of a program found on PATH, or "" when there is none.
std::string find_program(const std::string& name);

// Runs tool to its end with the given arguments.
RunResult run_tool(const std::string& tool, const RunOptions& options);

// The same, arguments alone.
RunResult run_tool(const std::string& tool, const std::vector<std::string>& args = {});

} // namespace zelk::test
