#pragma once
// A serial queue with a dedicated thread: blocks run there one at a time, in the order they
// were handed over. The thread sleeps on a condition variable that every hand-over notifies,
// so a block handed over while the thread is about to sleep still runs.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace SonavelConnect {

class RunloopQueue {
public:
    using Block = std::function<void()>;

    // Returns once the thread runs its loop. `name` names the thread (first 15 bytes).
    explicit RunloopQueue(std::optional<std::string> name = std::nullopt);
    // Runs what was handed over before, then ends the thread (from the queue's own thread too).
    ~RunloopQueue();
    RunloopQueue(const RunloopQueue&) = delete;
    RunloopQueue& operator=(const RunloopQueue&) = delete;

    bool running() const { return true; }
    // Runs `block` later on the queue's thread; on that thread too it runs after the current block.
    void async(Block block);
    // Runs `block` on the queue's thread and returns after it; on that thread it runs inline.
    void sync(const Block& block);
    bool isRunningOnQueue() const;

private:
    // Shared with the thread, which may outlive the queue object when the queue is destroyed
    // by one of its own blocks.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Block> blocks;
        bool stopping = false;
        bool started = false;
        std::thread::id threadId;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace SonavelConnect
