#pragma once
// The add-device sheet: pairs a new phone over the peer-to-peer layer and stores it.
//
// While the sheet is open the computer browses for the phone app's pairing service under this
// computer's name, runs the pairing exchange with each phone that joins, and, when one
// completes, stores it in the paired-device store under the phone's own display name with its
// token pair. Then the owner (the paired-device window) refreshes its list and ends the sheet.
// Cancel ends the sheet without storing anything.
//
// Only a phone this sheet's session sent a pairing request to, and only its first response,
// reaches the sheet: the pairing module drops every other response. A phone already stored, or
// one the store fails to keep, leaves the sheet open without a message.
//
// Main queue only.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DeviceDiscovery/DeviceDiscovery.hpp"
#include "Sonavel_Transfer/store/PairedDeviceStorage.hpp"

namespace Sonavel_Transfer {

class AddDeviceViewModel;

// The sheet's owner: ends the sheet after either call.
class AddDeviceWindowDelegate {
public:
    virtual ~AddDeviceWindowDelegate() = default;
    // A phone was stored: bring the list up to date, then end the sheet.
    virtual void addDeviceWindowControllerDidAddDevice(AddDeviceViewModel& sheet) = 0;
    // The user cancelled: end the sheet.
    virtual void addDeviceWindowControllerDidCancel(AddDeviceViewModel& sheet) = 0;
};

// The name this computer shows to phones while pairing: the pretty host name the system keeps
// (/etc/machine-info PRETTY_HOSTNAME), else the host name, else "Sonavel Transfer macOS".
std::string computerDisplayName();
// The same rule over given values (empty counts as none).
std::string computerDisplayName(const std::optional<std::string>& prettyHostName,
                                const std::optional<std::string>& hostName);

using PairedDeviceStorageProvider =
    std::function<std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error>()>;

struct AddDeviceOptions {
    // The store that takes the paired phone: the process's own unless given.
    PairedDeviceStorageProvider storage;
    // Where the pairing session runs; empty fields take the process's own (the Unix-socket
    // peer-to-peer network in its default place, the defaults file, the main queue).
    DeviceDiscovery::DeviceDiscovery::Environment discoveryEnvironment;
    // None: computerDisplayName().
    std::optional<std::string> displayName;
};

class AddDeviceViewModel : public DeviceDiscovery::DeviceDiscoveryDelegate,
                           public std::enable_shared_from_this<AddDeviceViewModel> {
    class Passkey {
        explicit Passkey() = default;
        friend class AddDeviceViewModel;
    };

public:
    static constexpr const char* pairingServiceType = DeviceDiscovery::DeviceDiscovery::pairingServiceType;
    static constexpr const char* fallbackDisplayName = DeviceDiscovery::DeviceDiscovery::fallbackDisplayName;

    static std::shared_ptr<AddDeviceViewModel> make(AddDeviceOptions options = {});
    AddDeviceViewModel(Passkey, AddDeviceOptions options);

    void setDelegate(std::weak_ptr<AddDeviceWindowDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<AddDeviceWindowDelegate> delegate() const { return delegate_.lock(); }
    // Whether the sheet is shown on its owner's window (set by the sheet's widget). Without
    // it, cancelling does nothing and a pairing is not stored.
    void setShownAsSheet(std::function<bool()> shown) { shownAsSheet_ = std::move(shown); }

    // Made on first use with the display name and "snvl-discover", then kept for the sheet's life.
    const std::shared_ptr<DeviceDiscovery::DeviceDiscovery>& deviceDiscovery();
    const std::string& displayName() const { return displayName_; }

    // The sheet is about to show: becomes the session's delegate and starts browsing.
    void viewWillAppear();
    // Cancel: asks the owner to end the sheet.
    void handleCancelButton();
    void dismissSheet();

    // A phone completed pairing.
    void deviceDiscovery(const PeerConnectivity::PeerID& peer, const Foundation::UUID& identifier,
                         const DeviceDiscovery::PushToken& pushToken) override;

private:
    bool isShownAsSheet() const { return shownAsSheet_ && shownAsSheet_(); }

    AddDeviceOptions options_;
    std::string displayName_;
    std::weak_ptr<AddDeviceWindowDelegate> delegate_;
    std::function<bool()> shownAsSheet_;
    std::shared_ptr<DeviceDiscovery::DeviceDiscovery> deviceDiscovery_;
};

} // namespace Sonavel_Transfer
