#pragma once
// Republishes a list of objects whenever the upstream sends a new list and whenever one of the
// listed objects signals a change of its own (the element of the object that changed is mapped
// with the value it sent). Lists sent before a subscriber attaches are not replayed; the
// upstream's completion is not forwarded. No queue of its own: values arrive on the sending
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Publisher.hpp"
#include "SonavelConnect/PublishedObject.hpp"

namespace SonavelConnect {

template <class Item, class ItemValue, class Element, class Failure = Foundation::Never>
class UpdatePublisher : public std::enable_shared_from_this<UpdatePublisher<Item, ItemValue, Element, Failure>> {
public:
    using List = std::vector<std::shared_ptr<Item>>;
    using Upstream = Foundation::AnyPublisher<List, Failure>;
    using ItemPublisher = std::function<Foundation::AnyPublisher<ItemValue, Failure>(Item&)>;
    using Map = std::function<Element(const std::shared_ptr<Item>&, const std::optional<ItemValue>&)>;
    using Output = std::vector<Element>;
    using Publisher = Foundation::AnyPublisher<Output, Failure>;

    static std::shared_ptr<UpdatePublisher> make(Upstream upstream, ItemPublisher updateKeypath, Map map) {
        std::shared_ptr<UpdatePublisher> p(
            new UpdatePublisher(std::move(upstream), std::move(updateKeypath), std::move(map)));
        std::weak_ptr<UpdatePublisher> weak = p;
        p->sinkCancellation_ = p->upstream_.subscribe([weak](const List& list) {
            if (auto self = weak.lock()) {
                self->items_ = list;
                self->observeItems();
            }
        });
        return p;
    }

    ~UpdatePublisher() {
        cancellationBox_.cancelAll();
        sinkCancellation_.cancel();
        items_.clear();
    }

    // Attaches a subscriber; the subscription keeps this publisher (and its upstream
    // subscription) alive until it is cancelled.
    [[nodiscard]] Foundation::Cancellable subscribe(typename Publisher::ValueHandler onValue,
                                                    typename Publisher::CompletionHandler onCompletion = {}) {
        auto inner = std::make_shared<Foundation::Cancellable>(
            passthrough_.subscribe(std::move(onValue), std::move(onCompletion)));
        return Foundation::Cancellable([self = this->shared_from_this(), inner] { inner->cancel(); });
    }
    Publisher publisher() {
        auto self = this->shared_from_this();
        return Publisher([self](typename Publisher::ValueHandler v, typename Publisher::CompletionHandler c) {
            return self->subscribe(std::move(v), std::move(c));
        });
    }

    const List& items() const { return items_; }

private:
    UpdatePublisher(Upstream upstream, ItemPublisher updateKeypath, Map map)
        : upstream_(std::move(upstream)), updateKeypath_(std::move(updateKeypath)), map_(std::move(map)) {}

    void observeItems() {
        cancellationBox_.cancelAll();
        Output out;
        for (const auto& item : items_) out.push_back(map_(item, std::nullopt));
        passthrough_.send(out);
        std::weak_ptr<UpdatePublisher> weakSelf = this->shared_from_this();
        for (const auto& item : items_) {
            if (!item) continue;
            std::weak_ptr<Item> weakItem = item;
            cancellationBox_.insert(updateKeypath_(*item).subscribe([weakSelf, weakItem](const ItemValue& value) {
                auto self = weakSelf.lock();
                auto it = weakItem.lock();
                if (self && it) self->sendUpdate(it, value);
            }));
        }
    }

    void sendUpdate(const std::shared_ptr<Item>& changed, const ItemValue& value) {
        Output out;
        for (const auto& element : items_)
            out.push_back(map_(element, element == changed ? std::optional<ItemValue>(value) : std::nullopt));
        passthrough_.send(out);
    }

    Foundation::PassthroughSubject<Output, Failure> passthrough_;
    Foundation::Cancellable sinkCancellation_;
    Foundation::CancellableSet cancellationBox_;
    List items_;
    Upstream upstream_;
    ItemPublisher updateKeypath_;
    Map map_;
};

// The list of published objects again after every upstream list and every objectDidChange of
// a listed object.
template <class T>
std::shared_ptr<UpdatePublisher<T, Foundation::Void, std::shared_ptr<T>>>
updatePublisher(Foundation::AnyPublisher<std::vector<std::shared_ptr<T>>, Foundation::Never> upstream) {
    using P = UpdatePublisher<T, Foundation::Void, std::shared_ptr<T>>;
    return P::make(
        std::move(upstream), [](T& item) { return item.objectDidChange().publisher(); },
        [](const std::shared_ptr<T>& item, const std::optional<Foundation::Void>&) { return item; });
}

} // namespace SonavelConnect
