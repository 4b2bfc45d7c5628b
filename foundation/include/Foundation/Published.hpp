#pragma once
// A published property (Combine's @Published): a value with a publisher of its changes.
//
// - A subscriber receives the current value at once, during subscribe(), then every
//   assignment, equal values included, in assignment order.
// - Assignment emits BEFORE the stored value changes, as Combine's @Published does: inside
//   a subscriber's callback value() still gives the old value; the new one is the argument.
//   An owner's "object will change" hook (setWillChange) runs before that emission.
// - Subscriptions are RAII Cancellables; see Publisher.hpp for the cancellation guarantee.
// - A callback may assign again: that nested assignment reaches every subscriber first,
//   then the outer one goes on with the subscribers it has not reached yet and is stored
//   last (as with Combine). Avoid it where the final value matters.
//
// Threads: reading, assigning and subscribing are thread-safe; an assignment is delivered
// on the assigning thread, and assignments from different threads are delivered one whole
// assignment at a time. Most published properties are main-thread only by design; those
// that may change on another queue are received on the main queue by their
// observers (publisher().receiveOnMain()).
//
// A Published is a member of its owner: it cannot be copied or moved. publisher() hands
// out a publisher that keeps the subscriber list alive on its own; once the owner (and the
// property) is gone it publishes nothing more.

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Foundation/Publisher.hpp"

namespace Foundation {

template <class T>
class Published {
public:
    using Publisher = AnyPublisher<T, Never>;
    using ValueHandler = typename Publisher::ValueHandler;

    Published() requires std::default_initializable<T> : Published(T{}) {}
    explicit Published(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    // The stored value (a copy, taken under the lock).
    T value() const {
        std::unique_lock lock(state_->list->mutex);
        return state_->value;
    }

    // Assigns: will-change hook, then every subscriber with the new value, then the store.
    void set(T newValue) {
        auto& s = *state_;
        std::unique_lock lock(s.list->mutex);
        if (s.willChange) s.willChange();
        s.list->sendValue(newValue);
        s.value = std::move(newValue);
    }
    Published& operator=(T newValue) {
        set(std::move(newValue));
        return *this;
    }

    // Subscribes `onValue`; it is called with the current value before this returns.
    [[nodiscard]] Cancellable subscribe(ValueHandler onValue) const { return state_->subscribe(std::move(onValue)); }

    // The property's publisher (Swift's `$property`): the current value on subscription, then
    // every assignment. Never completes.
    Publisher publisher() const {
        std::weak_ptr<State> weak = state_;
        return Publisher([weak](ValueHandler onValue, typename Publisher::CompletionHandler) {
            if (auto s = weak.lock()) return s->subscribe(std::move(onValue));
            return Cancellable{};
        });
    }

    // A hook run at the start of every assignment, before any subscriber hears of it (the
    // owner's objectWillChange). Set it in the owner's constructor.
    void setWillChange(std::function<void()> hook) {
        std::unique_lock lock(state_->list->mutex);
        state_->willChange = std::move(hook);
    }

    std::size_t subscriberCount() const { return state_->list->count(); }

private:
    struct State {
        explicit State(T initial)
            : list(std::make_shared<detail::SubscriberList<T, Never>>()), value(std::move(initial)) {}

        Cancellable subscribe(ValueHandler onValue) {
            // The current value is delivered under the lock, so no assignment can overtake it.
            return list->add(std::move(onValue), {}, [this](const ValueHandler& handler) {
                if (!handler) return;
                const T current = value; // a copy: the callback may assign again
                handler(current);
            });
        }

        std::shared_ptr<detail::SubscriberList<T, Never>> list;
        T value;
        std::function<void()> willChange;
    };
    std::shared_ptr<State> state_;
};

} // namespace Foundation
