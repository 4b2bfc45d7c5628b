/*
 * Picks the name this computer pairs under and stores each phone that completes pairing. The name
 * is fixed at construction; the discovery session is built from it on first use and kept, and
 * viewWillAppear registers this model as its delegate before browsing. A completed pairing fetches
 * the store anew, then stores the phone and tells the owner unless it is already kept or the sheet
 * is not shown.
 */
#include "picker/model/AddDeviceViewModel.hpp"

#include <unistd.h>

#include <climits>
#include <string_view>
#include <fstream>

#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

namespace {

// PRETTY_HOSTNAME from a machine-info file (shell-style KEY=VALUE lines, optionally quoted).
std::optional<std::string> prettyHostName(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        static constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        auto value = line.substr(key.size());
        // Strips one pair of matching outer quotes: "Tom's PC" becomes Tom's PC, while a lone
        // quote or mismatched quotes stay as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // The first PRETTY_HOSTNAME line wins, even with an empty value, which the caller then
        // treats as none.
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is never handed over, so a truncated name still
    // ends in a terminator.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

} // namespace

std::string computerDisplayName(const std::optional<std::string>& pretty, const std::optional<std::string>& host) {
    if (pretty && !pretty->empty()) return *pretty;
    if (host && !host->empty()) return *host;
    return AddDeviceViewModel::fallbackDisplayName;
}

std::string computerDisplayName() { return computerDisplayName(prettyHostName("/etc/machine-info"), hostName()); }

std::shared_ptr<AddDeviceViewModel> AddDeviceViewModel::make(AddDeviceOptions options) {
    return std::make_shared<AddDeviceViewModel>(Passkey{}, std::move(options));
}

AddDeviceViewModel::AddDeviceViewModel(Passkey, AddDeviceOptions options) : options_(std::move(options)) {
    if (!options_.storage) options_.storage = [] { return pairedDeviceStorage(); };
    // A given name stands in for the pretty name with no host name behind it, so a given empty
    // name yields the fallback, not the real host name.
    displayName_ =
        options_.displayName ? computerDisplayName(options_.displayName, std::nullopt) : computerDisplayName();
}

const std::shared_ptr<DeviceDiscovery::DeviceDiscovery>& AddDeviceViewModel::deviceDiscovery() {
    if (!deviceDiscovery_) {
        deviceDiscovery_ =
            DeviceDiscovery::DeviceDiscovery::create(displayName_, pairingServiceType, options_.discoveryEnvironment);
    }
    return deviceDiscovery_;
}

void AddDeviceViewModel::viewWillAppear() {
    auto& discovery = deviceDiscovery();
    discovery->setDelegate(weak_from_this());
    // Browsing lasts until the sheet, and with it the session, is released.
    discovery->startBrowsing();
}

void AddDeviceViewModel::handleCancelButton() { dismissSheet(); }

void AddDeviceViewModel::dismissSheet() {
    if (!isShownAsSheet()) return;
    if (auto delegate = delegate_.lock()) delegate->addDeviceWindowControllerDidCancel(*this);
}

void AddDeviceViewModel::deviceDiscovery(const PeerConnectivity::PeerID& peer, const Foundation::UUID& identifier,
                                         const DeviceDiscovery::PushToken& pushToken) {
    auto storage = options_.storage();
    if (!storage) {
        AppLog::ui().error("paired phone not stored: no paired-device store: " + storage.error().message);
        return;
    }
    // Checked before the sheet test, so a phone kept earlier never reaches add, whether or not the
    // sheet is shown.
    if ((*storage)->contains(identifier)) return; // paired before: the sheet stays open
    if (!isShownAsSheet()) return;
    auto stored = (*storage)->add(identifier, peer.displayName(),
                                  PairedDeviceStorage::PushToken{pushToken.user, pushToken.device});
    if (!stored) {
        AppLog::ui().error("paired phone not stored: " + stored.error().message);
        return;
    }
    if (auto delegate = delegate_.lock()) delegate->addDeviceWindowControllerDidAddDevice(*this);
}

} // namespace Sonavel_Transfer
