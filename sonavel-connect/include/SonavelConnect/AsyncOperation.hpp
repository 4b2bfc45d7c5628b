#pragma once
// An operation that holds its queue slot for as long as asynchronous work runs: its block is
// handed a completion, and the operation finishes only when that completion is called (from
// any thread). The completion keeps the operation alive until then.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Foundation/OperationQueue.hpp"

namespace SonavelConnect {

class AsyncOperation : public Foundation::Operation {
public:
    using Completion = std::function<void()>;
    using Block = std::function<void(Completion)>;
    enum class State { ready, executing, finished };
    // The observed key of each state: "isReady", "isExecuting", "isFinished".
    static const char* key(State state);
    // Called on every state change: will-change for the old and new keys, then did-change for
    // both (`didChange` false, then true), on the thread that changes the state.
    using StateObserver = std::function<void(const std::string& key, bool didChange)>;

    explicit AsyncOperation(Block block) : block_(std::move(block)) {}

    bool isAsynchronous() const override { return true; }
    State asyncState() const;
    // Set before the operation is added to a queue.
    void setStateObserver(StateObserver observer) { observer_ = std::move(observer); }

    // Cancelled: finishes without running the block. Otherwise executing, then main().
    void start() override;
    // Ends the operation and frees its slot; only the first call has an effect.
    void finish();

protected:
    // Runs the block with a completion that finishes the operation.
    void main() override;

private:
    void setState(State next);

    Block block_;
    mutable std::mutex stateMutex_;
    State state_ = State::ready;
    bool finishing_ = false;
    StateObserver observer_;
};

// Runs `work` inside one AsyncOperation on `queue`. `work` gets a `reply`: calling it hands the
// value to `deliver` and only then finishes the operation, so the queue's width bounds how many
// pieces of work run at once and each holds its slot until its value is delivered.
template <class T>
void addTask(Foundation::OperationQueue& queue, std::function<void(std::function<void(T)> reply)> work,
             std::function<void(T)> deliver) {
    auto operation = std::make_shared<AsyncOperation>(
        [work = std::move(work), deliver = std::move(deliver)](AsyncOperation::Completion complete) {
            work([deliver, complete](T value) {
                if (deliver) deliver(std::move(value));
                complete();
            });
        });
    queue.addOperation(operation);
}

} // namespace SonavelConnect
