#pragma once
// What a drop target does with a drag: the drag formats it takes, and turning a drop into the
// flat list of dropped items (library identifiers and files, folders walked) for its handler.
// It makes no transfer decision: which items go on is decided later by the list.
//
// The main thread makes no file-system call for a drop: a dropped path may be on a slow or hung
// mount, and even finding out whether it names a folder could hold the window. A drop of library
// items alone reaches the handler at once, as one batch. A drop that names files is announced to
// the handler at once by a first batch without items (so that the owner knows the drop, and
// keeps its place among the drops, from the moment it is made) and goes to a worker, which looks
// at each path and walks the folders; its items then reach the handler on the main queue in the
// later batches, in the drop's order (pasteboard order, and inside a folder the walk's order),
// one batch a turn.
//
// Two surfaces take drops in a transfer window: the drop view laid over the whole content takes
// a drag offering any of the five formats; the list itself one offering any of four (no
// collections), so a drag of collections alone falls through to the drop view around it. Whichever
// surface takes a drag, its drop reads all five formats: the drag is handled whole wherever it
// lands, and a collection dragged together with songs or files is never left out (nor the rule
// for phones too old for collections skipped). The status item's drop target is a drop view.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonavel_Transfer/items/DroppedItemType.hpp"

namespace Sonavel_Transfer {

// The next items of one drop, in order. A drop's first batch is handed over during the drop.
struct DroppedItemsBatch {
    std::uint64_t drop = 0; // the same for every batch of a drop
    std::vector<DroppedItemType> items;
    bool first = true;
    bool last = true;
    // Whether the whole drop holds a collection (known before its folders are walked).
    bool dropHasCollection = false;

    // A drop handed over whole, as its one batch.
    static DroppedItemsBatch wholeDrop(std::vector<DroppedItemType> items);
};

class DropTarget {
public:
    enum class Surface { dropView, list };

    explicit DropTarget(Surface surface = Surface::dropView) : surface_(surface) {}

    // The formats the surface registers for, in order: a drag reaches it by one of these.
    static std::vector<std::string_view> registeredTypes(Surface surface);
    const std::vector<std::string_view>& registeredTypes() const { return types_; }
    // The formats its drop reads, in order: all five, on every surface.
    const std::vector<std::string_view>& droppedTypes() const { return droppedTypes_; }

    // Whether a drag offering `formats` reaches this surface at all (one registered format is
    // enough). Once it does, the answer is a copy, whatever the drag holds.
    bool acceptsDrag(const std::vector<std::string>& formats) const;

    // The drop: false (handler not called) when the drag carries none of the surface's
    // registered formats; otherwise the drag's formats of droppedTypes() and their bytes go
    // through the conversion, the handler gets the whole list, even an empty one (when it names
    // files: an empty first batch now, the items later in batches), and the drop succeeds.
    bool performDrop(const DragPayload& payload) const;

    // What an accepted drop hands its items to; nothing until the owner sets it. The handler is
    // taken at the drop: a later one does not get that drop's later batches.
    using Handler = std::function<void(const DroppedItemsBatch&)>;
    void setHandleDroppedItems(Handler handler) { handleDroppedItems_ = std::move(handler); }

    // Where a drop's paths are looked at and its folders walked: `job` runs once, on a thread
    // other than the main thread, and may block for as long as the file system takes. A worker
    // that runs jobs side by side lets one hung walk hold as many threads as there are drops.
    using Worker = std::function<void(std::function<void()> job)>;
    // A lane of its own over the process's pool for file-system walks
    // (Foundation::ThreadPool::fileWalks()): the lane's walks run one after another, so a walk
    // hung on a dead mount holds one thread of that pool and only the lane's later drops (which
    // the window would take after it anyway), never a thread that other work needs. Each call
    // makes a new lane; a target's lane is made with it.
    static Worker standardWorker();
    void setWorker(Worker worker) { worker_ = std::move(worker); }
    // The target's worker, for another surface of the same window to walk on the same lane.
    const Worker& worker() const { return worker_; }

    // What one dropped item stands for once looked at (expandDroppedItem: a folder its files).
    // It may throw: then the item is left out and logged, and the rest of the drop still comes,
    // with its last batch, so the drops after it are not held.
    using Walk = std::function<std::vector<DroppedItemType>(const DroppedItemType&)>;
    void setWalk(Walk walk) { walk_ = std::move(walk); }

    // The most files a batch of a drop holds.
    static constexpr std::size_t filesPerBatch = 256;

private:
    Surface surface_;
    Handler handleDroppedItems_;
    Worker worker_ = standardWorker();
    Walk walk_ = expandDroppedItem;
    std::vector<std::string_view> types_ = registeredTypes(surface_);
    std::vector<std::string_view> droppedTypes_ = registeredDragTypes();
};

} // namespace Sonavel_Transfer
