#pragma once
// Which phone a transfer window sends to, and the texts of the alert that tells the user the
// phone app is too old for what was sent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SonavelConnect/SyncSession.hpp"

namespace SonavelConnect {
class TransferManager;
} // namespace SonavelConnect
namespace SonavelConnectModels {
struct DeviceInfo;
} // namespace SonavelConnectModels

namespace Sonavel_Transfer {

class DeviceState {
public:
    enum class Kind { deviceSelected, noDevice };

    static DeviceState deviceSelected(std::shared_ptr<SonavelConnect::TransferManager> manager) {
        return DeviceState(std::move(manager));
    }
    static DeviceState noDevice() { return DeviceState(nullptr); }

    Kind kind() const { return manager_ ? Kind::deviceSelected : Kind::noDevice; }
    // The chosen phone's manager, held strongly; null without a device.
    const std::shared_ptr<SonavelConnect::TransferManager>& manager() const { return manager_; }

private:
    explicit DeviceState(std::shared_ptr<SonavelConnect::TransferManager> manager) : manager_(std::move(manager)) {}
    std::shared_ptr<SonavelConnect::TransferManager> manager_;
};

struct OutdatedAppAlertTexts {
    std::string messageText;
    std::string informativeText;
    std::string buttonTitle; // its key equivalent is Return
    bool operator==(const OutdatedAppAlertTexts&) const = default;
};

// "Songs", "Playlists", "Collections".
std::string_view pluralName(SonavelConnect::SyncItemType kind);
OutdatedAppAlertTexts outdatedAppAlertTexts(SonavelConnect::SyncItemType kind, std::string_view deviceName);

inline constexpr std::string_view phoneAppName = "co.quillstream.sonavel-ios";
// The first phone-app version that takes collections.
inline constexpr std::int64_t firstCollectionsAppVersion = 7818;

// Whether a phone that reported `info` must be shown the alert for collections before `items`
// go to it: the phone app is ours, older than the first version with collections, and a
// collection is among the items.
bool needsCollectionsUpdate(const SonavelConnectModels::DeviceInfo& info,
                            const std::vector<SonavelConnect::SyncItem>& items);

} // namespace Sonavel_Transfer
