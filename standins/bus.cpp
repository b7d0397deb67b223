// SPDX-License-Identifier: MIT
// The test's own system bus and the stand-ins on it.

#include "standins/bus.h"

#include "standins/sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::test
{

namespace
{

using namespace std::chrono_literals;

// Generous: a loaded machine, a sanitizer build.
constexpr auto start_limit = 30000ms;

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// Anyone may connect, own a name and send anything: the bus holds nothing
// but the stand-ins and the program under test.
std::string configuration(const std::string& socket)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Reads p's output from offset until it holds a whole line; the line, or
// "" when none came within limit.
std::string next_line(Process& p, std::size_t* offset, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string& out = p.read_out_until(*offset + 1, 0ms);
        std::size_t end = out.find('\n', *offset);
        if (end != std::string::npos) {
            std::string line = out.substr(*offset, end - *offset);
            *offset = end + 1;
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return "";
        std::size_t before = out.size();
        if (p.read_out_until(before + 1, left).size() == before)
            return "";
    }
}

} // namespace

BusTable& BusTable::line(const std::string& text)
{
    text_ += text + "\n";
    return *this;
}

BusTable& BusTable::unit(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& properties)
{
    line("unit " + bus_token(name));
    for (const auto& [property, value] : properties)
        set(name, property, value);
    return *this;
}

BusTable& BusTable::set(const std::string& object, const std::string& property,
                        const std::string& value)
{
    return line("set " + bus_token(object) + " " + property + " " + value);
}

std::string dbus_daemon_program()
{
    return find_program("dbus-daemon");
}

StandinBus::~StandinBus()
{
    stop();
}

std::string StandinBus::start(const std::string& table, const std::string& directory)
{
    std::string dbus_daemon = dbus_daemon_program();
    if (dbus_daemon.empty())
        return "dbus-daemon is not installed (Debian package dbus)";
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return "mkdir " + directory + ": " + std::strerror(errno);
    socket_ = directory + "/system_bus_socket";
    address_ = "unix:path=" + socket_;
    record_ = directory + "/calls";
    std::string config = directory + "/bus.conf";
    std::string table_file = directory + "/table";
    if (!write_text(config, configuration(socket_)) || !write_text(table_file, table) ||
        !write_text(record_, ""))
        return "cannot write into " + directory;

    RunOptions bus;
    bus.args = {"--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog",
                "--print-address"};
    if (!daemon_.start(dbus_daemon, bus))
        return "cannot start " + dbus_daemon;
    std::size_t offset = 0;
    std::string printed = next_line(daemon_, &offset, start_limit);
    if (printed.compare(0, address_.size(), address_) != 0) {
        RunResult r = daemon_.stop(SIGTERM);
        return "dbus-daemon did not start: " + printed + r.err;
    }

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    RunOptions standin;
    standin.args = {"--address", address_, "--table", table_file, "--record", record_};
    standin.input = in[0];
    bool started = standin_.start(tool_path("zelk-standin-bus"), standin);
    ::close(in[0]);
    input_ = in[1];
    if (!started)
        return "cannot start zelk-standin-bus";
    read_ = 0;
    std::string ready = next_line(standin_, &read_, start_limit);
    if (ready != "ready") {
        RunResult r = standin_.stop(SIGTERM);
        return "zelk-standin-bus did not start: " + ready + r.err;
    }
    return "";
}

std::string StandinBus::change(const std::string& lines)
{
    std::string text = lines;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += "sync\n";
    for (std::size_t put = 0; put < text.size();) {
        ssize_t n = ::write(input_, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string("the stand-in takes no more lines: ") + std::strerror(errno);
        put += static_cast<std::size_t>(n);
    }
    std::string errors;
    for (;;) {
        std::string line = next_line(standin_, &read_, start_limit);
        if (line == "synced")
            return errors;
        if (line.empty())
            return errors + "the stand-in did not answer\n";
        errors += line + "\n";
    }
}

std::vector<std::string> StandinBus::calls() const
{
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void StandinBus::stop()
{
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (standin_.pid() > 0)
        standin_.stop(SIGTERM);
    if (daemon_.pid() > 0)
        daemon_.stop(SIGTERM);
}

} // namespace zelk::test
