#include "common/view/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace Sonavel_Transfer::Widgets {

// The object queued calls are delivered to. It lives on the GUI thread; when the queue goes, it
// is deleted there, and calls still queued for it are dropped by Qt.
struct QtMainQueue::Context {
    std::mutex mutex;
    QPointer<QObject> receiver;

    // Delivers `work` in a later turn of the GUI thread's loop, or drops it once the queue is gone.
    void deliver(Work work) {
        std::lock_guard lock(mutex);
        if (!receiver) return;
        QMetaObject::invokeMethod(receiver.data(), std::move(work), Qt::QueuedConnection);
    }
};

namespace {

struct TimerState {
    std::atomic<bool> cancelled{false};
    QPointer<QTimer> timer; // touched on the GUI thread only
};

int toMilliseconds(Foundation::MainQueue::Duration duration) {
    using namespace std::chrono;
    if (duration < Foundation::MainQueue::Duration::zero()) return 0;
    auto ms = ceil<milliseconds>(duration).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

} // namespace

QtMainQueue::QtMainQueue() : context_(std::make_shared<Context>()), mainThread_(std::this_thread::get_id()) {
    context_->receiver = new QObject();
}

QtMainQueue::~QtMainQueue() {
    std::lock_guard lock(context_->mutex);
    delete context_->receiver.data();
}

void QtMainQueue::post(Work work) { context_->deliver(std::move(work)); }

bool QtMainQueue::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

Foundation::Cancellable QtMainQueue::startTimer(Duration delay, Duration interval, Work fire) {
    auto state = std::make_shared<TimerState>();
    auto context = context_;
    auto start = [state, context, delay, interval, fire = std::move(fire)]() mutable {
        if (state->cancelled) return;
        QObject* receiver = nullptr;
        {
            std::lock_guard lock(context->mutex);
            receiver = context->receiver.data();
        }
        if (!receiver) return;
        auto* timer = new QTimer(receiver);
        timer->setTimerType(Qt::PreciseTimer);
        state->timer = timer;
        const bool repeating = interval > Duration::zero();
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [state, timer, repeating, interval, fire]() {
            if (state->cancelled) return;
            if (repeating) {
                // The first tick waited `delay`; the following ones come every `interval`.
                if (timer->isSingleShot()) {
                    timer->setSingleShot(false);
                    timer->start(toMilliseconds(interval));
                }
            } else {
                timer->deleteLater();
            }
            fire();
        });
        timer->start(toMilliseconds(delay));
    };
    if (isMainThread()) {
        start();
    } else {
        context_->deliver(std::move(start));
    }
    // Stopping happens on the GUI thread; a timer not started yet sees the flag and never starts.
    std::weak_ptr<Context> weakContext = context_;
    auto mainThread = mainThread_;
    return Foundation::Cancellable([state, weakContext, mainThread]() {
        state->cancelled = true;
        auto stop = [state]() {
            if (state->timer) state->timer->deleteLater();
        };
        if (std::this_thread::get_id() == mainThread) {
            stop();
        } else if (auto context = weakContext.lock()) {
            context->deliver(std::move(stop));
        }
    });
}

} // namespace Sonavel_Transfer::Widgets
