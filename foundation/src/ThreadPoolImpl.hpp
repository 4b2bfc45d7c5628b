#pragma once
// Private: the Asio objects behind ThreadPool and SerialQueue.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <string>

#include "Foundation/SerialQueue.hpp"
#include "Foundation/ThreadPool.hpp"

namespace Foundation {

struct ThreadPool::Impl {
    explicit Impl(std::size_t n) : threadCount(n), pool(n) {}
    std::size_t threadCount;
    boost::asio::thread_pool pool;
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
