/*
 * Implements MainQueue with simulated time: nothing runs until the owner calls runOne,
 * runUntilIdle, advance or runUntil, and the thread making those calls becomes the main thread.
 * State is shared through a shared_ptr so cancellation handles can outlive the queue, and holds a
 * FIFO of work, a list of timers and a virtual clock. Timers never fire by themselves: each run
 * step first moves due timers' ticks onto the work queue, and advance steps the clock from timer
 * to timer. Work runs outside the lock, so it may post or start timers.
 */
#include "Foundation/ManualMainQueue.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Foundation {

struct ManualMainQueue::State {
    struct Timer {
        // Identifies the timer for cancellation and breaks ties between equal due times.
        std::uint64_t sequence;
        Clock::time_point due;
        Duration interval; // zero: one-shot
        // Shared so every tick of a repeating timer calls the same function; active is shared with
        // the Cancellable.
        std::shared_ptr<Work> fire;
        std::shared_ptr<std::atomic<bool>> active;
    };

    mutable std::mutex mutex;
    std::condition_variable posted;
    std::deque<Work> work;
    std::vector<Timer> timers;
    std::uint64_t nextSequence = 0;
    // Only advance moves now from here; elapsed reports now minus start.
    Clock::time_point start{std::chrono::hours(24)};
    Clock::time_point now = start;
    // Set at construction and overwritten by runOne and advance, so it names whichever thread last
    // drove the queue.
    std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};

    void cancelTimer(std::uint64_t sequence) {
        std::lock_guard lock(mutex);
        std::erase_if(timers, [&](const Timer& t) { return t.sequence == sequence; });
    }

    // Under the lock: a timer that falls due puts its tick at the end of the work queue,
    // as a real loop does when the timer expires. The tick checks at run time that the
    // timer was not cancelled meanwhile.
    void enqueueDueTimers() {
        // A repeating timer left behind catches up with one tick per missed interval: due 0,
        // interval 10ms and now 35ms give ticks for 0, 10, 20 and 30 and leave it due at 40. An
        // interval of zero or less is treated as one-shot.
        for (;;) {
            auto it = earliest();
            if (it == timers.end() || it->due > now) return;
            auto active = it->active;
            // The tick captures copies of fire and the flag, so it stays runnable after the timer
            // entry is erased.
            work.push_back([fire = it->fire, active] {
                if (active->load() && *fire) (*fire)();
            });
            if (it->interval > Duration::zero()) {
                it->due += it->interval;
            } else {
                timers.erase(it);
            }
        }
    }

    // The timer due first (ties: scheduled first), if any.
    std::vector<Timer>::iterator earliest() {
        return std::min_element(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
    }
};

ManualMainQueue::ManualMainQueue() : state_(std::make_shared<State>()) {}

ManualMainQueue::~ManualMainQueue() {
    // Work still pending is dropped here, while the state is intact: destroying a work item
    // may release objects that post again.
    for (;;) {
        std::deque<Work> work;
        std::vector<State::Timer> timers;
        {
            std::lock_guard lock(state_->mutex);
            work.swap(state_->work);
            timers.swap(state_->timers);
        }
        // Each pass swaps everything out under the lock and destroys it outside; anything posted
        // by those destructors is swapped out on the next pass, until a pass finds nothing.
        if (work.empty() && timers.empty()) break;
    }
}

// Notifies after unlocking, so a waiting runUntil wakes without blocking on the mutex.
void ManualMainQueue::post(Work work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->posted.notify_all();
}

bool ManualMainQueue::isMainThread() const { return state_->mainThread.load() == std::this_thread::get_id(); }

MainQueue::Clock::time_point ManualMainQueue::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

MainQueue::Duration ManualMainQueue::elapsed() const {
    std::lock_guard lock(state_->mutex);
    return state_->now - state_->start;
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->work.size();
}

std::size_t ManualMainQueue::activeTimerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

// Due timers become ticks before the front item is taken, so a tick queued now runs after work
// posted earlier. An empty Work is consumed but not called.
bool ManualMainQueue::runOne() {
    state_->mainThread.store(std::this_thread::get_id());
    Work work;
    {
        std::lock_guard lock(state_->mutex);
        state_->enqueueDueTimers();
        if (state_->work.empty()) return false;
        work = std::move(state_->work.front());
        state_->work.pop_front();
    }
    if (work) work();
    return true;
}

std::size_t ManualMainQueue::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

// Negative durations count as zero. Each timer due by target is reached in turn: the clock jumps
// to its due time, then runUntilIdle runs its tick and whatever that posts. From now 0 with timers
// at 5ms and 12ms, advance(10ms) runs the 5ms tick at now 5, stops before 12, sets now to 10 and
// drains once more. The count includes ticks.
std::size_t ManualMainQueue::advance(Duration by) {
    state_->mainThread.store(std::this_thread::get_id());
    if (by < Duration::zero()) by = Duration::zero();
    Clock::time_point target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->now + by;
    }
    std::size_t count = 0;
    for (;;) {
        count += runUntilIdle();
        std::lock_guard lock(state_->mutex);
        auto it = state_->earliest();
        if (it == state_->timers.end() || it->due > target) break;
        // max keeps the clock from going backwards when a timer is overdue.
        state_->now = std::max(state_->now, it->due);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->now = target;
    }
    return count + runUntilIdle();
}

// timeout is real time on steady_clock, not virtual time, and only timers already due fire here.
// Between drains it sleeps until something is posted; on timeout it drains once more and lets done
// decide.
bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(state_->mutex);
        if (!state_->posted.wait_until(lock, deadline, [&] { return !state_->work.empty(); })) {
            lock.unlock();
            runUntilIdle();
            return done();
        }
    }
}

// The first due time is now plus the clamped delay, and a zero interval makes a one-shot. The
// Cancellable holds only a weak pointer to the state, so cancelling after the queue is gone just
// clears the flag.
Cancellable ManualMainQueue::startTimer(Duration delay, Duration interval, Work fire) {
    if (delay < Duration::zero()) delay = Duration::zero();
    std::uint64_t sequence;
    auto active = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard lock(state_->mutex);
        sequence = state_->nextSequence++;
        state_->timers.push_back(
            State::Timer{sequence, state_->now + delay, interval, std::make_shared<Work>(std::move(fire)), active});
    }
    std::weak_ptr<State> weak = state_;
    return Cancellable{[weak, sequence, active] {
        active->store(false); // also drops a tick already queued
        if (auto state = weak.lock()) state->cancelTimer(sequence);
    }};
}

} // namespace Foundation
