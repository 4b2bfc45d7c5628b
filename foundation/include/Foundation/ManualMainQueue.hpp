#pragma once
// A main queue that runs only when told to, on virtual time: for tests, so that no test
// sleeps and every ordering is deterministic.
//
// The thread that constructs the queue is its main thread; a thread that calls one of the
// run*/advance functions becomes the main thread for the rest of the queue's life (drive a
// queue from one thread only). post() and timer scheduling are thread-safe, so work from
// operation queues and event loops can be posted here and waited for with runUntil().
//
// Virtual time starts at an arbitrary fixed point and moves only with advance(). A timer
// falls due when advance() reaches its due time; its tick then joins the end of the work
// queue, as in a real loop (due-time order, ties in scheduling order). So work posted by a
// tick runs after the other ticks of the same moment, and before any later timer fires.
//
// Typical use:
//     auto main = std::make_shared<Foundation::ManualMainQueue>();
//     Foundation::MainQueue::ScopedCurrent scope{main};
//     ... code under test posts work ...
//     main->runUntilIdle();                          // run what is due now
//     main->advance(std::chrono::seconds(1));        // one-second timers fire once
//     ASSERT_TRUE(main->runUntil([&] { return done; }));  // wait for other threads' posts

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "Foundation/MainQueue.hpp"

namespace Foundation {

class ManualMainQueue final : public MainQueue {
public:
    ManualMainQueue();
    ~ManualMainQueue() override;

    void post(Work work) override;
    bool isMainThread() const override;
    Clock::time_point now() const override;

    // Runs the oldest posted work item, if any. Returns whether one ran.
    bool runOne();
    // Runs posted work (including work posted meanwhile) until none is left; timers due at
    // the current virtual time fire too. Returns how many items and ticks ran.
    std::size_t runUntilIdle();
    // Moves virtual time forward by `by`, firing every timer that falls due on the way at
    // its own due time and running the posted work it causes; then runUntilIdle().
    std::size_t advance(Duration by);
    // Drives the queue until `done()` is true, blocking (in real time, up to `timeout`) for
    // work that other threads post. Virtual time does not move. Returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Posted work and due ticks not yet run (timers not yet due are not counted).
    std::size_t pendingCount() const;
    // Timers scheduled and not yet cancelled or fired for the last time.
    std::size_t activeTimerCount() const;
    // Virtual time elapsed since construction.
    Duration elapsed() const;

protected:
    Cancellable startTimer(Duration delay, Duration interval, Work fire) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Foundation
