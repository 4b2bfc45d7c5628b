#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"

namespace Sonavel_Transfer::Widgets {

std::vector<SnapshotScene> transferWindowScenes() { return {}; }

} // namespace Sonavel_Transfer::Widgets
