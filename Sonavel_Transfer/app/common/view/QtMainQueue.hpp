#pragma once
// The application's main queue on Qt's event loop: work posted from any thread runs on the GUI
// thread in a later turn of the loop (never inline), and timers are QTimers on that thread.
//
// Make it on the GUI thread once the QApplication exists and install it with
// Foundation::MainQueue::setCurrent. Shut it down (shutdown(), or its destructor) before the
// QApplication goes: from then on posts are dropped without calling into Qt, and work still
// queued is dropped too. Qt's queued events hold no work of their own (the work waits in this
// queue), so Qt discarding its events at teardown releases nothing of ours: a destructor that
// posts while Qt holds its own locks never runs there.

#include <cstddef>
#include <memory>
#include <thread>

#include "Foundation/MainQueue.hpp"

class QObject;

namespace Sonavel_Transfer::Widgets {

class QtMainQueue final : public Foundation::MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Work work) override;
    bool isMainThread() const override;

    // Ends the queue, on the GUI thread: later posts and timers are dropped, queued work is
    // dropped (its destructors run here, outside every lock, and what they post is dropped too).
    // Idempotent.
    void shutdown();
    bool isShutDown() const;
    // Work queued and not yet run (diagnostics, tests).
    std::size_t pendingCount() const;

protected:
    Foundation::Cancellable startTimer(Duration delay, Duration interval, Work fire) override;

private:
    struct Context;
    std::shared_ptr<Context> context_;
    std::thread::id mainThread_;
};

} // namespace Sonavel_Transfer::Widgets
