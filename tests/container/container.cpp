// SPDX-License-Identifier: MIT
// The booted Debian container and the stand-ins bound into it.

#include "tests/container/container.h"

#include "standins/controller.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ZELK_CONTAINER_MAKE_ROOT
#error "ZELK_CONTAINER_MAKE_ROOT must name the script that makes the root"
#endif
#ifndef ZELK_CONTAINER_CACHE
#error "ZELK_CONTAINER_CACHE must name the root's cache directory, or be empty"
#endif

extern char** environ;

namespace zelk::test
{

namespace
{

using namespace std::chrono_literals;

constexpr const char* nspawn = "/usr/bin/systemd-nspawn";
constexpr const char* nsenter = "/usr/bin/nsenter";

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string last_lines(const std::string& text, std::size_t count)
{
    std::size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n')
        --at;
    while (count-- > 0) {
        std::size_t line_end = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        if (line_end == std::string::npos)
            return text;
        at = line_end;
    }
    return text.substr(at + 1);
}

std::string status_text(int status)
{
    return status > 128 ? "killed by signal " + std::to_string(status - 128)
                        : "status " + std::to_string(status);
}

// Each copy is base/zelk-container.XXXXXX, with its owner's lock in it.
// base/zelk-container.lock is held shared while a copy is made and its
// owner's lock taken, and exclusively while abandoned copies are looked
// for: a copy without a lock is then never one just being made.
const std::string copy_prefix = "zelk-container.";
constexpr const char* owner_lock_name = "/owner.lock";
constexpr const char* base_lock_name = "/zelk-container.lock";
constexpr std::time_t abandoned_after = 3600;

std::string scratch_base()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp";
}

// The file at path, opened (made, with O_CREAT) and locked with flock's
// operation how; an empty Fd with errno on failure.
zelk::Fd locked(const std::string& path, int flags, int how)
{
    zelk::Fd fd(::open(path.c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return fd;
    int r;
    while ((r = flock(fd.get(), how)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        int error = errno;
        fd.close();
        errno = error;
    }
    return fd;
}

// The first error of the walk in remove_tree, which goes on past it as
// rm -rf does.
thread_local int removal_error = 0;

int remove_entry(const char* path, const struct stat*, int type, FTW*)
{
    // Depth first: a directory (FTW_DP) comes after everything in it.
    int r = type == FTW_DP || type == FTW_DNR ? rmdir(path) : unlink(path);
    if (r != 0 && errno != ENOENT && removal_error == 0)
        removal_error = errno;
    return 0;
}

// Removes the tree at path, within its file system (rm -rf
// --one-file-system), with no time limit.  Returns "" or the first error.
std::string remove_tree(const std::string& path)
{
    removal_error = 0;
    if (nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0 &&
        errno != ENOENT && removal_error == 0)
        removal_error = errno;
    return removal_error == 0 ? "" : "removing " + path + ": " + std::strerror(removal_error);
}

// The parent of pid, or 0 when it cannot be read.
pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

// The pids /proc/locks names as holders of a flock on the file at path
// (the process that took each; a waiter's line starts with "->").
std::vector<pid_t> flock_holders(const std::string& path)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
        return {};
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::vector<pid_t> holders;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, inode;
        long pid = 0;
        fields >> number >> kind >> mode >> access >> pid >> inode;
        if (kind == "FLOCK" && inode == id)
            holders.push_back(static_cast<pid_t>(pid));
    }
    return holders;
}

// Whether a process that started this one holds the flock on path.
// The holder that /proc/locks names is the process that called flock():
// flock(1) for a wrapped run, but for a harness that waited, its waiting
// child, gone.  So the pid a harness wrote into the file counts too, while
// the lock is held (a harness clears it before it lets go).
bool held_by_an_ancestor(const std::string& path)
{
    std::vector<pid_t> holders = flock_holders(path);
    if (holders.empty())
        return false;
    std::ifstream in(path);
    std::string word;
    long noted = 0;
    if (in >> word >> noted && word == "pid")
        holders.push_back(static_cast<pid_t>(noted));
    for (pid_t pid = getppid(); pid > 1; pid = parent_of(pid))
        if (std::find(holders.begin(), holders.end(), pid) != holders.end())
            return true;
    return false;
}

} // namespace

std::string machine_lock_holder(const std::string& path)
{
    std::string text;
    for (pid_t pid : flock_holders(path)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        while (!command.empty() && command.back() == ' ')
            command.pop_back();
        // A harness's lock was taken by a child that waited for it, and is gone.
        text += (text.empty() ? "" : "; ") + std::string("pid ") + std::to_string(pid) + " (" +
                (command.empty() ? "gone" : command) + ")";
    }
    if (text.empty())
        return "";
    std::ifstream in(path);
    std::string note;
    std::getline(in, note);
    return text + (note.empty() ? "" : ", which wrote \"" + note + "\"");
}

namespace
{

// Waits up to limit for the exclusive flock on fd, in the queue of the
// kernel's waiters (a waiter that only tried now and then would lose to
// every one that blocks): a child blocks in flock() on the same open file,
// so that the lock it gets is fd's, and is killed when limit passes.
bool flock_within(int fd, std::chrono::milliseconds limit)
{
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(flock(fd, LOCK_EX) == 0 ? 0 : 1);
    }
    if (child < 0)
        return false;
    auto deadline = Clock::now() + limit;
    int status = 0;
    pid_t r;
    while ((r = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (r == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return r == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::string take_machine_lock(const std::string& path, const std::string& holder,
                              std::chrono::milliseconds limit, zelk::Fd& lock)
{
    std::string file = held_by_an_ancestor(path) ? path + ".nested" : path;
    lock = locked(file, O_CREAT, LOCK_EX | LOCK_NB);
    if (!lock && errno != EWOULDBLOCK)
        return "locking " + file + ": " + std::strerror(errno);
    if (!lock) {
        zelk::Fd waiting(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!waiting)
            return "opening " + file + ": " + std::strerror(errno);
        const std::string before = machine_lock_holder(file);
        const auto start = std::chrono::steady_clock::now();
        if (!flock_within(waiting.get(), limit)) {
            std::string who = machine_lock_holder(file);
            return "another container ran for longer than " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                   " s: " + file + " is held by " + (who.empty() ? "a process now gone" : who);
        }
        lock = std::move(waiting);
        // So that a run's time can be told from the time it waited for others.
        std::fprintf(stderr, "waited %lld s for %s, held by %s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count()),
                     file.c_str(), before.empty() ? "a process now gone" : before.c_str());
    }
    std::string note = "pid " + std::to_string(getpid()) + " " + holder + "\n";
    if (ftruncate(lock.get(), 0) != 0 ||
        pwrite(lock.get(), note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()))
        return "writing the holder into " + file + ": " + std::strerror(errno);
    return "";
}

void release_machine_lock(zelk::Fd& lock)
{
    if (lock && ftruncate(lock.get(), 0) != 0)
        std::fprintf(stderr, "clearing the container lock's holder: %s\n", std::strerror(errno));
    lock.close();
}

std::string Container::lock_machine()
{
    if (machine_lock_)
        return "";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string holder =
        test != nullptr ? std::string("Container.") + test->test_suite_name() + "." + test->name()
                        : "a container test";
    return take_machine_lock(machine_lock_path, holder, machine_lock_wait, machine_lock_);
}

std::string remove_abandoned_copies(const std::string& base)
{
    std::vector<std::pair<std::string, zelk::Fd>> abandoned;
    {
        zelk::Fd base_lock = locked(base + base_lock_name, O_CREAT, LOCK_EX);
        if (!base_lock)
            return "locking " + base + base_lock_name + ": " + std::strerror(errno);
        DIR* dir = opendir(base.c_str());
        if (dir == nullptr)
            return "opendir " + base + ": " + std::strerror(errno);
        std::time_t now = std::time(nullptr);
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            std::string copy = base + "/" + name;
            struct stat st = {};
            if (name.size() != copy_prefix.size() + 6 ||
                name.compare(0, copy_prefix.size(), copy_prefix) != 0 ||
                lstat(copy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
                continue;
            // Held by a test that runs: taken here only when its test is gone.
            zelk::Fd lock = locked(copy + owner_lock_name, 0, LOCK_EX | LOCK_NB);
            if (!lock && errno == ENOENT && now - st.st_mtime >= abandoned_after)
                lock = locked(copy + owner_lock_name, O_CREAT, LOCK_EX | LOCK_NB);
            if (lock)
                abandoned.emplace_back(copy, std::move(lock));
        }
        closedir(dir);
    }
    // Removed with their locks held, so that no other run takes them too,
    // and without the base's lock, so that other tests make copies meanwhile.
    std::string problems;
    for (const auto& copy : abandoned) {
        std::string why = remove_tree(copy.first);
        if (!why.empty())
            problems += (problems.empty() ? "" : "; ") + why;
    }
    return problems;
}

Container::~Container()
{
    end();
    release_machine_lock(machine_lock_);
    if (!scratch_.empty()) {
        std::string why = remove_tree(scratch_);
        if (!why.empty())
            std::fprintf(stderr, "container copy left behind: %s\n", why.c_str());
    }
}

std::string Container::unpack(const std::string& tarball)
{
    std::string base = scratch_base();
    std::string why = remove_abandoned_copies(base);
    if (!why.empty())
        return "an earlier run's copy could not be removed: " + why;
    {
        zelk::Fd base_lock = locked(base + base_lock_name, O_CREAT, LOCK_SH);
        if (!base_lock)
            return "locking " + base + base_lock_name + ": " + std::strerror(errno);
        std::string pattern = base + "/" + copy_prefix + "XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return "mkdtemp " + pattern + ": " + std::strerror(errno);
        scratch_ = pattern;
        owner_lock_ = locked(scratch_ + owner_lock_name, O_CREAT | O_EXCL, LOCK_EX | LOCK_NB);
        if (!owner_lock_)
            return "locking " + scratch_ + owner_lock_name + ": " + std::strerror(errno);
    }
    root_ = scratch_ + "/root";
    // The machine's name, unique for each container: nspawn keeps a
    // directory of that name on the machine while it runs.
    machine_ = "zelk-" + scratch_.substr(scratch_.size() - 6);
    if (mkdir(root_.c_str(), 0755) != 0)
        return "mkdir " + root_ + ": " + std::strerror(errno);
    RunOptions options;
    options.args = {
        "--numeric-owner", "--xattrs", "--xattrs-include=*", "-C", root_, "-xf", tarball};
    options.limit = 120s;
    RunResult r = run_tool("/bin/tar", options);
    return r.status == 0 ? "" : "tar -xf " + tarball + ": " + status_text(r.status) + ": " + r.err;
}

std::vector<std::string> Container::nspawn_command(const BootOptions& options) const
{
    std::vector<std::string> args = {"--register=no", "--keep-unit", "--console=pipe",
                                     "--machine=" + machine_, "--directory=" + root_};
    if (!options.tty.empty())
        args.push_back("--bind=" + options.tty + ":/dev/ttyS0");
    if (!options.pavold.empty())
        args.push_back("--bind=" + options.pavold + ":/tmp/PAVOLD");
    if (!options.package.empty())
        args.push_back("--bind-ro=" + options.package + ":/mnt/package.deb");
    return args;
}

std::string Container::cannot_run()
{
    RunResult r = run({"/bin/true"});
    if (r.status == 0)
        return "";
    return "systemd-nspawn ended with " + status_text(r.status) +
           (r.timed_out ? " (timed out)" : "") + ":\n" + last_lines(r.err, 10);
}

RunResult Container::run(const std::vector<std::string>& command, const BootOptions& options)
{
    std::string why = lock_machine();
    if (!why.empty()) {
        RunResult r;
        r.err = why;
        return r;
    }
    RunOptions run;
    run.args = nspawn_command(options);
    run.args.push_back("--quiet");
    run.args.insert(run.args.end(), command.begin(), command.end());
    run.limit = 120s;
    return run_tool(nspawn, run);
}

std::string Container::boot(const BootOptions& options, std::chrono::seconds limit)
{
    std::string locking = lock_machine();
    if (!locking.empty())
        return locking;
    std::string socket_path = scratch_ + "/notify";
    std::string log_path = scratch_ + "/nspawn.log";
    sockaddr_un address{};
    if (socket_path.size() >= sizeof address.sun_path)
        return "the path of the notification socket is too long: " + socket_path;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify < 0 || bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::string("notification socket: ") + std::strerror(errno);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        ::close(notify);
        return "open " + log_path + ": " + std::strerror(errno);
    }

    std::vector<std::string> argv = {nspawn, "--boot", "--notify-ready=yes"};
    std::vector<std::string> rest = nspawn_command(options);
    argv.insert(argv.end(), rest.begin(), rest.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
            env.emplace_back(*e);
    env.push_back("NOTIFY_SOCKET=" + socket_path);
    std::vector<char*> argv_p;
    std::vector<char*> env_p;
    for (std::string& s : argv)
        argv_p.push_back(s.data());
    for (std::string& s : env)
        env_p.push_back(s.data());
    argv_p.push_back(nullptr);
    env_p.push_back(nullptr);

    nspawn_ = fork();
    if (nspawn_ == 0) {
        // Should the test die, nspawn halts the container (its SIGTERM).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execve(nspawn, argv_p.data(), env_p.data());
        _exit(127);
    }
    ::close(log);
    if (nspawn_ < 0) {
        ::close(notify);
        return std::string("fork: ") + std::strerror(errno);
    }

    bool ready = false;
    auto deadline = Clock::now() + limit;
    while (!ready && Clock::now() < deadline) {
        pollfd p{notify, POLLIN, 0};
        if (poll(&p, 1, std::min(remaining_ms(deadline), 50)) > 0) {
            char buffer[4096];
            ssize_t n = recv(notify, buffer, sizeof buffer - 1, 0);
            if (n <= 0)
                continue;
            std::istringstream message(std::string(buffer, static_cast<std::size_t>(n)));
            for (std::string line; std::getline(message, line);) {
                if (line.compare(0, 20, "X_NSPAWN_LEADER_PID=") == 0)
                    leader_ = static_cast<pid_t>(std::atol(line.c_str() + 20));
                ready = ready || line == "READY=1";
            }
        } else if (reap() >= 0) {
            break;
        }
    }
    ::close(notify);
    unlink(socket_path.c_str());
    if (ready && leader_ > 0)
        return "";
    std::string why = running()
                          ? "no ready notification within " + std::to_string(limit.count()) + " s"
                          : "nspawn ended with " + status_text(status_);
    end();
    return why + ":\n" + last_lines(this->log(), 10);
}

RunResult Container::exec(const std::vector<std::string>& command, std::chrono::milliseconds limit)
{
    if (leader_ <= 0)
        return {};
    RunOptions options;
    options.args = {"--target=" + std::to_string(leader_),
                    "--all",
                    "--root",
                    "--wd",
                    "/usr/bin/env",
                    "-i",
                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    "LANG=C.UTF-8"};
    options.args.insert(options.args.end(), command.begin(), command.end());
    options.limit = limit;
    return run_tool(nsenter, options);
}

bool Container::signal(int sig)
{
    return leader_ > 0 && kill(leader_, sig) == 0;
}

int Container::reap()
{
    if (nspawn_ <= 0)
        return status_;
    int status = 0;
    if (waitpid(nspawn_, &status, WNOHANG) != nspawn_)
        return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    nspawn_ = -1;
    leader_ = -1;
    return status_;
}

int Container::wait(std::chrono::milliseconds limit)
{
    return wait(limit, [](Clock::time_point deadline) { std::this_thread::sleep_until(deadline); });
}

void Container::end()
{
    if (!running())
        return;
    // Killing PID 1 ends the container's PID namespace, every process in
    // it, and so nspawn.
    if (leader_ > 0)
        kill(leader_, SIGKILL);
    if (wait(10s) < 0 && nspawn_ > 0) {
        kill(nspawn_, SIGKILL);
        int status = 0;
        waitpid(nspawn_, &status, 0);
        nspawn_ = -1;
    }
}

std::string Container::log() const
{
    std::ifstream in(scratch_ + "/nspawn.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string container_unavailable()
{
    if (geteuid() != 0)
        return "needs root: systemd-nspawn boots a container only as root";
    for (const char* program : {nspawn, nsenter})
        if (access(program, X_OK) != 0)
            return std::string(program) + " is not installed (scripts/setup tests installs it)";
    if (find_program("debootstrap").empty() && access("/usr/sbin/debootstrap", X_OK) != 0)
        return "debootstrap is not installed (scripts/setup tests installs it)";
    return "";
}

std::string container_root(std::string& tarball)
{
    RunOptions options;
    std::string cache = ZELK_CONTAINER_CACHE;
    if (!cache.empty())
        options.args = {cache};
    // The first build takes about a minute; another test's may be under way.
    options.limit = 900s;
    // debootstrap is in /usr/sbin, which an ordinary PATH may lack.
    const char* path = std::getenv("PATH");
    options.env = {
        {"PATH", std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"}};
    RunResult r = run_tool(ZELK_CONTAINER_MAKE_ROOT, options);
    if (r.status != 0)
        return "the root file system could not be made (" + status_text(r.status) + "):\n" + r.err;
    tarball = r.out.substr(0, r.out.find('\n'));
    return "";
}

Terminal::~Terminal()
{
    for (int fd : {master_, slave_})
        if (fd >= 0)
            ::close(fd);
}

bool Terminal::open()
{
    path_ = open_pty(&master_, &slave_);
    return !path_.empty();
}

void Terminal::watch(Clock::time_point deadline)
{
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0)
        return;
    std::uint8_t buffer[256];
    ssize_t n;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
        if (received_.empty())
            first_ = Clock::now();
        received_.insert(received_.end(), buffer, buffer + n);
    }
}

FifoDaemon::~FifoDaemon()
{
    if (thread_.joinable()) {
        char stop = 0;
        if (::write(stop_[1], &stop, 1) != 1)
            std::abort();
        thread_.join();
    }
    for (int fd : {in_, out_, stop_[0], stop_[1]})
        if (fd >= 0)
            ::close(fd);
    if (!directory_.empty()) {
        unlink((directory_ + "/pavold_in_fifo").c_str());
        unlink((directory_ + "/pavold_out_fifo").c_str());
        rmdir(directory_.c_str());
    }
}

bool FifoDaemon::start(const std::string& directory)
{
    if (mkdir(directory.c_str(), 0755) != 0 || chmod(directory.c_str(), 0755) != 0)
        return false;
    directory_ = directory;
    std::string in = directory + "/pavold_in_fifo";
    std::string out = directory + "/pavold_out_fifo";
    if (mkfifo(in.c_str(), 0666) != 0 || mkfifo(out.c_str(), 0666) != 0 ||
        chmod(in.c_str(), 0666) != 0 || chmod(out.c_str(), 0666) != 0)
        return false;
    // Both read-write, as the daemon stand-in of the other tests holds
    // them: never hung up between two writers, never waiting to open.
    in_ = ::open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    out_ = ::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (in_ < 0 || out_ < 0 || pipe2(stop_, O_CLOEXEC) != 0)
        return false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void FifoDaemon::serve()
{
    for (;;) {
        pollfd p[2] = {{in_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        std::uint8_t buffer[512];
        ssize_t n = ::read(in_, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        // Each record is written with one call, shorter than a pipe's
        // atomic size, so a read never ends inside one.
        for (const Bytes& record : split_records(Bytes(buffer, buffer + n))) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back({Clock::now(), record});
            }
            if (record == Bytes{0x06, 0x00}) {
                std::uint8_t reply[2] = {0x06, temperature_.load()};
                if (::write(out_, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
                    continue;
            }
        }
    }
}

std::vector<FifoDaemon::Record> FifoDaemon::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<int> FifoDaemon::pwm_values() const
{
    std::vector<int> values;
    for (const Record& r : records())
        if (r.bytes.size() == 2 && r.bytes[0] == 0x07)
            values.push_back(r.bytes[1]);
    return values;
}

bool FifoDaemon::wait_for_pwm(int value, std::chrono::milliseconds limit) const
{
    auto deadline = Clock::now() + limit;
    for (;;) {
        std::vector<int> values = pwm_values();
        if (!values.empty() && values.back() == value)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace zelk::test
