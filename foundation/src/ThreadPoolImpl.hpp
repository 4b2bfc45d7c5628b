#pragma once
// Private: the Asio objects behind ThreadPool and SerialQueue.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "Foundation/SerialQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "WorkerThreads.hpp"

namespace Foundation {

// The pool's threads are its own (attached to an Asio pool that starts none), so each one runs
// the thread-exit hooks as it ends.
struct ThreadPool::Impl {
    explicit Impl(std::size_t n) : threadCount(n) {}
    ~Impl();
    // Starts the threads; each holds `self` while it runs, so a pool released by its own work
    // outlives that work.
    void start(const std::shared_ptr<Impl>& self);
    // Lets the threads finish what was posted, then joins them (once).
    void finish();
    // Drops work not yet begun and joins the threads that end within `bound`; the others are
    // left running (process exit only).
    void stopFor(std::chrono::milliseconds bound);

    std::size_t threadCount;
    boost::asio::thread_pool pool{0};
    detail::WorkerThreads workers; // after the pool: joined before it goes
    std::mutex mutex;
    bool finished = false;
};

struct SerialQueue::Impl {
    Impl(std::string l, boost::asio::thread_pool::executor_type executor)
        : label(std::move(l)), strand(boost::asio::make_strand(executor)) {}
    std::string label;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

// Runs work and swallows what it throws: a worker thread must outlive a faulty item.
template <class Work>
void runGuarded(Work& work) noexcept {
    try {
        if (work) work();
    } catch (...) {
    }
}

} // namespace Foundation
