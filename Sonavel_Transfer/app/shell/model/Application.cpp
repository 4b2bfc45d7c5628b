#include "shell/model/Application.hpp"

#include <algorithm>

#include "Foundation/MainQueue.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/shell/Autostart.hpp"

namespace Sonavel_Transfer {

namespace {

const std::shared_ptr<SonavelConnect::TransferDevice>* deviceOf(const TransferWindowController& controller) {
    const auto& manager = controller.deviceState().manager();
    if (!manager || !manager->device()) return nullptr;
    return &manager->device();
}

std::weak_ptr<ApplicationDelegate>& currentDelegate() {
    static std::weak_ptr<ApplicationDelegate> delegate;
    return delegate;
}

} // namespace

std::shared_ptr<ApplicationDelegate> ApplicationDelegate::current() { return currentDelegate().lock(); }

void ApplicationDelegate::setCurrent(const std::shared_ptr<ApplicationDelegate>& delegate) {
    currentDelegate() = delegate;
}

ApplicationDelegate::ApplicationDelegate(ApplicationPlatform& platform, std::vector<std::string> arguments)
    : platform_(platform), arguments_(std::move(arguments)) {}

ApplicationDelegate::~ApplicationDelegate() = default;

// ---- Start-up ----

void ApplicationDelegate::applicationDidFinishLaunching() {
    platform_.setUSBClientNames(usbProgName, usbClientVersionString);

    auto& updater = platform_.updater();
    updater.setAutomaticallyChecksForUpdates(false);
    updater.checkForUpdatesInBackground();

    platform_.startCrashReporter();
    platform_.installLogger();

    statusItemShown_ = platform_.createStatusItem();
    std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
    platform_.installDropHandler([weak](const std::vector<DroppedItemType>& items) {
        if (auto self = weak.lock()) self->handleDroppedItems(items);
    });
    platform_.installMenu();

    const auto buildNumber = platform_.buildNumber();
    AppLog::logFinishingLaunch(buildNumber);
    finishedLaunching_ = true;

    checkForPendingSyncSessions();
}

void ApplicationDelegate::showTransferWindowAtLaunchIfNeeded() {
    if (statusItemShown_) {
        if (platform_.isOpenAtLoginEnabled()) return;
        if (std::ranges::find(arguments_, noWindowArgument) != arguments_.end()) return;
    }
    startTransfer();
}

void ApplicationDelegate::applicationShouldHandleReopen() {
    const bool visible = platform_.hasVisibleWindow();
    AppLog::ui().info(visible ? "reopen: windows brought forward" : "reopen: opening a transfer window");
    platform_.activateApplication();
    if (!visible) startTransfer();
}

// ---- Messages ----

void ApplicationDelegate::handleAppMessage(const AppMessage& message) {
    const auto request = interpret(message);
    if (const auto* sync = std::get_if<SyncRequest>(&request)) {
        handleConnectBridgeEvent(sync->socketPath);
    } else if (std::holds_alternative<ReopenRequest>(request)) {
        applicationShouldHandleReopen();
    }
}

void ApplicationDelegate::handleConnectBridgeEvent(const std::string& socketPath) {
    AppLog::ui().info("apple event: requested sync");
    // The answer is not used: a sync request never opens the launch window.
    syncManager().checkPendingSessions(socketPath, [](bool) {});
}

void ApplicationDelegate::checkForPendingSyncSessions() {
    const auto path = platform_.connectSocketPath();
    if (!path || !platform_.fileExists(*path)) {
        showTransferWindowAtLaunchIfNeeded();
        return;
    }
    std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
    syncManager().checkPendingSessions(*path, [weak](bool found) {
        if (found) return; // each session opens its own window as it runs
        if (auto self = weak.lock()) self->showTransferWindowAtLaunchIfNeeded();
    });
}

TransferSyncManager& ApplicationDelegate::syncManager() {
    if (!syncManager_) syncManager_ = platform_.makeSyncManager(*this);
    return *syncManager_;
}

void ApplicationDelegate::transferSyncManager(TransferSyncManager&, const SonavelConnect::SyncSessionDetails& session,
                                              std::function<void(std::shared_ptr<TransferItemConsumer>)> completion) {
    auto window = startTransfer();
    // The window calls one of its two handlers once and then clears both; the shared holder
    // keeps the completion until then.
    auto answer = std::make_shared<std::function<void(std::shared_ptr<TransferItemConsumer>)>>(std::move(completion));
    window->setOnDeviceSelection(
        [answer, items = session.items](const std::shared_ptr<SonavelConnect::TransferDevice>& device,
                                        const std::shared_ptr<TransferWindowController>& shownIn) {
            if (!*answer) return;
            auto reply = std::move(*answer);
            *answer = nullptr;
            const auto& info = device ? device->info() : std::optional<SonavelConnectModels::DeviceInfo>{};
            if (info && needsCollectionsUpdate(*info, items)) {
                if (shownIn) shownIn->showOutdatedAppAlert(SonavelConnect::SyncItemType::albumCollection);
                reply(nullptr);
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
    std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> devices;
    for (const auto& controller : transferControllers_) {
        if (const auto* device = deviceOf(*controller)) devices.push_back(*device);
    }
    return devices;
}

StatusMenuState ApplicationDelegate::menuState(bool alternateHeld) {
    StatusMenuState state;
    for (const auto& device : selectedDevices()) state.deviceNames.push_back(device->name());
    state.openAtLogin = platform_.isOpenAtLoginEnabled();
    state.desktopPlayerInstalled = platform_.isDesktopPlayerInstalled();
    state.alternateHeld = alternateHeld;
    return state;
}

void ApplicationDelegate::perform(StatusMenuAction action, const WeakBox<SonavelConnect::TransferDevice>* device) {
    switch (action) {
    case StatusMenuAction::none: return;
    case StatusMenuAction::startTransfer: startTransfer(); return;
    case StatusMenuAction::selectOpenTransferDevice:
        if (device) handleSelectOpenTransferDevice(*device);
        return;
    case StatusMenuAction::checkForUpdates:
        platform_.showUpdateCheckResult(platform_.updater().checkForUpdates());
        return;
    case StatusMenuAction::toggleLaunchAtLogin:
        platform_.setOpenAtLoginEnabled(!platform_.isOpenAtLoginEnabled());
        return;
    case StatusMenuAction::downloadMacApp: platform_.openURL(desktopPlayerURL); return;
    case StatusMenuAction::showAboutWindow:
        platform_.showAboutWindow();
        platform_.activateApplication();
        return;
    case StatusMenuAction::contactSupport: platform_.openURL(contactSupportURL); return;
    case StatusMenuAction::exportDebugLogs: platform_.beginSupportExport(); return;
    case StatusMenuAction::terminateApp: platform_.terminate(); return;
    }
}

// ---- Windows ----

std::shared_ptr<TransferWindowController> ApplicationDelegate::startTransfer() {
    for (const auto& controller : transferControllers_) {
        if (controller->deviceState().kind() == DeviceState::Kind::noDevice) {
            platform_.activateApplication();
            platform_.bringToFront(controller);
            return controller;
        }
    }
    auto controller = platform_.makeTransferWindow();
    controller->setDelegate(weak_from_this());
    transferControllers_.push_back(controller);
    platform_.showTransferWindow(controller);
    platform_.activateApplication();
    AppLog::ui().info("transfer window opened (" + std::to_string(transferControllers_.size()) + " open)");
    return controller;
}

void ApplicationDelegate::handleManagePairedDevices() {
    if (!manageDevicesMade_) {
        platform_.makeManageDevicesWindow();
        manageDevicesMade_ = true;
    }
    platform_.showManageDevicesWindow();
    platform_.activateApplication();
}

void ApplicationDelegate::handleSelectOpenTransferDevice(const WeakBox<SonavelConnect::TransferDevice>& box) {
    auto device = box.wrappedValue();
    if (!device) return;
    auto controller = transferWindowController(*device, transferControllers_);
    if (!controller) return;
    platform_.activateApplication();
    platform_.bringToFront(controller);
}

void ApplicationDelegate::handleDroppedItems(const std::vector<DroppedItemType>& items) {
    auto controller = startTransfer();
    platform_.addDroppedItems(controller, items);
}

std::shared_ptr<TransferWindowController> ApplicationDelegate::transferWindowController(
    const SonavelConnect::TransferDevice& device,
    const std::vector<std::shared_ptr<TransferWindowController>>& controllers) const {
    for (const auto& controller : controllers) {
        const auto* shown = deviceOf(*controller);
        if (shown && (*shown)->identifier() == device.identifier()) return controller;
    }
    return nullptr;
}

std::shared_ptr<TransferWindowController>
ApplicationDelegate::transferWindowControllerFor(TransferWindowController& controller,
                                                 const std::shared_ptr<SonavelConnect::TransferDevice>& device) {
    if (device) {
        if (auto other = transferWindowController(*device, transferControllers_)) {
            // After the current event, so that the asking window's picker has ended first.
            std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
            std::weak_ptr<TransferWindowController> target = other;
            Foundation::MainQueue::current()->post([weak, target] {
                auto self = weak.lock();
                auto window = target.lock();
                if (self && window) self->platform_.bringToFront(window);
            });
            return other;
        }
    }
    return controller.shared_from_this();
}

void ApplicationDelegate::transferWindowControllerWillClose(TransferWindowController& controller) {
    std::erase_if(transferControllers_, [&](const auto& held) { return held.get() == &controller; });
}

} // namespace Sonavel_Transfer
