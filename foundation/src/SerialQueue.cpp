/*
 * Runs work items one at a time, in the order they were posted, on an Asio strand over a
 * ThreadPool's executor. async() posts an item and returns. sync() posts an item and blocks until
 * it has run, or runs it inline when already on the strand. runGuarded drops whatever an item
 * throws.
 */
#include "Foundation/SerialQueue.hpp"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>

#include "Foundation/AsioExecutors.hpp"
#include "ThreadPoolImpl.hpp"

namespace Foundation {

SerialQueue::SerialQueue(std::string label, ThreadPool& pool)
    : impl_(std::make_shared<Impl>(std::move(label), pool.impl().pool.get_executor())) {}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(Work work) {
    boost::asio::post(impl_->strand, [work = std::move(work)]() mutable { runGuarded(work); });
}

void SerialQueue::sync(const Work& work) {
    // Posting from the strand and then waiting would never return, because the strand cannot start
    // the new item until the current one ends.
    if (isCurrent()) {
        auto copy = work;
        runGuarded(copy);
        return;
    }
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    boost::asio::post(impl_->strand, [&] {
        auto copy = work;
        runGuarded(copy);
        // Notified under the lock: the waiter's stack frame (mutex, condition) may be gone
        // as soon as it sees `done`.
        std::lock_guard lock(mutex);
        done = true;
        condition.notify_one();
    });
    std::unique_lock lock(mutex);
    // The predicate also covers an item that finished before the wait began.
    condition.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

SerialQueue::Impl& SerialQueue::impl() { return *impl_; }

boost::asio::strand<boost::asio::thread_pool::executor_type> asioExecutor(SerialQueue& queue) {
    return queue.impl().strand;
}

} // namespace Foundation
