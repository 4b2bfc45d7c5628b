#pragma once
// A serial dispatch queue: work runs one item at a time, in the order posted, on threads of
// a ThreadPool (an Asio strand on the pool). Used wherever work must stay in order, such as
// the USB listener's event queue.
//
// The queue object may be destroyed while work is pending: that work still runs (it does not
// refer to the SerialQueue object), so work must hold what it needs itself.

#include <functional>
#include <memory>
#include <string>

#include "Foundation/ThreadPool.hpp"

namespace Foundation {

class SerialQueue {
public:
    using Work = std::function<void()>;

    explicit SerialQueue(std::string label, ThreadPool& pool = ThreadPool::shared());
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    // Queues work; returns at once, also when called from this queue's own work (the new
    // item then runs after the current one). Thread-safe.
    void async(Work work);

    // Runs work on the queue and waits for it. Called from this queue's own work it runs
    // inline. Must not be called from a pool thread that the queue's pending work needs.
    void sync(const Work& work);

    // True while the caller runs inside this queue's work.
    bool isCurrent() const;

    // The Asio strand behind the queue (see Foundation/AsioExecutors.hpp); opaque here.
    struct Impl;
    Impl& impl();

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Foundation
