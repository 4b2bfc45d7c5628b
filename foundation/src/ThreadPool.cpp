#include "Foundation/ThreadPool.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

#include "Foundation/AsioExecutors.hpp"
#include "ThreadPoolImpl.hpp"

namespace Foundation {

ThreadPool::ThreadPool(std::size_t threadCount)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threadCount, 1))) {}

ThreadPool::~ThreadPool() { join(); }

ThreadPool& ThreadPool::shared() {
    static ThreadPool* pool = [] {
        const std::size_t hardware = std::thread::hardware_concurrency();
        return new ThreadPool(std::clamp<std::size_t>(hardware, 2, 4));
    }();
    return *pool;
}

void ThreadPool::post(Work work) {
    boost::asio::post(impl_->pool, [work = std::move(work)]() mutable { runGuarded(work); });
}

bool ThreadPool::isPoolThread() const { return impl_->pool.get_executor().running_in_this_thread(); }

std::size_t ThreadPool::threadCount() const { return impl_->threadCount; }

void ThreadPool::join() { impl_->pool.join(); }

ThreadPool::Impl& ThreadPool::impl() { return *impl_; }

boost::asio::thread_pool::executor_type asioExecutor(ThreadPool& pool) { return pool.impl().pool.get_executor(); }

} // namespace Foundation
