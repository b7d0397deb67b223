// SPDX-License-Identifier: MIT
// The test bed's private mount namespace.

#include "standins/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZELK_TOOL_DIR
#error "ZELK_TOOL_DIR must name the directory of the built tools"
#endif

namespace zelk::test
{

namespace
{

int tools_fd = -1;
int host_tmp_fd = -1;
std::string sandbox_error = "not tried";
bool sandbox_tried = false;
bool user_namespace = false;

std::string failed(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool write_file(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string unshare_mounts()
{
    if (geteuid() == 0)
        return unshare(CLONE_NEWNS) == 0 ? "" : failed("unshare(CLONE_NEWNS)");
    // An ordinary user gets the same through a user namespace with root mapped.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return failed("mapping root in the user namespace");
    user_namespace = true;
    return "";
}

// A private /dev: the nodes the tools and the tests may need, bound from the
// machine's /dev (reached through a descriptor opened before it was
// covered), and a devpts instance of its own.
std::string make_dev()
{
    int host_dev = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host_dev < 0)
        return failed("open /dev");
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return failed("mount tmpfs on /dev");
    std::string from = "/proc/self/fd/" + std::to_string(host_dev) + "/";
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        if (!bind_onto(from + node, std::string("/dev/") + node))
            return failed(("bind /dev/" + std::string(node)).c_str());
    }
    ::close(host_dev);
    if (mkdir("/dev/pts", 0755) != 0 || mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                                              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return failed("mount devpts");
    // The links every /dev has: scripts write to /dev/stderr and read
    // <(...) through /dev/fd.
    const char* const links[][2] = {
        {"pts/ptmx", "/dev/ptmx"},          {"/proc/self/fd", "/dev/fd"},
        {"/proc/self/fd/0", "/dev/stdin"},  {"/proc/self/fd/1", "/dev/stdout"},
        {"/proc/self/fd/2", "/dev/stderr"},
    };
    for (const auto& link : links)
        if (symlink(link[0], link[1]) != 0)
            return failed(("symlink " + std::string(link[1])).c_str());
    return "";
}

std::string make_sandbox()
{
    std::string error = unshare_mounts();
    if (!error.empty())
        return error;
    // Without this the mounts below would reach the machine's namespace.
    // In a chroot into a plain directory the root is no mount of its own,
    // and the kernel refuses (EINVAL): say what helps.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno == EINVAL)
            return "make / private: / is not a mount point (a chroot into a plain directory?), "
                   "so its mounts cannot be kept from the machine's; bind the root onto itself "
                   "first (mount --bind DIR DIR, then chroot DIR), or enter it with unshare -m "
                   "and pivot_root";
        return failed("make / private");
    }
    tools_fd = ::open(ZELK_TOOL_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (tools_fd < 0)
        return failed("open " ZELK_TOOL_DIR);
    host_tmp_fd = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed("mount tmpfs on /tmp");
    return make_dev();
}

} // namespace

bool bind_onto(const std::string& target, const std::string& path)
{
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return mount(target.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool keep_visible(const std::string& path)
{
    if (!in_sandbox() || host_tmp_fd < 0 || path.compare(0, 5, "/tmp/") != 0 ||
        path.find("/..") != std::string::npos)
        return false;
    for (std::size_t slash = 4; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    std::string host = "/proc/self/fd/" + std::to_string(host_tmp_fd) + path.substr(4);
    return mount(host.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

bool keep_tools_visible()
{
    std::string tools = ZELK_TOOL_DIR;
    return tools.compare(0, 5, "/tmp/") != 0 || keep_visible(tools);
}

bool cover_directory(const std::string& path)
{
    return in_sandbox() &&
           mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

bool cover_state_directories()
{
    return cover_directory("/var/lib") && cover_directory("/run") &&
           mkdir("/var/lib/zelk-tools", 0755) == 0 && mkdir("/run/zelk-tools", 0755) == 0;
}

std::string enter_sandbox()
{
    if (!sandbox_tried) {
        sandbox_tried = true;
        sandbox_error = make_sandbox();
    }
    return sandbox_error;
}

bool in_sandbox()
{
    return sandbox_tried && sandbox_error.empty();
}

bool only_the_user_is_mapped()
{
    return in_sandbox() && user_namespace;
}

int tool_directory()
{
    return tools_fd;
}

std::string tool_path(const std::string& tool)
{
    // Outside a sandbox (the container tests' side of the machine) the
    // build's own directory is seen as it is.
    if (tools_fd < 0)
        return std::string(ZELK_TOOL_DIR) + "/" + tool;
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(tools_fd) + "/" + tool;
}

} // namespace zelk::test
