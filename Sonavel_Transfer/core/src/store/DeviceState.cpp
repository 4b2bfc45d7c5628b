/*
 * Holds small rules about a paired phone's app: the alert texts shown when its Sonavel app is too
 * old for the kind of item being sent, and the check that decides this for collections.
 */
#include "Sonavel_Transfer/store/DeviceState.hpp"

#include <algorithm>

#include "SonavelConnectModels/DeviceInfo.hpp"

namespace Sonavel_Transfer {

// The plural used in the alert; a value outside the three listed falls back to "Songs".
std::string_view pluralName(SonavelConnect::SyncItemType kind) {
    switch (kind) {
    case SonavelConnect::SyncItemType::song: return "Songs";
    case SonavelConnect::SyncItemType::playlist: return "Playlists";
    case SonavelConnect::SyncItemType::albumCollection: return "Collections";
    }
    return "Songs";
}

OutdatedAppAlertTexts outdatedAppAlertTexts(SonavelConnect::SyncItemType kind, std::string_view deviceName) {
    const std::string name(deviceName);
    return {name + " is using an old version of Sonavel that doesn't support transferring " +
                std::string(pluralName(kind)),
            "Update Sonavel from the App Store on " + name + " and then try again.", "Dismiss"};
}

bool needsCollectionsUpdate(const SonavelConnectModels::DeviceInfo& info,
                            const std::vector<SonavelConnect::SyncItem>& items) {
    // True only for the phone app, when at least one item is an album collection and the reported
    // version is below firstCollectionsAppVersion. Other apps are never flagged.
    return info.appName == phoneAppName &&
           std::ranges::any_of(items,
                               [](const auto& i) { return i.type == SonavelConnect::SyncItemType::albumCollection; }) &&
           info.appVersion < firstCollectionsAppVersion;
}

} // namespace Sonavel_Transfer
