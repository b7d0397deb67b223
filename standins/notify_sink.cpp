// SPDX-License-Identifier: MIT
// The test's own notification socket.

#include "standins/notify_sink.h"

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelk::test
{

NotifySink::NotifySink(std::string address) : address_(std::move(address))
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path with its NUL, an abstract name without one.
    const bool abstract = !address_.empty() && address_[0] == '@';
    if (address_.empty() || address_.size() > sizeof addr.sun_path - (abstract ? 0 : 1))
        return;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (abstract)
        addr.sun_path[0] = '\0';
    else
        unlink(address_.c_str());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

NotifySink::~NotifySink()
{
    if (thread_.joinable()) {
        char stop = 0;
        if (::write(stop_[1], &stop, 1) == 1)
            thread_.join();
        else
            thread_.detach();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0)
            ::close(fd);
    if (fd_ >= 0 && address_[0] != '@')
        unlink(address_.c_str());
}

void NotifySink::serve()
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents != 0)
            return;
        ssize_t n;
        while ((n = recv(fd_, buffer.data(), buffer.size(), 0)) >= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(
                {Clock::now(), std::string(buffer.data(), static_cast<std::size_t>(n))});
        }
    }
}

std::vector<NotifySink::Message> NotifySink::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool NotifySink::wait_for(const std::string& line, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    for (;;) {
        for (const Message& m : messages())
            if (has_line(m.text, line))
                return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool has_line(const std::string& text, const std::string& line)
{
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, end - at, line) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace zelk::test
