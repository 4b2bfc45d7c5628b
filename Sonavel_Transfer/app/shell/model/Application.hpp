#pragma once
// The application's delegate: what happens at launch, in a fixed order; the tray menu's state
// and actions; the desktop player's sync requests; and the transfer windows it keeps (one window
// per phone, a window without a phone reused before another is made).
//
// No Qt here. What it asks of the user interface (the tray, windows, dialogs, the browser,
// ending the program) goes through ShellEffects, which the widgets implement and tests fake; the
// services it starts or asks (crash reporter, logger, USB names, the desktop player, open at
// login, the updater) are made by the program and handed in (ApplicationServices). Its state
// (the windows it keeps, the tray item, launch finished) is read through getters; observers hear
// of each change (ChangePublisher). Main thread only; held by std::shared_ptr (windows hold it
// weakly as their delegate).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonavel_Transfer/base/WeakBox.hpp"
#include "Sonavel_Transfer/bridge/TransferSyncManager.hpp"
#include "Sonavel_Transfer/items/DroppedItemType.hpp"
#include "Sonavel_Transfer/shell/Autostart.hpp"
#include "Sonavel_Transfer/shell/SyncRequestMessage.hpp"
#include "common/model/ChangePublisher.hpp"
#include "shell/model/ShellEffects.hpp"
#include "shell/model/StatusMenu.hpp"
#include "shell/model/SupportExport.hpp"
#include "shell/model/Updater.hpp"
#include "transfer-window/model/TransferWindowController.hpp"

namespace SonavelConnect {
class ConnectClient;
class TransferDevice;
} // namespace SonavelConnect

namespace Sonavel_Transfer {

// The USB daemon client's names, sent with every request to the daemon.
inline constexpr std::string_view usbProgName = "usb-connect";
inline constexpr std::string_view usbClientVersionString = "1";

// The launch steps that start the program's own services, in the order the delegate takes
// them; the program implements them (program/), tests record them.
class LaunchServices {
public:
    virtual ~LaunchServices() = default;
    virtual void setUSBClientNames(std::string_view progName, std::string_view clientVersion) = 0;
    virtual void startCrashReporter() = 0;
    // Installs the crash-reporter-backed logger into the logging facade.
    virtual void installLogger() = 0;
    // The build number the launch line shows.
    virtual std::int64_t buildNumber() = 0;
};

// The desktop player as the application finds it.
class DesktopPlayerServices {
public:
    virtual ~DesktopPlayerServices() = default;
    // Its default connect socket (the Library folder, "Sonavel", "connect"); nothing when the
    // Library folder cannot be located. The file itself is not looked at.
    virtual std::optional<std::string> connectSocketPath() = 0;
    // Whether the desktop player is installed here (the menu offers it otherwise).
    virtual bool isInstalled() = 0;
    // The sync manager, made on the delegate's first need of it.
    virtual std::unique_ptr<TransferSyncManager> makeSyncManager(TransferSyncManagerDelegate& delegate) = 0;
};

// What the program hands the delegate besides its user interface. The services are owned by the
// program and outlive the delegate.
struct ApplicationServices {
    LaunchServices& launch;
    DesktopPlayerServices& desktopPlayer;
    Updater& updater;
    // Open at login: the autostart entry.
    const Autostart& openAtLogin;
    // Writes the support file (the export's work, off the main thread).
    SupportExport::Write supportWriter;
    // The process's launch arguments (argv[0] included or not).
    std::vector<std::string> arguments;
};

class ApplicationDelegate : public ChangePublisher,
                            public TransferWindowControllerDelegate,
                            public TransferSyncManagerDelegate,
                            public std::enable_shared_from_this<ApplicationDelegate> {
public:
    // `effects`: the user interface (outlives the delegate's use of it: the program ends the
    // event loop before either goes).
    ApplicationDelegate(ShellEffects& effects, ApplicationServices services);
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
    // to reach the application), at once, before the desktop player is asked: a pending session
    // then takes that window, and when no session gets as far as asking for one (every begin
    // failed), the window is there all the same.
    void showTransferWindowAtLaunchIfNeeded();
    // A second launch or a launcher click: with no visible window a transfer window opens or
    // comes forward; the application's windows come forward in every case.
    void applicationShouldHandleReopen();
    bool hasStatusItem() const { return statusItem_ == StatusItemPresence::shown; }
    bool hasFinishedLaunching() const { return finishedLaunching_; }

    // ---- Messages on the application's socket ----
    void handleAppMessage(const AppMessage& message);
    // The desktop player's sync request: the bridge at `socketPath` is asked for its sessions.
    void handleConnectBridgeEvent(const std::string& socketPath);
    void checkForPendingSyncSessions();

    // ---- Menu ----
    StatusMenuState menuState(bool alternateHeld) const;
    // The phones of the windows that have one, in the windows' order.
    std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> selectedDevices() const;
    // Runs the action of a menu item; `device` is the item's device for a device item.
    void perform(StatusMenuAction action, const WeakBox<SonavelConnect::TransferDevice>* device = nullptr);

    // ---- Quitting ----
    // The first step of quitting, while the event loop still runs: every request of the windows'
    // phones is cancelled, every window lets go of its phone (a window still choosing one
    // completes its session as cancelled) and is forgotten, and no window opens any more. The
    // answer is the connection owners whose cancelled requests are still ending; the program
    // runs the loop until they have (isQuiescent), within a bound, before it tears anything down.
    std::vector<std::shared_ptr<SonavelConnect::ConnectClient>> applicationWillTerminate();
    bool isTerminating() const { return terminating_; }
    // True when none of `clients` has a request left that could still post to the main queue.
    static bool isQuiescent(const std::vector<std::shared_ptr<SonavelConnect::ConnectClient>>& clients);

    // ---- Windows ----
    // A window without a phone (and not closing) comes forward with its picker, else a new one
    // opens. The application is activated first, so the window asked for ends up in front.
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
    // A window's menu bar: handleManagePairedDevices(), and the export as from the tray menu.
    void transferWindowControllerManageDevices(TransferWindowController& controller) override;
    void transferWindowControllerExportSupportInformation(TransferWindowController& controller) override;
    // Without a tray the application's last window stays when its picker ends without a phone:
    // closing it would end the program, and the user only cancelled a choice.
    bool transferWindowControllerShouldCloseWithoutDevice(TransferWindowController& controller) override;

    // ---- TransferSyncManagerDelegate ----
    void transferSyncManager(TransferSyncManager& manager, const SonavelConnect::SyncSessionDetails& session,
                             std::function<void(std::shared_ptr<TransferItemConsumer>)> completion) override;

    // Made on first use, kept for the rest of the run.
    TransferSyncManager& syncManager();
    bool hasSyncManager() const { return syncManager_ != nullptr; }

    // The support export of the last "Export Support Information…", or null.
    const std::shared_ptr<SupportExport>& supportExport() const { return supportExport_; }
    const Updater& updater() const { return services_.updater; }

private:
    void beginSupportExport();

    ShellEffects& effects_;
    ApplicationServices services_;
    std::unique_ptr<TransferSyncManager> syncManager_;
    StatusItemPresence statusItem_ = StatusItemPresence::noTray;
    bool finishedLaunching_ = false;
    bool manageDevicesMade_ = false;
    bool terminating_ = false;
    std::vector<std::shared_ptr<TransferWindowController>> transferControllers_;
    // The connection owners of phones whose windows have closed (without a tray, the last window
    // closes before the program quits): their requests are cancelled and waited for at quit too.
    std::vector<std::weak_ptr<SonavelConnect::ConnectClient>> closedWindowClients_;
    std::shared_ptr<SupportExport> supportExport_;
};

} // namespace Sonavel_Transfer
