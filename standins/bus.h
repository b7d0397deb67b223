// SPDX-License-Identifier: MIT
// A system bus of the test's own: a real dbus-daemon with a configuration
// of its own, listening on a socket in the test's /tmp, and on it the
// stand-ins of systemd's manager and logind (zelk-standin-bus, whose
// header comment describes the table they serve).  A program reaches it
// through DBUS_SYSTEM_BUS_ADDRESS, never the machine's system bus.
#pragma once

#include "standins/bus_token.h"
#include "standins/process.h"

#include <string>
#include <utility>
#include <vector>

namespace zelk::test
{

// The stand-in's table, built line by line.
class BusTable
{
public:
    // A line as it stands ("set manager SystemState stopping").
    BusTable& line(const std::string& text);
    // "unit NAME" and a "set NAME PROPERTY VALUE" line for each property,
    // the values in the table's notation ("1797318000000000", "true",
    // "1 OnCalendar \"*-*-* 06:00:00\" 1797318000000000").
    BusTable& unit(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& properties = {});
    BusTable& set(const std::string& object, const std::string& property, const std::string& value);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// dbus-daemon's path, or "" when it is not installed (Debian package dbus).
std::string dbus_daemon_program();

class StandinBus
{
public:
    StandinBus() = default;
    StandinBus(const StandinBus&) = delete;
    StandinBus& operator=(const StandinBus&) = delete;
    ~StandinBus();

    // Starts dbus-daemon on a socket in directory (made, mode 0755) and
    // the stand-in on it, serving table; returns once both names are
    // taken.  "" on success, else why not.
    std::string start(const std::string& table, const std::string& directory = "/tmp/zelk-bus");

    // "unix:path=DIRECTORY/system_bus_socket".
    const std::string& address() const { return address_; }
    const std::string& socket_path() const { return socket_; }
    // DBUS_SYSTEM_BUS_ADDRESS for a program under test.
    std::pair<std::string, std::string> environment() const
    {
        return {"DBUS_SYSTEM_BUS_ADDRESS", address_};
    }

    // Applies lines of the table while it serves and returns once they and
    // their signals are out: "" or the stand-in's errors, a line each.
    std::string change(const std::string& lines);

    // Every Manager method call the stand-in received, a line each
    // ("systemd1 ListUnitsByPatterns 0 1 *.timer", "login1 PowerOff false").
    std::vector<std::string> calls() const;

    // The bus's process (to stop it with SIGSTOP, say).
    pid_t daemon_pid() const { return daemon_.pid(); }

    // Ends the stand-in and the bus (the destructor does too).
    void stop();

private:
    Process daemon_;
    Process standin_;
    int input_ = -1;
    std::size_t read_ = 0; // of the stand-in's output, the part already taken
    std::string address_;
    std::string socket_;
    std::string record_;
};

} // namespace zelk::test
