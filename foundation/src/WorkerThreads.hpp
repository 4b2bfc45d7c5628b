#pragma once
// Private: the threads of a worker pool or a loop group, started, ended and joined one way.
//
// A thread runs its work with an alternate signal stack of its own. As it ends, after its other
// thread-local objects are gone, it runs the thread-exit hooks (Foundation/ThreadExit.hpp) and
// then counts as ended, so that nothing it does afterwards can touch a library's state. Threads
// released from one of their own (a pool or group destroyed by its own work) are all left to end
// on their own; the exit handler waits for those, bounded.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace Foundation::detail {

class WorkerThreads {
public:
    WorkerThreads() = default;
    // Joins, as join() does.
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts `count` threads, thread i running `run(i)`. Once. What `run` holds is released on
    // that thread as its work returns: an owner that may be released on one of its own threads
    // lets `run` hold it, so that it outlives that thread's work.
    void start(std::size_t count, const std::function<void(std::size_t)>& run);
    std::size_t size() const { return threads_.size(); }

    // Joins the threads once their work has returned (the owner has made it return). Called on
    // one of them, all are left to end on their own, counted as winding down until they have.
    void join();
    // Waits up to `bound` for every thread to end; joins them when all have, otherwise leaves
    // them all to end on their own (process exit only: one may be busy in work that does not
    // return).
    void joinWithin(std::chrono::milliseconds bound);

    // How many threads of this set have ended; shared with the threads.
    struct Ends;

private:
    std::shared_ptr<Ends> ends_;
    std::vector<std::thread> threads_;
};

// Process-wide accounting of Foundation's threads (ThreadExit.cpp).

// Registers the stopping of a process-wide pool or loop group at exit; the object must never
// be destroyed.
void stopAtExit(void (*stop)());
// A thread is about to be started (`threadStartFailed` if it was not).
void threadStarting();
void threadStartFailed() noexcept;
// The calling thread, about to end: runs the hooks; then it counts as ended.
void runThreadExitHooks() noexcept;
void threadEnded(bool windingDown) noexcept;
// `count` threads left to end on their own from now on (see WorkerThreads::join).
void windingDownBegins(std::size_t count);

} // namespace Foundation::detail
