// SPDX-License-Identifier: MIT
// The stand-ins of systemd and logind themselves, as a client of the
// test's own bus sees them: the table served with systemd's types, a
// change sent as systemd sends it (to subscribers), logind's calls
// recorded, a bad table refused.

#include "tests/testbed/planner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <systemd/sd-bus.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Starts a private bus from a text table of units, jobs, sessions and inhibitors, then talks to it
// over sd-bus as a separate client. A test that uses the client starts the bus before it connects,
// since the address comes from bus_. From then on property() reads single values back as text,
// bus_.change() alters the table while the bus runs, and bus_.calls() gives the recorded method
// calls in order. Signals reach the Heard counters through on_signal only when the test processes
// the connection.
constexpr const char* systemd = "org.freedesktop.systemd1";
constexpr const char* login = "org.freedesktop.login1";
// D-Bus paths allow only letters, digits and underscores, so other characters become an underscore
// and their hex code: '-' is _2d and '.' is _2e.
constexpr const char* backup_path = "/org/freedesktop/systemd1/unit/zelk_2dwake_2dbackup_2etimer";

class BusStandin : public zelk::test::BusTest
{
protected:
    // The client is flushed and closed before the base class teardown runs. The pointer is still
    // null when a test never connected, as in the bad table test.
    void TearDown() override
    {
        if (bus_client_ != nullptr)
            sd_bus_flush_close_unref(bus_client_);
        zelk::test::BusTest::TearDown();
    }

    // A client of the test's bus; a fatal failure when it cannot be had.
    void connect()
    {
        // The order matters: address and mode must be set before sd_bus_start. A failed ASSERT
        // returns from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
        // as well.
        ASSERT_GE(sd_bus_new(&bus_client_), 0);
        ASSERT_GE(sd_bus_set_address(bus_client_, bus_.address().c_str()), 0);
        // Makes sd-bus say Hello at the start and get a unique name, which a message bus demands
        // and a direct peer connection does not.
        ASSERT_GE(sd_bus_set_bus_client(bus_client_, 1), 0);
        ASSERT_GE(sd_bus_start(bus_client_), 0);
    }

    // A property as text: strings as they are, numbers and booleans in
    // decimal.
    std::string property(const char* service, const char* path, const char* interface,
                         const char* name, char type)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Stays only when the read succeeds but type is none of 's', 't' and 'b'.
        std::string text = "(failed)";
        // sd-bus wants the type as a string and checks the reply's variant against it. A property
        // served with another type therefore ends in the error branch, which is how the rows test
        // types as well as values.
        char signature[2] = {type, '\0'};
        if (sd_bus_get_property(bus_client_, service, path, interface, name, &error, &reply,
                                signature) >= 0) {
            if (type == 's') {
                const char* s = "(unread)";
                sd_bus_message_read(reply, "s", &s);
                // Copied here because s points into the reply, which is released below.
                text = s;
            } else if (type == 't') {
                std::uint64_t t = 0;
                sd_bus_message_read(reply, "t", &t);
                text = std::to_string(t);
            } else if (type == 'b') {
                // sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small for the
                // write.
                int b = 0;
                sd_bus_message_read(reply, "b", &b);
                text = b != 0 ? "true" : "false";
            }
        } else {
            // The error's name becomes the result, so a row can expect a failure just as it
            // expects a value.
            text = std::string("error: ") + (error.name != nullptr ? error.name : "?");
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return text;
    }

    sd_bus* bus_client_ = nullptr;
};

TEST_F(BusStandin, ServesTheTableWithSystemdsNamesAndTypes)
{
    // Only the timer has a unit line, yet the table may also set properties of
    // zelk-wake-backup.service, the unit the timer starts.
    ASSERT_NO_FATAL_FAILURE(
        start_bus("unit zelk-wake-backup.timer\n"
                  "set zelk-wake-backup.timer NextElapseUSecRealtime 1797318000000000\n"
                  "set zelk-wake-backup.timer WakeSystem true\n"
                  "set zelk-wake-backup.service ActiveState activating\n"
                  "set manager SystemState stopping\n"
                  "session 7\n"
                  "set session:7 Remote true\n"
                  "set session:7 Class greeter\n"
                  "job 12 zelk-wake-backup.service start running\n"
                  "inhibitor shutdown \"Ada's tool\" \"a backup\" block 1000 42\n"));
    ASSERT_NO_FATAL_FAILURE(connect());
    struct Row {
        const char* service;
        const char* path;
        const char* interface;
        const char* name;
        // The D-Bus type letter handed to property(): 's' string, 't' unsigned 64 bits, 'b'
        // boolean.
        char type;
        const char* expected;
    };
    const char* unit = "org.freedesktop.systemd1.Unit";
    const char* timer = "org.freedesktop.systemd1.Timer";
    // Values the table sets stand beside ones it leaves out, which must come back as defaults:
    // NextElapseUSecMonotonic is the largest 64-bit number, LastTriggerUSec is 0. Two rows expect
    // errors: a timer property asked of a service, and a unit that does not exist. Session 7 has
    // the path _37 because a leading digit is escaped too, and 0x37 is '7'.
    const Row rows[] = {
        {systemd, backup_path, timer, "NextElapseUSecRealtime", 't', "1797318000000000"},
        {systemd, backup_path, timer, "NextElapseUSecMonotonic", 't', "18446744073709551615"},
        {systemd, backup_path, timer, "LastTriggerUSec", 't', "0"},
        {systemd, backup_path, timer, "WakeSystem", 'b', "true"},
        {systemd, backup_path, timer, "Persistent", 'b', "false"},
        {systemd, backup_path, timer, "FixedRandomDelay", 'b', "false"},
        {systemd, backup_path, timer, "RandomizedDelayUSec", 't', "0"},
        {systemd, backup_path, timer, "Unit", 's', "zelk-wake-backup.service"},
        {systemd, backup_path, unit, "ActiveState", 's', "active"},
        {systemd, backup_path, unit, "SubState", 's', "waiting"},
        {systemd, backup_path, unit, "LoadState", 's', "loaded"},
        {systemd, "/org/freedesktop/systemd1/unit/zelk_2dwake_2dbackup_2eservice", unit,
         "ActiveState", 's', "activating"},
        {systemd, "/org/freedesktop/systemd1/unit/zelk_2dwake_2dbackup_2eservice", timer,
         "WakeSystem", 'b', "error: org.freedesktop.DBus.Error.UnknownProperty"},
        {systemd, "/org/freedesktop/systemd1/unit/none_2etimer", unit, "ActiveState", 's',
         "error: org.freedesktop.DBus.Error.UnknownObject"},
        {systemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "SystemState",
         's', "stopping"},
        {systemd, "/org/freedesktop/systemd1/job/12", "org.freedesktop.systemd1.Job", "State", 's',
         "running"},
        {login, "/org/freedesktop/login1/session/_37", "org.freedesktop.login1.Session", "Class",
         's', "greeter"},
        {login, "/org/freedesktop/login1/session/_37", "org.freedesktop.login1.Session", "Remote",
         'b', "true"},
        {login, "/org/freedesktop/login1/session/_37", "org.freedesktop.login1.Session", "Type",
         's', "tty"},
        {login, "/org/freedesktop/login1/session/_37", "org.freedesktop.login1.Session", "State",
         's', "active"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(property(row.service, row.path, row.interface, row.name, row.type), row.expected)
            << row.path << " " << row.name;

    // The lists, with their signatures.
    struct List {
        const char* service;
        const char* path;
        const char* interface;
        const char* method;
        // The signature of the whole reply: an array of structs, one struct for each row.
        const char* signature;
        const char* first; // the first string of the first row
    };
    const List lists[] = {
        {systemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "ListUnits",
         "a(ssssssouso)", "zelk-wake-backup.service"},
        {systemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "ListJobs",
         "a(usssoo)", "zelk-wake-backup.service"},
        {login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListSessions",
         "a(susso)", "7"},
        {login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors",
         "a(ssssuu)", "shutdown"},
    };
    for (const List& list : lists) {
        SCOPED_TRACE(list.method);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        ASSERT_GE(sd_bus_call_method(bus_client_, list.service, list.path, list.interface,
                                     list.method, &error, &reply, nullptr),
                  0)
            << (error.message != nullptr ? error.message : "");
        EXPECT_STREQ(sd_bus_message_get_signature(reply, 1), list.signature);
        // Skipping the leading 'a' leaves the array's contents: "a(usssoo)" becomes "(usssoo)".
        ASSERT_GT(sd_bus_message_enter_container(reply, 'a', list.signature + 1), 0);
        // Entering a struct gives 0 at the end of an array, so an empty list fails here. The null
        // contents accept any struct, as the signature has been compared already.
        ASSERT_GT(sd_bus_message_enter_container(reply, 'r', nullptr), 0);
        // A ListJobs row begins with the job's number, here 12. It is stepped over so that the
        // first string read is the unit's name; the other lists begin with a string.
        char type = 0;
        if (sd_bus_message_peek_type(reply, &type, nullptr) > 0 && type == 'u')
            sd_bus_message_skip(reply, "u");
        const char* first = nullptr;
        ASSERT_GE(sd_bus_message_read(reply, "s", &first), 0);
        EXPECT_STREQ(first, list.first);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
}

// Counts the PropertiesChanged signals of the backup timer's Unit
// interface that name ActiveState, and JobNew signals.
struct Heard {
    int active_state = 0;
    int job_new = 0;
};

// Serves both matches. JobNew is sorted out first because its body does not begin with an
// interface name as that of PropertiesChanged does. Returning 0 lets the message go on to other
// handlers.
int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* heard = static_cast<Heard*>(userdata);
    if (sd_bus_message_is_signal(m, "org.freedesktop.systemd1.Manager", "JobNew") > 0) {
        ++heard->job_new;
        return 0;
    }
    const char* interface = nullptr;
    // The failed read is tested first, so no std::string is made from a null pointer.
    if (sd_bus_message_read(m, "s", &interface) < 0 ||
        std::string(interface) != "org.freedesktop.systemd1.Unit")
        return 0;
    // Only the changed properties with their values are looked at; the list of invalidated names
    // that follows them in the message is not read.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0)
        return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        heard->active_state += std::string(name) == "ActiveState" ? 1 : 0;
        // The value must be consumed before the entry is left: sd-bus refuses to exit a container
        // with unread data, and the loop would then miss later entries.
        sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    return 0;
}

TEST_F(BusStandin, AChangeIsSignalledToSubscribersAsSystemdDoes)
{
    ASSERT_NO_FATAL_FAILURE(start_bus("unit zelk-wake-backup.timer\n"));
    ASSERT_NO_FATAL_FAILURE(connect());
    Heard heard;
    // No path is given, so changes of any object match and on_signal filters by interface. The
    // call waits for the bus to accept the match, so it is in place before the first change.
    ASSERT_GE(sd_bus_match_signal(bus_client_, nullptr, systemd, nullptr,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged", on_signal,
                                  &heard),
              0);
    ASSERT_GE(sd_bus_match_signal(bus_client_, nullptr, systemd, "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", "JobNew", on_signal, &heard),
              0);
    auto settle = [this] {
        // A call answered after the change: the signals before it are in.
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Only the order of the answer counts, so its result is not checked. While waiting, sd-bus
        // queues the signals that arrive and does not yet run their handlers.
        sd_bus_call_method(bus_client_, systemd, "/org/freedesktop/systemd1",
                           "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, nullptr);
        sd_bus_error_free(&error);
        // Each round handles one step, and 0 means nothing is left; on_signal runs in here.
        while (sd_bus_process(bus_client_, nullptr) > 0) {
        }
    };
    // Not subscribed: nothing.
    EXPECT_EQ(bus_.change("set zelk-wake-backup.timer ActiveState deactivating"), "");
    // Settling first makes the zero mean that no signal was sent, not that one is still on its
    // way.
    settle();
    EXPECT_EQ(heard.active_state, 0);
    ASSERT_GE(sd_bus_call_method(bus_client_, systemd, "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "Subscribe", nullptr, nullptr,
                                 nullptr),
              0);
    // Two properties of one unit and a new job in a single change. SubState is not counted, so
    // active_state goes from 0 to 1, and the job line raises job_new to 1.
    EXPECT_EQ(bus_.change("set zelk-wake-backup.timer ActiveState inactive\n"
                          "set zelk-wake-backup.timer SubState dead\n"
                          "job 3 zelk-wake-backup.service start waiting"),
              "");
    settle();
    EXPECT_EQ(heard.active_state, 1);
    EXPECT_EQ(heard.job_new, 1);
    EXPECT_EQ(property(systemd, backup_path, "org.freedesktop.systemd1.Unit", "ActiveState", 's'),
              "inactive");
    // A const property changes without a signal, as in systemd.
    EXPECT_EQ(bus_.change("set zelk-wake-backup.timer WakeSystem true"), "");
    EXPECT_EQ(property(systemd, backup_path, "org.freedesktop.systemd1.Timer", "WakeSystem", 'b'),
              "true");
    EXPECT_EQ(bus_.change("set nothing.timer ActiveState active"),
              "error: set nothing.timer ActiveState active: no such object: nothing.timer\n");
    // The property reads and the pings of settle leave no entry.
    EXPECT_EQ(bus_.calls(), (std::vector<std::string>{"systemd1 Subscribe"}));
}

TEST_F(BusStandin, LogindsCallsAreRecordedNeverActedOn)
{
    ASSERT_NO_FATAL_FAILURE(start_bus(""));
    ASSERT_NO_FATAL_FAILURE(connect());
    const char* path = "/org/freedesktop/login1";
    const char* manager = "org.freedesktop.login1.Manager";
    // Arguments are variadic, so the time must have exactly the 64 bits that 't' reads; a plain
    // int would not do.
    ASSERT_GE(sd_bus_call_method(bus_client_, login, path, manager, "ScheduleShutdown", nullptr,
                                 nullptr, "st", "poweroff", std::uint64_t{1797318000000000}),
              0);
    EXPECT_EQ(property(login, path, manager, "PreparingForShutdown", 'b'), "false");
    // -1 is neither answer, so a reply that could not be read shows up in the checks.
    int cancelled[2] = {-1, -1};
    for (int& c : cancelled) {
        sd_bus_message* reply = nullptr;
        ASSERT_GE(sd_bus_call_method(bus_client_, login, path, manager, "CancelScheduledShutdown",
                                     nullptr, &reply, nullptr),
                  0);
        sd_bus_message_read(reply, "b", &c);
        sd_bus_message_unref(reply);
    }
    // The first cancel finds the scheduled shutdown and the second finds none, so the schedule is
    // remembered although nothing is shut down.
    EXPECT_EQ(cancelled[0], 1);
    EXPECT_EQ(cancelled[1], 0);
    ASSERT_GE(
        sd_bus_call_method(bus_client_, login, path, manager, "PowerOff", nullptr, nullptr, "b", 0),
        0);
    // Calls are listed in the order made with their arguments as text, the fruitless second cancel
    // included; the boolean 0 is written as false.
    EXPECT_EQ(bus_.calls(), (std::vector<std::string>{
                                "login1 ScheduleShutdown poweroff 1797318000000000",
                                "login1 CancelScheduledShutdown", "login1 CancelScheduledShutdown",
                                "login1 PowerOff false"}));
}

TEST_F(BusStandin, ABadTableIsRefusedByLine)
{
    std::string error = bus_.start("unit a.timer\n"
                                   "set a.timer WakeSystem yes\n"
                                   "set a.timer Nothing 1\n"
                                   "set a.timer TimersCalendar 2 OnCalendar x 1\n");
    // Reading goes on past a bad line, so all three are reported at once. In the last, the count 2
    // asks for two entries of string, string and number, but only "OnCalendar x 1" follows, so the
    // second entry's first string is missing.
    EXPECT_EQ(error, "zelk-standin-bus did not start: zelk-standin-bus: the table is refused:\n"
                     "/tmp/zelk-bus/table:2: WakeSystem: a b is true or false: yes\n"
                     "/tmp/zelk-bus/table:3: no such property of a.timer: Nothing\n"
                     "/tmp/zelk-bus/table:4: TimersCalendar: a value of type s is missing\n");
}

} // namespace
