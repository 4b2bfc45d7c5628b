#pragma once
// Waiting in tests, always with a deadline, so that a hang fails the test instead of blocking:
// a value handed over from another thread, a condition that other threads make true, and a
// manual main queue driven until a condition holds (one its own work or other threads make true).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Foundation/ManualMainQueue.hpp"

namespace TestSupport {

// Generous: sanitizer builds on a loaded machine are slow, and a passing test never waits it out.
inline constexpr std::chrono::seconds defaultTimeout{60};

// Collects the first value handed to its callback, from any thread. The callback holds the shared
// state, so it may outlive the waiter (a late completion after a failed wait is harmless).
template <class T>
class Waiter {
public:
    std::function<void(T)> callback() {
        return [state = state_](T value) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->value) state->value.emplace(std::move(value));
            }
            state->ready.notify_all();
        };
    }
    // The value, or nullopt (and a test failure) when none came in time.
    std::optional<T> wait(std::chrono::seconds timeout = defaultTimeout) {
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value(); })) {
            ADD_FAILURE() << "no result in time";
            return std::nullopt;
        }
        return state_->value;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `done` (which must be safe to call from this thread) until it holds or the deadline.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = defaultTimeout,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// Runs the manual main queue (work other threads post included) until `done`; a test failure
// when the deadline passes first. Virtual time does not move.
inline bool pumpUntil(Foundation::ManualMainQueue& queue, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = defaultTimeout) {
    const bool ok = queue.runUntil(done, timeout);
    if (!ok) ADD_FAILURE() << "the main queue never reached the awaited state";
    return ok;
}

// Runs the manual main queue until `done`, which other threads may make true without posting to
// it (a peer's records): checked again every few milliseconds. False when the deadline passes
// first; the caller says what failed. Virtual time does not move.
inline bool pumpAndPollUntil(Foundation::ManualMainQueue& queue, const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = defaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        queue.runUntil(done, std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace TestSupport
