/*
 * Runs Operation objects on a ThreadPool, capping how many hold a slot at once. OperationQueue is
 * a thin handle over State, which owns the waiting deque, the set of added but unfinished members
 * and the slot holders; each Operation keeps a weak pointer back to State so that its cancel and
 * finish can report in. Slots open only when an operation finishes or the cap rises, and free
 * slots are filled from the front of the waiting deque. State picks the operations to start under
 * its mutex and posts them to the pool only after unlocking.
 */
#include "Foundation/OperationQueue.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Foundation {

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
    // A cap of 0 becomes 1, so the queue can always make progress.
    explicit State(ThreadPool& p, std::size_t max) : pool(p), maxConcurrent(std::max<std::size_t>(max, 1)) {}

    ThreadPool& pool;
    mutable std::mutex mutex;
    mutable std::condition_variable emptyCondition;
    std::size_t maxConcurrent;
    std::deque<std::shared_ptr<Operation>> waiting;
    // Keyed by raw pointer so that Operation callbacks, which pass this, can find their entry; the
    // value owns the operation until it finishes.
    std::unordered_map<Operation*, std::shared_ptr<Operation>> members; // added, not finished
    // Operations running against maxConcurrent; cancelled operations dispatched directly never
    // enter it.
    std::unordered_set<Operation*> slotHolders;
    // The state keeps itself alive while it has operations, so that they start and finish
    // after the OperationQueue object is gone.
    std::shared_ptr<State> selfWhileBusy;

    using StartList = std::vector<std::shared_ptr<Operation>>;

    // Under the lock: takes waiting operations into free slots.
    void takeIntoSlots(StartList& toStart) {
        // FIFO: with a cap of 2, one operation running and three waiting, only the first waiting
        // one is taken.
        while (slotHolders.size() < maxConcurrent && !waiting.empty()) {
            auto op = std::move(waiting.front());
            waiting.pop_front();
            slotHolders.insert(op.get());
            toStart.push_back(std::move(op));
        }
    }

    // A synchronous operation is finished by the pool task after start; a second finish after
    // start already did so changes nothing for it. Asynchronous ones finish when their work calls
    // finish.
    void dispatch(StartList& toStart) {
        for (auto& op : toStart) {
            pool.post([op] {
                op->start();
                if (!op->isAsynchronous()) op->finish();
            });
        }
    }

    // The first operation of a busy period makes the state own itself. One already cancelled skips
    // the waiting deque and is dispatched at once, where start sees the flag and finishes it.
    void add(const std::shared_ptr<Operation>& op) {
        StartList toStart;
        {
            std::lock_guard lock(mutex);
            members.emplace(op.get(), op);
            if (!selfWhileBusy) selfWhileBusy = shared_from_this();
            if (op->isCancelled()) {
                toStart.push_back(op); // finishes at once, without a slot
            } else {
                waiting.push_back(op);
                takeIntoSlots(toStart);
            }
        }
        dispatch(toStart);
    }

    // Called from Operation::cancel. A waiting operation is pulled out and dispatched ahead of its
    // turn, without a slot, so it finishes promptly and leaves members.
    void operationCancelled(Operation* op) {
        StartList toStart;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.get() == op; });
            if (it == waiting.end()) return; // started already (or starting): it sees the flag itself
            toStart.push_back(std::move(*it));
            waiting.erase(it);
        }
        dispatch(toStart);
    }

    // Reached from finish after the operation is marked finished. Frees its slot, refills slots
    // and, once members is empty, wakes waiters and drops the self-reference; keepAlive holds the
    // state until this method returns, since that may be the last reference.
    void operationFinished(Operation* op) {
        StartList toStart;
        std::shared_ptr<State> keepAlive;
        std::shared_ptr<Operation> finished;
        {
            std::lock_guard lock(mutex);
            auto it = members.find(op);
            if (it == members.end()) return;
            finished = std::move(it->second); // released outside the lock
            members.erase(it);
            slotHolders.erase(op);
            takeIntoSlots(toStart);
            if (members.empty()) {
                keepAlive = std::move(selfWhileBusy);
                emptyCondition.notify_all();
            }
        }
        dispatch(toStart);
    }

    // Raising the cap starts waiting operations at once; lowering it stops none that hold a slot,
    // so more may run than the new cap until some finish.
    void setMax(std::size_t count) {
        StartList toStart;
        {
            std::lock_guard lock(mutex);
            maxConcurrent = std::max<std::size_t>(count, 1);
            takeIntoSlots(toStart);
        }
        dispatch(toStart);
    }
};

// MARK: Operation

std::optional<Operation::State> Operation::stateForKey(std::string_view key) {
    // Maps an observer key back to a state; any other string gives nullopt.
    for (State state : {State::ready, State::executing, State::finished}) {
        if (key == Operation::key(state)) return state;
    }
    return std::nullopt;
}

const char* Operation::key(State state) {
    switch (state) {
    case State::ready: return "isReady";
    case State::executing: return "isExecuting";
    case State::finished: return "isFinished";
    }
    return "";
}

void Operation::setStateObserver(StateObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Each change is announced twice with the same pair of keys, first with didChange false before
// state_ is written and then true after.
void Operation::announce(State old, State next, bool didChange) const {
    // The observer is set before the operation starts and not changed after, so it is read
    // here without the lock (observers may well ask the operation for its state).
    if (!observer_) return;
    observer_(key(old), didChange);
    observer_(key(next), didChange);
}

// The flag is set before the queue is looked up, so whether the queue finds the operation waiting
// or it is already starting, start sees it. An operation with no queue only gets the flag.
void Operation::cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::shared_ptr<void> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_.lock();
    }
    if (queue) std::static_pointer_cast<OperationQueue::State>(queue)->operationCancelled(this);
}

Operation::State Operation::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// A cancelled operation finishes without running main. markExecuting refuses a second start or one
// that races with finish. An exception from main ends even an asynchronous operation.
void Operation::start() {
    if (isCancelled()) {
        finish();
        return;
    }
    if (!markExecuting()) return;
    try {
        main();
    } catch (...) {
        finish(); // the work cannot report its end any more
        return;
    }
    if (!isAsynchronous()) finish();
}

void Operation::waitUntilFinished() const {
    std::unique_lock lock(mutex_);
    finishedCondition_.wait(lock, [&] { return state_ == State::finished; });
}

bool Operation::waitUntilFinished(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return finishedCondition_.wait_for(lock, timeout, [&] { return state_ == State::finished; });
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    completionBlock_ = std::move(block);
}

// starting_ claims the transition under the lock, and the observer is called between the two
// locked steps with the lock released; if finish runs in between, state_ stays finished.
bool Operation::markExecuting() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::ready || starting_ || finishing_) return false;
        starting_ = true;
    }
    announce(State::ready, State::executing, false);
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::ready) state_ = State::executing; // unless finished meanwhile
    }
    announce(State::ready, State::executing, true);
    return true;
}

// finishing_ lets only the first call perform the transition: a call arriving while that is under
// way returns at once, and one after it only re-announces. self keeps this object alive even when
// operationFinished drops the queue's reference.
void Operation::finish() {
    auto self = weak_from_this().lock(); // the queue may hold the last reference
    std::function<void()> completion;
    std::shared_ptr<void> queue;
    State old = State::ready;
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (finishing_) {
            if (state_ != State::finished) return; // the first call is still finishing
            again = true;
        } else {
            finishing_ = true;
            old = state_;
        }
    }
    if (again) {
        // Finished once more: an asynchronous operation's observers hear "isFinished" set to
        // itself again, and nothing else happens.
        if (isAsynchronous()) {
            announce(State::finished, State::finished, false);
            announce(State::finished, State::finished, true);
        }
        return;
    }
    announce(old, State::finished, false);
    {
        std::lock_guard lock(mutex_);
        state_ = State::finished;
        completion = std::move(completionBlock_);
        completionBlock_ = nullptr;
        // Clearing queue_ keeps a later cancel from reaching the queue; waitUntilFinished callers
        // wake before the completion block runs.
        queue = std::exchange(queue_, {}).lock();
        finishedCondition_.notify_all();
    }
    announce(old, State::finished, true);
    // The completion runs on the finishing thread outside the lock; its exceptions are swallowed
    // so the queue still hears of the finish.
    if (completion) {
        try {
            completion();
        } catch (...) {
        }
    }
    if (queue) std::static_pointer_cast<OperationQueue::State>(queue)->operationFinished(this);
}

void BlockOperation::main() {
    if (block_) block_();
}

// With no block the operation finishes at once. Otherwise the block gets a callback that finishes
// the operation; further calls only re-announce isFinished.
void AsyncOperation::main() {
    if (!block_) {
        finish();
        return;
    }
    // The completion holds the operation, so it lives until its work is over even after the
    // queue has let it go. (One not owned by a shared_ptr is its owner's to keep alive.)
    if (auto self = std::static_pointer_cast<AsyncOperation>(weak_from_this().lock())) {
        block_([self] { self->finish(); });
    } else {
        block_([this] { finish(); });
    }
}

// MARK: OperationQueue

OperationQueue::OperationQueue(std::size_t maxConcurrentOperationCount, ThreadPool& pool)
    : state_(std::make_shared<State>(pool, maxConcurrentOperationCount)) {}

OperationQueue::~OperationQueue() = default;

std::size_t OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(std::size_t count) { state_->setMax(count); }

// Refuses null, an operation already enqueued on this or any queue, and one that has started or is
// finishing. enqueued_ stays set once it is added.
bool OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    if (!operation) return false;
    {
        std::lock_guard lock(operation->mutex_);
        if (operation->enqueued_ || operation->state_ != Operation::State::ready || operation->starting_ ||
            operation->finishing_) {
            return false;
        }
        operation->enqueued_ = true;
        operation->queue_ = state_;
    }
    state_->add(operation);
    return true;
}

// The returned operation lets the caller wait on it or cancel it.
std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block) {
    auto op = std::make_shared<BlockOperation>(std::move(block));
    addOperation(op);
    return op;
}

std::shared_ptr<AsyncOperation> OperationQueue::addAsyncOperation(AsyncOperation::Block block) {
    auto op = std::make_shared<AsyncOperation>(std::move(block));
    addOperation(op);
    return op;
}

void OperationQueue::cancelAllOperations() {
    State::StartList toStart;
    {
        std::lock_guard lock(state_->mutex);
        // Flagged under the queue's lock, so that no waiting operation can slip into a slot
        // between being found and being cancelled.
        for (auto& [ptr, op] : state_->members) op->cancelled_.store(true, std::memory_order_release);
        // Every waiting operation is dispatched at once without a slot, and start finishes it
        // without running main; running operations only get the flag, which their work must check
        // itself.
        toStart.assign(std::make_move_iterator(state_->waiting.begin()),
                       std::make_move_iterator(state_->waiting.end()));
        state_->waiting.clear();
    }
    state_->dispatch(toStart);
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->members.size();
}

// Returns only when members is empty, so operations added while waiting are waited for too; an
// idle queue returns at once.
void OperationQueue::waitUntilAllOperationsAreFinished() const {
    std::unique_lock lock(state_->mutex);
    state_->emptyCondition.wait(lock, [&] { return state_->members.empty(); });
}

bool OperationQueue::waitUntilAllOperationsAreFinished(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->emptyCondition.wait_for(lock, timeout, [&] { return state_->members.empty(); });
}

} // namespace Foundation
