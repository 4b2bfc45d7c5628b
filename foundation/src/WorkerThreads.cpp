#include "WorkerThreads.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "SignalStack.hpp"
#include "Foundation/ThreadOwned.hpp"

namespace Foundation::detail {

struct WorkerThreads::Ends {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
    bool leftToEnd = false; // released on one of its own threads: all end on their own
};

namespace {

// Made first on each thread, so destroyed last of its thread-local objects: the hooks then also
// release what those left behind (a library's per-thread contexts, say), and the thread counts
// as ended only once nothing of it can reach a library any more.
struct ThreadEnd {
    std::shared_ptr<WorkerThreads::Ends> ends;
    ~ThreadEnd() {
        runThreadExitHooks();
        bool windingDown = false;
        {
            std::lock_guard lock(ends->mutex);
            ++ends->count;
            windingDown = ends->leftToEnd;
            ends->changed.notify_all();
        }
        threadEnded(windingDown);
    }
};

void beginThread(std::shared_ptr<WorkerThreads::Ends> ends) {
    SONAVEL_THREAD_OWNED(thread_local const ThreadEnd end{std::move(ends)});
}

} // namespace

WorkerThreads::~WorkerThreads() { join(); }

void WorkerThreads::start(std::size_t count, const std::function<void(std::size_t)>& run) {
    ends_ = std::make_shared<Ends>();
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threadStarting();
        try {
            threads_.emplace_back([ends = ends_, run, i] {
                beginThread(ends);
                // A stack overflow in work here still reaches the crash handler.
                const ThreadSignalStack signalStack;
                run(i);
            });
        } catch (...) {
            threadStartFailed();
            throw;
        }
    }
}

void WorkerThreads::join() {
    const auto self = std::this_thread::get_id();
    if (std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; })) {
        // Released by its own work: that thread cannot be joined, and the others may wait for
        // the work to return (a pool's threads wait while any of its work runs). All are left
        // to end on their own; the exit handler waits for those still going.
        std::lock_guard lock(ends_->mutex);
        ends_->leftToEnd = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.detach();
        }
        windingDownBegins(threads_.size() - ends_->count);
        return;
    }
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void WorkerThreads::joinWithin(std::chrono::milliseconds bound) {
    if (!ends_) return;
    std::unique_lock lock(ends_->mutex);
    const bool all = ends_->changed.wait_for(lock, bound, [&] { return ends_->count == threads_.size(); });
    lock.unlock();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (all && t.get_id() != std::this_thread::get_id())
            t.join();
        else
            t.detach(); // busy in work that does not return: the process ends around it
    }
}

} // namespace Foundation::detail
