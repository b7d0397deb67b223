// SPDX-License-Identifier: MIT
// The cycle's calls on the system bus.

#include "wakeplan/bus.h"

#include <cstdlib>
#include <cstring>

namespace zelk
{

namespace
{

// An sd_bus_error freed with its owner.
struct CallError {
    // Starts unset, and stays so when a step fails before the bus call itself; text() then falls
    // back on the result code.
    sd_bus_error e = SD_BUS_ERROR_NULL;
    CallError() = default;
    // Neither copied nor moved: two owners of one error would free its strings twice.
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    CallError(CallError&&) = delete;
    CallError& operator=(CallError&&) = delete;
    ~CallError() { sd_bus_error_free(&e); }

    // Prefers the message that came with the error; without one it describes r, a negative errno
    // as sd-bus returns it, hence the minus sign.
    std::string text(int r) const
    {
        if (sd_bus_error_is_set(&e) && e.message != nullptr)
            return e.message;
        return std::strerror(-r);
    }
};

} // namespace

std::string connect_system_bus(SystemBus* bus)
{
    sd_bus* b = nullptr;
    int r = sd_bus_open_system(&b);
    // Owned before r is checked, so a failure to set the timeout below still closes the
    // connection.
    bus->reset(b);
    // Bounds the calls that carry no limit of their own, such as the property reads below;
    // call_method() passes the limit itself.
    if (r >= 0)
        r = sd_bus_set_method_call_timeout(b, bus_call_limit_us);
    if (r < 0) {
        bus->reset();
        return std::string("cannot connect to the system bus: ") + std::strerror(-r);
    }
    return "";
}

std::string call_method(sd_bus* bus, const char* service, const char* path, const char* interface,
                        const char* method, BusMessage* reply,
                        int (*append)(sd_bus_message* m, const void* arguments),
                        const void* arguments)
{
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, service, path, interface, method);
    // Takes the request over at once, so it is released even when append fails and the call is
    // never made.
    BusMessage request(m);
    if (r >= 0 && append != nullptr)
        r = append(m, arguments);
    CallError error;
    sd_bus_message* answer = nullptr;
    if (r >= 0)
        r = sd_bus_call(bus, m, bus_call_limit_us, &error.e, &answer);
    // Done on failure too: answer is then null, and a reply left in *reply from an earlier call is
    // dropped.
    reply->reset(answer);
    if (r < 0)
        return std::string(method) + " failed: " + error.text(r);
    return "";
}

// Rows are appended: what *rows held stays, and after an error so do the rows read before it.
int read_unit_rows(sd_bus_message* m, std::vector<UnitRow>* rows)
{
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    while (r > 0) {
        const char* name = nullptr;
        const char* load = nullptr;
        const char* active = nullptr;
        const char* sub = nullptr;
        const char* path = nullptr;
        // One sink for the four string columns that UnitRow does not keep.
        const char* unused = nullptr;
        std::uint32_t job = 0;
        r = sd_bus_message_read(m, "(ssssssouso)", &name, &unused, &load, &active, &sub, &unused,
                                &path, &job, &unused, &unused);
        // The strings read point into m; UnitRow copies them, so the rows may outlive the message.
        // A result of 0 is the end of the array and ends the loop.
        if (r > 0)
            rows->push_back({name, load, active, sub, path});
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    return r;
}

std::string get_u64_property(sd_bus* bus, const char* service, const char* path,
                             const char* interface, const char* name, std::uint64_t* value)
{
    CallError error;
    int r = sd_bus_get_property_trivial(bus, service, path, interface, name, &error.e, 't', value);
    if (r < 0)
        return std::string(name) + " cannot be read: " + error.text(r);
    return "";
}

std::string get_string_property(sd_bus* bus, const char* service, const char* path,
                                const char* interface, const char* name, std::string* value)
{
    CallError error;
    char* text = nullptr;
    // On success text is a heap copy that belongs to the caller, so it is freed here once *value
    // has its own.
    int r = sd_bus_get_property_string(bus, service, path, interface, name, &error.e, &text);
    if (r < 0)
        return std::string(name) + " cannot be read: " + error.text(r);
    *value = text;
    std::free(text);
    return "";
}

} // namespace zelk
