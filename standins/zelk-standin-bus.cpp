// SPDX-License-Identifier: MIT
// zelk-standin-bus: systemd's manager and logind on a bus of the test's
// own, served from a table.
//
//     zelk-standin-bus --address ADDRESS --table FILE [--record FILE]
//
// It connects twice to the bus at ADDRESS (never to any other), takes the
// names org.freedesktop.systemd1 and org.freedesktop.login1, one on each
// connection as the real services do, prints "ready" and serves the
// objects of the table with systemd 252's interfaces, names and D-Bus types
// (times in µs, UINT64_MAX for none):
//
//   /org/freedesktop/systemd1                org.freedesktop.systemd1.Manager:
//       ListUnits, ListUnitsByPatterns, GetUnit, ListJobs, Subscribe,
//       Unsubscribe; Version, KernelTimestamp(Monotonic),
//       UserspaceTimestamp(Monotonic), FinishTimestamp(Monotonic),
//       SystemState; the signals UnitNew, UnitRemoved, JobNew, JobRemoved,
//       StartupFinished, Reloading
//   /org/freedesktop/systemd1/unit/NAME      ...systemd1.Unit (every unit),
//       ...systemd1.Timer (NAME.timer), ...systemd1.Service (NAME.service)
//   /org/freedesktop/systemd1/job/ID         ...systemd1.Job
//   /org/freedesktop/login1                  org.freedesktop.login1.Manager:
//       ListSessions, GetSession, ListInhibitors, ScheduleShutdown,
//       CancelScheduledShutdown, PowerOff (recorded, never acted on);
//       ScheduledShutdown, PreparingForShutdown, PreparingForSleep; the
//       signals SessionNew, SessionRemoved, PrepareForShutdown,
//       PrepareForSleep
//   /org/freedesktop/login1/session/ID       ...login1.Session
//
// A unit whose path would pass sd-bus's limit of 64 KiB is served at
// /org/freedesktop/systemd1/unit/long_N instead.
//
// The properties of each interface are in the tables below (property_rows),
// with systemd's defaults.  As systemd does, the systemd1 signals (and its
// PropertiesChanged) go out only while a client is subscribed (Subscribe);
// login1's always.  A property that systemd never changes while it runs
// (the const ones) may be set, but sends no signal.
//
// The table: a line per entry, tokens between blanks; a token with
// blanks, quotes or backslashes in double quotes with \" and \\ inside;
// "#" starts a comment line.
//
//   unit NAME                      a unit with systemd's defaults for its kind
//                                  (the suffix); NAME.timer triggers
//                                  NAME.service, which is made too unless the
//                                  table has it already
//   session ID                     a login1 session (user 1000 "user",
//                                  seat0, tty1, Class user, Type tty,
//                                  Remote false, State active)
//   job ID UNIT TYPE STATE         a job (ID a number): start running, ...
//   inhibitor WHAT WHO WHY MODE UID PID
//   set OBJECT PROPERTY VALUE...   a property of OBJECT: a unit's NAME,
//                                  manager, login, session:ID or job:ID; the
//                                  value in busctl's notation of its type:
//                                  strings and numbers as tokens, b as true or
//                                  false, t also as infinity (UINT64_MAX), an
//                                  array as its count then its elements, a
//                                  struct as its fields in turn, a variant as
//                                  its signature then its value
//                                    set a.timer NextElapseUSecRealtime 1797318000000000
//                                    set a.timer TimersCalendar 1 OnCalendar "*-*-* 06:00:00"
//                                    1797318000000000 set a.timer LoadError
//                                    org.freedesktop.systemd1.NoSuchUnit "Unit a.timer not found."
//   remove OBJECT [RESULT]         a unit, session:ID, job:ID (JobRemoved's
//                                  result: done unless given) or
//                                  inhibitor:WHO
//   gone NAME nosuchunit|unknownobject
//                                  the unit stays in the lists, but its object
//                                  answers with systemd's NoSuchUnit or with
//                                  sd-bus's UnknownObject (a unit that went
//                                  away after it was listed)
//   answer METHOD never|wrong|error [ERROR-NAME MESSAGE]
//                                  METHOD (a member: ListUnitsByPatterns,
//                                  GetAll, ...) is never answered, answered
//                                  with a string instead of its type, or with
//                                  the error
//   signal NAME VALUE...           emits the Manager signal NAME
//                                  (PrepareForShutdown true, Reloading true,
//                                  StartupFinished ...) with its arguments in
//                                  the notation above
//
// The same lines on standard input change the table while it serves, each
// with its signals (PropertiesChanged, UnitNew, JobNew, SessionNew, ...);
// the line "sync" answers "synced" on standard output once the lines before
// it are applied and their signals sent.  Standard input at its end ends
// the program.  With --record, every Manager method call it receives (of
// systemd1 or login1) is appended to FILE as a line: the service, the
// method and its arguments in the notation above ("login1 PowerOff false").

#include "standins/bus_token.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace
{

using Tokens = std::vector<std::string>;

// ----------------------------------------------------------------- values

// The length of the single complete type at the start of sig, 0 if none.
std::size_t type_length(const char* sig)
{
    // For "a(so)s" the array adds 1 to the 4 characters of "(so)", so the result is 5 and the
    // final "s" is left for the next call. Code that walks a signature steps by this length.
    switch (*sig) {
    case 'a':
        return 1 + type_length(sig + 1);
    case '(':
    case '{': {
        std::size_t n = 1;
        // Goes member by member, so brackets inside brackets are passed over as part of their
        // member. A member without a length makes the whole type invalid.
        while (sig[n] != '\0' && sig[n] != ')' && sig[n] != '}') {
            std::size_t part = type_length(sig + n);
            if (part == 0)
                return 0;
            n += part;
        }
        // Reaching the end of the string first means the bracket was not closed.
        return sig[n] == '\0' ? 0 : n + 1;
    }
    case '\0':
    case ')':
    case '}':
        return 0;
    default:
        return 1;
    }
}

// A number of the table: decimal, or infinity for UINT64_MAX.
bool number(const std::string& text, bool is_signed, std::uint64_t* u, std::int64_t* i)
{
    if (text == "infinity" && !is_signed) {
        *u = UINT64_MAX;
        return true;
    }
    // strtoull() takes a minus sign and would turn "-1" into UINT64_MAX, and an empty text would
    // pass as 0; both are refused before it is called.
    if (text.empty() || (!is_signed && text[0] == '-'))
        return false;
    char* end = nullptr;
    errno = 0;
    if (is_signed)
        *i = std::strtoll(text.c_str(), &end, 10);
    else
        *u = std::strtoull(text.c_str(), &end, 10);
    // errno catches a number out of range, and *end catches characters after the digits, as in
    // "12x".
    return errno == 0 && *end == '\0';
}

// Appends one value of the complete type at sig from tokens[*pos...] (to m,
// or only checks it when m is null); advances *pos.  Returns "" or what is
// wrong.
std::string put(sd_bus_message* m, const char* sig, const Tokens& tokens, std::size_t* pos)
{
    std::size_t length = type_length(sig);
    if (length == 0)
        return std::string("no type at \"") + sig + "\"";
    char type = *sig;
    if (type == 'a' || type == '(' || type == '{') {
        // For an array this is the element type, for a struct or dict entry its members without
        // the brackets: "a(so)" gives "(so)", and "(so)" gives "so".
        std::string inner =
            type == 'a' ? std::string(sig + 1, length - 1) : std::string(sig + 1, length - 2);
        // A struct or dict entry is written once and has no count token; an array takes its count
        // from the tokens.
        std::uint64_t count = 1;
        std::int64_t unused = 0;
        if (type == 'a') {
            if (*pos >= tokens.size() || !number(tokens[*pos], false, &count, &unused))
                return "an array needs its count first";
            ++*pos;
        }
        // The letters sd-bus uses to open containers: a struct is opened as 'r' and a dict entry
        // as 'e', not with their brackets.
        char kind = type == 'a' ? 'a' : type == '(' ? 'r' : 'e';
        if (m != nullptr && sd_bus_message_open_container(m, kind, inner.c_str()) < 0)
            return "cannot open " + inner;
        // A count of 0 skips the loop, but the container is still opened and closed, which gives
        // an empty array of the right type.
        for (std::uint64_t n = 0; n < count; ++n) {
            for (const char* part = inner.c_str(); *part != '\0';) {
                std::string e = put(m, part, tokens, pos);
                if (!e.empty())
                    return e;
                // The inner type of an array is one complete type, so each count takes a single
                // pass. For a struct the step is one member, and the passes go on to the end of
                // the inner signature.
                part += type == 'a' ? inner.size() : type_length(part);
                if (type == 'a')
                    break;
            }
        }
        if (m != nullptr && sd_bus_message_close_container(m) < 0)
            return "cannot close " + inner;
        return "";
    }
    if (*pos >= tokens.size())
        return std::string("a value of type ") + type + " is missing";
    const std::string& text = tokens[(*pos)++];
    if (type == 'v') {
        const char* contents = text.c_str();
        // A variant holds exactly one value. For "ss" the length found is 1 while the text has 2
        // characters, so it is refused; "as" and "(so)" pass.
        if (type_length(contents) != text.size())
            return "a variant needs one complete type first: " + text;
        if (m != nullptr && sd_bus_message_open_container(m, 'v', contents) < 0)
            return "cannot open a variant of " + text;
        std::string e = put(m, contents, tokens, pos);
        if (e.empty() && m != nullptr && sd_bus_message_close_container(m) < 0)
            e = "cannot close a variant";
        return e;
    }
    int r = 0;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    switch (type) {
    case 's':
    case 'o':
    case 'g':
        // Checked here and not left to sd-bus, because in the checking mode, with m null, no
        // append takes place that could refuse the path.
        if (type == 'o' && !sd_bus_object_path_is_valid(text.c_str()))
            return "not an object path: " + text;
        r = m != nullptr ? sd_bus_message_append_basic(m, type, text.c_str()) : 0;
        break;
    case 'b': {
        if (text != "true" && text != "false")
            return "a b is true or false: " + text;
        // sd-bus reads a boolean through a pointer to int, so a C++ bool would be too small.
        int b = text == "true";
        r = m != nullptr ? sd_bus_message_append_basic(m, type, &b) : 0;
        break;
    }
    case 'y':
    case 'q':
    case 'u':
    case 't': {
        // The range is tested on the full 64 bits before the value is narrowed; otherwise 256
        // given for a byte would silently become 0.
        std::uint64_t max = type == 'y'   ? 0xff
                            : type == 'q' ? 0xffff
                            : type == 'u' ? 0xffffffff
                                          : UINT64_MAX;
        if (!number(text, false, &u, &i) || u > max)
            return std::string("not a number of type ") + type + ": " + text;
        // sd-bus reads as many bytes as the type has from the pointer it gets, so each width needs
        // a variable of its own.
        std::uint8_t y = static_cast<std::uint8_t>(u);
        std::uint16_t q = static_cast<std::uint16_t>(u);
        std::uint32_t w = static_cast<std::uint32_t>(u);
        const void* p = type == 'y'   ? static_cast<const void*>(&y)
                        : type == 'q' ? static_cast<const void*>(&q)
                        : type == 'u' ? static_cast<const void*>(&w)
                                      : static_cast<const void*>(&u);
        r = m != nullptr ? sd_bus_message_append_basic(m, type, p) : 0;
        break;
    }
    case 'n':
    case 'i':
    case 'x': {
        // The same scheme as for the unsigned types: -32768 to 32767 for n, for example, tested
        // before narrowing.
        std::int64_t min = type == 'n' ? INT16_MIN : type == 'i' ? INT32_MIN : INT64_MIN;
        std::int64_t max = type == 'n' ? INT16_MAX : type == 'i' ? INT32_MAX : INT64_MAX;
        if (!number(text, true, &u, &i) || i < min || i > max)
            return std::string("not a number of type ") + type + ": " + text;
        std::int16_t n = static_cast<std::int16_t>(i);
        std::int32_t w = static_cast<std::int32_t>(i);
        const void* p = type == 'n'   ? static_cast<const void*>(&n)
                        : type == 'i' ? static_cast<const void*>(&w)
                                      : static_cast<const void*>(&i);
        r = m != nullptr ? sd_bus_message_append_basic(m, type, p) : 0;
        break;
    }
    case 'd': {
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        if (end == nullptr || *end != '\0')
            return "not a number: " + text;
        r = m != nullptr ? sd_bus_message_append_basic(m, type, &d) : 0;
        break;
    }
    default:
        return std::string("a type the stand-in does not serve: ") + type;
    }
    return r < 0 ? std::string("cannot append: ") + std::strerror(-r) : "";
}

// The whole of tokens as one value of the complete type sig.
std::string check_value(const char* sig, const Tokens& tokens)
{
    // Runs put() without a message, so the rules for checking and for sending are the same code.
    // put() stops after one value, and tokens left over mean that the line gave too many.
    std::size_t pos = 0;
    std::string e = put(nullptr, sig, tokens, &pos);
    if (e.empty() && pos != tokens.size())
        e = "more tokens than a value of type " + std::string(sig) + " takes";
    return e;
}

// Splits a line into its tokens; false when a quote is not closed.
bool split(const std::string& line, Tokens* tokens)
{
    tokens->clear();
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string token;
        if (line[i] == '"') {
            // Inside quotes a backslash makes the next character literal, so \" does not end the
            // token. The pair "" gives an empty token, which is how a table line writes an empty
            // string.
            for (++i;; ++i) {
                if (i >= line.size())
                    return false;
                if (line[i] == '"')
                    break;
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                token += line[i];
            }
            ++i;
        } else {
            // A bare token ends at a blank and nowhere else, so a quote or a backslash in its
            // middle is an ordinary character.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                token += line[i++];
        }
        tokens->push_back(token);
    }
    return true;
}

// -------------------------------------------------- interfaces and objects

constexpr const char* unit_prefix = "/org/freedesktop/systemd1/unit";
constexpr const char* job_prefix = "/org/freedesktop/systemd1/job";
constexpr const char* session_prefix = "/org/freedesktop/login1/session";
constexpr const char* systemd_path = "/org/freedesktop/systemd1";
constexpr const char* login_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* unit_interface = "org.freedesktop.systemd1.Unit";
constexpr const char* timer_interface = "org.freedesktop.systemd1.Timer";
constexpr const char* service_interface = "org.freedesktop.systemd1.Service";
constexpr const char* job_interface = "org.freedesktop.systemd1.Job";
constexpr const char* login_interface = "org.freedesktop.login1.Manager";
constexpr const char* session_interface = "org.freedesktop.login1.Session";

// The kind of an object decides its interfaces, the connection it is served on and the rule for
// when its signals go out.
enum class Kind { manager, login, unit, job, session };

// These flags go into the vtables and also steer emit_changed(). With emits the signal carries the
// new value, with invalidates just the property's name. A row with 0 holds a property that may
// change but sends no signal, like the const ones.
constexpr std::uint64_t const_property = SD_BUS_VTABLE_PROPERTY_CONST;
constexpr std::uint64_t emits = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
constexpr std::uint64_t invalidates = SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION;

// A property of an interface as systemd 252 has it, with its default in
// the table's notation ($NAME: the object's name, $SERVICE: a timer's
// service, $BOOT...: the times of this machine's boot, $PATH: the unit's
// own object path).
struct PropertyRow {
    const char* interface;
    const char* name;
    const char* signature;
    // Handed to sd-bus unchanged by vtable_of().
    std::uint64_t flags;
    // Expanded by initial_value() without a check against the signature, so the two have to agree:
    // a mismatch shows up only when a client reads the property.
    const char* initial;
};

// The single source for the properties: vtable_of() registers them from here, make_object() takes
// the defaults, and find_row() gives the type that a set line is checked against. An object keeps
// its values by property name alone, so two interfaces that one object has together must not share
// a name.
const PropertyRow property_rows[] = {
    {manager_interface, "Version", "s", const_property, "252"},
    {manager_interface, "KernelTimestamp", "t", const_property, "$BOOT"},
    {manager_interface, "KernelTimestampMonotonic", "t", const_property, "0"},
    {manager_interface, "UserspaceTimestamp", "t", const_property, "$BOOT+2"},
    {manager_interface, "UserspaceTimestampMonotonic", "t", const_property, "2000000"},
    {manager_interface, "FinishTimestamp", "t", emits, "$BOOT+5"},
    {manager_interface, "FinishTimestampMonotonic", "t", emits, "5000000"},
    {manager_interface, "SystemState", "s", 0, "running"},

    {unit_interface, "Id", "s", const_property, "$NAME"},
    {unit_interface, "Names", "as", const_property, "1 $NAME"},
    {unit_interface, "Triggers", "as", const_property, "$TRIGGERS"},
    {unit_interface, "TriggeredBy", "as", const_property, "$TRIGGEREDBY"},
    {unit_interface, "Description", "s", const_property, "$NAME"},
    {unit_interface, "LoadState", "s", const_property, "loaded"},
    {unit_interface, "ActiveState", "s", emits, "$ACTIVE"},
    {unit_interface, "SubState", "s", emits, "$SUB"},
    {unit_interface, "FragmentPath", "s", const_property, "/etc/systemd/system/$NAME"},
    {unit_interface, "UnitFileState", "s", 0, "static"},
    {unit_interface, "StateChangeTimestamp", "t", emits, "0"},
    {unit_interface, "ActiveEnterTimestamp", "t", emits, "0"},
    {unit_interface, "InactiveEnterTimestamp", "t", emits, "0"},
    {unit_interface, "Job", "(uo)", emits, "0 /"},
    {unit_interface, "LoadError", "(ss)", const_property, "\"\" \"\""},

    {timer_interface, "Unit", "s", const_property, "$SERVICE"},
    {timer_interface, "TimersMonotonic", "a(stt)", invalidates, "0"},
    {timer_interface, "TimersCalendar", "a(sst)", invalidates, "0"},
    {timer_interface, "OnClockChange", "b", const_property, "false"},
    {timer_interface, "OnTimezoneChange", "b", const_property, "false"},
    {timer_interface, "NextElapseUSecRealtime", "t", emits, "infinity"},
    {timer_interface, "NextElapseUSecMonotonic", "t", emits, "infinity"},
    {timer_interface, "LastTriggerUSec", "t", emits, "0"},
    {timer_interface, "LastTriggerUSecMonotonic", "t", emits, "0"},
    {timer_interface, "Result", "s", emits, "success"},
    {timer_interface, "AccuracyUSec", "t", const_property, "60000000"},
    {timer_interface, "RandomizedDelayUSec", "t", const_property, "0"},
    {timer_interface, "FixedRandomDelay", "b", const_property, "false"},
    {timer_interface, "Persistent", "b", const_property, "false"},
    {timer_interface, "WakeSystem", "b", const_property, "false"},
    {timer_interface, "RemainAfterElapse", "b", const_property, "true"},

    {service_interface, "Type", "s", const_property, "oneshot"},
    {service_interface, "Result", "s", emits, "success"},
    {service_interface, "MainPID", "u", emits, "0"},
    {service_interface, "NRestarts", "u", emits, "0"},
    {service_interface, "ExecMainStartTimestamp", "t", emits, "0"},
    {service_interface, "ExecMainExitTimestamp", "t", emits, "0"},
    {service_interface, "ExecMainCode", "i", emits, "0"},
    {service_interface, "ExecMainStatus", "i", emits, "0"},

    {job_interface, "Id", "u", const_property, "$NAME"},
    {job_interface, "Unit", "(so)", const_property, "$UNIT"},
    {job_interface, "JobType", "s", const_property, "$TYPE"},
    {job_interface, "State", "s", emits, "$STATE"},

    {login_interface, "ScheduledShutdown", "(st)", emits, "\"\" 0"},
    {login_interface, "PreparingForShutdown", "b", 0, "false"},
    {login_interface, "PreparingForSleep", "b", 0, "false"},

    {session_interface, "Id", "s", const_property, "$NAME"},
    {session_interface, "User", "(uo)", const_property, "1000 /org/freedesktop/login1/user/_31000"},
    {session_interface, "Name", "s", const_property, "user"},
    {session_interface, "Timestamp", "t", const_property, "$BOOT+10"},
    {session_interface, "TimestampMonotonic", "t", const_property, "10000000"},
    {session_interface, "VTNr", "u", const_property, "1"},
    {session_interface, "Seat", "(so)", const_property, "seat0 /org/freedesktop/login1/seat/seat0"},
    {session_interface, "TTY", "s", const_property, "tty1"},
    {session_interface, "Display", "s", const_property, "\"\""},
    {session_interface, "Remote", "b", const_property, "false"},
    {session_interface, "RemoteHost", "s", const_property, "\"\""},
    {session_interface, "RemoteUser", "s", const_property, "\"\""},
    {session_interface, "Service", "s", const_property, "login"},
    {session_interface, "Desktop", "s", const_property, "\"\""},
    {session_interface, "Scope", "s", const_property, "session-$NAME.scope"},
    {session_interface, "Leader", "u", const_property, "1"},
    {session_interface, "Audit", "u", const_property, "$NAME"},
    {session_interface, "Type", "s", emits, "tty"},
    {session_interface, "Class", "s", const_property, "user"},
    {session_interface, "Active", "b", emits, "true"},
    {session_interface, "State", "s", emits, "active"},
    {session_interface, "IdleHint", "b", emits, "false"},
    {session_interface, "IdleSinceHint", "t", emits, "0"},
    {session_interface, "IdleSinceHintMonotonic", "t", emits, "0"},
    {session_interface, "LockedHint", "b", emits, "false"},
};

bool has_suffix(const std::string& s, const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The interfaces an object of kind named name has.
std::vector<const char*> interfaces_of(Kind kind, const std::string& name)
{
    switch (kind) {
    case Kind::manager:
        return {manager_interface};
    case Kind::login:
        return {login_interface};
    case Kind::job:
        return {job_interface};
    case Kind::session:
        return {session_interface};
    case Kind::unit:
        // The suffix alone makes the kind of a unit: a.timer has Unit and Timer, a.service has
        // Unit and Service, and a.mount has just Unit.
        if (has_suffix(name, ".timer"))
            return {unit_interface, timer_interface};
        if (has_suffix(name, ".service"))
            return {unit_interface, service_interface};
        return {unit_interface};
    }
    return {};
}

// Looks through the interfaces this object really has, so MainPID is found for a.service and gives
// null for a.timer.
const PropertyRow* find_row(Kind kind, const std::string& name, const std::string& property)
{
    for (const char* interface : interfaces_of(kind, name))
        for (const PropertyRow& row : property_rows)
            if (std::strcmp(row.interface, interface) == 0 && property == row.name)
                return &row;
    return nullptr;
}

// One thing served on the bus. Its address is what the callbacks receive as userdata, so it has to
// stay in place while a call is handled; the maps of State see to that, as a map does not move its
// elements.
struct Object {
    Kind kind = Kind::unit;
    std::string name; // a unit's name, a job's number, a session's id
    std::string path;
    // Values in the table's notation, turned into D-Bus types when they are sent. The (uo) of a
    // session's user, for example, is two tokens, the number and the path.
    std::map<std::string, Tokens> properties;
    std::string gone; // an error name its object answers with, or ""
};

struct Inhibitor {
    Tokens fields; // what, who, why, mode, uid, pid
};

// What filter() does with calls of one method. The name and the message are empty unless how is
// error.
struct Fault {
    std::string how; // never, wrong, error
    std::string error_name;
    std::string error_message;
};

// All that the program serves, shared by the table reader, the D-Bus callbacks and the handler of
// standard input. These run one after the other in one thread, so there is no lock.
struct State {
    sd_bus* systemd = nullptr;
    sd_bus* login = nullptr;
    // The clients that have subscribed to systemd's signals; null until main() has connected.
    sd_bus_track* subscribed = nullptr;
    Object manager;
    Object login_manager;
    std::map<std::string, Object> units;
    std::map<std::uint32_t, Object> jobs;
    std::map<std::string, Object> sessions;
    std::vector<Inhibitor> inhibitors;
    std::map<std::string, Fault> faults; // by member
    // The file of --record, or -1 without that option.
    int record = -1;
    bool serving = false; // the table is loaded: changes send signals
};

State state;

// This machine's boot on the realtime clock, read once.
std::uint64_t boot_us()
{
    // Reading the clocks once gives the same boot time to all objects, whenever they are made. The
    // difference is taken in whole seconds: a realtime of 1000 s and 300 s since boot give 700 s,
    // or 700000000 µs.
    static const std::uint64_t boot = [] {
        timespec real{};
        timespec mono{};
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        return (static_cast<std::uint64_t>(real.tv_sec) - static_cast<std::uint64_t>(mono.tv_sec)) *
               1000000;
    }();
    return boot;
}

std::string path_of(const char* prefix, const std::string& name)
{
    char* path = nullptr;
    // The encoding escapes characters that a path element may not hold: a.timer becomes a_2etimer.
    // The result "/" stands for no usable path, which unit_path() tests for.
    if (sd_bus_path_encode(prefix, name.c_str(), &path) < 0)
        return "/";
    if (!sd_bus_object_path_is_valid(path)) {
        // sd-bus allocates the path and leaves it to the caller to free.
        std::free(path);
        return "/";
    }
    std::string p = path;
    std::free(path);
    return p;
}

// The paths given to units whose own would pass sd-bus's limit on paths.
std::map<std::string, std::string> long_paths; // path, name

std::string unit_path(const std::string& name)
{
    std::string path = path_of(unit_prefix, name);
    if (path != "/")
        return path;
    // A name that was given a path before gets the same one again, also after its unit was removed
    // and added anew. Entries are not erased, so the size plus one is a number not yet used.
    for (const auto& [long_path, long_name] : long_paths)
        if (long_name == name)
            return long_path;
    path = std::string(unit_prefix) + "/long_" + std::to_string(long_paths.size() + 1);
    long_paths[path] = name;
    return path;
}

// Cuts at the last dot, so a.b.timer gives a.b, and the service it triggers is a.b.service.
std::string stem(const std::string& name)
{
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The default of a row for object o, in tokens.
Tokens initial_value(const PropertyRow& row, const Object& o, const Tokens& extra)
{
    std::string text = row.initial;
    // A default without a mark needs nothing but the split, which spares most rows the work below.
    if (text.find('$') == std::string::npos) {
        Tokens tokens;
        split(text, &tokens);
        return tokens;
    }
    std::string boot = std::to_string(boot_us());
    auto replace = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    };
    bool timer = has_suffix(o.name, ".timer");
    // The marks with an offset go first: if $BOOT were replaced before them, "$BOOT+2" would turn
    // into the boot time followed by a stray "+2". With a boot time of 700000000 it becomes
    // 702000000.
    replace("$BOOT+2", std::to_string(boot_us() + 2000000));
    replace("$BOOT+5", std::to_string(boot_us() + 5000000));
    replace("$BOOT+10", std::to_string(boot_us() + 10000000));
    replace("$BOOT", boot);
    replace("$ACTIVE", timer ? "active" : "inactive");
    replace("$SUB", timer ? "waiting" : "dead");
    // An array of strings in the table's notation: the count 1 and the service for a timer, the
    // count 0 for other units.
    replace("$TRIGGERS", timer ? "1 " + zelk::test::bus_token(stem(o.name) + ".service") : "0");
    replace("$TRIGGEREDBY", "0");
    replace("$SERVICE", zelk::test::bus_token(stem(o.name) + ".service"));
    // Given for jobs, in the order unit, type, state. $UNIT becomes two tokens, name and path, as
    // the property's type (so) asks for.
    if (!extra.empty()) {
        replace("$UNIT", zelk::test::bus_token(extra[0]) + " " + unit_path(extra[0]));
        replace("$TYPE", zelk::test::bus_token(extra[1]));
        replace("$STATE", zelk::test::bus_token(extra[2]));
    }
    // Last: a name may hold the other marks.
    Tokens tokens;
    // $NAME is filled in after the split, so a name with blanks or quotes stays a single token: "1
    // $NAME" is split into two tokens first, and the second then becomes the name.
    split(text, &tokens);
    for (std::string& t : tokens) {
        for (std::size_t at; (at = t.find("$NAME")) != std::string::npos;)
            t.replace(at, 5, o.name);
    }
    return tokens;
}

// Gives the object a value for every property of its interfaces. Other code relies on this when it
// reads Unit, User or Seat without testing that they are there.
Object make_object(Kind kind, const std::string& name, const std::string& path,
                   const Tokens& extra = {})
{
    Object o;
    o.kind = kind;
    o.name = name;
    o.path = path;
    for (const char* interface : interfaces_of(kind, name))
        for (const PropertyRow& row : property_rows)
            if (std::strcmp(row.interface, interface) == 0)
                o.properties[row.name] = initial_value(row, o, extra);
    return o;
}

// The first token of a property, which is the whole value for a plain string. The static empty
// string lets it return a reference when there is no value; a reference to a real one holds until
// that property is set again.
const std::string& text_of(const Object& o, const char* property)
{
    static const std::string none;
    auto it = o.properties.find(property);
    return it == o.properties.end() || it->second.empty() ? none : it->second[0];
}

// ---------------------------------------------------------------- signals

bool systemd_signals_go_out()
{
    // sd-bus drops a client from the tracker when it leaves the bus, so the count falls to 0, and
    // the signals stop, even if the last client did not unsubscribe.
    return state.serving && state.subscribed != nullptr && sd_bus_track_count(state.subscribed) > 0;
}

sd_bus* bus_of(Kind kind)
{
    // Each service has a connection of its own, and a signal must leave on the one that owns its
    // name, or clients that match on the sender would not see it.
    return kind == Kind::login || kind == Kind::session ? state.login : state.systemd;
}

bool signals_go_out(Kind kind)
{
    return bus_of(kind) == state.login ? state.serving : systemd_signals_go_out();
}

void emit_changed(const Object& o, const PropertyRow& row)
{
    // Properties with flags 0 or const end here, and so do all changes made while the table is
    // still being loaded.
    if (!signals_go_out(o.kind) || (row.flags & (emits | invalidates)) == 0)
        return;
    const char* path = o.kind == Kind::manager ? systemd_path
                       : o.kind == Kind::login ? login_path
                                               : o.path.c_str();
    // sd-bus fetches the new value itself through the registered vtable, so the property has to be
    // stored, and the object found under its path, before this call.
    sd_bus_emit_properties_changed(bus_of(o.kind), path, row.interface, row.name, nullptr);
}

// Announces that an object came or went. For a removal o is a copy, since the original has left
// its map by then. The result is used for jobs alone.
void emit_object(Kind kind, const Object& o, bool added, const std::string& result = "done")
{
    if (!signals_go_out(kind))
        return;
    switch (kind) {
    case Kind::unit:
        sd_bus_emit_signal(state.systemd, systemd_path, manager_interface,
                           added ? "UnitNew" : "UnitRemoved", "so", o.name.c_str(), o.path.c_str());
        return;
    case Kind::job: {
        // The name of a job was checked to be a number from 1 to UINT32_MAX when its line was
        // applied, so the conversion cannot fail.
        auto id = static_cast<std::uint32_t>(std::strtoul(o.name.c_str(), nullptr, 10));
        const Tokens& unit = o.properties.at("Unit");
        if (added)
            sd_bus_emit_signal(state.systemd, systemd_path, manager_interface, "JobNew", "uos", id,
                               o.path.c_str(), unit[0].c_str());
        else
            sd_bus_emit_signal(state.systemd, systemd_path, manager_interface, "JobRemoved", "uoss",
                               id, o.path.c_str(), unit[0].c_str(), result.c_str());
        return;
    }
    case Kind::session:
        sd_bus_emit_signal(state.login, login_path, login_interface,
                           added ? "SessionNew" : "SessionRemoved", "so", o.name.c_str(),
                           o.path.c_str());
        return;
    // The two manager objects exist from start to end and have no such signal.
    default:
        return;
    }
}

// ------------------------------------------------------------- the table

struct SignalRow {
    const char* name;
    // The arguments one after another, without brackets, as a D-Bus signal carries them.
    const char* signature;
    // Chooses the connection, path and interface, and whether a subscriber is needed before the
    // signal is sent.
    bool login;
};

const SignalRow signal_rows[] = {
    {"UnitNew", "so", false},
    {"UnitRemoved", "so", false},
    {"JobNew", "uos", false},
    {"JobRemoved", "uoss", false},
    {"StartupFinished", "tttttt", false},
    {"Reloading", "b", false},
    {"SessionNew", "so", true},
    {"SessionRemoved", "so", true},
    {"PrepareForShutdown", "b", true},
    {"PrepareForSleep", "b", true},
};

// Finds OBJECT of a set or remove line.
Object* find_object(const std::string& key)
{
    // The fixed words and prefixes are tried first and anything else is looked up as a unit's
    // name, so a unit called "login" could not be reached by a set line.
    if (key == "manager")
        return &state.manager;
    if (key == "login")
        return &state.login_manager;
    if (key.compare(0, 8, "session:") == 0) {
        // "session:2" is looked up as "2".
        auto it = state.sessions.find(key.substr(8));
        return it == state.sessions.end() ? nullptr : &it->second;
    }
    if (key.compare(0, 4, "job:") == 0) {
        auto it =
            state.jobs.find(static_cast<std::uint32_t>(std::strtoul(key.c_str() + 4, nullptr, 10)));
        return it == state.jobs.end() ? nullptr : &it->second;
    }
    auto it = state.units.find(key);
    return it == state.units.end() ? nullptr : &it->second;
}

void add_unit(const std::string& name)
{
    // A unit that exists is left as it is, so a service listed before its timer keeps the
    // properties set for it, and no second UnitNew goes out.
    if (state.units.count(name) != 0)
        return;
    auto& o = state.units[name] = make_object(Kind::unit, name, unit_path(name));
    emit_object(Kind::unit, o, true);
}

// Applies one line; "" or what is wrong with it.
std::string apply(const Tokens& t)
{
    // The first token may be an empty string, written as "". Its [0] is then the null character,
    // so the line is not taken for a comment and is refused at the end.
    if (t.empty() || t[0][0] == '#')
        return "";
    const std::string& what = t[0];
    if (what == "unit" && t.size() == 2) {
        add_unit(t[1]);
        if (has_suffix(t[1], ".timer")) {
            add_unit(stem(t[1]) + ".service");
            // For a.timer this sets TriggeredBy of a.service to one element, a.timer, replacing
            // any earlier value. It is written straight into the map because the property is const
            // and sends no signal.
            Tokens& by = state.units[stem(t[1]) + ".service"].properties["TriggeredBy"];
            by = {"1", t[1]};
        }
        return "";
    }
    if (what == "session" && t.size() == 2) {
        if (state.sessions.count(t[1]) != 0)
            return "the session is there already";
        auto& o = state.sessions[t[1]] =
            make_object(Kind::session, t[1], path_of(session_prefix, t[1]));
        emit_object(Kind::session, o, true);
        return "";
    }
    if (what == "job" && t.size() == 5) {
        std::uint64_t id = 0;
        std::int64_t unused = 0;
        // 0 is kept out because the unit list uses it for a unit without a job, and a number above
        // UINT32_MAX would be cut short and could hit another job.
        if (!number(t[1], false, &id, &unused) || id == 0 || id > UINT32_MAX)
            return "a job's id is a number from 1: " + t[1];
        auto key = static_cast<std::uint32_t>(id);
        if (state.jobs.count(key) != 0)
            return "the job is there already";
        // The unit need not be in the table, and its own Job property is not touched here; a set
        // line can change that.
        auto& o = state.jobs[key] =
            make_object(Kind::job, t[1], std::string(job_prefix) + "/" + t[1], {t[2], t[3], t[4]});
        emit_object(Kind::job, o, true);
        return "";
    }
    if (what == "inhibitor" && t.size() == 7) {
        // The brackets make one struct of the six fields. Checking them now means that
        // list_inhibitors() can later append them without meeting a bad number.
        std::string e = check_value("(ssssuu)", Tokens(t.begin() + 1, t.end()));
        if (!e.empty())
            return e;
        state.inhibitors.push_back({Tokens(t.begin() + 1, t.end())});
        return "";
    }
    // At least one value token is required; an empty array is written as the count 0 and an empty
    // string as "".
    if (what == "set" && t.size() >= 4) {
        Object* o = find_object(t[1]);
        if (o == nullptr)
            return "no such object: " + t[1];
        const PropertyRow* row = find_row(o->kind, o->name, t[2]);
        if (row == nullptr)
            return "no such property of " + t[1] + ": " + t[2];
        Tokens value(t.begin() + 3, t.end());
        // Checked before it is stored, so a refused line leaves the old value in place.
        std::string e = check_value(row->signature, value);
        if (!e.empty())
            return t[2] + ": " + e;
        // Stored before the signal, because the signal reads the property back.
        o->properties[t[2]] = value;
        emit_changed(*o, *row);
        return "";
    }
    if (what == "remove" && (t.size() == 2 || t.size() == 3)) {
        const std::string& key = t[1];
        if (key.compare(0, 10, "inhibitor:") == 0) {
            std::vector<Inhibitor> kept;
            // Takes away all inhibitors with this WHO, which is field 1. If none matches, the line
            // still counts as applied.
            for (const Inhibitor& i : state.inhibitors)
                if (i.fields[1] != key.substr(10))
                    kept.push_back(i);
            state.inhibitors.swap(kept);
            return "";
        }
        Object* o = find_object(key);
        if (o == nullptr || o->kind == Kind::manager || o->kind == Kind::login)
            return "no such object: " + key;
        // A copy, because the erase below destroys the object that o points to while the signal
        // still needs its name, path and properties.
        Object gone = *o;
        if (gone.kind == Kind::unit)
            state.units.erase(gone.name);
        else if (gone.kind == Kind::job)
            state.jobs.erase(
                static_cast<std::uint32_t>(std::strtoul(gone.name.c_str(), nullptr, 10)));
        else
            state.sessions.erase(gone.name);
        // Sent after the erase, so a client that asks for the object on this signal no longer
        // finds it.
        emit_object(gone.kind, gone, false, t.size() == 3 ? t[2] : "done");
        return "";
    }
    // Marks the unit and leaves it in the map, so the lists still show it while filter() answers
    // calls to its object. A second unit line does not clear the mark; remove followed by unit
    // does.
    if (what == "gone" && t.size() == 3) {
        auto it = state.units.find(t[1]);
        if (it == state.units.end())
            return "no such unit: " + t[1];
        if (t[2] == "nosuchunit")
            it->second.gone = "org.freedesktop.systemd1.NoSuchUnit";
        else if (t[2] == "unknownobject")
            it->second.gone = "org.freedesktop.DBus.Error.UnknownObject";
        else
            return "gone takes nosuchunit or unknownobject: " + t[2];
        return "";
    }
    // Faults are kept by member name alone, so one for GetAll holds on both services and for every
    // object. A later line for the same method replaces the earlier one, and no line takes a fault
    // away.
    if (what == "answer" && t.size() >= 3) {
        if ((t[2] == "never" || t[2] == "wrong") && t.size() == 3) {
            state.faults[t[1]] = {t[2], "", ""};
            return "";
        }
        // D-Bus error names follow the rules of interface names, so the check for those serves
        // here. Without it a bad name would come to light only when the error is sent.
        if (t[2] == "error" && t.size() == 5 && sd_bus_interface_name_is_valid(t[3].c_str())) {
            state.faults[t[1]] = {t[2], t[3], t[4]};
            return "";
        }
        return "answer METHOD never|wrong|error ERROR-NAME MESSAGE";
    }
    if (what == "signal" && t.size() >= 2) {
        for (const SignalRow& row : signal_rows) {
            if (t[1] != row.name)
                continue;
            Tokens args(t.begin() + 2, t.end());
            // The brackets turn the arguments into one struct, so a single check covers them all
            // and finds missing as well as surplus tokens: "uos" is checked as "(uos)".
            std::string e = check_value(("(" + std::string(row.signature) + ")").c_str(), args);
            if (!e.empty())
                return t[1] + ": " + e;
            // Comes after the check, so a mistake in the line is reported even when the signal is
            // not sent.
            if (!(row.login ? state.serving : systemd_signals_go_out()))
                return "";
            sd_bus_message* m = nullptr;
            sd_bus* bus = row.login ? state.login : state.systemd;
            if (sd_bus_message_new_signal(bus, &m, row.login ? login_path : systemd_path,
                                          row.login ? login_interface : manager_interface,
                                          row.name) < 0)
                return "cannot make the signal";
            std::size_t pos = 0;
            // The arguments are appended type by type, since the bracketed form used for the check
            // would send a single struct instead.
            for (const char* part = row.signature; *part != '\0'; part += type_length(part))
                put(m, part, args, &pos);
            sd_bus_send(bus, m, nullptr);
            sd_bus_message_unref(m);
            return "";
        }
        return "no such signal: " + t[1];
    }
    return "not a line of the table: " + what;
}

// ---------------------------------------------------------------- serving

void record(const char* service, sd_bus_message* m, const std::string& args)
{
    if (state.record < 0)
        return;
    // args is empty or starts with a blank, so no separator is added here.
    std::string line = std::string(service) + " " + sd_bus_message_get_member(m) + args + "\n";
    // The line goes out in one write to a file opened for appending, so a test that reads the file
    // while calls come in sees it at once, with no buffer in between.
    if (::write(state.record, line.data(), line.size()) < 0)
        std::perror("zelk-standin-bus: record");
}

// Reads the string array at m's position as " N s1 s2 ...".
std::string read_strings(sd_bus_message* m, std::vector<std::string>* out)
{
    // Gives the text for the record and adds the strings to out. An empty array gives " 0".
    char** strv = nullptr;
    if (sd_bus_message_read_strv(m, &strv) < 0)
        return " ?";
    std::string text;
    std::size_t n = 0;
    // The array and each of its strings are allocated by sd-bus for the caller, so each string is
    // freed after it was copied and the array after the loop.
    for (char** s = strv; s != nullptr && *s != nullptr; ++s, ++n) {
        text += " " + zelk::test::bus_token(*s);
        out->push_back(*s);
        std::free(*s);
    }
    std::free(strv);
    return " " + std::to_string(n) + text;
}

// Answers m with an array of rows of type row, each appended by
// append(reply, row) from rows.
template <class Rows, class Append>
int reply_rows(sd_bus_message* m, const char* row, const Rows& rows, Append append)
{
    // After a failure the remaining steps are skipped, the reply is released, and the negative
    // result goes back to sd-bus, which answers the caller with an error. A null reply may be
    // released too.
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', row);
    for (const auto& each : rows) {
        if (r < 0)
            break;
        r = append(reply, each);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    // A null bus makes sd-bus use the connection the message belongs to, so this serves both
    // services.
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int append_unit_row(sd_bus_message* reply, const Object& u)
{
    // These values stand for a unit without a job. "/" is needed for the path because D-Bus has no
    // empty object path.
    std::uint32_t job = 0;
    std::string job_type;
    std::string job_path = "/";
    // The row has room for one job. The map is ordered by number, so with jobs 3 and 7 for one
    // unit job 3 is shown.
    for (const auto& [id, j] : state.jobs) {
        if (j.properties.at("Unit")[0] == u.name) {
            job = id;
            job_type = text_of(j, "JobType");
            job_path = j.path;
            break;
        }
    }
    return sd_bus_message_append(reply, "(ssssssouso)", u.name.c_str(),
                                 text_of(u, "Description").c_str(), text_of(u, "LoadState").c_str(),
                                 text_of(u, "ActiveState").c_str(), text_of(u, "SubState").c_str(),
                                 "", u.path.c_str(), job, job_type.c_str(), job_path.c_str());
}

int list_units(sd_bus_message* m, void*, sd_bus_error*)
{
    std::vector<std::string> states;
    std::vector<std::string> patterns;
    std::string args;
    // One handler serves both methods. For plain ListUnits the two filters stay empty, and an
    // empty filter lets every unit through.
    bool by_patterns = std::strcmp(sd_bus_message_get_member(m), "ListUnitsByPatterns") == 0;
    if (by_patterns) {
        // The arrays must be read in the order of the signature, states and then patterns.
        args = read_strings(m, &states);
        args += read_strings(m, &patterns);
    }
    record("systemd1", m, args);
    std::vector<const Object*> listed;
    for (const auto& [name, u] : state.units) {
        // A unit is listed when one of the states equals its load, active or sub state and one of
        // the patterns matches its name. States "active" and "failed" therefore list units that
        // are either.
        bool state_ok = states.empty();
        for (const std::string& s : states)
            state_ok = state_ok || s == text_of(u, "LoadState") || s == text_of(u, "ActiveState") ||
                       s == text_of(u, "SubState");
        bool name_ok = patterns.empty();
        // FNM_NOESCAPE makes a backslash an ordinary character, as unit names hold escapes such as
        // \x2d.
        for (const std::string& p : patterns)
            name_ok = name_ok || fnmatch(p.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
        if (state_ok && name_ok)
            listed.push_back(&u);
    }
    return reply_rows(m, "(ssssssouso)", listed, [](sd_bus_message* reply, const Object* u) {
        return append_unit_row(reply, *u);
    });
}

// GetUnit and GetSession: the path of the object named, or the service's
// error for a name it does not know, with its text formatted from the name.
int reply_path_of(sd_bus_message* m, sd_bus_error* error, const char* service,
                  const std::map<std::string, Object>& objects, const char* unknown,
                  const char* text)
{
    // Points into the message and is valid as long as m is, which covers this whole call.
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0)
        return r;
    // Recorded before the lookup, so a call for an unknown name is in the record too.
    record(service, m, " " + zelk::test::bus_token(name));
    auto it = objects.find(name);
    if (it == objects.end())
        return sd_bus_error_setf(error, unknown, text, name);
    return sd_bus_reply_method_return(m, "o", it->second.path.c_str());
}

int get_unit(sd_bus_message* m, void*, sd_bus_error* error)
{
    return reply_path_of(m, error, "systemd1", state.units, "org.freedesktop.systemd1.NoSuchUnit",
                         "Unit %s not loaded.");
}

int list_jobs(sd_bus_message* m, void*, sd_bus_error*)
{
    record("systemd1", m, "");
    return reply_rows(m, "(usssoo)", state.jobs, [](sd_bus_message* reply, const auto& job) {
        const Object& j = job.second;
        const std::string& unit = j.properties.at("Unit")[0];
        // The last field is the unit's path, worked out from its name, so a job for a unit that is
        // not in the table has one as well.
        return sd_bus_message_append(reply, "(usssoo)", job.first, unit.c_str(),
                                     text_of(j, "JobType").c_str(), text_of(j, "State").c_str(),
                                     j.path.c_str(), unit_path(unit).c_str());
    });
}

// Serves Subscribe and Unsubscribe, told apart by the member name. Both act on the sender of the
// message, so a client can end only its own subscription.
int subscribe(sd_bus_message* m, void*, sd_bus_error* error)
{
    record("systemd1", m, "");
    if (std::strcmp(sd_bus_message_get_member(m), "Subscribe") == 0) {
        // Negative is a failure, 0 means that the sender was tracked already, and above 0 that it
        // was added.
        int r = sd_bus_track_add_sender(state.subscribed, m);
        if (r < 0)
            return r;
        if (r == 0)
            return sd_bus_error_set(error, "org.freedesktop.systemd1.AlreadySubscribed",
                                    "Client is already subscribed.");
    } else if (sd_bus_track_remove_sender(state.subscribed, m) <= 0) {
        return sd_bus_error_set(error, "org.freedesktop.systemd1.NotSubscribed",
                                "Client is not subscribed.");
    }
    return sd_bus_reply_method_return(m, nullptr);
}

int list_sessions(sd_bus_message* m, void*, sd_bus_error*)
{
    record("login1", m, "");
    return reply_rows(m, "(susso)", state.sessions, [](sd_bus_message* reply, const auto& session) {
        const Object& s = session.second;
        // User is stored as number and path and Seat as name and path; the list shows the first
        // token of each.
        const Tokens& user = s.properties.at("User");
        const Tokens& seat = s.properties.at("Seat");
        return sd_bus_message_append(
            reply, "(susso)", session.first.c_str(),
            static_cast<std::uint32_t>(std::strtoul(user[0].c_str(), nullptr, 10)),
            text_of(s, "Name").c_str(), seat[0].c_str(), s.path.c_str());
    });
}

int get_session(sd_bus_message* m, void*, sd_bus_error* error)
{
    return reply_path_of(m, error, "login1", state.sessions,
                         "org.freedesktop.login1.NoSuchSession", "No session '%s' known");
}

int list_inhibitors(sd_bus_message* m, void*, sd_bus_error*)
{
    record("login1", m, "");
    return reply_rows(m, "(ssssuu)", state.inhibitors,
                      [](sd_bus_message* reply, const Inhibitor& i) {
                          std::size_t pos = 0;
                          // put() reports with a text, while reply_rows() expects a number that is
                          // negative on failure.
                          return put(reply, "(ssssuu)", i.fields, &pos).empty() ? 0 : -EINVAL;
                      });
}

int schedule_shutdown(sd_bus_message* m, void*, sd_bus_error*)
{
    const char* type = nullptr;
    std::uint64_t usec = 0;
    int r = sd_bus_message_read(m, "st", &type, &usec);
    if (r < 0)
        return r;
    record("login1", m, " " + zelk::test::bus_token(type) + " " + std::to_string(usec));
    // Goes through the same code as a set line, so the value is stored and PropertiesChanged is
    // sent in the same way. The arguments are passed as tokens already split, so no quoting is
    // needed.
    apply({"set", "login", "ScheduledShutdown", type, std::to_string(usec)});
    return sd_bus_reply_method_return(m, nullptr);
}

int cancel_scheduled_shutdown(sd_bus_message* m, void*, sd_bus_error*)
{
    record("login1", m, "");
    // An empty type means that nothing is scheduled, as in the default. The call then returns
    // false, changes nothing and sends no signal.
    bool cancelled = !text_of(state.login_manager, "ScheduledShutdown").empty();
    if (cancelled)
        apply({"set", "login", "ScheduledShutdown", "", "0"});
    return sd_bus_reply_method_return(m, "b", static_cast<int>(cancelled));
}

// The argument is read just to be recorded; the call returns success and nothing else happens.
int power_off(sd_bus_message* m, void*, sd_bus_error*)
{
    int interactive = 0;
    int r = sd_bus_message_read(m, "b", &interactive);
    if (r < 0)
        return r;
    record("login1", m, interactive != 0 ? " true" : " false");
    return sd_bus_reply_method_return(m, nullptr);
}

int get_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void* userdata, sd_bus_error*)
{
    // The object is the one that the find function returned, or the one registered with a
    // manager's vtable.
    const auto* o = static_cast<const Object*>(userdata);
    const PropertyRow* row = find_row(o->kind, o->name, property);
    auto it = o->properties.find(property);
    if (row == nullptr || it == o->properties.end())
        return -ENOENT;
    std::size_t pos = 0;
    // The value is converted from its tokens at each read, so a client sees what the last set line
    // stored.
    return put(reply, row->signature, it->second, &pos).empty() ? 1 : -EINVAL;
}

// The object of a path below prefix in map, or 0.
// The unit of a path, or the end of the units.
std::map<std::string, Object>::iterator unit_at(const char* path)
{
    // Looked up first, because a path of this form does not contain the encoded name and cannot be
    // decoded to it.
    auto long_path = long_paths.find(path);
    if (long_path != long_paths.end())
        return state.units.find(long_path->second);
    char* name = nullptr;
    // 0 means that the path is not below the prefix, as for the manager's own path, and a negative
    // value is a failure; in both cases there is no unit.
    if (sd_bus_path_decode(path, unit_prefix, &name) <= 0)
        return state.units.end();
    auto it = state.units.find(name);
    std::free(name);
    return it;
}

int find_unit(sd_bus*, const char* path, const char* interface, void*, void** found, sd_bus_error*)
{
    auto it = unit_at(path);
    if (it == state.units.end())
        return 0;
    // Three interfaces are registered below the same prefix and sd-bus asks for each of them.
    // Refusing those that do not fit the suffix keeps Timer off a service and Service off a timer.
    bool timer = has_suffix(it->first, ".timer");
    bool service = has_suffix(it->first, ".service");
    if ((std::strcmp(interface, timer_interface) == 0 && !timer) ||
        (std::strcmp(interface, service_interface) == 0 && !service))
        return 0;
    *found = &it->second;
    return 1;
}

int find_job(sd_bus*, const char* path, const char*, void*, void** found, sd_bus_error*)
{
    std::size_t n = std::strlen(job_prefix);
    // The character after the prefix must be the slash, so a longer word that begins with the
    // prefix is not taken for a job.
    if (std::strncmp(path, job_prefix, n) != 0 || path[n] != '/')
        return 0;
    char* end = nullptr;
    unsigned long id = std::strtoul(path + n + 1, &end, 10);
    auto it = state.jobs.find(static_cast<std::uint32_t>(id));
    // The whole rest of the path must be a number, so ".../job/7x" is not found. An empty rest
    // gives 0, which is no job's id.
    if (end == nullptr || *end != '\0' || it == state.jobs.end())
        return 0;
    *found = &it->second;
    return 1;
}

int find_session(sd_bus*, const char* path, const char*, void*, void** found, sd_bus_error*)
{
    char* id = nullptr;
    // The id is stored as written in the table and encoded in the path, so session 2 is found
    // under _32.
    if (sd_bus_path_decode(path, session_prefix, &id) <= 0)
        return 0;
    auto it = state.sessions.find(id);
    std::free(id);
    if (it == state.sessions.end())
        return 0;
    *found = &it->second;
    return 1;
}

// Every incoming call passes here first: the faults of the table, and the
// units that are gone.
int filter(sd_bus_message* m, void*, sd_bus_error*)
{
    // Returning 0 passes a message on to the vtables; signals and replies go that way. Returning 1
    // ends its handling here, so such a call does not reach a handler and is not recorded.
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0)
        return 0;
    const char* member = sd_bus_message_get_member(m);
    const char* path = sd_bus_message_get_path(m);
    auto it = path != nullptr ? unit_at(path) : state.units.end();
    if (it != state.units.end()) {
        const std::string& unit = it->first;
        // Tested before the faults, so a unit that is gone gives its own error even for a method
        // that has a fault. It covers all calls to the object, property reads included.
        if (!it->second.gone.empty()) {
            if (it->second.gone == "org.freedesktop.systemd1.NoSuchUnit")
                sd_bus_reply_method_errorf(m, it->second.gone.c_str(), "Unit %s not loaded.",
                                           unit.c_str());
            else
                sd_bus_reply_method_errorf(m, it->second.gone.c_str(), "Unknown object '%s'.",
                                           path);
            return 1;
        }
    }
    auto fault = member != nullptr ? state.faults.find(member) : state.faults.end();
    if (fault == state.faults.end())
        return 0;
    // A string in place of the declared type lets a test see how a client deals with a reply of
    // the wrong type. The reply does not pass through the vtable, so nothing compares it with the
    // method's signature.
    if (fault->second.how == "wrong")
        sd_bus_reply_method_return(m, "s", "not what was asked for");
    else if (fault->second.how == "error")
        sd_bus_reply_method_errorf(m, fault->second.error_name.c_str(), "%s",
                                   fault->second.error_message.c_str());
    // never: the call stays unanswered.
    return 1;
}

// ----------------------------------------------------------------- vtables

std::vector<sd_bus_vtable> vtable_of(const char* interface)
{
    // Builds the array sd-bus reads for one interface: a start entry, the properties from the
    // table, the methods and signals of the two managers, and an end entry.
    std::vector<sd_bus_vtable> v;
    v.push_back(SD_BUS_VTABLE_START(0));
    // The offset of 0 in each property entry means that get_property() receives the object itself
    // and finds the value by name.
    for (const PropertyRow& row : property_rows)
        if (std::strcmp(row.interface, interface) == 0)
            v.push_back(SD_BUS_PROPERTY(row.name, row.signature, get_property, 0, row.flags));
    // The methods that only look, any user may call, as in systemd; sd-bus
    // refuses the others to a caller without privileges, as polkit refuses
    // an ordinary user a power-off.
    constexpr std::uint64_t anyone = SD_BUS_VTABLE_UNPRIVILEGED;
    if (std::strcmp(interface, manager_interface) == 0) {
        v.push_back(SD_BUS_METHOD_WITH_ARGS("ListUnits", SD_BUS_NO_ARGS,
                                            SD_BUS_RESULT("a(ssssssouso)", units), list_units,
                                            anyone));
        v.push_back(SD_BUS_METHOD_WITH_ARGS(
            "ListUnitsByPatterns", SD_BUS_ARGS("as", states, "as", patterns),
            SD_BUS_RESULT("a(ssssssouso)", units), list_units, anyone));
        v.push_back(SD_BUS_METHOD_WITH_ARGS("GetUnit", SD_BUS_ARGS("s", name),
                                            SD_BUS_RESULT("o", unit), get_unit, anyone));
        v.push_back(SD_BUS_METHOD_WITH_ARGS("ListJobs", SD_BUS_NO_ARGS,
                                            SD_BUS_RESULT("a(usssoo)", jobs), list_jobs, anyone));
        v.push_back(SD_BUS_METHOD("Subscribe", nullptr, nullptr, subscribe, anyone));
        v.push_back(SD_BUS_METHOD("Unsubscribe", nullptr, nullptr, subscribe, anyone));
        // The signal entries make the signals show up in introspection; sending one does not go
        // through them.
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("UnitNew", SD_BUS_ARGS("s", id, "o", unit), 0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("UnitRemoved", SD_BUS_ARGS("s", id, "o", unit), 0));
        v.push_back(
            SD_BUS_SIGNAL_WITH_ARGS("JobNew", SD_BUS_ARGS("u", id, "o", job, "s", unit), 0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS(
            "JobRemoved", SD_BUS_ARGS("u", id, "o", job, "s", unit, "s", result), 0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("StartupFinished",
                                            SD_BUS_ARGS("t", firmware, "t", loader, "t", kernel,
                                                        "t", initrd, "t", userspace, "t", total),
                                            0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("Reloading", SD_BUS_ARGS("b", active), 0));
    }
    if (std::strcmp(interface, login_interface) == 0) {
        v.push_back(SD_BUS_METHOD_WITH_ARGS("GetSession", SD_BUS_ARGS("s", session_id),
                                            SD_BUS_RESULT("o", object_path), get_session, anyone));
        v.push_back(SD_BUS_METHOD_WITH_ARGS("ListSessions", SD_BUS_NO_ARGS,
                                            SD_BUS_RESULT("a(susso)", sessions), list_sessions,
                                            anyone));
        v.push_back(SD_BUS_METHOD_WITH_ARGS("ListInhibitors", SD_BUS_NO_ARGS,
                                            SD_BUS_RESULT("a(ssssuu)", inhibitors), list_inhibitors,
                                            anyone));
        v.push_back(SD_BUS_METHOD_WITH_ARGS("PowerOff", SD_BUS_ARGS("b", interactive),
                                            SD_BUS_NO_RESULT, power_off, 0));
        v.push_back(SD_BUS_METHOD_WITH_ARGS("ScheduleShutdown", SD_BUS_ARGS("s", type, "t", usec),
                                            SD_BUS_NO_RESULT, schedule_shutdown, 0));
        v.push_back(SD_BUS_METHOD_WITH_ARGS("CancelScheduledShutdown", SD_BUS_NO_ARGS,
                                            SD_BUS_RESULT("b", cancelled),
                                            cancel_scheduled_shutdown, 0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("SessionNew",
                                            SD_BUS_ARGS("s", session_id, "o", object_path), 0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("SessionRemoved",
                                            SD_BUS_ARGS("s", session_id, "o", object_path), 0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("PrepareForShutdown", SD_BUS_ARGS("b", start), 0));
        v.push_back(SD_BUS_SIGNAL_WITH_ARGS("PrepareForSleep", SD_BUS_ARGS("b", start), 0));
    }
    // sd-bus has no length for the array and reads until this entry.
    v.push_back(SD_BUS_VTABLE_END);
    return v;
}

// ------------------------------------------------------------------- main

int fail(const std::string& what)
{
    std::fprintf(stderr, "zelk-standin-bus: %s\n", what.c_str());
    return 2;
}

// Opens a connection of its own and takes the name on it; returns "" or what went wrong.
// set_bus_client makes sd-bus introduce itself to the bus, without which no name can be requested.
std::string connect(const char* address, const char* name, sd_bus** bus)
{
    int r = sd_bus_new(bus);
    if (r >= 0)
        r = sd_bus_set_address(*bus, address);
    if (r >= 0)
        r = sd_bus_set_bus_client(*bus, 1);
    if (r >= 0)
        r = sd_bus_start(*bus);
    // With flags 0 the request neither waits in a queue nor replaces an owner, so it fails if
    // another program holds the name.
    if (r >= 0)
        r = sd_bus_request_name(*bus, name, 0);
    return r < 0 ? std::string("cannot take ") + name + " on " + address + ": " + std::strerror(-r)
                 : "";
}

// Input that does not end in a newline yet. A read can stop in the middle of a line, so the rest
// is kept here until the next one.
std::string pending_input;

int on_input(sd_event_source* source, int fd, uint32_t, void*)
{
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return 0;
    // The end of input, or an error other than an interruption, leaves the event loop with
    // success. A last line without its newline is not applied.
    if (n <= 0)
        return sd_event_exit(sd_event_source_get_event(source), 0);
    pending_input.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_input.find('\n')) != std::string::npos;) {
        std::string line = pending_input.substr(0, end);
        pending_input.erase(0, end + 1);
        Tokens tokens;
        // Not a line of the table, so it is handled before the split. The signals may still wait
        // in sd-bus's queues, and flushing both connections first is what lets a test rely on
        // "synced".
        if (line == "sync") {
            sd_bus_flush(state.systemd);
            sd_bus_flush(state.login);
            std::fputs("synced\n", stdout);
            std::fflush(stdout);
            continue;
        }
        std::string e = split(line, &tokens) ? apply(tokens) : "a quote is not closed";
        if (!e.empty()) {
            // Errors go to standard output, where a test already reads the answers, and the
            // program goes on serving.
            std::fprintf(stdout, "error: %s: %s\n", line.c_str(), e.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* address = nullptr;
    const char* table = nullptr;
    const char* record_path = nullptr;
    // Options are taken in pairs of name and value, and the loop stops before a last word that has
    // no partner.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--address") == 0)
            address = argv[i + 1];
        else if (std::strcmp(argv[i], "--table") == 0)
            table = argv[i + 1];
        else if (std::strcmp(argv[i], "--record") == 0)
            record_path = argv[i + 1];
        else
            return fail(std::string("unknown option ") + argv[i]);
    }
    // argc counts the program's name, so complete pairs make it odd; an even argc means that an
    // option came without its value.
    if (address == nullptr || table == nullptr || argc % 2 == 0)
        return fail("usage: zelk-standin-bus --address ADDRESS --table FILE [--record FILE]");
    if (record_path != nullptr) {
        state.record = ::open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (state.record < 0)
            return fail(std::string(record_path) + ": " + std::strerror(errno));
    }

    // Made before the table is read, because its set lines may name manager and login.
    state.manager = make_object(Kind::manager, "manager", systemd_path);
    state.login_manager = make_object(Kind::login, "login", login_path);
    FILE* f = std::fopen(table, "r");
    if (f == nullptr)
        return fail(std::string(table) + ": " + std::strerror(errno));
    char* line = nullptr;
    std::size_t size = 0;
    int number = 0;
    std::string errors;
    // getline() enlarges and reuses one buffer, so each line is copied out and the buffer is freed
    // once after the loop.
    for (ssize_t n; (n = getline(&line, &size, f)) >= 0;) {
        ++number;
        std::string text(line, static_cast<std::size_t>(n));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        Tokens tokens;
        std::string e = split(text, &tokens) ? apply(tokens) : "a quote is not closed";
        // Errors are gathered and not reported one by one, so a single run shows all bad lines of
        // a table with their numbers.
        if (!e.empty())
            errors += std::string(table) + ":" + std::to_string(number) + ": " + e + "\n";
    }
    std::free(line);
    std::fclose(f);
    if (!errors.empty()) {
        // fail() adds a newline itself, so the last one is dropped.
        errors.pop_back();
        return fail("the table is refused:\n" + errors);
    }

    // The bus is joined after the table has been accepted, so a refused table never takes a name.
    std::string e = connect(address, "org.freedesktop.systemd1", &state.systemd);
    if (e.empty())
        e = connect(address, "org.freedesktop.login1", &state.login);
    if (!e.empty())
        return fail(e);
    // Tied to the systemd connection, since that is where the calls to Subscribe come in. No
    // handler is given: a client that leaves just lowers the count.
    sd_bus_track_new(state.systemd, &state.subscribed, nullptr, nullptr);

    // sd-bus keeps pointers into these arrays instead of copying them, so they are static and must
    // not be changed after they are registered.
    static const std::vector<sd_bus_vtable> manager = vtable_of(manager_interface);
    static const std::vector<sd_bus_vtable> unit = vtable_of(unit_interface);
    static const std::vector<sd_bus_vtable> timer = vtable_of(timer_interface);
    static const std::vector<sd_bus_vtable> service = vtable_of(service_interface);
    static const std::vector<sd_bus_vtable> job = vtable_of(job_interface);
    static const std::vector<sd_bus_vtable> login = vtable_of(login_interface);
    static const std::vector<sd_bus_vtable> session = vtable_of(session_interface);
    int r = 0;
    // Keeps the first failure and ignores later results, so one test after all the calls is
    // enough.
    auto ok = [&r](int result) { r = r < 0 ? r : result; };
    ok(sd_bus_add_filter(state.systemd, nullptr, filter, nullptr));
    ok(sd_bus_add_filter(state.login, nullptr, filter, nullptr));
    ok(sd_bus_add_object_vtable(state.systemd, nullptr, systemd_path, manager_interface,
                                manager.data(), &state.manager));
    // A fallback vtable covers all paths below its prefix and asks find_unit() at each call, so
    // units added or removed later need no registration.
    ok(sd_bus_add_fallback_vtable(state.systemd, nullptr, unit_prefix, unit_interface, unit.data(),
                                  find_unit, nullptr));
    ok(sd_bus_add_fallback_vtable(state.systemd, nullptr, unit_prefix, timer_interface,
                                  timer.data(), find_unit, nullptr));
    ok(sd_bus_add_fallback_vtable(state.systemd, nullptr, unit_prefix, service_interface,
                                  service.data(), find_unit, nullptr));
    ok(sd_bus_add_fallback_vtable(state.systemd, nullptr, job_prefix, job_interface, job.data(),
                                  find_job, nullptr));
    ok(sd_bus_add_object_vtable(state.login, nullptr, login_path, login_interface, login.data(),
                                &state.login_manager));
    ok(sd_bus_add_fallback_vtable(state.login, nullptr, session_prefix, session_interface,
                                  session.data(), find_session, nullptr));
    sd_event* event = nullptr;
    ok(sd_event_default(&event));
    ok(sd_bus_attach_event(state.systemd, event, 0));
    ok(sd_bus_attach_event(state.login, event, 0));
    // Watches standard input in the same loop as the two connections, so a changed line and a
    // D-Bus call are never handled at the same time. With no source asked for, the event loop
    // keeps and frees it.
    ok(sd_event_add_io(event, nullptr, 0, EPOLLIN, on_input, nullptr));
    if (r < 0)
        return fail(std::string("cannot serve: ") + std::strerror(-r));
    // Set before "ready" is printed, so the first line a test sends after reading that word
    // already causes signals.
    state.serving = true;
    // Calls that arrived since the names were taken wait until the loop runs, so they too are
    // answered from the complete table.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    r = sd_event_loop(event);
    // Flushes before closing, so replies and signals still queued when the input ends reach the
    // bus.
    sd_bus_flush_close_unref(state.systemd);
    sd_bus_flush_close_unref(state.login);
    sd_event_unref(event);
    return r < 0 ? 2 : 0;
}
