#pragma once
// RAII handle of a subscription, a timer or any other cancellable piece of work.
//
// Destroying a Cancellable cancels what it stands for; moving it hands the duty over.
// Assigning a new handle to a Cancellable cancels the one it held before, so a
// member that holds "the current subscription" is replaced by plain assignment.
// A default-constructed Cancellable stands for nothing.
//
// A Cancellable object is not itself shared between threads; what its cancel action
// does is documented by whoever hands it out (Published, PassthroughSubject, MainQueue...).

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace Foundation {

class Cancellable {
public:
    Cancellable() = default;
    // The action runs at most once: on cancel(), destruction or replacement.
    explicit Cancellable(std::function<void()> cancelAction) : action_(std::move(cancelAction)) {}

    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;
    Cancellable(Cancellable&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
    Cancellable& operator=(Cancellable&& other) noexcept {
        if (this != &other) {
            cancel();
            action_ = std::exchange(other.action_, nullptr);
        }
        return *this;
    }
    ~Cancellable() { cancel(); }

    // Cancels now; later calls do nothing.
    void cancel() {
        if (auto action = std::exchange(action_, nullptr)) action();
    }

    // Drops the handle without cancelling: the work goes on for as long as its source keeps it.
    void detach() noexcept { action_ = nullptr; }

    // True while there is something left to cancel.
    bool isActive() const noexcept { return static_cast<bool>(action_); }
    explicit operator bool() const noexcept { return isActive(); }

private:
    std::function<void()> action_;
};

// A bag of subscriptions kept for as long as their owner lives (Combine's Set<AnyCancellable>).
// Destroying the set, or cancelAll(), cancels every member in insertion order.
class CancellableSet {
public:
    CancellableSet() = default;
    CancellableSet(const CancellableSet&) = delete;
    CancellableSet& operator=(const CancellableSet&) = delete;
    CancellableSet(CancellableSet&&) noexcept = default;
    CancellableSet& operator=(CancellableSet&& other) noexcept {
        if (this != &other) {
            cancelAll();
            items_ = std::move(other.items_);
        }
        return *this;
    }
    ~CancellableSet() { cancelAll(); }

    void insert(Cancellable c) {
        if (c.isActive()) items_.push_back(std::move(c));
    }
    CancellableSet& operator+=(Cancellable c) {
        insert(std::move(c));
        return *this;
    }

    void cancelAll() {
        // Taken out first so that a cancel action that touches this set sees it empty.
        auto items = std::move(items_);
        items_.clear();
        for (auto& c : items) c.cancel();
    }

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }

private:
    std::vector<Cancellable> items_;
};

// Combine's `store(in:)`.
inline void store(Cancellable c, CancellableSet& set) { set.insert(std::move(c)); }

} // namespace Foundation
