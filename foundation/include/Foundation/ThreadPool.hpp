#pragma once
// A small pool of worker threads: the global concurrent queue of this program.
//
// Operation queues, serial queues and concurrent work (JSON decoding, file work) run on
// ThreadPool::shared(). Work posted here must not block waiting for other work of the same
// pool: the pool is small (2 to 4 threads), so such waits can starve it. Long waits belong
// on the network io_context or in asynchronous operations; work that must block on outside
// events (a route handler reading its request body as it arrives) goes to blockingWork(), and
// walks of folders the user named (which a dead mount can hang for good) to fileWalks().
//
// Every thread of a pool runs the thread-exit hooks (Foundation/ThreadExit.hpp) as it ends.

#include <cstddef>
#include <functional>
#include <memory>

namespace Foundation {

class ThreadPool {
public:
    using Work = std::function<void()>;

    // A pool with `threadCount` threads (at least 1).
    explicit ThreadPool(std::size_t threadCount);
    // Waits for posted work to finish, then joins the threads.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool, made on first use with 2 to 4 threads; it lives until the
    // process ends (never destroyed, so work in flight at exit does not touch freed state).
    static ThreadPool& shared();

    // The process-wide pool for work that may wait on outside events for as long as they take
    // (a route handler blocked on its request body): a fixed set of threads apart from
    // shared(), so that such waits never hold the threads other work needs. Work beyond its
    // threads waits its turn. Made on first use, lives until the process ends like shared().
    static ThreadPool& blockingWork();
    static constexpr std::size_t blockingWorkThreads = 8;

    // The process-wide pool for walks of the file system that the user asked for (the folders of
    // a drop), which can hang for good on a dead network mount: apart from blockingWork(), so a
    // hung walk never holds a thread that a key-pair read or a route handler needs. Its threads
    // are fixed, so hung walks never make more; each caller walks on a SerialQueue of its own
    // over it, so that one caller's hung walk holds one thread and only that caller's later
    // walks. Made on first use, lives until the process ends like shared().
    static ThreadPool& fileWalks();
    static constexpr std::size_t fileWalkThreads = 8;

    // Runs `work` on one of the threads, later. Thread-safe. An exception that escapes the
    // work is swallowed so that the thread lives on.
    void post(Work work);

    // True on one of this pool's threads.
    bool isPoolThread() const;

    std::size_t threadCount() const;

    // Stops taking work and waits for what was posted (called by the destructor). Called on
    // one of the pool's own threads, that thread is left to end on its own.
    void join();

    // The Asio executor behind the pool (see Foundation/AsioExecutors.hpp); opaque here.
    struct Impl;
    Impl& impl();

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace Foundation
