#pragma once
// Publishers: the small part of Combine this program uses.
//
// A publisher delivers values, then at most one completion (finished, or a failure of type
// Failure), to each subscriber. subscribe() returns a Cancellable; once it is cancelled
// (or destroyed) the subscriber receives nothing more. Values are delivered on the thread
// that sends them unless the chain says otherwise (receiveOn). Demand is always unlimited.
//
// - AnyPublisher<Output, Failure>: the type-erased publisher every source converts to
//   (Published<T>::publisher(), PassthroughSubject::publisher()), with map, filter and
//   receiveOn / receiveOnMain.
// - deferred(factory): a cold publisher that calls the factory once per subscriber.
// - deferredFuture(start): a cold publisher of one result: for each subscriber it calls
//   start(promise), and the promise (callable once, from any thread) delivers one value
//   then `finished`, or one failure. Cancelling the subscription does not stop the work;
//   the result is dropped. This is the shape of a request publisher: one connection per
//   subscriber, one value or one failure, no cancellation of the connection.
// - combineLatest(a, b): pairs of the latest values of two publishers, once both have sent
//   one, and again whenever either sends (a subtitle built from a status and a disk space).
//
// Thread-safety of cancellation: a subscription cancelled on one thread while a value is
// being delivered to it on another waits until that delivery has returned; afterwards the
// subscriber is never called again. Cancelling from inside one's own callback is allowed.
// With receiveOn, a value already posted to the queue is dropped if the subscription is
// cancelled on that queue's thread before it runs.
//
// Hot sources (subjects, published properties) call their subscribers under their own
// (recursive) lock. So a callback must not block waiting for another thread that sends to,
// reads, subscribes to or cancels on the same source; hand such work over with receiveOn or
// a queue instead.

#include <atomic>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/MainQueue.hpp"

namespace Foundation {

// The failure type of publishers that never fail.
struct Never {
    Never() = delete;
};

// The value of publishers that only signal ("something changed").
struct Void {
    friend bool operator==(Void, Void) = default;
};

template <class Failure>
class Completion {
public:
    static Completion finished() { return Completion{}; }
    static Completion failure(Failure error) { return Completion{std::move(error)}; }

    bool isFinished() const noexcept { return !error_.has_value(); }
    bool isFailure() const noexcept { return error_.has_value(); }
    // Only for a failure.
    const Failure& error() const { return *error_; }

private:
    Completion() = default;
    explicit Completion(Failure e) : error_(std::move(e)) {}
    std::optional<Failure> error_;
};

namespace detail {

// The subscribers of one hot source (a subject or a published property). One recursive
// mutex serialises sending, subscribing and cancelling; callbacks run under it so that a
// cancel from another thread waits for a delivery in progress, and a callback may
// subscribe, cancel or send again on the same thread.
template <class Output, class Failure>
class SubscriberList : public std::enable_shared_from_this<SubscriberList<Output, Failure>> {
public:
    using ValueHandler = std::function<void(const Output&)>;
    using CompletionHandler = std::function<void(const Completion<Failure>&)>;

    mutable std::recursive_mutex mutex;

    // Adds a subscriber; when the source has completed, it gets the completion at once and
    // is not kept. `onAdded` runs under the lock after adding (a published value uses it to
    // deliver its current value before any later assignment can reach the subscriber).
    Cancellable add(ValueHandler onValue, CompletionHandler onCompletion,
                    const std::function<void(const ValueHandler&)>& onAdded = {}) {
        std::unique_lock lock(mutex);
        if (completion_) {
            auto c = *completion_;
            if (onCompletion) onCompletion(c);
            return Cancellable{};
        }
        auto entry = std::make_shared<Entry>(Entry{std::move(onValue), std::move(onCompletion), true});
        entries_.push_back(entry);
        std::weak_ptr<SubscriberList> weakSelf = this->shared_from_this();
        std::weak_ptr<Entry> weakEntry = entry;
        if (onAdded) onAdded(entry->onValue);
        return Cancellable{[weakSelf, weakEntry] {
            if (auto self = weakSelf.lock()) self->remove(weakEntry.lock());
        }};
    }

    void sendValue(const Output& value) {
        std::unique_lock lock(mutex);
        if (completion_) return;
        auto snapshot = entries_;
        for (auto& e : snapshot) {
            if (e->active && e->onValue) e->onValue(value);
        }
    }

    void sendCompletion(Completion<Failure> c) {
        std::unique_lock lock(mutex);
        if (completion_) return;
        completion_.emplace(std::move(c));
        auto snapshot = std::move(entries_);
        entries_.clear();
        for (auto& e : snapshot) {
            if (!e->active) continue;
            e->active = false;
            if (e->onCompletion) e->onCompletion(*completion_);
        }
    }

    std::size_t count() const {
        std::unique_lock lock(mutex);
        return entries_.size();
    }

private:
    struct Entry {
        ValueHandler onValue;
        CompletionHandler onCompletion;
        bool active;
    };

    void remove(const std::shared_ptr<Entry>& entry) {
        if (!entry) return;
        std::unique_lock lock(mutex);
        entry->active = false;
        std::erase(entries_, entry);
    }

    std::vector<std::shared_ptr<Entry>> entries_;
    std::optional<Completion<Failure>> completion_;
};

} // namespace detail

template <class Output, class Failure = Never>
class AnyPublisher {
public:
    using OutputType = Output;
    using FailureType = Failure;
    using ValueHandler = std::function<void(const Output&)>;
    using CompletionHandler = std::function<void(const Completion<Failure>&)>;
    // Attaches one subscriber and returns its subscription. Handlers may be empty.
    using SubscribeFunction = std::function<Cancellable(ValueHandler, CompletionHandler)>;
    using Promise = std::function<void(std::expected<Output, Failure>)>;

    // A publisher that never sends anything (a placeholder until a real one is assigned).
    AnyPublisher() : subscribe_([](ValueHandler, CompletionHandler) { return Cancellable{}; }) {}
    explicit AnyPublisher(SubscribeFunction subscribe) : subscribe_(std::move(subscribe)) {}

    [[nodiscard]] Cancellable subscribe(ValueHandler onValue, CompletionHandler onCompletion = {}) const {
        return subscribe_(std::move(onValue), std::move(onCompletion));
    }
    // For signal publishers: a handler without arguments.
    [[nodiscard]] Cancellable subscribe(std::function<void()> onSignal,
                                        CompletionHandler onCompletion = {}) const requires std::same_as<Output, Void> {
        return subscribe_(
            [f = std::move(onSignal)](const Void&) {
                if (f) f();
            },
            std::move(onCompletion));
    }

    // Transforms each value.
    template <class F>
    auto map(F transform) const -> AnyPublisher<std::decay_t<std::invoke_result_t<F&, const Output&>>, Failure> {
        using Mapped = std::decay_t<std::invoke_result_t<F&, const Output&>>;
        using Downstream = AnyPublisher<Mapped, Failure>;
        auto upstream = subscribe_;
        return Downstream([upstream, transform](typename Downstream::ValueHandler onValue,
                                                typename Downstream::CompletionHandler onCompletion) mutable {
            return upstream(
                [transform, onValue = std::move(onValue)](const Output& v) mutable {
                    if (onValue) onValue(transform(v));
                },
                std::move(onCompletion));
        });
    }

    // Passes on only the values for which `predicate` is true.
    template <class F>
    AnyPublisher filter(F predicate) const {
        auto upstream = subscribe_;
        return AnyPublisher([upstream, predicate](ValueHandler onValue, CompletionHandler onCompletion) mutable {
            return upstream(
                [predicate, onValue = std::move(onValue)](const Output& v) mutable {
                    if (predicate(v) && onValue) onValue(v);
                },
                std::move(onCompletion));
        });
    }

    // Delivers values and the completion through `queue` (each one posted, so even a value
    // sent on the main thread arrives in a later turn). The queue is kept alive by the
    // subscription.
    AnyPublisher receiveOn(std::shared_ptr<MainQueue> queue) const {
        auto upstream = subscribe_;
        return AnyPublisher([upstream, queue](ValueHandler onValue, CompletionHandler onCompletion) {
            auto alive = std::make_shared<std::atomic<bool>>(true);
            auto upstreamCancellable = std::make_shared<Cancellable>(upstream(
                [queue, alive, onValue](const Output& v) {
                    queue->post([alive, onValue, v] {
                        if (alive->load() && onValue) onValue(v);
                    });
                },
                [queue, alive, onCompletion](const Completion<Failure>& c) {
                    queue->post([alive, onCompletion, c] {
                        if (alive->exchange(false) && onCompletion) onCompletion(c);
                    });
                }));
            return Cancellable{[alive, upstreamCancellable] {
                alive->store(false);
                upstreamCancellable->cancel();
            }};
        });
    }
    // receiveOn(MainQueue::current()), the queue being looked up at subscription time.
    AnyPublisher receiveOnMain() const {
        auto self = *this;
        return AnyPublisher([self](ValueHandler onValue, CompletionHandler onCompletion) {
            return self.receiveOn(MainQueue::current()).subscribe(std::move(onValue), std::move(onCompletion));
        });
    }

    // A publisher that calls `factory` for each subscriber and subscribes it to the result.
    static AnyPublisher deferred(std::function<AnyPublisher()> factory) {
        return AnyPublisher([factory = std::move(factory)](ValueHandler onValue, CompletionHandler onCompletion) {
            return factory().subscribe(std::move(onValue), std::move(onCompletion));
        });
    }

    // See the file comment. The promise keeps the subscriber's handlers until it is called
    // or the subscription is cancelled.
    static AnyPublisher deferredFuture(std::function<void(Promise)> start) {
        return AnyPublisher([start = std::move(start)](ValueHandler onValue, CompletionHandler onCompletion) {
            struct Shared {
                std::recursive_mutex mutex;
                bool done = false;
                ValueHandler onValue;
                CompletionHandler onCompletion;
            };
            auto shared = std::make_shared<Shared>();
            shared->onValue = std::move(onValue);
            shared->onCompletion = std::move(onCompletion);
            Cancellable cancellable{[weak = std::weak_ptr<Shared>(shared)] {
                if (auto s = weak.lock()) {
                    std::unique_lock lock(s->mutex);
                    s->done = true;
                    s->onValue = nullptr;
                    s->onCompletion = nullptr;
                }
            }};
            start([shared](std::expected<Output, Failure> result) {
                std::unique_lock lock(shared->mutex);
                if (std::exchange(shared->done, true)) return;
                auto onValue = std::move(shared->onValue);
                auto onCompletion = std::move(shared->onCompletion);
                if (result) {
                    if (onValue) onValue(*result);
                    if (onCompletion) onCompletion(Completion<Failure>::finished());
                } else if (onCompletion) {
                    onCompletion(Completion<Failure>::failure(std::move(result).error()));
                }
            });
            return cancellable;
        });
    }

private:
    SubscribeFunction subscribe_;
};

// Latest values of both, as a pair, whenever either sends (after both have sent once).
// Finishes when both have finished; fails as soon as either fails.
template <class A, class B, class Failure>
AnyPublisher<std::pair<A, B>, Failure> combineLatest(const AnyPublisher<A, Failure>& first,
                                                     const AnyPublisher<B, Failure>& second) {
    using Result = AnyPublisher<std::pair<A, B>, Failure>;
    return Result(
        [first, second](typename Result::ValueHandler onValue, typename Result::CompletionHandler onCompletion) {
            struct Shared {
                std::recursive_mutex mutex;
                std::optional<A> a;
                std::optional<B> b;
                int finished = 0;
                bool done = false;
                typename Result::ValueHandler onValue;
                typename Result::CompletionHandler onCompletion;

                void emit() {
                    if (!done && a && b && onValue) onValue(std::pair<A, B>(*a, *b));
                }
                void complete(const Completion<Failure>& c) {
                    if (done) return;
                    if (c.isFinished() && ++finished < 2) return;
                    done = true;
                    if (onCompletion) onCompletion(c);
                }
            };
            auto shared = std::make_shared<Shared>();
            shared->onValue = std::move(onValue);
            shared->onCompletion = std::move(onCompletion);
            auto subscriptions = std::make_shared<std::pair<Cancellable, Cancellable>>();
            subscriptions->first = first.subscribe(
                [shared](const A& v) {
                    std::unique_lock lock(shared->mutex);
                    shared->a = v;
                    shared->emit();
                },
                [shared](const Completion<Failure>& c) {
                    std::unique_lock lock(shared->mutex);
                    shared->complete(c);
                });
            subscriptions->second = second.subscribe(
                [shared](const B& v) {
                    std::unique_lock lock(shared->mutex);
                    shared->b = v;
                    shared->emit();
                },
                [shared](const Completion<Failure>& c) {
                    std::unique_lock lock(shared->mutex);
                    shared->complete(c);
                });
            return Cancellable{[shared, subscriptions] {
                subscriptions->first.cancel();
                subscriptions->second.cancel();
                std::unique_lock lock(shared->mutex);
                shared->done = true;
            }};
        });
}

} // namespace Foundation
