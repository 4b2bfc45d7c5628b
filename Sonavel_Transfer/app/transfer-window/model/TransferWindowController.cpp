#include "transfer-window/model/TransferWindowController.hpp"

#include <algorithm>
#include <atomic>

#include "Foundation/MainQueue.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "transfer-window/model/DeviceConnectionStatusViewModel.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "transfer-window/model/TransferWindowEffects.hpp"
#include "common/model/WindowTitle.hpp"

namespace Sonavel_Transfer {

using SonavelConnect::ConnectionStatus;
using SonavelConnect::TransferDevice;
using SonavelConnect::TransferManager;
using SonavelConnect::TransferTask;

namespace {

// A phone as the log names it: its kind and the first eight hex digits of the SHA-256 of its
// identifier. The same phone gives the same text in every run, and its network name (part of a
// Wi-Fi phone's identifier) stays out of the log and the support file.
std::string loggedDevice(const std::string& identifier) {
    const std::string_view kind = identifier.starts_with("WiFiDevice_")  ? "Wi-Fi"
                                  : identifier.starts_with("USBDevice_") ? "USB"
                                                                         : "other";
    const auto digest =
        Noise::Hashes::SHA256().hash({reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()});
    return std::string(kind) + " " + digest.hexString().substr(0, 8);
}

// (finished items: success or skipped, all items) of the manager.
std::pair<int, int> progressOf(const TransferManager& manager) {
    const auto& tasks = manager.tasks();
    const auto completed = std::count_if(tasks.begin(), tasks.end(),
                                         [](const auto& task) { return TransferTask::isComplete(task->status()); });
    return {static_cast<int>(completed), static_cast<int>(tasks.size())};
}

} // namespace

StopTransfersAlertTexts stopTransfersAlertTexts() {
    return {
        "Stop current transfers?",
        "There are still transfers waiting or in progress. Closing the window will stop all transfers.",
        "Stop Current Transfers",
        "Cancel",
    };
}

std::shared_ptr<TransferWindowController>
TransferWindowController::make(std::shared_ptr<TransferListViewModel> content,
                               std::shared_ptr<Foundation::MainQueue> mainQueue) {
    if (!content) content = std::make_shared<TransferListViewModel>();
    if (!mainQueue) mainQueue = Foundation::MainQueue::current();
    auto controller = std::make_shared<TransferWindowController>(Passkey{}, std::move(content), std::move(mainQueue));
    // The list's outdated-app rule shows this window's alert.
    std::weak_ptr<TransferWindowController> weak = controller;
    controller->content_->setOutdatedAppAlertHandler([weak](SonavelConnect::SyncItemType kind) {
        if (auto self = weak.lock()) self->showOutdatedAppAlert(kind);
    });
    controller->content_->setResolutionErrorHandler([weak](const std::string& description) {
        if (auto self = weak.lock()) self->showResolutionError(description);
    });
    return controller;
}

TransferWindowController::TransferWindowController(Passkey, std::shared_ptr<TransferListViewModel> content,
                                                   std::shared_ptr<Foundation::MainQueue> mainQueue)
    : content_(std::move(content)), mainQueue_(std::move(mainQueue)),
      accessory_(std::make_shared<DeviceConnectionStatusViewModel>()) {}

TransferWindowController::~TransferWindowController() {
    // A controller that goes without its window having closed (the program tearing down) still
    // ends its pending choice, so that a session waiting for it is completed.
    cancelPendingSelection(nullptr);
}

void TransferWindowController::cancelPendingSelection(const std::shared_ptr<TransferWindowController>& self) {
    auto handler = std::exchange(onCancelDeviceSelection_, nullptr);
    onDeviceSelection_ = nullptr;
    if (handler) handler(self);
}

void TransferWindowController::setEffects(std::weak_ptr<TransferWindowEffects> effects) {
    effects_ = std::move(effects);
}

void TransferWindowController::setDelegate(std::weak_ptr<TransferWindowControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

std::shared_ptr<TransferWindowControllerDelegate> TransferWindowController::delegate() const {
    return delegate_.lock();
}

std::shared_ptr<TransferWindowEffects> TransferWindowController::effects() const { return effects_.lock(); }

std::shared_ptr<TransferDevice> TransferWindowController::selectedDevice() const {
    if (const auto& manager = deviceState_.manager()) return manager->device();
    return nullptr;
}

void TransferWindowController::setConnectionStatus(ConnectionStatus status) {
    connectionStatus_ = status;
    connectionStatusDidChange();
}

void TransferWindowController::setProgress(std::pair<int, int> completedAndTotal) {
    progress_ = completedAndTotal;
    content_->setTransferProgress(progress_);
    sendChange();
}

std::string TransferWindowController::windowTitle() const { return std::string(applicationDisplayName); }

// ---- Window events ----

void TransferWindowController::windowDidLoad() {
    // The widget has put the strip at the top and wired the reconnect button to reconnectDevice().
    deviceStateDidChange();
    content_->setTransferProgress(progress_);
}

void TransferWindowController::windowDidBecomeKey() {
    // A window whose close is already on its way (its picker was cancelled) asks nothing more.
    if (isClosing()) return;
    if (!deviceState_.manager() && !devicePickerShown_) {
        if (stayedWithoutDevice_) return;
        showDevicePicker();
    } else {
        deviceStateDidChange();
    }
}

bool TransferWindowController::windowShouldClose() {
    const auto& manager = deviceState_.manager();
    if (!manager || !manager->hasUnfinishedTasks()) return true;
    if (stopAlertShown_) return false;
    auto effects = this->effects();
    if (!effects) return false;
    stopAlertShown_ = true;
    std::weak_ptr<TransferWindowController> weak = weak_from_this();
    effects->beginStopTransfersAlert(stopTransfersAlertTexts(), [weak](StopTransfersAlertResponse response) {
        auto self = weak.lock();
        if (!self) return;
        self->stopAlertShown_ = false;
        if (response != StopTransfersAlertResponse::stopTransfers) return;
        AppLog::ui.info("transfer window: stopping current transfers and closing");
        if (auto effects = self->effects()) effects->closeWindow();
    });
    return false;
}

void TransferWindowController::windowWillClose() {
    if (closed_) return;
    closed_ = true;
    // Closing the window while its phone is being chosen is the user's cancel.
    cancelPendingSelection(shared_from_this());
    if (devicePickerShown_) {
        if (auto effects = this->effects()) effects->endDevicePickerSheet(SheetResponse::cancel);
    }
    if (const auto& manager = deviceState_.manager()) {
        manager->disconnect();
        // Closing stops the transfers, also when something still holds the manager (a drop on
        // its way, a library lookup).
        manager->stop();
    }
    if (auto delegate = delegate_.lock()) delegate->transferWindowControllerWillClose(*this);
    deviceState_ = DeviceState::noDevice();
    deviceStateDidChange();
    cancellationTokens_.cancelAll();
}

std::string TransferWindowController::reconnectButtonTitle() const {
    return std::string(deviceState_.manager() ? reconnectButtonDefaultTitle : chooseDeviceButtonTitle);
}

void TransferWindowController::reconnectDevice() {
    const auto manager = deviceState_.manager();
    if (!manager) {
        if (!devicePickerShown_ && !isClosing()) showDevicePicker();
        return;
    }
    manager->disconnect();
    if (manager->device()->canReconnect()) {
        manager->reconnect();
    } else {
        // A USB phone is picked again; the old manager stays until a new choice replaces it.
        showDevicePicker();
    }
}

void TransferWindowController::manageDevices() {
    if (auto delegate = delegate_.lock()) delegate->transferWindowControllerManageDevices(*this);
}

void TransferWindowController::exportSupportInformation() {
    if (auto delegate = delegate_.lock()) delegate->transferWindowControllerExportSupportInformation(*this);
}

// ---- Operations ----

void TransferWindowController::showDevicePicker() {
    auto effects = this->effects();
    if (!effects) return;
    devicePickerShown_ = true;
    if (!deviceState_.manager()) {
        stayedWithoutDevice_ = false;
        reconnectButtonHidden_ = true;
    }
    sendChange();
    std::weak_ptr<TransferWindowController> weak = weak_from_this();
    std::weak_ptr<SelectDeviceDelegate> pickerDelegate =
        std::static_pointer_cast<SelectDeviceDelegate>(shared_from_this());
    effects->beginDevicePickerSheet(pickerDelegate, [weak](SheetResponse) {
        if (auto self = weak.lock()) self->devicePickerDidEnd();
    });
}

void TransferWindowController::devicePickerDidEnd() {
    devicePickerShown_ = false;
    if (!deviceState_.manager() && !closed_) {
        // No phone for this window (cancelled, or shown elsewhere): it closes, unless it is the
        // user's only way back to the application; then it stays, without a phone, and its
        // button (and "New Transfer...") offers the choice again.
        auto delegate = delegate_.lock();
        if (delegate && !delegate->transferWindowControllerShouldCloseWithoutDevice(*this)) {
            AppLog::ui.info("transfer window: no device chosen, the window stays");
            stayedWithoutDevice_ = true;
            reconnectButtonHidden_ = false;
            sendChange();
            return;
        }
        closePending_ = true;
        std::weak_ptr<TransferWindowController> weak = weak_from_this();
        mainQueue_->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (auto effects = self->effects()) effects->closeWindow();
        });
    }
    sendChange();
}

void TransferWindowController::showOutdatedAppAlert(SonavelConnect::SyncItemType kind) {
    showOutdatedAppAlert(kind, nullptr);
}

void TransferWindowController::showOutdatedAppAlert(SonavelConnect::SyncItemType kind,
                                                    std::function<void()> dismissed) {
    auto device = selectedDevice();
    auto effects = this->effects();
    if (!device || !effects) {
        if (dismissed) dismissed();
        return;
    }
    effects->showOutdatedAppAlertUntilDismissed(outdatedAppAlertTexts(kind, device->name()), std::move(dismissed));
}

void TransferWindowController::showResolutionError(const std::string& description) {
    AppLog::ui.error("transfer window: sync items not resolved: " + description);
    if (auto effects = this->effects()) {
        effects->showResolutionErrorAlert(std::string(resolutionErrorMessageText),
                                          description + "\n\nThe songs already added are being sent.");
    }
}

void TransferWindowController::deviceStateDidChange() {
    const auto device = selectedDevice();
    if (device) {
        windowSubtitle_ = device->name();
        accessory_->setDeviceLabel(windowSubtitle_);
    } else {
        windowSubtitle_ = std::string(noDeviceSelectedSubtitle);
        accessory_->setDeviceLabel(std::string(selectingDeviceLabel));
    }
    content_->setDeviceState(deviceState_);
    content_->updatePlaceholderPrompt();
    sendChange();
    // So the window tries to connect again every time it becomes key.
    if (const auto& manager = deviceState_.manager()) manager->reconnect();
}

void TransferWindowController::connectionStatusDidChange() {
    content_->setConnectionStatus(connectionStatus_);
    const auto status = connectionStatus_;
    accessory_->animateStatusChange([this, status] { accessory_->show(status); });
    reconnectButtonHidden_ = status != ConnectionStatus::disconnected;
    sendChange();
}

// ---- Device selection ----

void TransferWindowController::selectDeviceDidSelect(const std::shared_ptr<TransferDevice>& device) {
    if (!device) return;
    auto self = shared_from_this();
    std::shared_ptr<TransferWindowController> shownIn;
    if (auto delegate = delegate_.lock()) shownIn = delegate->transferWindowControllerFor(*this, device);
    if (shownIn == self) {
        takeDevice(device);
        finishDeviceSelection(deviceState_.manager()->device(), self, SheetResponse::ok);
    } else {
        // Another window shows that phone (or nobody said which): this one takes no manager.
        finishDeviceSelection(device, shownIn ? shownIn : self, SheetResponse::cancel);
    }
}

void TransferWindowController::selectDeviceDidCancel() {
    cancelPendingSelection(shared_from_this());
    if (auto effects = this->effects()) effects->endDevicePickerSheet(SheetResponse::cancel);
}

void TransferWindowController::finishDeviceSelection(const std::shared_ptr<TransferDevice>& device,
                                                     const std::shared_ptr<TransferWindowController>& shownIn,
                                                     SheetResponse response) {
    // Both one-shot observers are cleared before the call, so a handler may set new ones.
    auto handler = std::exchange(onDeviceSelection_, nullptr);
    onCancelDeviceSelection_ = nullptr;
    if (handler) handler(device, shownIn);
    if (auto effects = this->effects()) effects->endDevicePickerSheet(response);
}

void TransferWindowController::takeDevice(const std::shared_ptr<TransferDevice>& device) {
    if (const auto previous = deviceState_.manager()) {
        // The phone chosen again: the manager it replaces ends what it had not finished, as
        // failed, so that Retry hands those rows to the new one. The window stops listening to
        // it first (something may still hold it, such as a drop being delivered), so that the
        // rows its stop fails are not counted: the window counts and shows only the new manager.
        cancellationTokens_.cancelAll();
        previous->stop();
    }
    auto manager = TransferManager::make(device);
    std::weak_ptr<TransferWindowController> weakSelf = weak_from_this();
    std::weak_ptr<TransferManager> weakManager = manager;

    cancellationTokens_ += manager->statusPublisher().receiveOn(mainQueue_).subscribe([weakSelf](ConnectionStatus s) {
        if (auto self = weakSelf.lock()) self->setConnectionStatus(s);
    });
    // Counting walks every task: a burst of status changes (a large drop being prepared) is
    // counted once, on the main queue's next turn.
    auto countPosted = std::make_shared<std::atomic<bool>>(false);
    cancellationTokens_ +=
        manager->taskStatusDidChange().subscribe([weakSelf, weakManager, countPosted, main = mainQueue_]() {
            if (countPosted->exchange(true)) return;
            main->post([weakSelf, weakManager, countPosted] {
                countPosted->store(false);
                auto self = weakSelf.lock();
                auto manager = weakManager.lock();
                // A count posted just before the phone was chosen again is the replaced manager's.
                if (!self || !manager || self->deviceState_.manager() != manager) return;
                self->setProgress(progressOf(*manager));
            });
        });

    // From now on the status line counts the new manager (which has no tasks yet), not the rows
    // of the one it replaces.
    const auto progress = progressOf(*manager);
    deviceState_ = DeviceState::deviceSelected(std::move(manager));
    AppLog::ui.info("transfer window: device selected: " + loggedDevice(device->identifier()));
    setProgress(progress);
    deviceStateDidChange();
}

// ---- TransferItemConsumer ----

void TransferWindowController::addSyncItems(const std::vector<SonavelConnect::SyncItem>& items,
                                            std::shared_ptr<BridgeClient> client, const std::string& authToken,
                                            std::function<void(bool added)> added) {
    content_->addSyncItems(items, std::move(client), authToken, std::move(added));
}

} // namespace Sonavel_Transfer
