// SPDX-License-Identifier: MIT
// Asking systemd for its timers over the system bus.

#include "wakeplan/timers.h"

#include "support/waits.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <systemd/sd-bus.h>
#include <utility>

namespace zelk
{

namespace
{

constexpr const char* systemd = "org.freedesktop.systemd1";

// Closed without a flush: a flush waits for a peer that may never read.
struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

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

// The text of an error reply: its message, or its name when it has none.
std::string error_text(sd_bus_message* reply)
{
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    return e->message != nullptr && *e->message != '\0' ? e->message : e->name;
}

// Whether reply is an answer of the signature expected, else why not in
// *error: an error reply, or another signature.
bool is_answer(sd_bus_message* reply, const char* expected, std::string* error)
{
    if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
        *error = error_text(reply);
        return false;
    }
    if (sd_bus_message_has_signature(reply, expected) <= 0) {
        const char* signature = sd_bus_message_get_signature(reply, 1);
        *error = std::string("the answer is of the type \"") +
                 (signature != nullptr ? signature : "") + "\", not \"" + expected + "\"";
        return false;
    }
    return true;
}

// Whether an error reply says that the object asked for is not there
// (any more): systemd's own error for a unit, or sd-bus's for a path.
bool is_gone(sd_bus_message* reply)
{
    return sd_bus_message_is_method_error(reply, "org.freedesktop.systemd1.NoSuchUnit") > 0 ||
           sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.UnknownObject") > 0;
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
    // for it: 0, or a negative error number and *error.
    int connect(std::string* error)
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
        if (r < 0)
            *error = std::strerror(-r);
        return r;
    }

    // A call of method of interface on path with the arguments appended by
    // append(m), or an empty message and *error.
    template <class Append>
    Message request(const char* path, const char* interface, const char* method, Append&& append,
                    std::string* error)
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &m, systemd, path, interface, method);
        Message request(m);
        if (r >= 0)
            r = append(m);
        if (r < 0) {
            *error = std::strerror(-r);
            request.reset();
        }
        return request;
    }

    // Sends every request, a window of them at a time, and collects each
    // answer in (*replies)[i], an error answer included; 0, or a negative
    // error number and *error when the bus failed or time ran out.  One
    // call after another would cost a round trip each.
    int call_all(const std::vector<Message>& requests, std::vector<Message>* replies,
                 std::string* error)
    {
        // The system bus takes 128 pending calls of a connection at most.
        constexpr std::size_t window = 32;
        struct Answer {
            std::vector<Message>* replies;
            std::size_t index;
            std::size_t* answered;
        };
        std::size_t answered = 0;
        std::vector<Answer> answers(requests.size());
        replies->clear();
        replies->resize(requests.size());
        for (std::size_t sent = 0; answered < requests.size();) {
            for (; sent < requests.size() && sent - answered < window; ++sent) {
                std::uint64_t left = 0;
                if (!time_left(&left, error))
                    return -ETIMEDOUT;
                answers[sent] = {replies, sent, &answered};
                int r = sd_bus_call_async(
                    bus_.get(), nullptr, requests[sent].get(),
                    [](sd_bus_message* m, void* to, sd_bus_error*) {
                        auto* a = static_cast<Answer*>(to);
                        (*a->replies)[a->index].reset(sd_bus_message_ref(m));
                        ++*a->answered;
                        return 0;
                    },
                    &answers[sent], left);
                if (r < 0) {
                    *error = std::strerror(-r);
                    return r;
                }
            }
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r > 0)
                continue;
            std::uint64_t left = 0;
            if (r >= 0 && !time_left(&left, error))
                return -ETIMEDOUT;
            if (r >= 0)
                r = sd_bus_wait(bus_.get(), left);
            if (r < 0) {
                *error = std::strerror(-r);
                return r;
            }
        }
        return 0;
    }

private:
    bool time_left(std::uint64_t* left, std::string* error) const
    {
        std::uint64_t now = monotonic_now_us();
        if (now >= deadline_) {
            // Until the bus has answered Hello the connection is not ready.
            *error = sd_bus_is_ready(bus_.get()) > 0
                         ? "no answer within " + seconds_text(limit_ms_)
                         : "the system bus did not take the connection within " +
                               seconds_text(limit_ms_);
            return false;
        }
        *left = deadline_ - now;
        return true;
    }

    Bus bus_;
    int limit_ms_;
    std::uint64_t deadline_;
};

// Reads one (ssssssouso) row of ListUnitsByPatterns; 0 at the array's end.
int read_unit_row(sd_bus_message* m, TimerUnit* timer, std::string* path)
{
    const char* name = nullptr;
    const char* load = nullptr;
    const char* active = nullptr;
    const char* sub = nullptr;
    const char* object = nullptr;
    const char* unused = nullptr;
    std::uint32_t job = 0;
    int r = sd_bus_message_read(m, "(ssssssouso)", &name, &unused, &load, &active, &sub, &unused,
                                &object, &job, &unused, &unused);
    if (r > 0) {
        timer->name = name;
        timer->load_state = load;
        timer->active_state = active;
        timer->sub_state = sub;
        *path = object;
    }
    return r;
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
    std::string error;
    if (query.connect(&error) < 0) {
        result.error = "cannot connect to the system bus: " + error;
        return result;
    }
    std::vector<Message> list;
    list.push_back(query.request(
        "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "ListUnitsByPatterns",
        // Any state, the timer units.
        [](sd_bus_message* m) { return sd_bus_message_append(m, "asas", 0, 1, "*.timer"); },
        &error));
    std::vector<Message> answer;
    if (!list.back() || query.call_all(list, &answer, &error) < 0 ||
        !is_answer(answer[0].get(), "a(ssssssouso)", &error)) {
        result.error = "ListUnitsByPatterns failed: " + error;
        return result;
    }
    sd_bus_message* reply = answer[0].get();

    std::vector<std::pair<TimerUnit, std::string>> listed; // with its object path
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    while (r >= 0) {
        TimerUnit timer;
        std::string path;
        r = read_unit_row(reply, &timer, &path);
        if (r <= 0)
            break;
        listed.emplace_back(timer, path);
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(reply);
    if (r < 0) {
        result.error = std::string("its list of timers cannot be read: ") + std::strerror(-r);
        return result;
    }

    // By name, as systemctl lists them: systemd's own order is a hash's.
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
    // Each timer's properties, and for one that failed to load systemd's
    // own error text, all in one batch.
    std::vector<Message> requests;
    std::vector<std::size_t> load_errors; // the timers whose LoadError is asked for
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& [timer, path] = listed[i];
        requests.push_back(query.request(
            path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
            [](sd_bus_message* m) {
                return sd_bus_message_append(m, "s", "org.freedesktop.systemd1.Timer");
            },
            &error));
        if (requests.back() && timer.load_state != "loaded") {
            load_errors.push_back(i);
            requests.push_back(query.request(
                path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                [](sd_bus_message* m) {
                    return sd_bus_message_append(m, "ss", "org.freedesktop.systemd1.Unit",
                                                 "LoadError");
                },
                &error));
        }
        if (!requests.back()) {
            result.error = "the properties of " + timer.name + " cannot be asked for: " + error;
            return result;
        }
    }
    std::vector<Message> replies;
    if (query.call_all(requests, &replies, &error) < 0) {
        result.error = "the properties of the timers cannot be had: " + error;
        return result;
    }
    for (std::size_t i = 0, reply = 0; i < listed.size(); ++i) {
        TimerUnit& timer = listed[i].first;
        bool load_error = std::find(load_errors.begin(), load_errors.end(), i) != load_errors.end();
        bool gone = false;
        for (int part = 0; part < (load_error ? 2 : 1); ++part, ++reply) {
            sd_bus_message* m = replies[reply].get();
            // A unit can go away between the list and its properties.
            if (gone || is_gone(m)) {
                if (!gone)
                    result.gone.push_back({timer.name, error_text(m)});
                gone = true;
                continue;
            }
            if (!is_answer(m, part == 0 ? "a{sv}" : "v", &error)) {
                result.error = "the properties of " + timer.name + " cannot be had: " + error;
                return result;
            }
            r = part == 0 ? read_timer_properties(m, &timer) : read_load_error(m, &timer);
            if (r < 0) {
                result.error =
                    "the properties of " + timer.name + " cannot be read: " + std::strerror(-r);
                return result;
            }
        }
        if (!gone)
            result.timers.push_back(timer);
    }
    return result;
}

} // namespace zelk
