// SPDX-License-Identifier: MIT
// Leveled message output, to the standard streams or to the system log.

#include "support/message.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace zelk
{

const char* progname = "";
int _to_syslog = 0;
MessageWriter message_writer = nullptr;

namespace
{

constexpr std::size_t first_size = 100;

std::FILE* stream_for(int level)
{
    return level >= LOG_NOTICE ? stdout : stderr;
}

void print_to_stream(std::FILE* stream, bool prefixed, const char* format, va_list args)
{
    // Standard error is unbuffered: a message that fits a line's buffer
    // goes out, prefix and text, with one write; a longer one (a value of
    // 100 kB quoted back) with two.
    char line[256];
    std::size_t name = std::strlen(progname);
    if (prefixed && name + 2 < sizeof line) {
        std::copy_n(progname, name, line);
        line[name] = ':';
        line[name + 1] = ' ';
        va_list attempt;
        va_copy(attempt, args);
        // The analyzer loses track of a va_list passed down from va_start.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        int n = std::vsnprintf(line + name + 2, sizeof line - name - 2, format, attempt);
        va_end(attempt);
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof line - name - 2) {
            std::fwrite(line, 1, name + 2 + static_cast<std::size_t>(n), stream);
            return;
        }
    }
    if (prefixed)
        std::fprintf(stream, "%s: ", progname);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vfprintf(stream, format, args);
}

} // namespace

HeapText format_on_heap(Resize resize, const char* format, va_list args)
{
    std::size_t size = first_size;
    char* buffer = static_cast<char*>(resize(nullptr, size));
    int attempts = 0;
    while (buffer != nullptr) {
        va_list attempt;
        va_copy(attempt, args);
        // The analyzer loses track of a va_list passed down from va_start.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        int n = std::vsnprintf(buffer, size, format, attempt);
        va_end(attempt);
        ++attempts;
        if (n >= 0 && static_cast<std::size_t>(n) < size)
            return {buffer, size, attempts};
        size = n < 0 ? size * 2 : static_cast<std::size_t>(n) + 1;
        char* grown = static_cast<char*>(resize(buffer, size));
        if (grown == nullptr)
            std::free(buffer);
        buffer = grown;
    }
    return {nullptr, size, attempts};
}

void vnvprintf(Resize resize, int level, const char* format, va_list args)
{
    if (static_cast<unsigned>(level) > LOG_INFO)
        return;
    if (message_writer != nullptr) {
        const bool to_out = level >= LOG_NOTICE;
        MessageTarget target = _to_syslog == 0
                                   ? MessageTarget{to_out ? 1 : 2, level <= LOG_WARNING, 0}
                                   : MessageTarget{-1, false, level};
        message_writer(target, format, args);
        return;
    }
    std::FILE* stream = stream_for(level);

    if (_to_syslog == 0) {
        print_to_stream(stream, level <= LOG_WARNING, format, args);
        return;
    }

    HeapText message = format_on_heap(resize, format, args);
    if (message.text != nullptr) {
        // The text is data: a '%' in it must reach the log unchanged.
        syslog(level, "%s", message.text);
        std::free(message.text);
        return;
    }
    // Out of memory: the message still goes out, on the stream.  The
    // error text is what syslog's %m would give.
    int error = errno;
    syslog(LOG_ERR, "Couldn't allocate enough memory (%d Bytes) for syslog message %s.\n",
           static_cast<int>(message.size), std::strerror(error));
    print_to_stream(stream, true, format, args);
}

void nvprintf(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vnvprintf(std::realloc, level, format, args);
    va_end(args);
}

namespace
{

void write_through(const MessageTarget& target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void write_through(const MessageTarget& target, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    message_writer(target, format, args);
    va_end(args);
}

} // namespace

void print_plain_error(const char* text)
{
    if (message_writer != nullptr)
        write_through({2, false, 0}, "%s", text);
    else
        // fwrite, as the stream path writes: every function a tool
        // imports costs its start a lookup.
        std::fwrite(text, 1, std::strlen(text), stderr);
}

void report_failed_write(const char* what, int error)
{
    nvprintf(LOG_ERR, "%s", what);
    nvprintf(LOG_ERR, "errorcode is %d.\n", error);
}

} // namespace zelk
