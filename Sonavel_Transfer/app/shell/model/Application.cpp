/*
 * Runs the application's side of the shell: launch starts the services in a fixed order, marks
 * launch finished and then looks for the desktop player's socket before the launch-window rule
 * applies. The transfer windows live in transferControllers_; startTransfer reuses a window
 * without a phone that is not closing before it makes a new one, and the windows report back
 * through the TransferWindowControllerDelegate methods below. A sync session gets a window through
 * transferSyncManager, whose completion is called at most once. Quitting sets terminating_, which
 * stops new windows and cancels the requests of every phone still reachable; changes to the
 * windows, the launch state and the export are followed by sendChange().
 */
#include "shell/model/Application.hpp"

#include <algorithm>

#include "Foundation/MainQueue.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

namespace {

// Points into the manager's own device slot, or null when the window has no manager or the manager
// has no phone; callers copy the phone (selectedDevices) or compare through it
// (transferWindowController) at once.
const std::shared_ptr<SonavelConnect::TransferDevice>* deviceOf(const TransferWindowController& controller) {
    const auto& manager = controller.deviceState().manager();
    if (!manager || !manager->device()) return nullptr;
    return &manager->device();
}

// A file of any kind (the player's socket is one) at `path`; a link counts as itself.
bool fileExists(const std::string& path) {
    // The error-code overload does not throw: a path that cannot be examined gives a status for
    // which exists is false, so checkForPendingSyncSessions treats it as no socket.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::weak_ptr<ApplicationDelegate>& currentDelegate() {
    // Made on the heap and never freed, so the weak pointer is still a live object if current() is
    // called during static destruction at exit.
    static auto& delegate = *new std::weak_ptr<ApplicationDelegate>;
    return delegate;
}

} // namespace

// Null before setCurrent, and again once the delegate it was given has been destroyed.
std::shared_ptr<ApplicationDelegate> ApplicationDelegate::current() { return currentDelegate().lock(); }

void ApplicationDelegate::setCurrent(const std::shared_ptr<ApplicationDelegate>& delegate) {
    currentDelegate() = delegate;
}

ApplicationDelegate::ApplicationDelegate(ShellEffects& effects, ApplicationServices services)
    : effects_(effects), services_(std::move(services)) {}

ApplicationDelegate::~ApplicationDelegate() = default;

// ---- Start-up ----

void ApplicationDelegate::applicationDidFinishLaunching() {
    auto& launch = services_.launch;
    launch.setUSBClientNames(usbProgName, usbClientVersionString);

    auto& updater = services_.updater;
    // Automatic checks are turned off; instead one background check is asked for on each launch.
    updater.setAutomaticallyChecksForUpdates(false);
    updater.checkForUpdatesInBackground();

    launch.startCrashReporter();
    launch.installLogger();

    // Until this line statusItem_ keeps its noTray default, so hasStatusItem() is false for
    // anything that runs earlier.
    statusItem_ = effects_.createStatusItem();
    std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
    // The handler holds the delegate weakly, so the effects keeping it do not keep the delegate
    // alive; a drop after the delegate is gone does nothing.
    effects_.installDropHandler([weak](const std::vector<DroppedItemType>& items) {
        if (auto self = weak.lock()) self->handleDroppedItems(items);
    });
    effects_.installMenu();

    const auto buildNumber = launch.buildNumber();
    AppLog::logFinishingLaunch(buildNumber);
    finishedLaunching_ = true;
    // finishedLaunching_ is set first, so observers woken here read hasFinishedLaunching() as
    // true.
    sendChange();

    // Last, because it may open the first window, and the launch-window rule needs the tray item
    // to be known.
    checkForPendingSyncSessions();
}

void ApplicationDelegate::showTransferWindowAtLaunchIfNeeded() {
    // Once quitting has begun, no window opens from here.
    if (terminating_) return;
    // With a tray, open at login or noWindowArgument keeps the window closed; without a tray both
    // are ignored and a window always opens.
    if (hasStatusItem()) {
        if (services_.openAtLogin.isEnabled()) return;
        if (std::ranges::find(services_.arguments, noWindowArgument) != services_.arguments.end()) return;
    }
    startTransfer();
}

void ApplicationDelegate::applicationShouldHandleReopen() {
    // With a window on screen only the application is activated; with none, startTransfer also
    // runs and reuses a window without a phone or opens one.
    const bool visible = effects_.windowVisibility() == WindowVisibility::someWindowVisible;
    AppLog::ui.info(visible ? "reopen: windows brought forward" : "reopen: opening a transfer window");
    effects_.activateApplication();
    if (!visible) startTransfer();
}

// ---- Messages ----

void ApplicationDelegate::handleAppMessage(const AppMessage& message) {
    // Any other kind of request from interpret() is ignored.
    const auto request = interpret(message);
    if (const auto* sync = std::get_if<SyncRequest>(&request)) {
        handleConnectBridgeEvent(sync->socketPath);
    } else if (std::holds_alternative<ReopenRequest>(request)) {
        applicationShouldHandleReopen();
    }
}

void ApplicationDelegate::handleConnectBridgeEvent(const std::string& socketPath) {
    AppLog::ui.info("apple event: requested sync");
    // The answer is not used: a sync request never opens the launch window.
    syncManager().checkPendingSessions(socketPath, [](bool) {});
}

void ApplicationDelegate::checkForPendingSyncSessions() {
    const auto path = services_.desktopPlayer.connectSocketPath();
    // Three cases: no socket path or no file gives the rule at once; a socket and no tray give a
    // window now and then the question; a socket and a tray ask first and apply the rule only when
    // no session is found.
    if (!path || !fileExists(*path)) {
        showTransferWindowAtLaunchIfNeeded();
        return;
    }
    // Without a tray a window is the only way to the application: it opens now, whatever the
    // player answers; the first session that asks for a window takes it.
    if (!hasStatusItem()) showTransferWindowAtLaunchIfNeeded();
    std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
    syncManager().checkPendingSessions(*path, [weak](bool found) {
        if (found) return; // each session opens its own window as it runs
        // Without a tray the window is up already.
        if (auto self = weak.lock(); self && self->hasStatusItem()) self->showTransferWindowAtLaunchIfNeeded();
    });
}

TransferSyncManager& ApplicationDelegate::syncManager() {
    // Made on first use with this delegate as the manager's delegate, so nothing is built when no
    // sync request arrives.
    if (!syncManager_) syncManager_ = services_.desktopPlayer.makeSyncManager(*this);
    return *syncManager_;
}

void ApplicationDelegate::transferSyncManager(TransferSyncManager&, const SonavelConnect::SyncSessionDetails& session,
                                              std::function<void(std::shared_ptr<TransferItemConsumer>)> completion) {
    // Quitting: no window opens any more, and the session is not taken.
    if (terminating_) return completion(nullptr);
    // May be a window that already existed and had no phone, not necessarily a new one.
    auto window = startTransfer();
    // The window calls one of its two handlers once and then clears both; the shared holder
    // keeps the completion until then.
    auto answer = std::make_shared<std::function<void(std::shared_ptr<TransferItemConsumer>)>>(std::move(completion));
    window->setOnDeviceSelection(
        [answer, items = session.items](const std::shared_ptr<SonavelConnect::TransferDevice>& device,
                                        const std::shared_ptr<TransferWindowController>& shownIn) {
            // The holder is emptied on the first answer, so a second call of either handler finds
            // it empty and does nothing.
            if (!*answer) return;
            auto reply = std::move(*answer);
            *answer = nullptr;
            // A null phone or one without info skips the collections check and is answered with
            // the window.
            const auto& info = device ? device->info() : std::optional<SonavelConnectModels::DeviceInfo>{};
            // A phone that needs a newer app ends the session as cancelled: at once when there is
            // no window to alert in, else once the alert is dismissed.
            if (info && needsCollectionsUpdate(*info, items)) {
                // The session ends as cancelled once the user has dismissed the alert.
                if (!shownIn) return reply(nullptr);
                shownIn->showOutdatedAppAlert(SonavelConnect::SyncItemType::albumCollection,
                                              [reply = std::move(reply)] { reply(nullptr); });
                return;
            }
            reply(shownIn);
        });
    window->setOnCancelDeviceSelection([answer](const std::shared_ptr<TransferWindowController>&) {
        if (!*answer) return;
        auto reply = std::move(*answer);
        *answer = nullptr;
        reply(nullptr);
    });
}

// ---- Menu ----

std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> ApplicationDelegate::selectedDevices() const {
    // In the order of transferControllers_, skipping windows whose manager has no phone.
    std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> devices;
    for (const auto& controller : transferControllers_) {
        if (const auto* device = deviceOf(*controller)) devices.push_back(*device);
    }
    return devices;
}

StatusMenuState ApplicationDelegate::menuState(bool alternateHeld) const {
    StatusMenuState state;
    for (const auto& device : selectedDevices()) state.deviceNames.push_back(device->name());
    state.openAtLogin = services_.openAtLogin.isEnabled();
    state.desktopPlayerInstalled = services_.desktopPlayer.isInstalled();
    state.alternateHeld = alternateHeld;
    state.hasUpdateSource = services_.updater.hasUpdateSource();
    return state;
}

void ApplicationDelegate::perform(StatusMenuAction action, const WeakBox<SonavelConnect::TransferDevice>* device) {
    switch (action) {
    case StatusMenuAction::none: return;
    case StatusMenuAction::startTransfer: startTransfer(); return;
    case StatusMenuAction::selectOpenTransferDevice:
        if (device) handleSelectOpenTransferDevice(*device);
        return;
    case StatusMenuAction::checkForUpdates: effects_.showUpdateCheckResult(services_.updater.checkForUpdates()); return;
    case StatusMenuAction::toggleLaunchAtLogin: {
        const auto& openAtLogin = services_.openAtLogin;
        // Flips the current setting; a failure is only logged, and sendChange() still runs so the
        // menu shows whatever the setting now is.
        if (auto set = openAtLogin.setEnabled(!openAtLogin.isEnabled()); !set) {
            AppLog::ui.error("open at login: " + set.error());
        }
        sendChange();
        return;
    }
    case StatusMenuAction::downloadMacApp: effects_.openURL(desktopPlayerURL); return;
    case StatusMenuAction::showAboutWindow:
        effects_.activateApplication();
        effects_.showAboutWindow();
        return;
    case StatusMenuAction::contactSupport: effects_.openURL(contactSupportURL); return;
    case StatusMenuAction::exportDebugLogs: beginSupportExport(); return;
    case StatusMenuAction::terminateApp: effects_.terminate(); return;
    }
}

// ---- Windows ----

std::shared_ptr<TransferWindowController> ApplicationDelegate::startTransfer() {
    // Only a window with no phone that is not closing is reused; the first such window in the list
    // wins.
    for (const auto& controller : transferControllers_) {
        // A window whose close is already on its way is never handed out: what it is given
        // would go with it.
        if (controller->deviceState().kind() == DeviceState::Kind::noDevice && !controller->isClosing()) {
            effects_.activateApplication();
            effects_.bringToFront(controller);
            // A window that stayed after its picker was cancelled asks again.
            if (!controller->isShowingDevicePicker()) controller->showDevicePicker();
            return controller;
        }
    }
    // Given the delegate weakly, so the window does not keep the delegate alive.
    auto controller = TransferWindowController::make();
    controller->setDelegate(weak_from_this());
    transferControllers_.push_back(controller);
    // Activating raises the application's windows; the new one is shown after, in front.
    effects_.activateApplication();
    effects_.showTransferWindow(controller);
    // For example, with two windows already kept the new one is counted as "3 open".
    AppLog::ui.info("transfer window opened (" + std::to_string(transferControllers_.size()) + " open)");
    sendChange();
    return controller;
}

void ApplicationDelegate::handleManagePairedDevices() {
    // The paired-device window is made once per run; later calls only show it again.
    if (!manageDevicesMade_) {
        effects_.makeManageDevicesWindow();
        manageDevicesMade_ = true;
    }
    effects_.activateApplication();
    effects_.showManageDevicesWindow();
}

void ApplicationDelegate::handleSelectOpenTransferDevice(const WeakBox<SonavelConnect::TransferDevice>& box) {
    auto device = box.wrappedValue();
    // A box whose phone has gone, or a phone no window shows, leaves everything as it is.
    if (!device) return;
    auto controller = transferWindowController(*device, transferControllers_);
    if (!controller) return;
    effects_.activateApplication();
    effects_.bringToFront(controller);
}

void ApplicationDelegate::handleDroppedItems(const std::vector<DroppedItemType>& items) {
    // Dropped items always go to the window startTransfer hands back, an existing one without a
    // phone or a new one.
    auto controller = startTransfer();
    effects_.addDroppedItems(controller, items);
}

std::shared_ptr<TransferWindowController> ApplicationDelegate::transferWindowController(
    const SonavelConnect::TransferDevice& device,
    const std::vector<std::shared_ptr<TransferWindowController>>& controllers) const {
    for (const auto& controller : controllers) {
        const auto* shown = deviceOf(*controller);
        // Matched by identifier rather than by pointer, so a different TransferDevice object for
        // the same phone still finds its window.
        if (shown && (*shown)->identifier() == device.identifier()) return controller;
    }
    return nullptr;
}

std::shared_ptr<TransferWindowController>
ApplicationDelegate::transferWindowControllerFor(TransferWindowController& controller,
                                                 const std::shared_ptr<SonavelConnect::TransferDevice>& device) {
    if (device) {
        // Another window already shows this phone: the caller is handed that window, and it is
        // raised on a later turn of the main queue.
        if (auto other = transferWindowController(*device, transferControllers_)) {
            // After the current event, so that the asking window's picker has ended first.
            std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
            std::weak_ptr<TransferWindowController> target = other;
            Foundation::MainQueue::current()->post([weak, target] {
                auto self = weak.lock();
                auto window = target.lock();
                if (self && window) self->effects_.bringToFront(window);
            });
            return other;
        }
    }
    // With no phone, or no window showing it, the asking window keeps the phone itself.
    return controller.shared_from_this();
}

bool ApplicationDelegate::transferWindowControllerShouldCloseWithoutDevice(TransferWindowController& controller) {
    // With a tray or while quitting, a window is always let close. Without a tray, two windows
    // where the other is not closing give true; a sole window gives false.
    if (hasStatusItem() || terminating_) return true;
    return std::ranges::any_of(transferControllers_,
                               [&](const auto& other) { return other.get() != &controller && !other->isClosing(); });
}

std::vector<std::shared_ptr<SonavelConnect::ConnectClient>> ApplicationDelegate::applicationWillTerminate() {
    std::vector<std::shared_ptr<SonavelConnect::ConnectClient>> clients;
    // Only the first call does the work; a repeated call returns an empty list.
    if (terminating_) return clients;
    terminating_ = true;
    const auto windows = transferControllers_.size();
    // A copy: each window forgets itself as it closes.
    const auto controllers = transferControllers_;
    // Each phone's requests are cancelled before its window lets go of it, and its client is kept
    // for the wait.
    for (const auto& controller : controllers) {
        if (auto device = controller->selectedDevice()) {
            if (const auto& client = device->client()) {
                client->cancelAll();
                clients.push_back(client);
            }
        }
        controller->windowWillClose();
    }
    transferControllers_.clear();
    // Clients of windows that closed earlier and are still alive; one already cancelled above is
    // skipped, so no client is listed twice.
    for (const auto& weak : closedWindowClients_) {
        auto client = weak.lock();
        if (!client || std::ranges::find(clients, client) != clients.end()) continue;
        client->cancelAll();
        clients.push_back(std::move(client));
    }
    closedWindowClients_.clear();
    AppLog::ui.info("quitting: " + std::to_string(windows) + " transfer window(s) let go, the requests of " +
                    std::to_string(clients.size()) + " phone(s) cancelled");
    sendChange();
    return clients;
}

bool ApplicationDelegate::isQuiescent(const std::vector<std::shared_ptr<SonavelConnect::ConnectClient>>& clients) {
    // An empty list counts as quiescent, so a quit with no phones does not wait.
    return std::ranges::all_of(clients, [](const auto& client) { return client->requestsPending() == 0; });
}

void ApplicationDelegate::transferWindowControllerWillClose(TransferWindowController& controller) {
    // Only a weak pointer is kept, so applicationWillTerminate can reach the phone's client
    // without keeping it alive; expired entries are pruned first so the list does not grow with
    // each close.
    if (auto device = controller.selectedDevice(); device && device->client()) {
        std::erase_if(closedWindowClients_, [](const auto& weak) { return weak.expired(); });
        closedWindowClients_.push_back(device->client());
    }
    const auto removed =
        std::erase_if(transferControllers_, [&](const auto& held) { return held.get() == &controller; });
    // A window no longer in the list, such as one already forgotten, causes no change notice.
    if (removed > 0) sendChange();
}

void ApplicationDelegate::transferWindowControllerManageDevices(TransferWindowController&) {
    handleManagePairedDevices();
}

void ApplicationDelegate::transferWindowControllerExportSupportInformation(TransferWindowController&) {
    beginSupportExport();
}

// ---- Support export ----

void ApplicationDelegate::beginSupportExport() {
    // One export at a time: choosing the item again brings its dialog forward.
    if (supportExport_ && supportExport_->phase() == SupportExportPhase::writing) {
        // While an export is still writing, the item only brings its dialog forward; a finished
        // export is replaced below.
        effects_.showSupportExport(supportExport_);
        return;
    }
    // An empty supportWriter in the services falls back to the desktop writer.
    auto write = services_.supportWriter ? services_.supportWriter : SupportExport::desktopWriter();
    supportExport_ = std::make_shared<SupportExport>(Foundation::MainQueue::current(), std::move(write));
    effects_.showSupportExport(supportExport_);
    // Started only after the dialog is up, as showSupportExport expects.
    supportExport_->start();
    sendChange();
}

} // namespace Sonavel_Transfer
