#pragma once
// The main thread's FIFO work queue.
//
// State that the interface observes (managers, devices, published statuses) lives on the
// main thread; work from other threads reaches it through post(). The application installs
// a queue driven by its GUI event loop, command-line programs an AsioMainQueue, tests a
// ManualMainQueue with virtual time. Code that needs the main queue asks MainQueue::current().
//
// Guarantees every implementation gives:
// - post() may be called from any thread and never runs the work inline, even on the main
//   thread: the work runs in a later turn of the main loop, in the order posted.
// - isMainThread() is true exactly on the thread that runs the queue's work.
// - Timers fire on the main thread. A one-shot timer fires once, `delay` after it was
//   scheduled; a repeating timer every `interval` from then on. Cancelling a timer (through
//   its Cancellable) on the main thread guarantees it does not fire afterwards. Timers that
//   fall due at the same moment fire in the order they were scheduled.

#include <chrono>
#include <functional>
#include <memory>

#include "Foundation/Cancellable.hpp"

namespace Foundation {

class MainQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::nanoseconds;
    using Work = std::function<void()>;

    MainQueue() = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;
    virtual ~MainQueue() = default;

    // Queues work for a later turn of the main loop. Thread-safe; never runs inline.
    virtual void post(Work work) = 0;

    // True on the thread that runs this queue's work.
    virtual bool isMainThread() const = 0;

    // A one-shot timer: `fire` runs once on the main thread after `delay` (negative counts
    // as zero). Destroying or cancelling the returned handle stops it.
    [[nodiscard]] Cancellable scheduleTimer(Duration delay, Work fire) {
        return startTimer(delay, Duration::zero(), std::move(fire));
    }
    // A repeating timer: `fire` runs every `interval` (at least 1 ms) until the handle is
    // cancelled or destroyed. The first tick comes one interval after scheduling.
    [[nodiscard]] Cancellable scheduleRepeatingTimer(Duration interval, Work fire) {
        if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
        return startTimer(interval, interval, std::move(fire));
    }
    // Fire-and-forget form of scheduleTimer (dispatch's asyncAfter).
    void postAfter(Duration delay, Work work) { scheduleTimer(delay, std::move(work)).detach(); }

    // The time the queue's timers run on: the steady clock, or virtual time in tests.
    virtual Clock::time_point now() const { return Clock::now(); }

    // The process-wide main queue. current() stops the program with a message if none was
    // installed: installing one is the first thing a program does at launch.
    static std::shared_ptr<MainQueue> current();
    static bool hasCurrent();
    // Installs `queue` (null removes it) and returns the previous one.
    static std::shared_ptr<MainQueue> setCurrent(std::shared_ptr<MainQueue> queue);
    // True when a main queue is installed and the caller runs on its thread.
    static bool isOnMainThread();

    // Installs a queue for the lifetime of the scope and puts the previous one back after
    // (for tests and for programs that run a loop in a nested scope).
    class ScopedCurrent {
    public:
        explicit ScopedCurrent(std::shared_ptr<MainQueue> queue) : previous_(MainQueue::setCurrent(std::move(queue))) {}
        ScopedCurrent(const ScopedCurrent&) = delete;
        ScopedCurrent& operator=(const ScopedCurrent&) = delete;
        ~ScopedCurrent() { MainQueue::setCurrent(std::move(previous_)); }

    private:
        std::shared_ptr<MainQueue> previous_;
    };

protected:
    // Implementations start a timer: first tick after `delay`, then every `interval` when
    // interval > 0 (one-shot when zero). The Cancellable's action stops it; it must be safe
    // to call from the main thread at any time, also from inside `fire`, and after the
    // queue itself is gone.
    virtual Cancellable startTimer(Duration delay, Duration interval, Work fire) = 0;
};

} // namespace Foundation
