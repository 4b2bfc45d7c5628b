/*
 * Runs an operation whose work ends asynchronously. start() either finishes at once when
 * cancelled, or marks it executing and calls main(), which hands the block a callback that calls
 * finish(). Each state change is reported to the observer as will/did pairs for the old and new
 * keys. The finishing_ flag, read and set under the mutex, ensures only one finish happens.
 */
#include "SonavelConnect/AsyncOperation.hpp"

namespace SonavelConnect {

const char* AsyncOperation::key(State state) {
    switch (state) {
    case State::ready: return "isReady";
    case State::executing: return "isExecuting";
    case State::finished: return "isFinished";
    }
    return "";
}

AsyncOperation::State AsyncOperation::asyncState() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

// The observer is called with the lock released, so it may call asyncState() without deadlocking.
// It hears "will" for both keys before the store and "did" for both after it.
void AsyncOperation::setState(State next) {
    State old;
    {
        std::lock_guard lock(stateMutex_);
        old = state_;
    }
    if (observer_) {
        observer_(key(old), false);
        observer_(key(next), false);
    }
    {
        std::lock_guard lock(stateMutex_);
        state_ = next;
    }
    if (observer_) {
        observer_(key(old), true);
        observer_(key(next), true);
    }
}

void AsyncOperation::start() {
    if (isCancelled()) {
        {
            std::lock_guard lock(stateMutex_);
            // Setting finishing_ here makes any later finish() call return at once, so a cancelled
            // operation finishes only once.
            finishing_ = true;
        }
        setState(State::finished);
        Operation::finish();
        return;
    }
    setState(State::executing);
    markExecuting();
    main();
}

void AsyncOperation::main() {
    auto self = std::static_pointer_cast<AsyncOperation>(shared_from_this());
    if (!block_) {
        finish();
        return;
    }
    // The callback holds self, which keeps the operation alive until the block reports its end.
    block_([self] { self->finish(); });
}

void AsyncOperation::finish() {
    {
        std::lock_guard lock(stateMutex_);
        // A second call, such as a block calling its callback twice, makes no further transition.
        if (finishing_) return;
        finishing_ = true;
    }
    setState(State::finished);
    Operation::finish();
}

} // namespace SonavelConnect
