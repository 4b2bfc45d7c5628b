#pragma once
// Asio executors of the Foundation queues, for code that already speaks Asio (coroutines,
// timers, strands). Kept apart so that the queue headers stay free of Asio.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Foundation/SerialQueue.hpp"
#include "Foundation/ThreadPool.hpp"

namespace Foundation {

// The pool's executor: work posted through it runs on the pool's threads.
boost::asio::thread_pool::executor_type asioExecutor(ThreadPool& pool);

// The serial queue's strand: work through it is serialised with the queue's own work.
boost::asio::strand<boost::asio::thread_pool::executor_type> asioExecutor(SerialQueue& queue);

} // namespace Foundation
