#pragma once
// What a drop target does with a drag: the drag formats it takes, and turning a drop into the
// flat list of dropped items (library identifiers and files, folders walked) for its handler.
// It makes no transfer decision: which items go on is decided later by the list.
//
// Two surfaces take drops in a transfer window: the drop view laid over the whole content takes
// all five formats; the list itself takes four (no collections), so a collection dropped on the
// list falls through to the drop view over it. The status item's drop target is a drop view.
//
// Main thread only.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonavel_Transfer/items/DroppedItemType.hpp"

namespace Sonavel_Transfer {

class DropTarget {
public:
    enum class Surface { dropView, list };

    explicit DropTarget(Surface surface = Surface::dropView) : surface_(surface) {}

    // The formats the surface registers for, in order.
    static std::vector<std::string_view> registeredTypes(Surface surface);
    const std::vector<std::string_view>& registeredTypes() const { return types_; }

    // Whether a drag offering `formats` reaches this surface at all (one registered format is
    // enough). Once it does, the answer is a copy, whatever the drag holds.
    bool acceptsDrag(const std::vector<std::string>& formats) const;

    // The drop: the formats the surface registered for and their bytes go through the
    // conversion; false (handler not called) when the drag carries none of them, otherwise the
    // handler gets the whole list, even an empty one, and the drop succeeds.
    bool performDrop(const DragPayload& payload) const;

    // What an accepted drop hands its items to, once per drop; nothing until the owner sets it.
    void setHandleDroppedItems(std::function<void(const std::vector<DroppedItemType>&)> handler) {
        handleDroppedItems_ = std::move(handler);
    }

private:
    Surface surface_;
    std::function<void(const std::vector<DroppedItemType>&)> handleDroppedItems_;
    std::vector<std::string_view> types_ = registeredTypes(surface_);
};

} // namespace Sonavel_Transfer
