// SPDX-License-Identifier: MIT
// Asking systemd for its timers over the system bus.
//
// Every step of the query returns "" when it is done, or the text of what
// failed, which the query prefixes with what it was doing.  sd-bus's own
// calls, and the readers made of them, return its negative error number,
// which becomes its text where a step ends.

#include "wakeplan/timers.h"

#include "support/waits.h"
#include "wakeplan/bus.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <systemd/sd-bus.h>
#include <utility>

namespace zelk
{

namespace
{

// Closed without a flush: a flush waits for a peer that may never read.
struct QueryBusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using QueryBus = std::unique_ptr<sd_bus, QueryBusClose>;

// A call in flight, cancelled when it is let go before its answer came.
struct CallUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using PendingCall = std::unique_ptr<sd_bus_slot, CallUnref>;

// The system bus takes 128 pending calls of a connection at most.
constexpr std::size_t calls_in_flight = 32;

// The system bus, where sd_bus_open_system() finds it.
const char* system_bus_address()
{
    const char* address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? address
                                                  : "unix:path=/run/dbus/system_bus_socket";
}

// "10 seconds", or "450 ms" for a limit of less than a second or not one
// of whole seconds.
std::string seconds_text(int ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

// The text of sd-bus's result r: "" when it is no error.
std::string bus_error(int r)
{
    return r < 0 ? std::strerror(-r) : "";
}

// The text of an error reply: its message, or its name when it has none.
std::string error_text(sd_bus_message* reply)
{
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    return e->message != nullptr && *e->message != '\0' ? e->message : e->name;
}

// "" when reply is an answer of the signature expected, else why not: an
// error reply, or another signature.
std::string check_answer(sd_bus_message* reply, const char* expected)
{
    if (sd_bus_message_is_method_error(reply, nullptr) > 0)
        return error_text(reply);
    if (sd_bus_message_has_signature(reply, expected) <= 0) {
        const char* signature = sd_bus_message_get_signature(reply, 1);
        return std::string("the answer is of the type \"") +
               (signature != nullptr ? signature : "") + "\", not \"" + expected + "\"";
    }
    return "";
}

// Whether an error reply says that the object asked for is not there
// (any more): systemd's own error for a unit, or sd-bus's for a path.
bool is_gone(sd_bus_message* reply)
{
    return sd_bus_message_is_method_error(reply, "org.freedesktop.systemd1.NoSuchUnit") > 0 ||
           sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.UnknownObject") > 0;
}

// One of the calls in flight: the request it answers, and its answer once
// sd-bus has handed it to take_answer().
struct InFlight {
    PendingCall call; // empty: the slot is free
    std::size_t request = 0;
    BusMessage answer;
};

// sd-bus's handler of an answer, an error answer included: it stays in
// the slot of its call until the batch takes it.
int take_answer(sd_bus_message* m, void* slot, sd_bus_error* /*unused*/)
{
    static_cast<InFlight*>(slot)->answer.reset(sd_bus_message_ref(m));
    return 0;
}

// A connection to the system bus and the calls on systemd, all within one
// deadline: connecting, authentication, Hello and every call.  sd-bus's
// own waits (90 s for authentication, 25 s a call) are never used: every
// call is sent asynchronously and the connection is driven here.
class Query
{
public:
    explicit Query(int limit_ms)
        : limit_ms_(limit_ms),
          deadline_(monotonic_now_us() + static_cast<std::uint64_t>(limit_ms) * 1000ULL)
    {
    }

    // Starts the connection as sd_bus_open_system() would, without waiting
    // for it.
    std::string connect()
    {
        sd_bus* b = nullptr;
        int r = sd_bus_new(&b);
        bus_.reset(b);
        if (r >= 0)
            r = sd_bus_set_address(b, system_bus_address());
        if (r >= 0)
            r = sd_bus_set_bus_client(b, 1);
        if (r >= 0)
            r = sd_bus_start(b);
        return bus_error(r);
    }

    // A call of method of interface on path, with the arguments that
    // append(m) appends, in *request.
    std::string request(const char* path, const char* interface, const char* method,
                        int (*append)(sd_bus_message* m), BusMessage* request)
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &m, systemd_service, path, interface,
                                               method);
        request->reset(m);
        if (r >= 0)
            r = append(m);
        if (r < 0)
            request->reset();
        return bus_error(r);
    }

    // Sends every request and gives each answer, an error answer included,
    // in (*answers)[i]; one call after another would cost a round trip
    // each.  Each of the calls_in_flight slots takes the next request as
    // soon as its call is answered: never more are pending at once.
    std::string call_all(const std::vector<BusMessage>& requests, std::vector<BusMessage>* answers)
    {
        answers->clear();
        answers->resize(requests.size());
        std::array<InFlight, calls_in_flight> slots{};
        std::size_t sent = 0;
        std::size_t answered = 0;
        while (answered < requests.size()) {
            for (InFlight& slot : slots) {
                if (slot.answer) {
                    (*answers)[slot.request] = std::move(slot.answer);
                    slot.call.reset();
                    ++answered;
                }
                if (!slot.call && sent < requests.size()) {
                    std::string error = send(requests[sent].get(), &slot);
                    if (!error.empty())
                        return error;
                    slot.request = sent++;
                }
            }
            if (answered < requests.size()) {
                std::string error = drive();
                if (!error.empty())
                    return error;
            }
        }
        return "";
    }

private:
    // Sends request as the call of slot, bounded by what is left of the
    // deadline.
    std::string send(sd_bus_message* request, InFlight* slot)
    {
        std::uint64_t left = 0;
        std::string error = time_left(&left);
        if (!error.empty())
            return error;
        sd_bus_slot* call = nullptr;
        int r = sd_bus_call_async(bus_.get(), &call, request, take_answer, slot, left);
        slot->call.reset(call);
        return bus_error(r);
    }

    // Handles what the connection has for us, or waits for it until the
    // deadline.
    std::string drive()
    {
        int r = sd_bus_process(bus_.get(), nullptr);
        if (r > 0)
            return "";
        std::uint64_t left = 0;
        if (r >= 0) {
            std::string error = time_left(&left);
            if (!error.empty())
                return error;
            r = sd_bus_wait(bus_.get(), left);
        }
        return bus_error(r);
    }

    // What is left until the deadline in *left (µs), or why there is
    // nothing left.
    std::string time_left(std::uint64_t* left) const
    {
        std::uint64_t now = monotonic_now_us();
        if (now >= deadline_) {
            // Until the bus has answered Hello the connection is not ready.
            return sd_bus_is_ready(bus_.get()) > 0
                       ? "no answer within " + seconds_text(limit_ms_)
                       : "the system bus did not take the connection within " +
                             seconds_text(limit_ms_);
        }
        *left = deadline_ - now;
        return "";
    }

    QueryBus bus_;
    int limit_ms_;
    std::uint64_t deadline_;
};

// A timer as ListUnitsByPatterns lists it, with its object's path.
struct ListedTimer {
    TimerUnit timer;
    std::string path;
};

// Whether systemd's own error text is asked for besides the timer's
// properties: it failed to load.
bool asks_load_error(const TimerUnit& timer)
{
    return timer.load_state != "loaded";
}

// Reads the a(sst) of TimersCalendar: the earliest next elapse of the
// entries that have one.
int read_calendar(sd_bus_message* m, TimerUnit* timer)
{
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a(sst)");
    if (r >= 0)
        r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sst)");
    timer->calendar_next = UINT64_MAX;
    while (r >= 0) {
        const char* base = nullptr;
        const char* spec = nullptr;
        std::uint64_t next = 0;
        r = sd_bus_message_read(m, "(sst)", &base, &spec, &next);
        if (r <= 0)
            break;
        if (next != 0 && next < timer->calendar_next)
            timer->calendar_next = next;
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    return r;
}

// Reads the v of Properties.Get of LoadError, a (ss): the error's name
// and its text.
int read_load_error(sd_bus_message* m, TimerUnit* timer)
{
    const char* name = nullptr;
    const char* text = nullptr;
    int r = sd_bus_message_read(m, "v", "(ss)", &name, &text);
    if (r >= 0)
        timer->load_error = text[0] != '\0' ? text : name;
    return r;
}

// Reads the a{sv} of Properties.GetAll on the Timer interface.
int read_timer_properties(sd_bus_message* m, TimerUnit* timer)
{
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* name = nullptr;
        r = sd_bus_message_read(m, "s", &name);
        if (r < 0)
            break;
        int b = 0;
        const char* text = nullptr;
        if (std::strcmp(name, "NextElapseUSecRealtime") == 0)
            r = sd_bus_message_read(m, "v", "t", &timer->next_realtime);
        else if (std::strcmp(name, "NextElapseUSecMonotonic") == 0)
            r = sd_bus_message_read(m, "v", "t", &timer->next_monotonic);
        else if (std::strcmp(name, "TimersCalendar") == 0)
            r = read_calendar(m, timer);
        else if (std::strcmp(name, "RandomizedDelayUSec") == 0)
            r = sd_bus_message_read(m, "v", "t", &timer->random_delay);
        else if (std::strcmp(name, "FixedRandomDelay") == 0 &&
                 (r = sd_bus_message_read(m, "v", "b", &b)) >= 0)
            timer->fixed_random_delay = b != 0;
        else if (std::strcmp(name, "WakeSystem") == 0 &&
                 (r = sd_bus_message_read(m, "v", "b", &b)) >= 0)
            timer->wake_system = b != 0;
        else if (std::strcmp(name, "Persistent") == 0 &&
                 (r = sd_bus_message_read(m, "v", "b", &b)) >= 0)
            timer->persistent = b != 0;
        else if (std::strcmp(name, "Unit") == 0 &&
                 (r = sd_bus_message_read(m, "v", "s", &text)) >= 0)
            timer->unit = text;
        else if (std::strcmp(name, "LastTriggerUSec") == 0)
            r = sd_bus_message_read(m, "v", "t", &timer->last_trigger);
        else if (r >= 0)
            r = sd_bus_message_skip(m, "v");
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(m);
    return r;
}

} // namespace

TimerQuery query_timers(int limit_ms)
{
    TimerQuery result;
    Query query(limit_ms);
    std::string error = query.connect();
    if (!error.empty()) {
        result.error = "cannot connect to the system bus: " + error;
        return result;
    }
    std::vector<BusMessage> list(1);
    std::vector<BusMessage> answer;
    error = query.request(
        systemd_path, systemd_manager, "ListUnitsByPatterns",
        // Any state, the timer units.
        [](sd_bus_message* m) { return sd_bus_message_append(m, "asas", 0, 1, "*.timer"); },
        list.data());
    if (error.empty())
        error = query.call_all(list, &answer);
    if (error.empty())
        error = check_answer(answer[0].get(), "a(ssssssouso)");
    if (!error.empty()) {
        result.error = "ListUnitsByPatterns failed: " + error;
        return result;
    }
    std::vector<ListedTimer> listed;
    {
        // Gone before the batch, whose answers are the bulk of the memory.
        std::vector<UnitRow> rows;
        error = bus_error(read_unit_rows(answer[0].get(), &rows));
        if (!error.empty()) {
            result.error = "its list of timers cannot be read: " + error;
            return result;
        }
        listed.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            TimerUnit& timer = listed[i].timer;
            timer.name = std::move(rows[i].name);
            timer.load_state = std::move(rows[i].load_state);
            timer.active_state = std::move(rows[i].active_state);
            timer.sub_state = std::move(rows[i].sub_state);
            listed[i].path = std::move(rows[i].path);
        }
    }
    answer.clear();

    // By name, as systemctl lists them: systemd's own order is a hash's.
    std::sort(listed.begin(), listed.end(), [](const ListedTimer& a, const ListedTimer& b) {
        return a.timer.name < b.timer.name;
    });
    // Each timer's properties, and for one that failed to load systemd's
    // own error text, all in one batch: one request each, two for one
    // that is not loaded.
    std::vector<BusMessage> requests;
    for (const ListedTimer& each : listed) {
        requests.emplace_back();
        error = query.request(
            each.path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
            [](sd_bus_message* m) {
                return sd_bus_message_append(m, "s", "org.freedesktop.systemd1.Timer");
            },
            &requests.back());
        if (error.empty() && asks_load_error(each.timer)) {
            requests.emplace_back();
            error = query.request(
                each.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                [](sd_bus_message* m) {
                    return sd_bus_message_append(m, "ss", "org.freedesktop.systemd1.Unit",
                                                 "LoadError");
                },
                &requests.back());
        }
        if (!error.empty()) {
            result.error =
                "the properties of " + each.timer.name + " cannot be asked for: " + error;
            return result;
        }
    }
    std::vector<BusMessage> answers;
    error = query.call_all(requests, &answers);
    if (!error.empty()) {
        result.error = "the properties of the timers cannot be had: " + error;
        return result;
    }
    // The answers come in the order of the requests: the properties of
    // each timer, then its LoadError when it was asked for.
    std::size_t next = 0;
    for (ListedTimer& each : listed) {
        TimerUnit& timer = each.timer;
        const int parts = asks_load_error(timer) ? 2 : 1;
        bool gone = false;
        for (int part = 0; part < parts; ++part) {
            sd_bus_message* m = answers[next++].get();
            // A unit can go away between the list and its properties.
            if (gone || is_gone(m)) {
                if (!gone)
                    result.gone.push_back({timer.name, error_text(m)});
                gone = true;
                continue;
            }
            error = check_answer(m, part == 0 ? "a{sv}" : "v");
            if (!error.empty()) {
                result.error = "the properties of " + timer.name + " cannot be had: " + error;
                return result;
            }
            error = bus_error(part == 0 ? read_timer_properties(m, &timer)
                                        : read_load_error(m, &timer));
            if (!error.empty()) {
                result.error = "the properties of " + timer.name + " cannot be read: " + error;
                return result;
            }
        }
        if (!gone)
            result.timers.push_back(std::move(timer));
    }
    return result;
}

} // namespace zelk
