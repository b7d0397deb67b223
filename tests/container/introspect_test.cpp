// SPDX-License-Identifier: MIT
// The stand-ins of systemd and logind (zelk-standin-bus) match the real
// ones: for every method, property and signal that the programs use, the
// introspection data (org.freedesktop.DBus.Introspectable.Introspect) of
// systemd 252 and logind in a booted Debian 12 and that of the stand-ins
// on a bus of the test's own agree on names, D-Bus types, directions,
// access and, for properties, whether and how they signal a change.

#include "standins/bus.h"
#include "standins/process.h"
#include "tests/container/container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using zelk::test::RunResult;

// ------------------------------------------------------------ the XML

// The value of attribute name in the tag text ("<arg type="s" .../>").
std::string attribute(const std::string& tag, const std::string& name)
{
    std::string key = " " + name + "=\"";
    std::size_t at = tag.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return tag.substr(at, tag.find('"', at) - at);
}

const std::string emits_change = "org.freedesktop.DBus.Property.EmitsChangedSignal";

// Each member of each interface in an introspection document, described
// as "method NAME in TYPES out TYPES", "signal NAME TYPES" or
// "property NAME TYPE ACCESS emits-change=VALUE" (the interface's value
// where the property has none, true where neither has), keyed by
// "INTERFACE KIND NAME".
std::map<std::string, std::string> members(const std::string& xml)
{
    std::map<std::string, std::string> found;
    std::string interface, interface_emits;
    std::string key, kind, name, in, out, type, access, emits;
    bool in_member = false;
    auto finish = [&] {
        if (!in_member)
            return;
        in_member = false;
        if (kind == "method")
            found[key] = "method " + name + " in " + in + " out " + out;
        else if (kind == "signal")
            found[key] = "signal " + name + " " + out;
        else
            found[key] = "property " + name + " " + type + " " + access + " emits-change=" +
                         (!emits.empty()             ? emits
                          : !interface_emits.empty() ? interface_emits
                                                     : "true");
    };
    for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        std::size_t end = xml.find('>', at);
        if (end == std::string::npos)
            break;
        std::string tag = xml.substr(at, end - at + 1);
        bool closes = tag.size() > 2 && tag[tag.size() - 2] == '/';
        std::string element = tag.substr(1, tag.find_first_of(" />", 1) - 1);
        if (element == "interface") {
            interface = attribute(tag, "name");
            interface_emits.clear();
        } else if (element == "method" || element == "signal" || element == "property") {
            finish();
            kind = element;
            name = attribute(tag, "name");
            key = interface + " " + kind + " " + name;
            in = out = emits = "";
            type = attribute(tag, "type");
            access = attribute(tag, "access");
            in_member = true;
            if (closes)
                finish();
        } else if (element == "/method" || element == "/signal" || element == "/property") {
            finish();
        } else if (element == "arg" && in_member) {
            (attribute(tag, "direction") == "in" ? in : out) += attribute(tag, "type") + " ";
        } else if (element == "annotation" && attribute(tag, "name") == emits_change) {
            (in_member ? emits : interface_emits) = attribute(tag, "value");
        }
    }
    finish();
    return found;
}

// ------------------------------------------------------------ the members

struct Member {
    const char* object; // manager, timer, service, login, session
    const char* interface;
    const char* kind; // method, signal, property
    const char* name;
};

constexpr const char* systemd_manager = "org.freedesktop.systemd1.Manager";
constexpr const char* systemd_unit = "org.freedesktop.systemd1.Unit";
constexpr const char* systemd_timer = "org.freedesktop.systemd1.Timer";
constexpr const char* login_manager = "org.freedesktop.login1.Manager";
constexpr const char* login_session = "org.freedesktop.login1.Session";
constexpr const char* properties = "org.freedesktop.DBus.Properties";

// What the planner asks and what the shutdown watcher of the next round
// will ask and hear.
const std::vector<Member>& used_members()
{
    static const std::vector<Member> used = {
        {"manager", systemd_manager, "method", "ListUnitsByPatterns"},
        {"manager", systemd_manager, "method", "ListJobs"},
        {"manager", systemd_manager, "method", "Subscribe"},
        {"manager", systemd_manager, "method", "GetUnit"},
        {"manager", systemd_manager, "property", "KernelTimestamp"},
        {"manager", systemd_manager, "property", "UserspaceTimestamp"},
        {"manager", systemd_manager, "property", "SystemState"},
        {"manager", systemd_manager, "signal", "UnitNew"},
        {"manager", systemd_manager, "signal", "UnitRemoved"},
        {"manager", systemd_manager, "signal", "JobNew"},
        {"manager", systemd_manager, "signal", "JobRemoved"},
        {"manager", properties, "method", "Get"},
        {"manager", properties, "method", "GetAll"},
        {"manager", properties, "signal", "PropertiesChanged"},
        {"timer", systemd_unit, "property", "ActiveState"},
        {"timer", systemd_unit, "property", "SubState"},
        {"timer", systemd_unit, "property", "LoadState"},
        {"timer", systemd_unit, "property", "LoadError"},
        {"timer", systemd_unit, "property", "Id"},
        {"timer", systemd_timer, "property", "Unit"},
        {"timer", systemd_timer, "property", "TimersCalendar"},
        {"timer", systemd_timer, "property", "TimersMonotonic"},
        {"timer", systemd_timer, "property", "NextElapseUSecRealtime"},
        {"timer", systemd_timer, "property", "NextElapseUSecMonotonic"},
        {"timer", systemd_timer, "property", "LastTriggerUSec"},
        {"timer", systemd_timer, "property", "RandomizedDelayUSec"},
        {"timer", systemd_timer, "property", "FixedRandomDelay"},
        {"timer", systemd_timer, "property", "Persistent"},
        {"timer", systemd_timer, "property", "WakeSystem"},
        {"timer", properties, "method", "Get"},
        {"timer", properties, "method", "GetAll"},
        {"timer", properties, "signal", "PropertiesChanged"},
        {"service", systemd_unit, "property", "ActiveState"},
        {"service", systemd_unit, "property", "SubState"},
        {"service", properties, "signal", "PropertiesChanged"},
        {"login", login_manager, "method", "ListSessions"},
        {"login", login_manager, "method", "GetSession"},
        {"login", login_manager, "method", "ListInhibitors"},
        {"login", login_manager, "method", "ScheduleShutdown"},
        {"login", login_manager, "method", "CancelScheduledShutdown"},
        {"login", login_manager, "method", "PowerOff"},
        {"login", login_manager, "signal", "SessionNew"},
        {"login", login_manager, "signal", "SessionRemoved"},
        {"login", login_manager, "signal", "PrepareForShutdown"},
        {"session", login_session, "property", "Class"},
        {"session", login_session, "property", "Type"},
        {"session", login_session, "property", "Remote"},
        {"session", login_session, "property", "State"},
        {"session", properties, "signal", "PropertiesChanged"},
    };
    return used;
}

// ------------------------------------------------------------ the test

// The path in busctl's answer 'o "/org/..."', or "".
std::string object_path(const RunResult& r)
{
    std::size_t at = r.out.find('"');
    std::size_t end = at == std::string::npos ? at : r.out.find('"', at + 1);
    return r.status == 0 && end != std::string::npos ? r.out.substr(at + 1, end - at - 1) : "";
}

class Introspection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why = zelk::test::container_unavailable();
        if (!why.empty() && geteuid() != 0)
            GTEST_SKIP() << why;
        if (!why.empty())
            ZELK_SKIP_OR_FAIL(why);
        if (zelk::test::dbus_daemon_program().empty())
            ZELK_SKIP_OR_FAIL("dbus-daemon is not installed (scripts/setup tests installs it)");
        busctl_ = zelk::test::find_program("busctl");
        if (busctl_.empty())
            ZELK_SKIP_OR_FAIL("busctl is not installed (Debian package systemd)");
        std::string tarball;
        why = zelk::test::container_root(tarball);
        if (!why.empty())
            ZELK_SKIP_OR_FAIL(why);
        ASSERT_EQ(container_.unpack(tarball), "");
        // The stand-ins on a bus of their own, beside the copy.
        ASSERT_EQ(bus_.start("unit systemd-tmpfiles-clean.timer\nsession 1\n",
                             container_.scratch() + "/bus"),
                  "");
        why = container_.cannot_run();
        if (!why.empty())
            ZELK_SKIP_OR_FAIL("systemd-nspawn cannot run a container here: " + why);
    }

    // busctl with args, in the container (address empty) or on the
    // stand-ins' bus.
    RunResult busctl(const std::string& address, std::vector<std::string> args)
    {
        if (address.empty()) {
            args.insert(args.begin(), "busctl");
            return container_.exec(args);
        }
        zelk::test::RunOptions options;
        options.args = {"--address=" + address};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.limit = 30s;
        return zelk::test::run_tool(busctl_, options);
    }

    // Every used member of each kind of object, as address's bus
    // introspects it; the object paths from the services themselves.
    std::map<std::string, std::string> introspect(const std::string& address,
                                                  const std::string& timer,
                                                  const std::string& service,
                                                  const std::string& session)
    {
        std::map<std::string, std::pair<std::string, std::string>> objects = {
            {"manager", {"org.freedesktop.systemd1", "/org/freedesktop/systemd1"}},
            {"login", {"org.freedesktop.login1", "/org/freedesktop/login1"}},
        };
        auto unit = [&](const std::string& name) {
            return object_path(
                busctl(address, {"call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 systemd_manager, "GetUnit", "s", name}));
        };
        objects["timer"] = {"org.freedesktop.systemd1", unit(timer)};
        objects["service"] = {"org.freedesktop.systemd1", unit(service)};
        objects["session"] = {"org.freedesktop.login1",
                              object_path(busctl(address, {"call", "org.freedesktop.login1",
                                                           "/org/freedesktop/login1", login_manager,
                                                           "GetSession", "s", session}))};
        std::map<std::string, std::string> described;
        for (const auto& [kind, where] : objects) {
            EXPECT_NE(where.second, "") << "no " << kind << " object on "
                                        << (address.empty() ? "the container's bus" : address);
            if (where.second.empty())
                continue;
            RunResult r =
                busctl(address, {"introspect", "--xml-interface", where.first, where.second});
            EXPECT_EQ(r.status, 0) << where.second << ": " << r.err;
            for (const auto& [key, text] : members(r.out))
                described[kind + " " + key] = text;
        }
        return described;
    }

    std::string busctl_;
    zelk::test::Container container_;
    zelk::test::StandinBus bus_; // ended before the copy is removed
};

TEST_F(Introspection, TheStandinsMatchSystemdAndLogindForEveryMemberTheProgramsUse)
{
    std::string why = container_.boot({}, 60s);
    if (!why.empty())
        ZELK_SKIP_OR_FAIL("systemd-nspawn could not boot a container: " + why);
    // A session of logind's own, made as pam_systemd makes one
    // (CreateSession) for a leader that runs in a service, as a login
    // daemon's child does; it stays while its leader runs.
    RunResult made = container_.exec(
        {"sh", "-c",
         "systemd-run --quiet --unit=zelk-leader sleep 600 && "
         "leader=$(systemctl show --property=MainPID --value zelk-leader.service) && "
         "busctl call org.freedesktop.login1 /org/freedesktop/login1 "
         "org.freedesktop.login1.Manager CreateSession 'uusssssussbssa(sv)' "
         "0 \"$leader\" zelk tty user '' '' 0 '' '' false '' '' 0"});
    ASSERT_EQ(made.status, 0) << "CreateSession: " << made.out << made.err;
    // The reply begins with the session's id: soh "ID" o "/org/...".
    std::size_t quote = made.out.find('"');
    ASSERT_NE(quote, std::string::npos) << made.out;
    std::string session = made.out.substr(quote + 1, made.out.find('"', quote + 1) - quote - 1);
    std::map<std::string, std::string> real =
        introspect("", "systemd-tmpfiles-clean.timer", "systemd-tmpfiles-clean.service", session);

    std::map<std::string, std::string> standin = introspect(
        bus_.address(), "systemd-tmpfiles-clean.timer", "systemd-tmpfiles-clean.service", "1");

    for (const Member& m : used_members()) {
        std::string key = std::string(m.object) + " " + m.interface + " " + m.kind + " " + m.name;
        SCOPED_TRACE(key);
        auto r = real.find(key);
        auto s = standin.find(key);
        ASSERT_NE(r, real.end()) << "not in the real service: the table of members is wrong";
        ASSERT_NE(s, standin.end()) << "the stand-in lacks it; systemd has: " << r->second;
        EXPECT_EQ(s->second, r->second);
    }
}

} // namespace
