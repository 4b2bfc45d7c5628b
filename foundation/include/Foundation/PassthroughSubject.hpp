#pragma once
// A hot publisher that forwards what is sent to the subscribers present at that moment
// (Combine's PassthroughSubject). Nothing is replayed to later subscribers, except that a
// subscriber arriving after completion receives the completion at once.
//
// A PassthroughSubject is a handle: copies share one subject (a subject is an object with
// identity, as in Combine). Sending, subscribing and cancelling are thread-safe; values
// are delivered on the sending thread, one send at a time (see Publisher.hpp for the
// cancellation guarantee). A subscriber may cancel itself or others, subscribe, or send
// again from inside its callback.

#include <memory>
#include <utility>

#include "Foundation/Publisher.hpp"

namespace Foundation {

template <class Output, class Failure = Never>
class PassthroughSubject {
public:
    using Publisher = AnyPublisher<Output, Failure>;
    using ValueHandler = typename Publisher::ValueHandler;
    using CompletionHandler = typename Publisher::CompletionHandler;

    PassthroughSubject() : list_(std::make_shared<detail::SubscriberList<Output, Failure>>()) {}

    void send(const Output& value) const { list_->sendValue(value); }
    void send() const requires std::same_as<Output, Void> { list_->sendValue(Void{}); }
    // Ends the stream: every subscriber gets the completion; later sends do nothing.
    void send(Completion<Failure> completion) const { list_->sendCompletion(std::move(completion)); }
    void finish() const { list_->sendCompletion(Completion<Failure>::finished()); }

    [[nodiscard]] Cancellable subscribe(ValueHandler onValue, CompletionHandler onCompletion = {}) const {
        return list_->add(std::move(onValue), std::move(onCompletion));
    }
    [[nodiscard]] Cancellable subscribe(std::function<void()> onSignal,
                                        CompletionHandler onCompletion = {}) const requires std::same_as<Output, Void> {
        return list_->add(
            [f = std::move(onSignal)](const Void&) {
                if (f) f();
            },
            std::move(onCompletion));
    }

    // The subject as a publisher; it keeps the subject alive.
    Publisher publisher() const {
        auto list = list_;
        return Publisher([list](ValueHandler onValue, CompletionHandler onCompletion) {
            return list->add(std::move(onValue), std::move(onCompletion));
        });
    }

    std::size_t subscriberCount() const { return list_->count(); }

    // Two handles of the same subject.
    friend bool operator==(const PassthroughSubject& a, const PassthroughSubject& b) { return a.list_ == b.list_; }

private:
    std::shared_ptr<detail::SubscriberList<Output, Failure>> list_;
};

} // namespace Foundation
