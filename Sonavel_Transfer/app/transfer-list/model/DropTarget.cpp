#include "transfer-list/model/DropTarget.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "Foundation/MainQueue.hpp"
#include "Foundation/ThreadPool.hpp"

namespace Sonavel_Transfer {

namespace {

std::uint64_t nextDrop() {
    static std::atomic<std::uint64_t> drops{0};
    return ++drops;
}

bool namesFile(const DroppedItemType& item) { return item.kind() == DroppedItemType::Kind::file; }

// A walked drop's items, handed over a batch a main-queue turn: each batch is posted once the
// one before has been handled, so the main loop runs between them.
struct BatchedDelivery : std::enable_shared_from_this<BatchedDelivery> {
    std::shared_ptr<Foundation::MainQueue> main;
    DropTarget::Handler handler;
    std::uint64_t drop = 0;
    bool hasCollection = false;
    std::vector<DroppedItemType> items;
    std::size_t next = 0;

    void deliverNext() {
        const std::size_t end = std::min(items.size(), next + DropTarget::filesPerBatch);
        DroppedItemsBatch batch;
        batch.drop = drop;
        batch.first = false; // the drop was announced when it was made
        batch.last = end == items.size();
        batch.dropHasCollection = hasCollection;
        batch.items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(next)),
                           std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
        next = end;
        if (handler) handler(batch);
        if (!batch.last) main->post([self = shared_from_this()] { self->deliverNext(); });
    }
};

} // namespace

DroppedItemsBatch DroppedItemsBatch::wholeDrop(std::vector<DroppedItemType> items) {
    DroppedItemsBatch batch;
    batch.drop = nextDrop();
    batch.dropHasCollection = std::ranges::any_of(
        items, [](const DroppedItemType& item) { return item.kind() == DroppedItemType::Kind::collection; });
    batch.items = std::move(items);
    return batch;
}

DropTarget::Worker DropTarget::standardWorker() {
    return [](std::function<void()> job) { Foundation::ThreadPool::blockingWork().post(std::move(job)); };
}

std::vector<std::string_view> DropTarget::registeredTypes(Surface surface) {
    auto types = registeredDragTypes();
    if (surface == Surface::list) std::erase(types, collectionDragType);
    return types;
}

bool DropTarget::acceptsDrag(const std::vector<std::string>& formats) const {
    return std::ranges::any_of(formats, [&](const std::string& format) {
        return std::ranges::find(types_, std::string_view(format)) != types_.end();
    });
}

bool DropTarget::performDrop(const DragPayload& payload) const {
    // Only a drag that reaches this surface drops on it; once it does, it is read whole.
    const bool reaches = std::ranges::any_of(payload, [&](const auto& entry) {
        return std::ranges::find(types_, std::string_view(entry.first)) != types_.end();
    });
    if (!reaches) return false;
    DragPayload registered;
    for (const auto& entry : payload) {
        if (std::ranges::find(droppedTypes_, std::string_view(entry.first)) != droppedTypes_.end())
            registered.push_back(entry);
    }
    auto converted = convertDragItems(registered);
    if (!converted) return false;
    // Whether a path names a file or a folder is the worker's to find out.
    if (!std::ranges::any_of(*converted, namesFile)) {
        if (handleDroppedItems_) handleDroppedItems_(DroppedItemsBatch::wholeDrop(std::move(*converted)));
        return true;
    }

    auto delivery = std::make_shared<BatchedDelivery>();
    delivery->main = Foundation::MainQueue::current();
    delivery->handler = handleDroppedItems_;
    delivery->drop = nextDrop();
    delivery->hasCollection = std::ranges::any_of(
        *converted, [](const DroppedItemType& item) { return item.kind() == DroppedItemType::Kind::collection; });
    // The drop is announced now, without its items: it takes its place among the drops and the
    // window's phone of this moment, whenever the walk ends.
    if (delivery->handler) {
        DroppedItemsBatch announced;
        announced.drop = delivery->drop;
        announced.first = true;
        announced.last = false;
        announced.dropHasCollection = delivery->hasCollection;
        delivery->handler(announced);
    }
    worker_([delivery, converted = std::move(*converted)] {
        for (const auto& item : converted) {
            auto expanded = expandDroppedItem(item);
            delivery->items.insert(delivery->items.end(), std::make_move_iterator(expanded.begin()),
                                   std::make_move_iterator(expanded.end()));
        }
        delivery->main->post([delivery] { delivery->deliverNext(); });
    });
    return true;
}

} // namespace Sonavel_Transfer
