// SPDX-License-Identifier: MIT
// The controller daemon's stand-in.

#include "standins/daemon.h"

#include "standins/sandbox.h"
#include "standins/text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zelk::test
{

namespace
{

constexpr const char* directory = "/tmp/PAVOLD";
constexpr const char* input_fifo = "/tmp/PAVOLD/pavold_in_fifo";
constexpr const char* output_fifo = "/tmp/PAVOLD/pavold_out_fifo";

std::size_t record_length(std::uint8_t code)
{
    switch (code) {
    case 0x04:
        return 5;
    case 0x06:
    case 0x07:
        return 2;
    default:
        return 1;
    }
}

} // namespace

DaemonStandin::~DaemonStandin()
{
    for (int fd : {in_, out_, filler_})
        if (fd >= 0)
            ::close(fd);
    if (created_) {
        unlink(input_fifo);
        unlink(output_fifo);
        rmdir(directory);
    }
}

bool DaemonStandin::create()
{
    if (!in_sandbox()) {
        errno = EPERM;
        return false;
    }
    if (mkdir(directory, 0755) != 0 && errno != EEXIST)
        return false;
    created_ = true;
    // Open to every user, whatever the umask, as a daemon serving them all.
    return mkfifo(input_fifo, 0666) == 0 && mkfifo(output_fifo, 0666) == 0 &&
           chmod(input_fifo, 0666) == 0 && chmod(output_fifo, 0666) == 0;
}

bool DaemonStandin::listen(Replies replies)
{
    // Both read-write: the input FIFO then never reads as hung up between
    // two tools, and the output FIFO opens while no tool reads it.
    in_ = ::open(input_fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (replies == Replies::short_lived)
        return in_ >= 0;
    out_ = ::open(output_fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return in_ >= 0 && out_ >= 0;
}

void DaemonStandin::close_input()
{
    if (in_ >= 0)
        ::close(in_);
    in_ = -1;
}

bool DaemonStandin::reopen_input()
{
    if (in_ < 0)
        in_ = ::open(input_fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return in_ >= 0;
}

Bytes DaemonStandin::receive(std::chrono::milliseconds limit)
{
    pollfd fd{in_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0)
        return {};
    return take();
}

Bytes DaemonStandin::take()
{
    Bytes bytes;
    std::uint8_t buffer[4096];
    ssize_t n;
    while ((n = ::read(in_, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

bool DaemonStandin::reply(const Bytes& bytes)
{
    if (out_ >= 0)
        return ::write(out_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // Needs a reader, the tool waiting for the reply.
    int writer = ::open(output_fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0)
        return false;
    bool whole = ::write(writer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(writer);
    return whole;
}

bool DaemonStandin::fill_input()
{
    filler_ = ::open(input_fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler_ < 0)
        return false;
    static const std::uint8_t chunk[4096] = {};
    while (::write(filler_, chunk, sizeof chunk) > 0) {
    }
    while (::write(filler_, chunk, 1) > 0) {
    }
    return errno == EAGAIN;
}

Bytes answer_get_temp(DaemonStandin& daemon, const std::vector<Reply>& replies,
                      std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes received;
    bool asked = false;
    while (!asked && std::chrono::steady_clock::now() < deadline) {
        Bytes bytes = daemon.receive(std::chrono::milliseconds(5));
        received.insert(received.end(), bytes.begin(), bytes.end());
        for (const Bytes& record : split_records(received))
            asked = asked || (record.size() == 2 && record[0] == 0x06);
    }
    if (!asked)
        return received;
    for (const Reply& reply : replies) {
        std::this_thread::sleep_for(reply.after);
        daemon.reply(reply.bytes);
    }
    return received;
}

std::vector<Bytes> split_records(const Bytes& bytes)
{
    std::vector<Bytes> records;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = record_length(bytes[i]);
        if (n > bytes.size() - i)
            n = bytes.size() - i;
        records.emplace_back(bytes.begin() + static_cast<long>(i),
                             bytes.begin() + static_cast<long>(i + n));
        i += n;
    }
    return records;
}

std::string describe_record(const Bytes& record, std::time_t now)
{
    char line[160];
    if (record.size() == 5 && record[0] == 0x04) {
        auto delay = static_cast<std::int32_t>(std::uint32_t{record[1]} << 24 |
                                               std::uint32_t{record[2]} << 16 |
                                               std::uint32_t{record[3]} << 8 | record[4]);
        std::time_t at = now + delay;
        std::tm tm{};
        localtime_r(&at, &tm);
        char moment[40];
        std::strftime(moment, sizeof moment, "%d.%m.%Y, %H:%M:%S", &tm);
        std::snprintf(line, sizeof line, "SetTimer: wake the PC in %d seconds, at %s", delay,
                      moment);
    } else if (record.size() == 1 && record[0] == 0x05) {
        std::snprintf(line, sizeof line, "ClearTimer: no wake-up");
    } else if (record.size() == 2 && record[0] == 0x06) {
        std::snprintf(line, sizeof line, "GetTemp: temperature asked");
    } else if (record.size() == 2 && record[0] == 0x07) {
        std::snprintf(line, sizeof line, "SetPWM: PWM value %d", record[1]);
    } else {
        std::snprintf(line, sizeof line, "unknown record: %s", hex_bytes(record).c_str());
    }
    return line;
}

} // namespace zelk::test
