#include "transfer-list/model/DropTarget.hpp"

#include <algorithm>

namespace Sonavel_Transfer {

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
    DragPayload registered;
    for (const auto& entry : payload) {
        if (std::ranges::find(types_, std::string_view(entry.first)) != types_.end()) registered.push_back(entry);
    }
    auto items = droppedItems(registered);
    if (!items) return false;
    if (handleDroppedItems_) handleDroppedItems_(*items);
    return true;
}

} // namespace Sonavel_Transfer
