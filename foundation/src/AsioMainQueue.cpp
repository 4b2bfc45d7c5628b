/*
 * Runs posted work and timers on an Asio io_context, either one it owns (made with a concurrency
 * hint of 1) or one the caller passes in. run() records its calling thread as the main thread,
 * restarts a stopped context, and blocks until stop(). Each timer is a shared object kept alive by
 * its own pending wait. The Cancellable returned for it holds only weak references: it sets the
 * timer's flag and posts the actual cancel to the loop.
 */
#include "Foundation/AsioMainQueue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <optional>
#include <thread>

namespace Foundation {

namespace {

// An exception from the work is swallowed so that it never escapes run() and ends the loop; an
// empty function is skipped.
void runGuarded(const MainQueue::Work& work) noexcept {
    try {
        if (work) work();
    } catch (...) {
    }
}

struct Timer : std::enable_shared_from_this<Timer> {
    Timer(boost::asio::io_context& context, MainQueue::Duration i, MainQueue::Work f)
        : timer(context), interval(i), fire(std::move(f)) {}

    void arm(MainQueue::Clock::time_point due) {
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            // The flag catches a cancel whose posted timer.cancel() has not reached the loop yet;
            // an error is operation_aborted after that cancel.
            if (error || self->cancelled.load()) return;
            // The expiry is read before fire runs, so the next tick counts from when this one was
            // due, not from when fire returned.
            const auto due = self->timer.expiry();
            runGuarded(self->fire);
            if (self->interval > MainQueue::Duration::zero() && !self->cancelled.load()) {
                // Ticks keep their cadence; ticks missed while the loop was busy are dropped.
                auto next = due + self->interval;
                const auto now = MainQueue::Clock::now();
                while (next <= now) next += self->interval;
                self->arm(next);
            }
        });
    }

    boost::asio::steady_timer timer;
    MainQueue::Duration interval;
    MainQueue::Work fire;
    std::atomic<bool> cancelled{false};
};

} // namespace

struct AsioMainQueue::Impl {
    std::optional<boost::asio::io_context> ownContext;
    boost::asio::io_context* context = nullptr;
    // This holds the constructing thread until run() stores the thread that runs the loop.
    std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};
};

AsioMainQueue::AsioMainQueue() : impl_(std::make_shared<Impl>()) {
    impl_->ownContext.emplace(1);
    impl_->context = &*impl_->ownContext;
}

AsioMainQueue::AsioMainQueue(boost::asio::io_context& context) : impl_(std::make_shared<Impl>()) {
    impl_->context = &context;
}

AsioMainQueue::~AsioMainQueue() = default;

void AsioMainQueue::post(Work work) {
    boost::asio::post(*impl_->context, [work = std::move(work)] { runGuarded(work); });
}

bool AsioMainQueue::isMainThread() const {
    // This is also true on any other thread that is currently running this context's handlers.
    return impl_->mainThread.load() == std::this_thread::get_id() ||
           impl_->context->get_executor().running_in_this_thread();
}

void AsioMainQueue::run() {
    impl_->mainThread.store(std::this_thread::get_id());
    auto& context = *impl_->context;
    // A context that was stopped or ran dry returns from run() at once until it is restarted.
    if (context.stopped()) context.restart();
    // The guard keeps run() blocking while the queue is empty, so only stop() ends it.
    auto guard = boost::asio::make_work_guard(context);
    context.run();
}

void AsioMainQueue::stop() { impl_->context->stop(); }

boost::asio::io_context& AsioMainQueue::context() { return *impl_->context; }

Cancellable AsioMainQueue::startTimer(Duration delay, Duration interval, Work fire) {
    if (delay < Duration::zero()) delay = Duration::zero();
    auto timer = std::make_shared<Timer>(*impl_->context, interval, std::move(fire));
    const auto due = Clock::now() + delay;
    // Armed on the loop's thread: Asio timers are not safe to touch from two threads.
    boost::asio::post(*impl_->context, [timer, due] {
        if (!timer->cancelled.load()) timer->arm(due);
    });
    std::weak_ptr<Timer> weak = timer;
    auto* context = impl_->context;
    std::weak_ptr<Impl> weakImpl = impl_;
    return Cancellable{[weak, weakImpl, context] {
        auto t = weak.lock();
        if (!t) return;
        t->cancelled.store(true);
        // Once the queue is gone, its owned context may be gone too, so nothing is posted to it.
        if (weakImpl.expired()) return;
        boost::asio::post(*context, [t] { t->timer.cancel(); });
    }};
}

} // namespace Foundation
