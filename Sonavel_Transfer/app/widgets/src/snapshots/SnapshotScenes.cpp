/*
 * Concatenates each area's scenes in a fixed order: transfer window, transfer list, device picker,
 * shell.
 */
#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"

#include "Sonavel_Transfer/Widgets/TransferListScenes.hpp"

namespace Sonavel_Transfer::Widgets {

std::vector<SnapshotScene> allSnapshotScenes() {
    std::vector<SnapshotScene> scenes;
    for (auto area : {transferWindowScenes, transferListScenes, devicePickerScenes, shellScenes}) {
        // Each scene is moved out of the temporary list that area() returns.
        for (auto& scene : area()) scenes.push_back(std::move(scene));
    }
    return scenes;
}

} // namespace Sonavel_Transfer::Widgets
