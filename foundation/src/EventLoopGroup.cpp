#include "Foundation/EventLoopGroup.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "WorkerThreads.hpp"

namespace Foundation {

namespace asio = boost::asio;

// One io_context per thread. A connection stays on the loop it was given, so its reads,
// writes and completions never move between threads: on a shared multi-threaded context
// each completion could wake the other thread, and a large upload then spent more time
// handing off than encrypting and sending.
struct EventLoopGroup::Impl {
    struct Loop {
        explicit Loop(int concurrencyHint) : context(concurrencyHint) {}
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops;
    detail::WorkerThreads threads;
    std::atomic<std::size_t> next{0};

    void stopLoops() {
        for (auto& loop : loops) {
            loop->guard.reset();
            loop->context.stop();
        }
    }

    Loop& pick() { return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
};

// A hint of 1 tells Asio that one thread runs the context: work posted from that thread then
// waits in a private queue until the current handler returns, which saves locking.
EventLoopGroup::EventLoopGroup(std::size_t threads) : EventLoopGroup(threads, 1) {}

EventLoopGroup::EventLoopGroup(std::size_t threads, int concurrencyHint) : impl_(std::make_shared<Impl>()) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>(concurrencyHint));
    // Each thread keeps the loops alive for as long as it runs, so a group released on one of
    // its own threads does not pull its loop from under it.
    impl_->threads.start(threads, [impl = impl_](std::size_t i) { impl->loops[i]->context.run(); });
}

EventLoopGroup::~EventLoopGroup() {
    impl_->stopLoops();
    impl_->threads.join();
}

std::shared_ptr<EventLoopGroup> EventLoopGroup::shared() {
    // Never destroyed: at exit the loops stop and their threads end (bounded) before the
    // clean-up of the libraries whose per-thread state those threads release, and before any
    // static object that work on them might still reach is gone (Foundation/ThreadExit.hpp).
    static const auto* group = [] {
        auto* g = new std::shared_ptr<EventLoopGroup>(std::make_shared<EventLoopGroup>(2));
        detail::stopAtExit([] { shared()->stopForExit(std::chrono::milliseconds(2000)); });
        return g;
    }();
    return *group;
}

void EventLoopGroup::stopForExit(std::chrono::milliseconds bound) {
    impl_->stopLoops();
    impl_->threads.joinWithin(bound);
}

std::shared_ptr<EventLoopGroup> EventLoopGroup::makeSerialLoop() {
    // Without the one-thread hint every post goes to the one shared queue, in order.
    return std::shared_ptr<EventLoopGroup>(new EventLoopGroup(1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT));
}

std::size_t EventLoopGroup::threadCount() const { return impl_->loops.size(); }
asio::io_context& EventLoopGroup::context() { return impl_->loops.front()->context; }
asio::any_io_executor EventLoopGroup::executor() { return impl_->pick().context.get_executor(); }
asio::any_io_executor EventLoopGroup::makeStrand() { return asio::make_strand(impl_->pick().context.get_executor()); }

bool EventLoopGroup::isLoopThread() const {
    for (const auto& loop : impl_->loops) {
        if (loop->context.get_executor().running_in_this_thread()) return true;
    }
    return false;
}

} // namespace Foundation
