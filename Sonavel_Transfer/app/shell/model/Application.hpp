#pragma once
// The application's delegate: what happens at launch, in a fixed order; the tray menu's state
// and actions; the desktop player's sync requests; and the transfer windows it keeps (one window
// per phone, a window without a phone reused before another is made).
//
// No Qt here. Every effect that leaves this object (the tray, windows, dialogs, the file manager,
// the browser, ending the program) goes through ApplicationPlatform, which the widgets implement
// and tests fake. Main thread only; held by std::shared_ptr (windows hold it weakly as their
// delegate).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonavel_Transfer/items/DroppedItemType.hpp"
#include "Sonavel_Transfer/bridge/TransferSyncManager.hpp"
#include "shell/model/StatusMenu.hpp"
#include "Sonavel_Transfer/shell/SyncRequestMessage.hpp"
#include "transfer-window/model/TransferWindowController.hpp"
#include "shell/model/Updater.hpp"
#include "Sonavel_Transfer/base/WeakBox.hpp"

namespace SonavelConnect {
class TransferDevice;
} // namespace SonavelConnect

namespace Sonavel_Transfer {

// The USB daemon client's names, sent with every request to the daemon.
inline constexpr std::string_view usbProgName = "usb-connect";
inline constexpr std::string_view usbClientVersionString = "1";

class ApplicationPlatform {
public:
    virtual ~ApplicationPlatform() = default;

    // ---- The launch steps, in the order the delegate takes them ----
    virtual void setUSBClientNames(std::string_view progName, std::string_view clientVersion) = 0;
    virtual Updater& updater() = 0;
    virtual void startCrashReporter() = 0;
    virtual void installLogger() = 0;
    // Shows the tray item; false when the desktop has no tray to show it in.
    virtual bool createStatusItem() = 0;
    // Where the tray item could take drops, hands them to `handler`; Linux trays take none.
    virtual void installDropHandler(std::function<void(const std::vector<DroppedItemType>&)> handler) = 0;
    // Gives the tray item (or, without a tray, the windows) the menu that the delegate's
    // menuState() rebuilds each time it opens.
    virtual void installMenu() = 0;
    virtual std::int64_t buildNumber() = 0;
    virtual std::optional<std::string> connectSocketPath() = 0;
    virtual bool fileExists(const std::string& path) = 0;

    // ---- State the menu and the launch rule read ----
    virtual bool isOpenAtLoginEnabled() = 0;
    virtual void setOpenAtLoginEnabled(bool enabled) = 0;
    virtual bool isDesktopPlayerInstalled() = 0;
    virtual bool hasVisibleWindow() = 0;

    // ---- Windows ----
    // A new transfer window's controller (its window made, not shown yet).
    virtual std::shared_ptr<TransferWindowController> makeTransferWindow() = 0;
    virtual void showTransferWindow(const std::shared_ptr<TransferWindowController>& controller) = 0;
    // Makes the window the active one and brings it to the front.
    virtual void bringToFront(const std::shared_ptr<TransferWindowController>& controller) = 0;
    // The paired-device window: made once, then shown again.
    virtual void makeManageDevicesWindow() = 0;
    virtual void showManageDevicesWindow() = 0;
    // Brings the application's windows forward.
    virtual void activateApplication() = 0;
    // Items dropped on the tray item for a window that has no phone yet.
    virtual void addDroppedItems(const std::shared_ptr<TransferWindowController>& controller,
                                 const std::vector<DroppedItemType>& items) = 0;

    // ---- The menu's small actions ----
    virtual void showUpdateCheckResult(const UpdateCheckResult& result) = 0;
    virtual void showAboutWindow() = 0;
    virtual void openURL(std::string_view url) = 0;
    virtual void beginSupportExport() = 0;
    // Closes sheets and modal dialogs, then ends the program.
    virtual void terminate() = 0;

    // ---- Desktop player ----
    virtual std::unique_ptr<TransferSyncManager> makeSyncManager(TransferSyncManagerDelegate& delegate) = 0;
};

class ApplicationDelegate : public TransferWindowControllerDelegate,
                            public TransferSyncManagerDelegate,
                            public std::enable_shared_from_this<ApplicationDelegate> {
public:
    // `arguments`: the process's launch arguments (argv[0] included or not).
    ApplicationDelegate(ApplicationPlatform& platform, std::vector<std::string> arguments);
    ~ApplicationDelegate() override;

    // The running application's delegate (what the device picker's manage-devices button
    // reaches), or null; set by the program at launch, held weakly.
    static std::shared_ptr<ApplicationDelegate> current();
    static void setCurrent(const std::shared_ptr<ApplicationDelegate>& delegate);

    // ---- Start-up ----
    // The launch sequence: USB names, updater, crash reporter, logger, tray item, drop handling,
    // menu, build number, the launch line, then the desktop player check (which ends with the
    // launch-window rule when no session is pending).
    void applicationDidFinishLaunching();
    // The launch-window rule: no window when open at login is on or "-NoWindow" was given, else
    // a transfer window. Without a tray the window opens in every case (it is then the only way
    // to reach the application).
    void showTransferWindowAtLaunchIfNeeded();
    // A second launch or a launcher click: with no visible window a transfer window opens or
    // comes forward; the application's windows come forward in every case.
    void applicationShouldHandleReopen();
    bool hasStatusItem() const { return statusItemShown_; }
    bool hasFinishedLaunching() const { return finishedLaunching_; }

    // ---- Messages on the application's socket ----
    void handleAppMessage(const AppMessage& message);
    // The desktop player's sync request: the bridge at `socketPath` is asked for its sessions.
    void handleConnectBridgeEvent(const std::string& socketPath);
    void checkForPendingSyncSessions();

    // ---- Menu ----
    StatusMenuState menuState(bool alternateHeld);
    // The phones of the windows that have one, in the windows' order.
    std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> selectedDevices() const;
    // Runs the action of a menu item; `device` is the item's device for a device item.
    void perform(StatusMenuAction action, const WeakBox<SonavelConnect::TransferDevice>* device = nullptr);

    // ---- Windows ----
    std::shared_ptr<TransferWindowController> startTransfer();
    void handleManagePairedDevices();
    void handleSelectOpenTransferDevice(const WeakBox<SonavelConnect::TransferDevice>& device);
    void handleDroppedItems(const std::vector<DroppedItemType>& items);
    const std::vector<std::shared_ptr<TransferWindowController>>& transferControllers() const {
        return transferControllers_;
    }
    // The first window whose phone has `device`'s identifier.
    std::shared_ptr<TransferWindowController>
    transferWindowController(const SonavelConnect::TransferDevice& device,
                             const std::vector<std::shared_ptr<TransferWindowController>>& controllers) const;

    // ---- TransferWindowControllerDelegate ----
    std::shared_ptr<TransferWindowController>
    transferWindowControllerFor(TransferWindowController& controller,
                                const std::shared_ptr<SonavelConnect::TransferDevice>& device) override;
    void transferWindowControllerWillClose(TransferWindowController& controller) override;

    // ---- TransferSyncManagerDelegate ----
    void transferSyncManager(TransferSyncManager& manager, const SonavelConnect::SyncSessionDetails& session,
                             std::function<void(std::shared_ptr<TransferItemConsumer>)> completion) override;

    // Made on first use, kept for the rest of the run.
    TransferSyncManager& syncManager();
    bool hasSyncManager() const { return syncManager_ != nullptr; }

private:
    ApplicationPlatform& platform_;
    std::vector<std::string> arguments_;
    std::unique_ptr<TransferSyncManager> syncManager_;
    bool statusItemShown_ = false;
    bool finishedLaunching_ = false;
    bool manageDevicesMade_ = false;
    std::vector<std::shared_ptr<TransferWindowController>> transferControllers_;
};

} // namespace Sonavel_Transfer
