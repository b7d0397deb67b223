// SPDX-License-Identifier: MIT
// Asking systemd for its timers over the system bus.

#include "wakeplan/timers.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd_bus_error freed with its owner.
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    BusError(BusError&&) = delete;
    BusError& operator=(BusError&&) = delete;
    ~BusError() { sd_bus_error_free(&e); }
};

std::uint64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// The error text of a failed call: the bus error's message when it has
// one, else the text of the error number.
std::string call_error(const BusError& error, int r)
{
    if (sd_bus_error_is_set(&error.e) && error.e.message != nullptr)
        return error.e.message;
    return std::strerror(-r);
}

// Calls on systemd, all within one deadline.
class Query
{
public:
    Query(sd_bus* bus, int limit_ms)
        : bus_(bus), deadline_(monotonic_us() + static_cast<std::uint64_t>(limit_ms) * 1000ULL)
    {
    }

    // A call of method of interface on path with the arguments appended by
    // append(m), or an empty message and *error.
    template <class Append>
    Message request(const char* path, const char* interface, const char* method, Append&& append,
                    std::string* error)
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &m, systemd, path, interface, method);
        Message request(m);
        if (r >= 0)
            r = append(m);
        if (r < 0) {
            *error = std::strerror(-r);
            request.reset();
        }
        return request;
    }

    // Sends request and waits for its answer: *reply, or a negative
    // error number and *error.
    int call(sd_bus_message* request, Message* reply, std::string* error)
    {
        std::uint64_t left = 0;
        if (!time_left(&left, error))
            return -ETIMEDOUT;
        BusError bus_error;
        sd_bus_message* answer = nullptr;
        int r = sd_bus_call(bus_, request, left, &bus_error.e, &answer);
        reply->reset(answer);
        if (r < 0)
            *error = call_error(bus_error, r);
        return r;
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
                    bus_, nullptr, requests[sent].get(),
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
            int r = sd_bus_process(bus_, nullptr);
            if (r > 0)
                continue;
            std::uint64_t left = 0;
            if (r >= 0 && !time_left(&left, error))
                return -ETIMEDOUT;
            if (r >= 0)
                r = sd_bus_wait(bus_, left);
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
        std::uint64_t now = monotonic_us();
        if (now >= deadline_) {
            *error = std::strerror(ETIMEDOUT);
            return false;
        }
        *left = deadline_ - now;
        return true;
    }

    sd_bus* bus_;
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
    sd_bus* b = nullptr;
    int r = sd_bus_open_system(&b);
    Bus bus(b);
    if (r < 0) {
        result.error = std::string("cannot connect to the system bus: ") + std::strerror(-r);
        return result;
    }
    Query query(bus.get(), limit_ms);
    std::string error;
    Message list = query.request(
        "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "ListUnitsByPatterns",
        // Any state, the timer units.
        [](sd_bus_message* m) { return sd_bus_message_append(m, "asas", 0, 1, "*.timer"); },
        &error);
    Message reply;
    if (!list || query.call(list.get(), &reply, &error) < 0) {
        result.error = "ListUnitsByPatterns failed: " + error;
        return result;
    }

    std::vector<std::pair<TimerUnit, std::string>> listed; // with its object path
    r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    while (r >= 0) {
        TimerUnit timer;
        std::string path;
        r = read_unit_row(reply.get(), &timer, &path);
        if (r <= 0)
            break;
        listed.emplace_back(timer, path);
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(reply.get());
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
        for (int part = 0; part < (load_error ? 2 : 1); ++part, ++reply) {
            sd_bus_message* m = replies[reply].get();
            const sd_bus_error* failed = sd_bus_message_get_error(m);
            if (failed != nullptr) {
                result.error = "the properties of " + timer.name + " cannot be had: " +
                               (failed->message != nullptr ? failed->message : failed->name);
                return result;
            }
            r = part == 0 ? read_timer_properties(m, &timer) : read_load_error(m, &timer);
            if (r < 0) {
                result.error =
                    "the properties of " + timer.name + " cannot be read: " + std::strerror(-r);
                return result;
            }
        }
        result.timers.push_back(timer);
    }
    return result;
}

} // namespace zelk
