// SPDX-License-Identifier: MIT
// The reader of a service's settings file.
//
// A settings file is text of KEY=VALUE lines, read and never run.  The
// reader refuses a file it should not trust or is too large before it
// reads a byte of it, then hands each value to the service's table of
// keys.  Each fault goes to the caller's sink as one line, "FILE:LINE: what"
// (or "FILE: what" for the whole file), the moment it is found; the caller
// prints.  Start-up, --check and a reload share it.  Like the rest of the
// shared code it needs nothing of libstdc++ at run time: the file is read
// into a fixed buffer on the stack, and nothing goes on the heap.
//
// A service declares its keys as a table of rows over the struct its
// settings go in, made by text_key, yes_no_key, number_key and own_key
// below; the struct's initial values are the defaults:
//
//     constexpr SettingsKey<PlanSettings> plan_keys[] = {
//         text_key("TIMERS", &PlanSettings::timers),
//         number_key("EARLY", &PlanSettings::early, 0, 86400),
//     };
//
// read() (or parse() for text at hand) stores each sound value where its
// row says and sets lines[i] to the line of keys[i]; line_of() gives a
// key's line by its name, for the checks across keys.  With faults, some
// values may be stored: read into a fresh struct, and copy it over the
// settings in force only when file.faults() is 0.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace zelk
{

// A larger file is refused before it is read.
constexpr std::size_t settings_max_size = 65536;
// The faults handed to the sink; those beyond are only counted.
constexpr int settings_shown_faults = 32;
// A fault line's bytes at most, with its NUL.
constexpr std::size_t settings_fault_length = 512;
// A text value's bytes at most, with its NUL: PATH_MAX.
constexpr std::size_t settings_text_size = 4096;

// Where each fault goes the moment it is found: take(context, line) with
// one whole line, without its newline.
struct FaultSink {
    void (*take)(void* context, const char* line);
    void* context;
};

class SettingsFile;

// The line a value stands on, for a key's own parser to report a fault.
class SettingsLine
{
public:
    SettingsLine(SettingsFile& file, int number) : file_(file), number_(number) {}

    int number() const { return number_; }
    // Reports "FILE:LINE: " followed by the formatted text.
    void fault(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    SettingsFile& file_;
    int number_;
};

// One key of a service's table: its name and where its value goes.  Made
// by number_key, yes_no_key, text_key and own_key below.
template <typename Settings> struct SettingsKey {
    const char* name = nullptr;
    int Settings::*number = nullptr; // a decimal number in low..high
    int low = 0;
    int high = 0;
    bool Settings::*yes_no = nullptr; // "yes" or "no"
    char (Settings::*text)[settings_text_size] = nullptr;
    // For a text: a check of the value before it is kept, false after it
    // reported the fault.
    bool (*check)(std::string_view value, const SettingsLine& line) = nullptr;
    // A parser of the key's own: it stores the value or reports the fault.
    void (*parse)(Settings& settings, std::string_view value, const SettingsLine& line) = nullptr;
};

template <typename Settings>
constexpr SettingsKey<Settings> number_key(const char* name, int Settings::*field, int low,
                                           int high)
{
    SettingsKey<Settings> key{name};
    key.number = field;
    key.low = low;
    key.high = high;
    return key;
}

template <typename Settings>
constexpr SettingsKey<Settings> yes_no_key(const char* name, bool Settings::*field)
{
    SettingsKey<Settings> key{name};
    key.yes_no = field;
    return key;
}

template <typename Settings>
constexpr SettingsKey<Settings>
text_key(const char* name, char (Settings::*field)[settings_text_size],
         bool (*check)(std::string_view value, const SettingsLine& line) = nullptr)
{
    SettingsKey<Settings> key{name};
    key.text = field;
    key.check = check;
    return key;
}

template <typename Settings>
constexpr SettingsKey<Settings> own_key(const char* name, void (*parse)(Settings&, std::string_view,
                                                                        const SettingsLine&))
{
    SettingsKey<Settings> key{name};
    key.parse = parse;
    return key;
}

// The line of the key called name, from the lines that read() or parse()
// filled for keys: 0 when it was not given, or when keys has no such key.
template <typename Settings, std::size_t N>
constexpr int line_of(const SettingsKey<Settings> (&keys)[N], const int (&lines)[N],
                      std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == keys[i].name)
            return lines[i];
    return 0;
}

// Whether c is a blank between words: a space or a tab.
constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A piece of the file as a fault line quotes it: bytes below 0x20, 0x7F,
// the C1 controls (U+0080 to U+009F), bytes that are not UTF-8 and the
// backslash itself escaped ("\x1b", "\xc2\x9b", "\\"), so that the line
// is one plain line that says exactly what the file holds, whatever the
// file holds; the rest as it is.  200 bytes at most, ending after a whole
// character or escape.
struct ShownText {
    char text[201];
};
ShownText shown(std::string_view piece);

// The bytes of text before position at (all of it for npos), and those
// after the byte in that position (none for npos).  string_view's substr would do,
// but it may throw, and that alone links libstdc++'s exception runtime
// into the program.
constexpr std::string_view text_before(std::string_view text, std::size_t at)
{
    return at < text.size() ? std::string_view(text.data(), at) : text;
}
constexpr std::string_view text_after(std::string_view text, std::size_t at)
{
    return at < text.size() ? std::string_view(text.data() + at + 1, text.size() - at - 1)
                            : std::string_view(text.data() + text.size(), 0);
}

// Parses a decimal number of digits only (no sign, no blanks) into *value;
// returns false, leaving *value, when text is not one or is outside
// low..high.
bool parse_decimal(std::string_view text, int low, int high, int* value);

// Parses "yes" or "no" into *value; returns false, leaving *value, for
// anything else.
bool parse_yes_no(std::string_view text, bool* value);

// One settings file being read: its name as the fault lines give it, the
// sink, and the faults found so far.
class SettingsFile
{
public:
    SettingsFile(const char* name, FaultSink sink) : name_(name), sink_(sink) {}

    // Opens the file of that name and parses it into *settings, unless it
    // is refused: one that cannot be opened, is not a regular file, is
    // owned by neither root nor the effective user, is writable by group
    // or others, or is larger than settings_max_size bytes.  lines[i] is
    // set to the line of keys[i], 0 when it is not given.  Returns false
    // when the file was refused (its one fault reported), true when it was
    // parsed, faults or none.
    template <typename Settings, std::size_t N>
    bool read(const SettingsKey<Settings> (&keys)[N], Settings* settings, int (&lines)[N])
    {
        // One byte more than a file may hold: a file that grew after fstat
        // is seen to be too large, and never read further.
        char text[settings_max_size + 1];
        std::size_t length = 0;
        if (!read_text(text, &length))
            return false;
        parse(std::string_view(text, length), keys, settings, lines);
        return true;
    }

    // Opens the file and reads it into text, which holds settings_max_size
    // + 1 bytes, its length in *size, with the refusals of read, and parses
    // nothing: for a file
    // of KEY=VALUE lines that is judged whole before its lines are parsed.
    // Returns false when it was refused (its one fault reported).
    bool read_text(char* text, std::size_t* size);

    // Parses text as read from the file, as read does: each KEY=VALUE line
    // whose key is in keys, given once and without a fault, is stored.
    template <typename Settings, std::size_t N>
    void parse(std::string_view text, const SettingsKey<Settings> (&keys)[N], Settings* settings,
               int (&lines)[N])
    {
        std::fill(std::begin(lines), std::end(lines), 0);
        Lines rest = lines_of(text);
        Entry entry{};
        while (next_entry(rest, &entry)) {
            std::size_t i = 0;
            while (i < N && entry.key != keys[i].name)
                ++i;
            const bool known = i < N;
            if (take_entry(entry, known ? keys[i].name : nullptr, known ? &lines[i] : nullptr))
                store(keys[i], *settings, entry.value, SettingsLine(*this, entry.number));
        }
    }

    // From now on read refuses a file that is not root's, whoever reads it
    // (a state file root writes and ordinary users read, too).
    void require_root() { root_only_ = true; }

    // Reports a fault at line (0: of the whole file) and counts it.
    void fault(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vfault(int line, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // Every fault reported, those beyond settings_shown_faults included.
    int faults() const { return faults_; }

private:
    // The text still to be parsed, and the number of its line before.
    struct Lines {
        std::string_view text;
        int number;
    };

    // One KEY=VALUE line.
    struct Entry {
        int number;             // its line
        std::string_view key;   // without the blanks around it
        std::string_view value; // all after the '='
        bool blanks;            // blanks stood before the key or around the '='
    };

    // The lines of text, a byte-order mark at its start left out.
    static Lines lines_of(std::string_view text);

    // The next KEY=VALUE line of rest into *entry; false at the end of the
    // text.  Blank lines and comments are passed over, and any other line
    // that is none reported.
    bool next_entry(Lines& rest, Entry* entry);

    // Judges entry, whose key is name in the table, its line kept in *line
    // (both null for a key the table lacks): reports a fault of the line
    // and returns false, or notes the line, takes the quotes off the value
    // and returns true for the value to be stored.
    bool take_entry(Entry& entry, const char* name, int* line);

    template <typename Settings>
    static void store(const SettingsKey<Settings>& key, Settings& settings, std::string_view value,
                      const SettingsLine& line)
    {
        if (key.parse != nullptr)
            key.parse(settings, value, line);
        else if (key.number != nullptr)
            store_number(&(settings.*key.number), key.name, key.low, key.high, value, line);
        else if (key.yes_no != nullptr)
            store_yes_no(&(settings.*key.yes_no), key.name, value, line);
        else if (key.text != nullptr)
            store_text(settings.*key.text, key.name, key.check, value, line);
    }

    static void store_number(int* field, const char* name, int low, int high,
                             std::string_view value, const SettingsLine& line);
    static void store_yes_no(bool* field, const char* name, std::string_view value,
                             const SettingsLine& line);
    static void store_text(char* field, const char* name,
                           bool (*check)(std::string_view, const SettingsLine&),
                           std::string_view value, const SettingsLine& line);

    const char* name_;
    FaultSink sink_;
    int faults_ = 0;
    bool root_only_ = false;
};

} // namespace zelk
