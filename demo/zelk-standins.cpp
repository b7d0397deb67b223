// SPDX-License-Identifier: MIT
// zelk-standins: runs a command with stand-ins for the daemon, the
// controller and the system log, for trying the tools or a shutdown script
// on a machine without the board.
//
// The command runs in a private mount namespace: /tmp/PAVOLD holds the
// daemon's FIFOs, /dev/ttyS0 is a pseudo-terminal whose other end plays the
// controller, /dev/log is a socket of its own.  Nothing on the machine is
// touched.  Every record, frame and log entry that arrives is shown on
// standard error as it comes.

#include "standins/controller.h"
#include "standins/daemon.h"
#include "standins/sandbox.h"
#include "standins/syslog_sink.h"
#include "standins/text.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using zelk::test::Bytes;

constexpr const char* usage_text =
    "Usage: zelk-standins [--temperature N,...] [--controller-sends BYTE,...] [--no-daemon]\n"
    "                     [COMMAND [ARG...]]\n"
    "\n"
    "Runs COMMAND (default: $SHELL) in a private mount namespace with stand-ins at\n"
    "the tools' built-in paths: the controller daemon at /tmp/PAVOLD, the controller\n"
    "on a pseudo-terminal at /dev/ttyS0, the system log at /dev/log.  What each of\n"
    "them receives is shown on standard error.  The built tools are put first on\n"
    "PATH.  Exits with COMMAND's status.\n"
    "\n"
    "  --temperature LIST       the daemon answers each GetTemp with the next of these\n"
    "                           (0..255, - for no answer; the last one from then on;\n"
    "                           default 42)\n"
    "  --controller-sends LIST  bytes the controller sends after a Connect frame,\n"
    "                           decimal or 0x hex, separated by commas\n"
    "  --no-daemon              leave /tmp/PAVOLD empty, as when the daemon is not running\n";

// Once parsing has succeeded the temperature list is never empty: it starts with 42, and
// --temperature adds at least one entry. main relies on this when it indexes the last one. The
// command pointer borrows main's argv and so ends with a null.
struct Settings {
    std::vector<int> temperatures = {42}; // -1: no answer
    std::size_t asked = 0;                // GetTemp requests so far
    Bytes after_connect;
    bool daemon = true;
    char** command = nullptr;
};

// Reads one list element and stops at a comma or the end, leaving the caller to step over the
// comma. Base 0 takes decimal, 0x hex and also octal with a leading zero: 010 is 8. An empty
// element, as in 1,,2, has no digits and is refused. *byte is written only on success.
bool parse_byte(const char* text, std::uint8_t* byte)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || (*end != '\0' && *end != ',') || value < 0 || value > 255)
        return false;
    *byte = static_cast<std::uint8_t>(value);
    return true;
}

// Appends to what is already there, so a repeated --controller-sends adds up; 0x10,7 gives 16 and
// 7. An empty list and a trailing comma are accepted, unlike in --temperature.
bool parse_bytes(const char* list, Bytes* bytes)
{
    for (const char* p = list; *p != '\0';) {
        std::uint8_t byte;
        if (!parse_byte(p, &byte))
            return false;
        bytes->push_back(byte);
        p = std::strchr(p, ',');
        if (p == nullptr)
            break;
        ++p;
    }
    return true;
}

// Options end at the first argument without a leading dash or after --, so the command's own
// options are left to it. An option that lacks its value falls through to the last branch and is
// refused.
bool parse_arguments(int argc, char** argv, Settings* settings)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--temperature" && i + 1 < argc) {
            settings->temperatures.clear();
            // The loop's ++p skips the comma, so 40,-,60 becomes 40, -1, 60. A dash counts as no
            // answer only when it stands alone; -5 goes on to parse_byte and is refused as
            // negative.
            for (const char* p = argv[++i];; ++p) {
                std::uint8_t value;
                if (std::strncmp(p, "-", 1) == 0 && (p[1] == ',' || p[1] == '\0'))
                    settings->temperatures.push_back(-1);
                else if (parse_byte(p, &value))
                    settings->temperatures.push_back(value);
                else
                    return false;
                p = std::strchr(p, ',');
                if (p == nullptr)
                    break;
            }
        } else if (option == "--no-daemon") {
            settings->daemon = false;
        } else if (option == "--controller-sends" && i + 1 < argc) {
            if (!parse_bytes(argv[++i], &settings->after_connect))
                return false;
        } else {
            return false;
        }
    }
    settings->command = argv + i;
    return true;
}

void show(const char* who, const std::string& what)
{
    std::fprintf(stderr, "[%s] %s\n", who, what.c_str());
}

// Makes the built tools and the current directory reachable inside, where
// a fresh /tmp covers the machine's.
void keep_paths_visible()
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        zelk::test::keep_visible(cwd);
    zelk::test::keep_visible(ZELK_TOOL_DIR);
    const char* path = std::getenv("PATH");
    // The old PATH is copied into the string before setenv replaces it. When PATH is unset no
    // colon is added, since an empty element would mean the current directory.
    std::string tools =
        std::string(ZELK_TOOL_DIR) + (path != nullptr ? ":" + std::string(path) : "");
    setenv("PATH", tools.c_str(), 1);
}

pid_t start(char** command)
{
    const char* shell_argv[] = {std::getenv("SHELL") != nullptr ? std::getenv("SHELL") : "/bin/sh",
                                nullptr};
    char** argv = command[0] != nullptr ? command : const_cast<char**>(shell_argv);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        std::fprintf(stderr, "zelk-standins: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only when execvp failed. _exit leaves alone the stdio buffers and exit handlers
        // copied from the parent; 127 is the shell's status for a command not found.
        _exit(127);
    }
    return pid;
}

std::string describe_entry(const zelk::test::LogEntry& entry)
{
    static const char* const levels[] = {"emerg",  "alert",  "crit", "err",
                                         "notice", "notice", "info", "debug"};
    std::string text = entry.text;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string who = entry.ident + (entry.pid >= 0 ? "[" + std::to_string(entry.pid) + "]" : "");
    // The low three bits are the severity, the rest the facility: 30 & 7 is 6, info. The mask also
    // keeps the index within the eight names.
    return std::string(levels[entry.priority & 7]) + " " + who + ": " + text;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!parse_arguments(argc, argv, &settings)) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    std::string error = zelk::test::enter_sandbox();
    if (!error.empty()) {
        std::fprintf(stderr, "zelk-standins: no private mount namespace: %s\n", error.c_str());
        return 2;
    }
    keep_paths_visible();

    zelk::test::DaemonStandin daemon;
    zelk::test::ControllerStandin controller;
    zelk::test::SyslogSink log;
    bool daemon_up = !settings.daemon || (daemon.create() && daemon.listen());
    if (!daemon_up || !controller.attach() || !log.ok()) {
        std::fprintf(stderr, "zelk-standins: cannot set up the stand-ins: %s\n",
                     std::strerror(errno));
        return 2;
    }
    std::signal(SIGINT, SIG_IGN); // the command gets it; we end with it
    pid_t child = start(settings.command);
    zelk::test::FrameReader frames;
    int exit_status = 0;
    for (bool done = false; !done;) {
        // One more pass after the command ended shows what it sent last.
        int status = 0;
        done = waitpid(child, &status, WNOHANG) == child;
        // A command killed by a signal gives 128 plus the signal's number, as shells do: SIGTERM,
        // 15, gives 143.
        if (done)
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else {
            // The daemon comes second so that a count of 1 leaves it out. The log is not polled:
            // the 50 ms limit bounds how long its entries, and the command's end, wait to be
            // noticed.
            pollfd fds[] = {{controller.master(), POLLIN, 0}, {daemon.input(), POLLIN, 0}};
            poll(fds, settings.daemon ? 2 : 1, 50);
        }
        Bytes records = settings.daemon ? daemon.take() : Bytes{};
        for (const Bytes& record : zelk::test::split_records(records)) {
            show("daemon", zelk::test::describe_record(record, std::time(nullptr)));
            if (record.size() != 2 || record[0] != 0x06)
                continue;
            const std::vector<int>& list = settings.temperatures;
            // With 40,50 the requests get 40, 50, 50 and so on: past the end the last entry is
            // repeated. The count also takes in requests left without an answer.
            int t = list[settings.asked < list.size() ? settings.asked : list.size() - 1];
            ++settings.asked;
            if (t < 0)
                show("daemon", "no answer");
            else
                daemon.reply({0x06, static_cast<std::uint8_t>(t)});
        }
        for (const Bytes& frame :
             frames.feed(controller.receive(4096, std::chrono::milliseconds(1)))) {
            show("controller", zelk::test::describe_frame(frame) + "; port " +
                                   zelk::test::describe_settings(controller.settings()));
            // The length of 22 bytes alone marks the Connect frame; each such frame sets off the
            // whole list again.
            if (frame.size() == 22 && !settings.after_connect.empty()) {
                controller.send(settings.after_connect);
                show("controller", "sent " + zelk::test::hex_bytes(settings.after_connect));
            }
        }
        for (const auto& entry : log.take())
            show("syslog", describe_entry(entry));
    }
    return exit_status;
}
