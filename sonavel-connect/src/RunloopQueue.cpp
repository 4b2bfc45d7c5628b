#include "SonavelConnect/RunloopQueue.hpp"

#include <pthread.h>

namespace SonavelConnect {

RunloopQueue::RunloopQueue(std::optional<std::string> name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = std::move(name)] {
        if (name) pthread_setname_np(pthread_self(), name->substr(0, 15).c_str());
        {
            std::lock_guard lock(state->mutex);
            state->threadId = std::this_thread::get_id();
            state->started = true;
        }
        state->wake.notify_all();
        run(state);
    });
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [this] { return state_->started; });
}

RunloopQueue::~RunloopQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();  // ends after the current block; the thread keeps its own state
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void RunloopQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        if (state->blocks.empty()) return;  // stopping, and everything handed over has run
        auto block = std::move(state->blocks.front());
        state->blocks.pop_front();
        lock.unlock();
        if (block) block();
        block = nullptr;
        lock.lock();
    }
}

void RunloopQueue::async(Block block) {
    // A local reference: the block may destroy this queue before the notification goes out.
    const auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->blocks.push_back(std::move(block));
    }
    // Notified on every hand-over, whatever the thread is doing, so no wake-up is lost.
    state->wake.notify_all();
}

void RunloopQueue::sync(const Block& block) {
    if (isRunningOnQueue()) {
        block();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    async([&block, done] {
        block();
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->condition.notify_all();
    });
    std::unique_lock lock(done->mutex);
    done->condition.wait(lock, [&] { return done->done; });
}

bool RunloopQueue::isRunningOnQueue() const {
    std::lock_guard lock(state_->mutex);
    return std::this_thread::get_id() == state_->threadId;
}

} // namespace SonavelConnect
