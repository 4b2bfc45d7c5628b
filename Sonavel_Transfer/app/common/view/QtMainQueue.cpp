#include "common/view/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

namespace Sonavel_Transfer::Widgets {

// The queue's own list of work, and the object Qt delivers its turns to. Each post queues one
// turn, a call that holds nothing but a weak reference to this context and runs the oldest work
// waiting; so whatever Qt drops of its events (when the receiver or the application goes) holds
// none of the work's objects. The lock is ours alone and is never held while work runs or is
// destroyed, so work may post from its destructor.
struct QtMainQueue::Context : std::enable_shared_from_this<QtMainQueue::Context> {
    mutable std::mutex mutex;
    std::deque<Work> pending;
    bool closed = false;
    QObject* receiver = nullptr; // owned; deleted on the GUI thread at shutdown

    // Queues `work` for a later turn of the GUI thread's loop, or drops it once the queue is
    // closed (destroying it after the lock is released).
    void deliver(Work work) {
        Work dropped;
        {
            std::lock_guard lock(mutex);
            if (closed || !receiver) {
                dropped = std::move(work);
            } else {
                pending.push_back(std::move(work));
                std::weak_ptr<Context> weak = weak_from_this();
                // Qt's post takes its own lock; nothing Qt destroys of this call reaches ours.
                QMetaObject::invokeMethod(
                    receiver,
                    [weak] {
                        if (auto context = weak.lock()) context->runOldest();
                    },
                    Qt::QueuedConnection);
            }
        }
    }

    void runOldest() {
        Work work;
        {
            std::lock_guard lock(mutex);
            if (closed || pending.empty()) return;
            work = std::move(pending.front());
            pending.pop_front();
        }
        work();
    }

    QObject* receiverObject() const {
        std::lock_guard lock(mutex);
        return closed ? nullptr : receiver;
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

QtMainQueue::~QtMainQueue() { shutdown(); }

void QtMainQueue::shutdown() {
    std::deque<Work> dropped;
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(context_->mutex);
        if (context_->closed) return;
        context_->closed = true;
        dropped.swap(context_->pending);
        receiver = std::exchange(context_->receiver, nullptr);
    }
    // Outside the lock: deleting the receiver drops Qt's queued turns (which hold nothing) and
    // stops the timers, whose work goes with them; the dropped work's destructors may post, and
    // those posts are dropped.
    delete receiver;
    dropped.clear();
}

bool QtMainQueue::isShutDown() const {
    std::lock_guard lock(context_->mutex);
    return context_->closed;
}

std::size_t QtMainQueue::pendingCount() const {
    std::lock_guard lock(context_->mutex);
    return context_->pending.size();
}

void QtMainQueue::post(Work work) { context_->deliver(std::move(work)); }

bool QtMainQueue::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

Foundation::Cancellable QtMainQueue::startTimer(Duration delay, Duration interval, Work fire) {
    auto state = std::make_shared<TimerState>();
    auto context = context_;
    auto start = [state, context, delay, interval, fire = std::move(fire)]() mutable {
        if (state->cancelled) return;
        // On the GUI thread, where the receiver is deleted: it cannot go before the timer has
        // been made its child.
        QObject* receiver = context->receiverObject();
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
