#include "SonavelConnect/RunloopQueue.hpp"

#include <exception>
#include <future>

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "Foundation/EventLoopGroup.hpp"

namespace SonavelConnect {

namespace {

// Runs `block` on the queue's loop and waits for it. Nothing else runs there, so the caller can
// only be held up by the blocks handed over before. The caller's reference keeps the loop alive
// while the hand-over still signals it, also when the block destroys the queue.
void runAndWait(std::shared_ptr<Foundation::EventLoopGroup> loop, const std::function<void()>& block) {
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(loop->executor(), [&block, &done] {
        try {
            block();
        } catch (...) {
            done.set_exception(std::current_exception());
            return;
        }
        done.set_value();
    });
    finished.get();
}

} // namespace

// A serial loop: blocks run in the order handed over also when a block hands one over and a
// sync() caller woken by that block hands over the next.
RunloopQueue::RunloopQueue(std::optional<std::string> name) : loop_(Foundation::EventLoopGroup::makeSerialLoop()) {
    // The first block names the thread; waiting for it means the loop is running.
    runAndWait(loop_, [&name] {
        if (name) pthread_setname_np(pthread_self(), name->substr(0, 15).c_str());
    });
}

RunloopQueue::~RunloopQueue() {
    if (isRunningOnQueue()) {
        // Destroyed by one of its own blocks: the loop ends with a last block of its own, after
        // the current one and those handed over before; the group keeps its thread's state
        // until then.
        const auto executor = loop_->executor();
        boost::asio::post(executor, [loop = std::move(loop_)]() mutable { loop.reset(); });
        return;
    }
    runAndWait(loop_, [] {});
    loop_.reset(); // stops the loop and joins its thread
}

void RunloopQueue::async(Block block) {
    // A block may destroy the queue as soon as it is handed over: this reference keeps the loop
    // alive until the hand-over has finished waking it.
    const auto loop = loop_;
    boost::asio::post(loop->executor(), [block = std::move(block)] {
        if (block) block();
    });
}

void RunloopQueue::sync(const Block& block) {
    if (isRunningOnQueue()) {
        block();
        return;
    }
    runAndWait(loop_, block);
}

bool RunloopQueue::isRunningOnQueue() const { return loop_->isLoopThread(); }

} // namespace SonavelConnect
