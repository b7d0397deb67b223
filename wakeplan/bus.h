// SPDX-License-Identifier: MIT
// The system bus for the cycle's calls (sd-bus): its connection and
// messages owned, each call bounded in time, each failure a line of text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace zelk
{

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using SystemBus = std::unique_ptr<sd_bus, BusClose>;
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

constexpr const char* systemd_service = "org.freedesktop.systemd1";
constexpr const char* systemd_path = "/org/freedesktop/systemd1";
constexpr const char* systemd_manager = "org.freedesktop.systemd1.Manager";
constexpr const char* logind_service = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* logind_manager = "org.freedesktop.login1.Manager";

// Every call on the bus waits this long at most.
constexpr std::uint64_t bus_call_limit_us = 5000000;

// Connects to the system bus: "" and *bus, or what went wrong.
std::string connect_system_bus(SystemBus* bus);

// Calls method of interface on path of service, with the arguments
// appended by append(m) when given: "" and *reply, or the error.
std::string call_method(sd_bus* bus, const char* service, const char* path, const char* interface,
                        const char* method, BusMessage* reply,
                        int (*append)(sd_bus_message* m, const void* arguments) = nullptr,
                        const void* arguments = nullptr);

// A row of ListUnits or ListUnitsByPatterns, as far as the planner and
// the watcher read it.
struct UnitRow {
    std::string name;
    std::string load_state;
    std::string active_state;
    std::string sub_state;
    std::string path; // its object
};

// Reads the a(ssssssouso) of ListUnits or ListUnitsByPatterns, a row a
// unit, onto *rows: sd-bus's result, negative on an error.
int read_unit_rows(sd_bus_message* m, std::vector<UnitRow>* rows);

// Reads a property of type "t" (an unsigned 64-bit number) or "s" (a
// string): "" and *value, or the error.
std::string get_u64_property(sd_bus* bus, const char* service, const char* path,
                             const char* interface, const char* name, std::uint64_t* value);
std::string get_string_property(sd_bus* bus, const char* service, const char* path,
                                const char* interface, const char* name, std::string* value);

} // namespace zelk
