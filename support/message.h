// SPDX-License-Identifier: MIT
// Leveled message output: standard output, standard error or the system log.
//
// Levels are the system-log priorities, by their names in <syslog.h>
// (LOG_ERR 3, LOG_NOTICE 5, LOG_INFO 6, LOG_DEBUG 7).  LOG_EMERG to
// LOG_WARNING go to standard error behind "progname: ", LOG_NOTICE and
// LOG_INFO to standard output as they are; anything above LOG_INFO,
// negative levels included, is dropped.  Once _to_syslog is set every
// message goes to the system log instead, at priority = level.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <syslog.h>

namespace zelk
{

// The tool's name as invoked; set from argv[0] before the first message.
extern const char* progname;

// 1 once --syslog was given; never reset.
extern int _to_syslog;

// Where one message goes: standard output or error (fd 1 or 2), behind
// "progname: " when prefixed; or, with fd -1, the system log at priority.
struct MessageTarget {
    int fd;
    bool prefixed;
    int priority;
};

// A program's own writer of its messages, in place of stdio and
// syslog(3): the fan control's, which never waits long on its output.
using MessageWriter = void (*)(const MessageTarget& target, const char* format, va_list args);

// Null (the tools) until a program sets it; never reset.
extern MessageWriter message_writer;

// Prints one message; the format carries its own line end.
void nvprintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes text as it stands to standard error (through message_writer
// when one is set), whatever the mode.
void print_plain_error(const char* text);

// Reports a command that did not go out: what at LOG_ERR, then the
// system error number saved right after the failed write.
void report_failed_write(const char* what, int error);

// The allocator the system-log path grows its buffer with (realloc's shape).
using Resize = void* (*)(void*, std::size_t);

// nvprintf with the allocator named; nvprintf itself uses std::realloc.
void vnvprintf(Resize resize, int level, const char* format, va_list args);

// A message formatted into a heap buffer of its own.
struct HeapText {
    char* text;       // the message, or null when an allocation failed
    std::size_t size; // the buffer's size, or the size that could not be had
    int attempts;     // formatting attempts made
};

// Formats into a buffer that starts at 100 bytes: it doubles while the
// formatter fails and grows to the reported length + 1 while the text does
// not fit.  Returns the text, to be released with free(), or a null text
// with the size whose allocation failed (the buffer is then released).
HeapText format_on_heap(Resize resize, const char* format, va_list args);

} // namespace zelk
