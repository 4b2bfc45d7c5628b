#pragma once
// A serial queue with a thread of its own: blocks run there one at a time, in the order they
// were handed over. The thread is a serial one-thread loop of Foundation's EventLoopGroup, so
// the queue is part of the program's concurrency model rather than a thread apart.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Foundation {
class EventLoopGroup;
} // namespace Foundation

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
    std::shared_ptr<Foundation::EventLoopGroup> loop_;
};

} // namespace SonavelConnect
