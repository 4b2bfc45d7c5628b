#pragma once
// The application's main queue on Qt's event loop: work posted from any thread runs on the GUI
// thread in a later turn of the loop (never inline), and timers are QTimers on that thread.
//
// Make it on the GUI thread once the QApplication exists, install it with
// Foundation::MainQueue::setCurrent, and remove it before the QApplication goes: work posted
// after that is dropped.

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

protected:
    Foundation::Cancellable startTimer(Duration delay, Duration interval, Work fire) override;

private:
    struct Context;
    std::shared_ptr<Context> context_;
    std::thread::id mainThread_;
};

} // namespace Sonavel_Transfer::Widgets
