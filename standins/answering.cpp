// SPDX-License-Identifier: MIT
// The answering stand-in daemon.

#include "standins/answering.h"

#include <poll.h>

namespace zelk::test
{

AnsweringDaemon::AnsweringDaemon(std::vector<int> temperatures)
    : temperatures_(std::move(temperatures))
{
    // Only serve() changes away_, so go_away() needs ok() to be true: without the thread its wait
    // would not end.
    ok_ = daemon_.create() && daemon_.listen();
    if (ok_)
        thread_ = std::thread([this] { serve(); });
}

AnsweringDaemon::~AnsweringDaemon()
{
    // The flag has to be set before the join, since serve() ends only when it sees it at the start
    // of a pass.
    done_ = true;
    if (thread_.joinable())
        thread_.join();
}

void AnsweringDaemon::vanish_after(int request, std::chrono::milliseconds time)
{
    std::lock_guard<std::mutex> lock(mutex_);
    vanish_request_ = request;
    vanish_time_ = time;
}

void AnsweringDaemon::answer_late(std::chrono::milliseconds delay)
{
    // Answers already queued keep the time they were given.
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

void AnsweringDaemon::go_away()
{
    want_away_ = true;
    while (away_ != true)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AnsweringDaemon::come_back()
{
    want_away_ = false;
    while (away_ != false)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Only this thread touches the stand-in's descriptors; the lock guards
// what the test reads, and is never held while waiting.
void AnsweringDaemon::serve()
{
    while (!done_) {
        if (want_away_ != away_) {
            if (want_away_)
                daemon_.close_input();
            else
                daemon_.reopen_input();
            // Set after the input was closed or reopened, because go_away() and come_back() return
            // as soon as they see it change.
            away_ = want_away_.load();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto now = Clock::now();
            // Answers leave in the order they were queued, and also while the daemon is away, as
            // this comes before the away check.
            while (!due_.empty() && due_.front().at <= now) {
                daemon_.reply(due_.front().bytes);
                due_.erase(due_.begin());
            }
        }
        if (away_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd fd{daemon_.input(), POLLIN, 0};
        if (poll(&fd, 1, 5) <= 0) {
            ++idle_passes_;
            continue;
        }
        auto now = Clock::now();
        // The tools write each record with one call, whole into the pipe.
        std::vector<Bytes> records = split_records(daemon_.take());
        std::chrono::milliseconds vanish{0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Bytes& record : records) {
                records_.push_back({now, record});
                // Other records, SetPWM among them, are kept but neither counted nor answered.
                if (record.size() != 2 || record[0] != 0x06)
                    continue;
                std::size_t n = request_count_++;
                // With temperatures {40, 50} the requests get 40, 50, 50 and so on; an empty list
                // leaves every request silent.
                int t =
                    temperatures_.empty()
                        ? silent
                        : temperatures_[n < temperatures_.size() ? n : temperatures_.size() - 1];
                if (t != silent) {
                    Bytes answer{0x06, static_cast<std::uint8_t>(t)};
                    if (delay_.count() > 0)
                        due_.push_back({now + delay_, answer});
                    else
                        daemon_.reply(answer);
                    answered_.push_back(t);
                }
                // The absence is only noted here and slept through after the lock is released, so
                // that the test can still take mutex_ meanwhile. The count passes the number once,
                // so it happens once.
                if (vanish_request_ != 0 &&
                    request_count_ == static_cast<std::size_t>(vanish_request_))
                    vanish = vanish_time_;
            }
        }
        changed_.notify_all();
        if (vanish.count() > 0) {
            daemon_.close_input();
            std::this_thread::sleep_for(vanish);
            daemon_.reopen_input();
        }
    }
}

bool AnsweringDaemon::wait_for_requests(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first sleep, so requests that came before the call count
    // too.
    return changed_.wait_for(lock, limit, [&] { return request_count_ >= count; });
}

bool AnsweringDaemon::wait_for_pwm(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const Record& r : records_)
            n += r.bytes.size() == 2 && r.bytes[0] == 0x07;
        return n >= count;
    });
}

void AnsweringDaemon::settle()
{
    // A pass that began after this call and found the pipe empty.
    unsigned start = idle_passes_;
    // One idle pass is not enough, as its poll may have begun before the call; the second began
    // after it. With start at 7 the wait ends at 9. While the daemon is away or done the counter
    // stands still, hence the other two conditions.
    while (!done_ && away_ != true && idle_passes_ < start + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<AnsweringDaemon::Record> AnsweringDaemon::records()
{
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<int> AnsweringDaemon::pwm_values()
{
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> values;
    for (const Record& r : records_)
        if (r.bytes.size() == 2 && r.bytes[0] == 0x07)
            values.push_back(r.bytes[1]);
    return values;
}

std::vector<AnsweringDaemon::Clock::time_point> AnsweringDaemon::requests()
{
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Clock::time_point> times;
    // Requests left silent are included, so this list can be longer than that of answered().
    for (const Record& r : records_)
        if (r.bytes.size() == 2 && r.bytes[0] == 0x06)
            times.push_back(r.at);
    return times;
}

std::vector<int> AnsweringDaemon::answered()
{
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

} // namespace zelk::test
