#pragma once
// At most N requests hold a connection at once; the rest wait and start in arrival order.
// Nothing blocks: a waiting request is a queued start function.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace SonavelConnect {

class RequestLimiter {
public:
    explicit RequestLimiter(std::size_t limit) : limit_(limit) {}

    // Runs `start` now (on this thread) when a place is free, else when one is released.
    void acquire(std::function<void()> start) {
        {
            std::lock_guard lock(mutex_);
            if (inFlight_ >= limit_) {
                waiting_.push_back(std::move(start));
                return;
            }
            ++inFlight_;
        }
        start();
    }

    // Hands the place to the first waiting request, or frees it.
    void release() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --inFlight_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next();
    }

    std::size_t inFlight() const {
        std::lock_guard lock(mutex_);
        return inFlight_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

private:
    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t inFlight_ = 0;
    std::deque<std::function<void()>> waiting_;
};

} // namespace SonavelConnect
