#pragma once
// Operations and operation queues (Foundation's NSOperation / NSOperationQueue, as far as
// this program uses them).
//
// An OperationQueue starts its operations in the order they were added (FIFO), at most
// maxConcurrentOperationCount at a time, on the shared ThreadPool. A synchronous operation
// holds its slot while main() runs; an asynchronous one (isAsynchronous() true) holds it from
// start() until it calls finish(), on whatever thread (AsyncOperation is the one such
// operation: its block is handed a completion that finishes it). An operation cancelled before it
// starts never runs its work: it is started at once (without waiting for a slot), sees the
// cancellation and finishes. Cancelling a running operation only sets isCancelled(); the
// work decides what to do with it.
//
// The queue's state outlives the OperationQueue object: destroying the queue neither waits
// for nor cancels its operations (call cancelAllOperations() first where that is wanted),
// and queued operations still start as slots free up.
//
// Everything here is thread-safe. waitUntil... functions block the caller: never call them
// from a pool thread or from an operation of the same queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/ThreadPool.hpp"

namespace Foundation {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    enum class State { ready, executing, finished };
    // The observed key of each state: "isReady", "isExecuting", "isFinished".
    static const char* key(State state);
    // The state whose key is `key`; nullopt for any other text.
    static std::optional<State> stateForKey(std::string_view key);
    // Told of every state change, on the thread that makes it: will-change for the old key,
    // will-change for the new key, then (with the new state stored) did-change for both, in
    // that order (`didChange` false, then true).
    using StateObserver = std::function<void(const std::string& key, bool didChange)>;

    Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    virtual ~Operation() = default;

    // Marks the operation cancelled. Before start: it will finish without running its work.
    // While running: the flag is all that changes. Thread-safe, any number of times.
    void cancel();
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    State state() const;
    bool isReady() const { return state() == State::ready; }
    bool isExecuting() const { return state() == State::executing; }
    bool isFinished() const { return state() == State::finished; }

    // An asynchronous operation stays executing after main() returns, until finish().
    virtual bool isAsynchronous() const { return false; }

    // Called by the queue, once, on a pool thread. The default: when cancelled, finish
    // without main(); otherwise become executing, run main(), and for a synchronous
    // operation finish after it. A subclass that overrides start() must call
    // markExecuting() / finish() itself (the queue finishes a synchronous operation after
    // start() returns in any case).
    virtual void start();

    // Blocks until the operation has finished.
    void waitUntilFinished() const;
    // Same with a time limit; returns whether it finished.
    bool waitUntilFinished(std::chrono::milliseconds timeout) const;

    // Runs once, on the thread that finishes the operation, after it has finished (also when
    // it was cancelled before starting). Set it before adding the operation to a queue.
    void setCompletionBlock(std::function<void()> block);

    // Set before the operation is started or added to a queue.
    void setStateObserver(StateObserver observer);

protected:
    // The work. Synchronous operations do it here; asynchronous ones start it here.
    virtual void main() {}

    // ready -> executing. Returns false if the operation was not ready.
    bool markExecuting();
    // -> finished, frees the queue slot, wakes waiters, runs the completion block. Any thread;
    // only the first call has an effect.
    void finish();

private:
    friend class OperationQueue;

    void announce(State old, State next, bool didChange) const;

    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable finishedCondition_;
    State state_ = State::ready;
    bool starting_ = false;  // claimed by markExecuting(), before the state is stored
    bool finishing_ = false; // claimed by the first finish(), before the state is stored
    StateObserver observer_;
    bool enqueued_ = false;
    std::weak_ptr<void> queue_; // the queue's shared state while the operation belongs to it
    std::function<void()> completionBlock_;
};

// An operation that runs a function.
class BlockOperation final : public Operation {
public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}

protected:
    void main() override;

private:
    std::function<void()> block_;
};

// An operation whose work is asynchronous: its block starts the work and is handed a
// completion, and the operation finishes only when that completion is called (from any
// thread; a later call only tells the observer of "isFinished" again, as setting the state to
// itself does), not when the block returns. It holds its queue slot until
// then, and the completion keeps the operation alive. Cancelled before it starts, it goes
// from ready straight to finished and the block never runs; cancelling it while it runs
// changes nothing here (the work may look at isCancelled()). A block that completes at once
// ends the operation before start() returns.
class AsyncOperation : public Operation {
public:
    using Completion = std::function<void()>;
    using Block = std::function<void(Completion complete)>;

    explicit AsyncOperation(Block block) : block_(std::move(block)) {}

    bool isAsynchronous() const override { return true; }

    // Ends the operation and frees its slot, as the completion does.
    using Operation::finish;

protected:
    // Runs the block with a completion that finishes the operation.
    void main() override;

private:
    Block block_;
};

class OperationQueue {
public:
    // maxConcurrentOperationCount: at least 1 (smaller values count as 1).
    explicit OperationQueue(std::size_t maxConcurrentOperationCount = 1, ThreadPool& pool = ThreadPool::shared());
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    std::size_t maxConcurrentOperationCount() const;
    // Raising the limit starts waiting operations at once; lowering it lets running ones end.
    void setMaxConcurrentOperationCount(std::size_t count);

    // Queues an operation. Returns false (and does nothing) when the operation is null,
    // already belongs to a queue, or has already started or finished.
    bool addOperation(const std::shared_ptr<Operation>& operation);
    // Queues a function as a BlockOperation and returns it (for cancel()).
    std::shared_ptr<Operation> addOperation(std::function<void()> block);
    // Queues an AsyncOperation and returns it.
    std::shared_ptr<AsyncOperation> addAsyncOperation(AsyncOperation::Block block);

    // Cancels every operation of the queue: waiting ones never run, running ones see
    // isCancelled().
    void cancelAllOperations();

    // Operations added and not yet finished (waiting and executing).
    std::size_t operationCount() const;

    // Blocks until operationCount() is 0 (for tests and shutdown).
    void waitUntilAllOperationsAreFinished() const;
    // Same with a time limit; returns whether the queue became empty.
    bool waitUntilAllOperationsAreFinished(std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Foundation
