#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"

namespace Sonavel_Transfer::Widgets {

std::vector<SnapshotScene> shellScenes() { return {}; }

} // namespace Sonavel_Transfer::Widgets
