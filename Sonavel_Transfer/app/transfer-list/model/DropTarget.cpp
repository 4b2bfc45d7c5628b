#include "transfer-list/model/DropTarget.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "Foundation/MainQueue.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Foundation/Text.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "transfer-list/model/ThrownText.hpp"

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
    std::vector<DroppedItemType> items; // the worker's until end(), then the main queue's
    std::size_t next = 0;
    std::atomic<bool> ended = false;

    // The walk is over, whichever way: the items found so far go to the main queue, and the
    // drop's last batch with them. Once.
    void end() {
        if (ended.exchange(true)) return;
        main->post([self = shared_from_this()] { self->deliverNext(); });
    }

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
        // The next batch is on its way before this one is handed over: a handler that throws
        // still gets the drop's later batches, its last one included.
        if (!batch.last) main->post([self = shared_from_this()] { self->deliverNext(); });
        if (handler) handler(batch);
    }
};

// As the window shows the name: bytes that are not UTF-8 as U+FFFD, one each.
std::string named(const DroppedItemType& item) {
    return item.kind() == DroppedItemType::Kind::file ? Foundation::fileNameDisplayText(item.url().path())
                                                      : item.identifier();
}

// Ends the drop when the walk's job goes without having ended it: a job that threw past its
// items' catch, or one its worker dropped or refused.
struct EndsTheDrop {
    explicit EndsTheDrop(std::shared_ptr<BatchedDelivery> d) : delivery(std::move(d)) {}
    EndsTheDrop(const EndsTheDrop&) = delete;
    EndsTheDrop& operator=(const EndsTheDrop&) = delete;
    ~EndsTheDrop() { delivery->end(); }
    const std::shared_ptr<BatchedDelivery> delivery;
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
    auto lane = std::make_shared<Foundation::SerialQueue>("drop walks", Foundation::ThreadPool::fileWalks());
    return [lane](std::function<void()> job) { lane->async(std::move(job)); };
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
    auto guard = std::make_shared<EndsTheDrop>(delivery);
    auto job = [guard, walk = walk_, converted = std::move(*converted)] {
        auto& delivery = *guard->delivery;
        for (const auto& item : converted) {
            // One item that cannot be walked costs only itself: the files found before and after
            // it still come.
            try {
                auto expanded = walk(item);
                delivery.items.insert(delivery.items.end(), std::make_move_iterator(expanded.begin()),
                                      std::make_move_iterator(expanded.end()));
            } catch (...) {
                AppLog::ui.error("a dropped item was left out, " + named(item) +
                                 " could not be looked at: " + thrownText(std::current_exception()));
            }
        }
        delivery.end();
    };
    try {
        worker_(std::move(job));
    } catch (...) {
        // The job went with the worker's throw, ending the drop without its items.
        AppLog::ui.error("a drop's files were left out, its walk could not start: " +
                         thrownText(std::current_exception()));
    }
    return true;
}

} // namespace Sonavel_Transfer
