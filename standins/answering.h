// SPDX-License-Identifier: MIT
// A stand-in daemon that serves a running fan control: it answers each
// GetTemp request with the next temperature of a list, or stays silent,
// and keeps every record it receives with the time it came.
#pragma once

#include "standins/daemon.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::test
{

// No reply to that request.
constexpr int silent = -1;

class AnsweringDaemon
{
public:
    using Clock = std::chrono::steady_clock;

    struct Record {
        Clock::time_point at;
        Bytes bytes;
    };

    // Creates the FIFOs, listens and starts answering: the n-th request
    // gets temperatures[n], every one after the list its last entry.
    // ok() tells whether that worked.
    explicit AnsweringDaemon(std::vector<int> temperatures);
    ~AnsweringDaemon();
    AnsweringDaemon(const AnsweringDaemon&) = delete;
    AnsweringDaemon& operator=(const AnsweringDaemon&) = delete;

    bool ok() const { return ok_; }

    // After answering request number request (from 1), the daemon goes
    // away (no reader on its input FIFO) for the time given.
    void vanish_after(int request, std::chrono::milliseconds time);

    // Goes away now, or comes back.
    void go_away();
    void come_back();

    // From now on each answer goes out delay after its request, as from a
    // daemon that answers too late.
    void answer_late(std::chrono::milliseconds delay);

    // Waits until count GetTemp requests came; false when limit passed.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit);

    // Waits until count SetPWM records came; false when limit passed.
    bool wait_for_pwm(std::size_t count, std::chrono::milliseconds limit);

    // Waits until everything written so far has been read: a pass that
    // finds the pipe empty.  The readers below do it first.
    void settle();

    // Every record so far, in order.
    std::vector<Record> records();

    // The values of the SetPWM records so far.
    std::vector<int> pwm_values();

    // The times of the GetTemp requests so far.
    std::vector<Clock::time_point> requests();

    // The temperatures answered so far, in order (a late one from its
    // request on).
    std::vector<int> answered();

private:
    void serve();

    DaemonStandin daemon_;
    std::vector<int> temperatures_;
    bool ok_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
    std::vector<int> answered_;
    std::size_t request_count_ = 0;
    int vanish_request_ = 0;
    std::chrono::milliseconds vanish_time_{0};
    std::chrono::milliseconds delay_{0};
    std::vector<Record> due_; // answers with the time they go out, in order
    std::atomic<bool> want_away_{false};
    std::atomic<bool> away_{false};
    std::atomic<bool> done_{false};
    std::atomic<unsigned> idle_passes_{0};
    std::thread thread_;
};

} // namespace zelk::test
