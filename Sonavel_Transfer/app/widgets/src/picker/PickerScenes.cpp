#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"

namespace Sonavel_Transfer::Widgets {

std::vector<SnapshotScene> devicePickerScenes() { return {}; }

} // namespace Sonavel_Transfer::Widgets
