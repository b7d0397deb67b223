// SPDX-License-Identifier: MIT
// A notification socket of the test's own, in the place of the service
// manager's: it keeps every datagram a program sends to $NOTIFY_SOCKET,
// with the time it came.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test
{

class NotifySink
{
public:
    using Clock = std::chrono::steady_clock;

    struct Message {
        Clock::time_point at;
        std::string text;
    };

    // Binds address, a path or "@name" in the abstract namespace, as
    // $NOTIFY_SOCKET gives it, and starts reading.  ok() tells whether that
    // worked.
    explicit NotifySink(std::string address);
    ~NotifySink();
    NotifySink(const NotifySink&) = delete;
    NotifySink& operator=(const NotifySink&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& address() const { return address_; }

    // Every datagram so far, in order.
    std::vector<Message> messages();

    // Waits until a datagram holds the line given; false when limit passed.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit);

private:
    void serve();

    std::string address_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<Message> messages_;
    std::thread thread_;
};

// Whether text, lines NAME=VALUE, holds line as one of them.
bool has_line(const std::string& text, const std::string& line);

} // namespace zelk::test
