#pragma once
// The controller of one transfer window, where the user sends music to one phone: it owns the
// chosen phone's TransferManager (through its DeviceState), asks the user to pick a phone with
// the picker sheet, shows the phone's name and connection state in the strip at the top of the
// window, offers to reconnect a lost phone, counts finished items for the status line, keeps
// running transfers from being closed by accident, and tells the user when the phone app is too
// old for what was sent. Its content is the transfer list (TransferListViewModel), into which it
// pushes the device state, the connection state and the progress.
//
// No Qt here: the window widget binds to it (its title, the reconnect button), forwards the
// window's events (became active, asked to close, closing, the reconnect button) and carries out
// its effects (TransferWindowEffects).
// The application's shell makes, keeps and reuses controllers (TransferWindowControllerDelegate);
// the sync manager uses one to let the user choose the phone for a session (onDeviceSelection,
// onCancelDeviceSelection, and the TransferItemConsumer side).
//
// Main thread only. Held by std::shared_ptr (make()); subscriptions and the picker hold it weakly,
// so a closed window is not kept alive by them.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Cancellable.hpp"
#include "SonavelConnect/ConnectionStatus.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "Sonavel_Transfer/store/DeviceState.hpp"
#include "Sonavel_Transfer/bridge/TransferSyncManager.hpp"
#include "common/model/ChangePublisher.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"

namespace Foundation {
class MainQueue;
} // namespace Foundation
namespace SonavelConnect {
class TransferDevice;
class TransferManager;
} // namespace SonavelConnect

namespace Sonavel_Transfer {

class BridgeClient;
class DeviceConnectionStatusViewModel;
class TransferListViewModel;
class TransferWindowController;
class TransferWindowEffects;

inline constexpr std::string_view noDeviceSelectedSubtitle = "No device selected";
inline constexpr std::string_view reconnectButtonDefaultTitle = "Reconnect";
inline constexpr std::string_view resolutionErrorMessageText = "Some playlists or collections could not be added";
inline constexpr std::string_view chooseDeviceButtonTitle = "Choose Device\u2026";

// Implemented by the application's shell, which keeps the open transfer windows.
class TransferWindowControllerDelegate {
public:
    virtual ~TransferWindowControllerDelegate() = default;
    // The controller that is to show `device`, chosen in `controller`'s picker: another open
    // window that already shows a device with the same identifier (the delegate then makes that
    // window key and brings it to the front, later on the main queue), or else `controller`
    // itself. Null, like an answer of another window, leaves `controller` without a device.
    virtual std::shared_ptr<TransferWindowController>
    transferWindowControllerFor(TransferWindowController& controller,
                                const std::shared_ptr<SonavelConnect::TransferDevice>& device) = 0;
    // The window is closing: the delegate forgets the controller.
    virtual void transferWindowControllerWillClose(TransferWindowController& controller) = 0;
    // The application's commands in the window's menu bar: the paired-device window, and the
    // support export. A delegate without them leaves both doing nothing.
    virtual void transferWindowControllerManageDevices(TransferWindowController&) {}
    virtual void transferWindowControllerExportSupportInformation(TransferWindowController&) {}
    // Whether a window whose picker ended without a phone closes. True unless the delegate says
    // otherwise (without a tray, the application's last window stays, so that the user keeps a
    // way back to it).
    virtual bool transferWindowControllerShouldCloseWithoutDevice(TransferWindowController& controller) {
        (void)controller;
        return true;
    }
};

enum class SheetResponse;

class TransferWindowController : public ChangePublisher,
                                 public SelectDeviceDelegate,
                                 public TransferItemConsumer,
                                 public std::enable_shared_from_this<TransferWindowController> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    using DeviceSelectionHandler = std::function<void(const std::shared_ptr<SonavelConnect::TransferDevice>& device,
                                                      const std::shared_ptr<TransferWindowController>& shownIn)>;
    using CancelDeviceSelectionHandler = std::function<void(const std::shared_ptr<TransferWindowController>&)>;

    // A controller with no device, over `content` (a new, empty list when null). Its connection
    // strip is made here. `mainQueue` null: Foundation::MainQueue::current().
    static std::shared_ptr<TransferWindowController> make(std::shared_ptr<TransferListViewModel> content = nullptr,
                                                          std::shared_ptr<Foundation::MainQueue> mainQueue = nullptr);
    TransferWindowController(Passkey, std::shared_ptr<TransferListViewModel> content,
                             std::shared_ptr<Foundation::MainQueue> mainQueue);
    ~TransferWindowController() override;
    TransferWindowController(const TransferWindowController&) = delete;
    TransferWindowController& operator=(const TransferWindowController&) = delete;

    // ---- Wiring ----
    // The window that carries out the effects; held weakly. Set before windowDidLoad().
    void setEffects(std::weak_ptr<TransferWindowEffects> effects);
    void setDelegate(std::weak_ptr<TransferWindowControllerDelegate> delegate);
    std::shared_ptr<TransferWindowControllerDelegate> delegate() const;
    const std::shared_ptr<TransferListViewModel>& contentViewModel() const { return content_; }
    const std::shared_ptr<DeviceConnectionStatusViewModel>& connectionStatusAccessory() const { return accessory_; }

    // One-shot observers of the picker's outcome, set by the sync manager's delegate. The window
    // calls whichever fits once and then clears both. A window that ends without a phone (its
    // picker cancelled, the window closed, the controller gone) calls the cancel observer: every
    // end of a window that has not chosen a phone is the user's cancel.
    void setOnDeviceSelection(DeviceSelectionHandler handler) { onDeviceSelection_ = std::move(handler); }
    void setOnCancelDeviceSelection(CancelDeviceSelectionHandler handler) {
        onCancelDeviceSelection_ = std::move(handler);
    }
    const DeviceSelectionHandler& onDeviceSelection() const { return onDeviceSelection_; }
    const CancelDeviceSelectionHandler& onCancelDeviceSelection() const { return onCancelDeviceSelection_; }

    // ---- State ----
    const DeviceState& deviceState() const { return deviceState_; }
    // The chosen phone, or null.
    std::shared_ptr<SonavelConnect::TransferDevice> selectedDevice() const;
    SonavelConnect::ConnectionStatus connectionStatus() const { return connectionStatus_; }
    // Stores the status, then connectionStatusDidChange().
    void setConnectionStatus(SonavelConnect::ConnectionStatus status);
    // (finished items: success or skipped, all items) of the manager.
    std::pair<int, int> progress() const { return progress_; }
    // Stores the pair and pushes it to the list (and through it the status line).
    void setProgress(std::pair<int, int> completedAndTotal);
    // Whether the picker sheet is shown.
    bool isShowingDevicePicker() const { return devicePickerShown_; }
    // The window is closing or closed (its picker ended without a phone, or windowWillClose ran):
    // it is no longer handed out for a new transfer.
    bool isClosing() const { return closePending_ || closed_; }
    // The reconnect button is shown only while disconnected, and in a window that stayed
    // without a phone (its picker cancelled), where it chooses one.
    bool isReconnectButtonHidden() const { return reconnectButtonHidden_; }
    // "Reconnect", or "Choose Device…" while the window has no phone.
    std::string reconnectButtonTitle() const;
    // The window's title (the application's name) and subtitle: the phone's name, or "No device
    // selected". Shown together (common/model/WindowTitle.hpp).
    std::string windowTitle() const;
    const std::string& windowSubtitle() const { return windowSubtitle_; }

    // ---- Window events (forwarded by the widget) ----
    // Set-up: the accessory, the reconnect button, deviceStateDidChange(), progress pushed.
    void windowDidLoad();
    // Shows the picker when there is no device and no picker yet; otherwise
    // deviceStateDidChange() (which reconnects a disconnected phone).
    void windowDidBecomeKey();
    // True when the window may close now; otherwise begins the stop-transfers alert, whose stop
    // button closes the window.
    bool windowShouldClose();
    // Ends the picker (a window closed while choosing is the user's cancel: the cancel observer
    // runs), disconnects and stops the manager (TransferManager::stop(): its unfinished tasks
    // end), tells the delegate, drops the device and the subscriptions.
    void windowWillClose();
    // The reconnect button: a Wi-Fi phone reconnects, a USB phone is picked again; without a
    // phone, the picker is shown.
    void reconnectDevice();
    // The menu bar's "Manage Devices..." and "Export Support Information…": passed on to the
    // delegate.
    void manageDevices();
    void exportSupportInformation();

    // ---- Operations ----
    void showDevicePicker();
    // The outdated-app alert for `kind` on the selected phone; nothing without one.
    void showOutdatedAppAlert(SonavelConnect::SyncItemType kind);
    // Tells the user that a sync session's playlists or collections could not be resolved.
    void showResolutionError(const std::string& description);
    // The same, with `dismissed` called once the user has dismissed the alert (at once when no
    // alert can be shown).
    void showOutdatedAppAlert(SonavelConnect::SyncItemType kind, std::function<void()> dismissed);
    void deviceStateDidChange();
    void connectionStatusDidChange();

    // ---- SelectDeviceDelegate ----
    // A phone chosen for a window that already has one (a USB phone picked again) replaces its
    // manager: the subscriptions to the old one end, then it is stopped, so that every row it had
    // not finished ends failed and Retry hands it to the new one; the progress is the new
    // manager's from then on (none of its rows yet).
    void selectDeviceDidSelect(const std::shared_ptr<SonavelConnect::TransferDevice>& device) override;
    void selectDeviceDidCancel() override;

    // ---- TransferItemConsumer ----
    // Passed on unchanged to the list.
    void addSyncItems(const std::vector<SonavelConnect::SyncItem>& items, std::shared_ptr<BridgeClient> client,
                      const std::string& authToken, std::function<void(bool added)> added) override;

private:
    void devicePickerDidEnd();
    // Runs the cancel observer once, if one is still set, and clears both observers.
    void cancelPendingSelection(const std::shared_ptr<TransferWindowController>& self);
    void takeDevice(const std::shared_ptr<SonavelConnect::TransferDevice>& device);
    void finishDeviceSelection(const std::shared_ptr<SonavelConnect::TransferDevice>& device,
                               const std::shared_ptr<TransferWindowController>& shownIn, SheetResponse response);
    std::shared_ptr<TransferWindowEffects> effects() const;

    std::shared_ptr<TransferListViewModel> content_;
    std::shared_ptr<Foundation::MainQueue> mainQueue_;
    std::shared_ptr<DeviceConnectionStatusViewModel> accessory_;
    std::weak_ptr<TransferWindowEffects> effects_;
    std::weak_ptr<TransferWindowControllerDelegate> delegate_;
    DeviceSelectionHandler onDeviceSelection_;
    CancelDeviceSelectionHandler onCancelDeviceSelection_;
    DeviceState deviceState_ = DeviceState::noDevice();
    SonavelConnect::ConnectionStatus connectionStatus_ = SonavelConnect::ConnectionStatus::disconnected;
    std::pair<int, int> progress_{0, 0};
    bool devicePickerShown_ = false;
    bool stopAlertShown_ = false;
    // The picker ended without a phone: the window's close is on its way.
    bool closePending_ = false;
    // windowWillClose has run.
    bool closed_ = false;
    // The picker ended without a phone and the window stayed: becoming key does not show the
    // picker again (the user chooses with the button or "New Transfer...").
    bool stayedWithoutDevice_ = false;
    // Hidden until the first connection state arrives; then shown only while disconnected.
    bool reconnectButtonHidden_ = true;
    std::string windowSubtitle_{noDeviceSelectedSubtitle};
    Foundation::CancellableSet cancellationTokens_;
};

} // namespace Sonavel_Transfer
