#pragma once
// The transfer list's scenes for sonavel-ui-snapshots: rows in each look, the error popover
// over a failed row, the status line of a disconnected phone with items left.

#include <vector>

#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"

namespace Sonavel_Transfer::Widgets {

std::vector<SnapshotScene> transferListScenes();

} // namespace Sonavel_Transfer::Widgets
