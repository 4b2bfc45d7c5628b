#include "Foundation/ThreadExit.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "WorkerThreads.hpp"

namespace Foundation {

namespace {

// Fixed tables, no allocation: they are read by threads ending during the process's exit.
std::array<std::atomic<ThreadExitHook>, 8> hooks{};
std::array<std::atomic<ThreadExitHook>, 8> cleanups{};
std::array<std::atomic<void (*)()>, 8> exitStops{};
std::once_flag exitHandlerRegistered;

constexpr auto windingDownBound = std::chrono::seconds(2);

// Never destroyed: threads still ending during the exit touch it.
struct Threads {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;     // started and not yet ended
    std::size_t windingDown = 0; // of those, left to end on their own
};
Threads& threads() {
    static auto* t = new Threads;
    return *t;
}

// Stops the process-wide pools and loops, then waits (bounded) for the threads left to end on
// their own; true when no thread of Foundation's is left running. `lock` holds threads().mutex.
bool endThreads(std::unique_lock<std::mutex>& lock) {
    lock.unlock(); // the stops wait for threads that take the lock as they end
    for (auto& stop : exitStops) {
        if (auto f = stop.load()) f();
    }
    lock.lock();
    auto& t = threads();
    t.changed.wait_for(lock, windingDownBound, [&] { return t.windingDown == 0; });
    return t.running == 0;
}

void atProcessExit() noexcept {
    std::unique_lock lock(threads().mutex);
    // A thread still running (busy past the bound, about to release its own loop, or of a pool
    // nobody stopped) may yet use a library or release its state: the libraries stay as they
    // are. Held meanwhile, the lock keeps new threads from starting in the middle.
    if (!endThreads(lock)) return;
    for (auto i = cleanups.size(); i-- > 0;) {
        if (auto f = cleanups[i].load()) f();
    }
}

void registerExitHandler() {
    std::call_once(exitHandlerRegistered, [] { std::atexit(atProcessExit); });
}

template <class Table, class Entry>
bool addOnce(Table& table, Entry entry) {
    for (auto& slot : table) {
        Entry expected = nullptr;
        if (slot.compare_exchange_strong(expected, entry) || expected == entry) return true;
    }
    return false;
}

} // namespace

bool addThreadExitHook(ThreadExitHook hook, ThreadExitHook cleanup) {
    if (!hook) return false;
    registerExitHandler();
    const bool added = addOnce(hooks, hook);
    return (!cleanup || addOnce(cleanups, cleanup)) && added;
}

namespace detail {

void runThreadExitHooks() noexcept {
    for (auto& hook : hooks) {
        if (auto f = hook.load()) f();
    }
}

void threadStarting() {
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    ++t.running;
}

void threadStartFailed() noexcept { threadEnded(false); }

void threadEnded(bool windingDown) noexcept {
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    --t.running;
    if (windingDown) --t.windingDown;
    t.changed.notify_all();
}

void windingDownBegins(std::size_t count) {
    registerExitHandler();
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    t.windingDown += count;
}

void stopAtExit(void (*stop)()) {
    registerExitHandler();
    addOnce(exitStops, stop);
}

} // namespace detail

} // namespace Foundation
