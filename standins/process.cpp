// SPDX-License-Identifier: MIT
// Child processes for the black-box tests.

#include "standins/process.h"

#include "standins/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program as a child process and collects what it writes. start() forks with one pipe for
// each output stream, pump() moves what is ready from the pipes into two text buffers, and
// finish() pumps until both streams close or the limit passes, kills a child that has not ended by
// then, and leaves it to reap() to collect the status and hand over the texts. stop() is a signal
// followed by finish(). The pid, the descriptors and the filler count are shared by these steps,
// so a Process runs one child at a time.
extern char** environ;

namespace zelk::test
{

namespace
{

using Clock = std::chrono::steady_clock;

// Held at 0 once the deadline has passed, because poll() takes a negative timeout as a wait
// without end.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::vector<std::string> environment(const RunOptions& options)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The "=" is part of the comparison, so an option named PATH replaces "PATH=/bin" but
        // leaves "PATHS=/bin" alone.
        for (const auto& [name, value] : options.env)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into the strings' own storage, so the vector passed in has to stay alive and
// unchanged until the exec.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Fills the pipe that fd writes to until it takes no more, leaving fd
// blocking as the tool inherits it; returns the bytes put in.
std::size_t fill_pipe(int fd)
{
    static const char filler[4096] = {};
    std::size_t put = 0;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // A nonblocking pipe write of up to PIPE_BUF bytes (4096 on Linux) goes in whole or not at
    // all, so a refused large piece may leave a gap, which single bytes then close.
    for (std::size_t piece : {sizeof filler, std::size_t{1}}) {
        ssize_t n;
        while ((n = ::write(fd, filler, piece)) > 0)
            put += static_cast<std::size_t>(n);
    }
    fcntl(fd, F_SETFL, flags);
    return put;
}

} // namespace

Process::~Process()
{
    // A pid still set means the child was not reaped; killing and collecting it here leaves
    // neither a running tool nor a zombie behind.
    if (pid_ > 0)
        stop(SIGKILL);
}

bool Process::start(const std::string& tool, const RunOptions& options)
{
    std::vector<std::string> argv{options.argv0.empty() ? tool : options.argv0};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // Arguments and environment are built before fork(), since allocating memory in the child is
    // not guaranteed to work when the parent has threads.
    std::vector<std::string> env = environment(options);
    std::vector<char*> argv_p = pointers(argv);
    std::vector<char*> env_p = pointers(env);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    // Filled before the fork, so the very first write of the tool already meets a full pipe.
    filler_ = options.full_out ? fill_pipe(out[1]) : 0;
    pid_ = fork();
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        dup2(options.input >= 0 ? options.input : null, 0);
        dup2(options.out_to >= 0 ? options.out_to : out[1], 1);
        dup2(options.out_to >= 0 ? options.out_to : err[1], 2);
        // As a parent that leaks its descriptors would leave them: every
        // number from 3 to 2 + inherited taken, none closed on exec.  The
        // tool directory moves above them.
        int tools = tool_directory();
        if (options.inherited > 0) {
            rlimit files{};
            if (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
                files.rlim_cur < static_cast<rlim_t>(options.inherited) + 64)
                _exit(125);
            // With inherited = 5 the numbers 3 to 7 are taken below and the directory moves to 8
            // or above; left where it was, the loop could overwrite it before execveat() uses it.
            tools = fcntl(tools, F_DUPFD_CLOEXEC, 3 + options.inherited);
            for (int fd = 3; fd < 3 + options.inherited; ++fd)
                if (dup2(null, fd) != fd)
                    _exit(125);
        }
        for (int fd : options.closed)
            ::close(fd);
        // Groups first and the user last: after setuid() the process would no longer have the
        // right to change its groups.
        if (options.uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0))
            _exit(126);
        // An absolute path names a program of the machine; dirfd is ignored.
        execveat(tools, tool.c_str(), argv_p.data(), env_p.data(), 0);
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // With both read ends closed, a write of the tool gets SIGPIPE, or EPIPE if it ignores that
    // signal.
    if (options.closed_streams) {
        ::close(out_);
        ::close(err_);
        out_ = err_ = -1;
    }
    if (pid_ < 0) {
        ::close(out_);
        ::close(err_);
        out_ = err_ = -1;
        return false;
    }
    return true;
}

void Process::pump(int timeout_ms)
{
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0)
        return;
    std::string* texts[2] = {&out_text_, &err_text_};
    int* ends[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            // With 5000 bytes of filler left, a read of 4096 is dropped whole and leaves 904; the
            // next read loses its first 904 bytes and the rest is output.
            auto skipped = i == 0 ? std::min(filler_, static_cast<std::size_t>(n)) : 0;
            if (i == 0)
                filler_ -= skipped;
            texts[i]->append(buffer + skipped, static_cast<std::size_t>(n) - skipped);
        } else if (n == 0 || errno != EINTR) {
            ::close(*ends[i]);
            *ends[i] = -1;
        }
    }
}

const std::string& Process::read_out_until(std::size_t bytes, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (out_text_.size() < bytes && out_ >= 0 && Clock::now() < deadline)
        pump(remaining_ms(deadline));
    return out_text_;
}

RunResult Process::finish(std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline)
        pump(remaining_ms(deadline));
    // Both streams are closed; the process may still be ending.
    while (!ended() && Clock::now() < deadline)
        usleep(1000);
    // Asked once more, so that a process which ended just at the deadline is not reported as timed
    // out.
    bool timed_out = !ended();
    if (timed_out)
        kill(pid_, SIGKILL);
    return reap(timed_out);
}

bool Process::ended() const
{
    // WNOWAIT leaves the ended child for wait4() in reap(), so its pid cannot be reused before
    // then. While it still runs, WNOHANG succeeds with si_pid at 0, hence the comparison.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

RunResult Process::stop(int sig)
{
    kill(pid_, sig);
    return finish(std::chrono::milliseconds(5000));
}

RunResult Process::reap(bool timed_out)
{
    RunResult result;
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    // A tool killed by SIGKILL (9) is reported as 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.timed_out = timed_out;
    result.pid = pid_;
    result.out = std::move(out_text_);
    result.err = std::move(err_text_);
    for (int* fd : {&out_, &err_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    pid_ = -1;
    return result;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent);
    std::ifstream list(task + "/children");
    std::vector<pid_t> children;
    pid_t child = 0;
    while (list >> child)
        children.push_back(child);
    return children;
}

bool child_holds_open(pid_t parent, const std::string& path)
{
    for (pid_t child : children_of(parent)) {
        std::string fds = "/proc/" + std::to_string(child) + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr)
            continue;
        bool found = false;
        while (dirent* entry = readdir(dir)) {
            char target[PATH_MAX];
            ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
            // readlink() adds no terminating null, so exactly the n bytes it returned are
            // compared.
            found = found || (n > 0 && path.compare(0, std::string::npos, target,
                                                    static_cast<std::size_t>(n)) == 0);
        }
        closedir(dir);
        if (found)
            return true;
    }
    return false;
}

std::pair<std::string, std::string> sanitizer_options(const std::string& options)
{
    const char* now = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS",
            now != nullptr && *now != '\0' ? std::string(now) + ":" + options : options};
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // An empty entry, as in "/usr/bin::/bin", is skipped and not taken as the current
        // directory.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

RunResult run_tool(const std::string& tool, const RunOptions& options)
{
    Process process;
    // The default result has status -1, which no process that ran can give.
    if (!process.start(tool, options))
        return {};
    return process.finish(options.limit);
}

RunResult run_tool(const std::string& tool, const std::vector<std::string>& args)
{
    RunOptions options;
    options.args = args;
    return run_tool(tool, options);
}

} // namespace zelk::test
