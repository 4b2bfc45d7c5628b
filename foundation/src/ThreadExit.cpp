#include "Foundation/ThreadExit.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace Foundation {

namespace {

// Fixed tables, no allocation: they are read by threads ending during the process's exit.
std::array<std::atomic<ThreadExitHook>, 8> hooks{};
std::array<std::atomic<void (*)()>, 8> exitStops{};
std::once_flag exitHandlerRegistered;

// Never destroyed: threads winding down may still touch them during the exit.
struct WindingDown {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t count = 0;
};
WindingDown& windingDown() {
    static auto* w = new WindingDown;
    return *w;
}

void runExitStops() noexcept {
    for (auto& stop : exitStops) {
        if (auto f = stop.load()) f();
    }
    auto& w = windingDown();
    std::unique_lock lock(w.mutex);
    w.ended.wait_for(lock, std::chrono::seconds(2), [&] { return w.count == 0; });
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

bool addThreadExitHook(ThreadExitHook hook) {
    if (!hook) return false;
    // Registered after the caller's library has set up its own exit clean-up, so the pools and
    // loops stop first and their threads release that library's state while it still exists.
    std::call_once(exitHandlerRegistered, [] { std::atexit(runExitStops); });
    return addOnce(hooks, hook);
}

namespace detail {

void runThreadExitHooks() noexcept {
    for (auto& hook : hooks) {
        if (auto f = hook.load()) f();
    }
}

void windingDownBegins() {
    std::call_once(exitHandlerRegistered, [] { std::atexit(runExitStops); });
    auto& w = windingDown();
    std::lock_guard lock(w.mutex);
    ++w.count;
}

void windingDownEnds() {
    auto& w = windingDown();
    std::lock_guard lock(w.mutex);
    --w.count;
    w.ended.notify_all();
}

void stopAtExit(void (*stop)()) {
    std::call_once(exitHandlerRegistered, [] { std::atexit(runExitStops); });
    addOnce(exitStops, stop);
}

} // namespace detail

} // namespace Foundation
