#pragma once
// What the transfer window's tests share: phones that reach no network, the window's effects
// recorded instead of shown, and a shell that answers the window's questions as told.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"
#include "transfer-window/model/TransferWindowController.hpp"
#include "transfer-window/model/TransferWindowEffects.hpp"

namespace Sonavel_Transfer::AppFixtures {

using namespace Sonavel_Transfer;

// A phone behind a socket path that does not exist: a connection attempt fails at once. A Wi-Fi
// phone can be reconnected, a USB phone cannot.
class OfflineDevice : public SonavelConnect::TransferDevice {
public:
    OfflineDevice(std::string name, std::string identifier, bool wifi)
        : TransferDevice(std::make_shared<SonavelConnect::ConnectClient>(
                             std::make_shared<SonavelConnect::UnixSocketTransport>("/nonexistent/sonavel-phone"),
                             Noise::KeyPair{}),
                         std::move(name), std::move(identifier)),
          wifi_(wifi) {}
    bool canReconnect() const override { return wifi_; }

private:
    bool wifi_;
};

inline std::shared_ptr<OfflineDevice> usbPhone(std::string name = "Kitchen", std::string id = "USBDevice_1") {
    return std::make_shared<OfflineDevice>(std::move(name), std::move(id), false);
}
inline std::shared_ptr<OfflineDevice> wifiPhone(std::string name = "Studio Phone", std::string id = "WiFiDevice_1") {
    return std::make_shared<OfflineDevice>(std::move(name), std::move(id), true);
}

// Records what the controller asks of its window. Closing runs the controller's closing steps,
// as the real window does.
class RecordingEffects : public TransferWindowEffects {
public:
    void beginDevicePickerSheet(std::weak_ptr<SelectDeviceDelegate> delegate,
                                std::function<void(SheetResponse)> completion) override {
        calls.push_back("beginPicker");
        pickerDelegate = std::move(delegate);
        pickerCompletion = std::move(completion);
    }
    void endDevicePickerSheet(SheetResponse response) override {
        calls.push_back(response == SheetResponse::ok ? "endPicker ok" : "endPicker cancel");
        pickerEndedWith = response;
        // The sheet's completion runs as the sheet ends.
        if (auto completion = std::exchange(pickerCompletion, nullptr)) completion(response);
    }
    void beginStopTransfersAlert(const StopTransfersAlertTexts& texts,
                                 std::function<void(StopTransfersAlertResponse)> completion) override {
        calls.push_back("beginStopAlert");
        stopAlert = texts;
        stopAlertCompletion = std::move(completion);
    }
    // Answers the stop alert as the user would.
    void answerStopAlert(StopTransfersAlertResponse response) {
        if (auto completion = std::exchange(stopAlertCompletion, nullptr)) completion(response);
    }
    void showOutdatedAppAlert(const OutdatedAppAlertTexts& texts) override {
        calls.push_back("outdatedAlert");
        outdatedAlerts.push_back(texts);
    }
    // The alert stays up until dismissOutdatedAlert().
    void showOutdatedAppAlertUntilDismissed(const OutdatedAppAlertTexts& texts,
                                            std::function<void()> dismissed) override {
        showOutdatedAppAlert(texts);
        outdatedAlertDismissed = std::move(dismissed);
    }
    void dismissOutdatedAlert() {
        if (auto dismissed = std::exchange(outdatedAlertDismissed, nullptr)) dismissed();
    }
    void showResolutionErrorAlert(const std::string& messageText, const std::string& informativeText) override {
        calls.push_back("resolutionError");
        resolutionErrors.push_back(messageText + " | " + informativeText);
    }
    void closeWindow() override {
        calls.push_back("close");
        ++closes;
        if (auto controller = window.lock()) controller->windowWillClose();
    }
    void makeKeyAndOrderFront() override { calls.push_back("front"); }

    std::weak_ptr<TransferWindowController> window;
    std::vector<std::string> calls;
    std::weak_ptr<SelectDeviceDelegate> pickerDelegate;
    std::function<void(SheetResponse)> pickerCompletion;
    std::optional<SheetResponse> pickerEndedWith;
    std::optional<StopTransfersAlertTexts> stopAlert;
    std::function<void(StopTransfersAlertResponse)> stopAlertCompletion;
    std::vector<OutdatedAppAlertTexts> outdatedAlerts;
    std::function<void()> outdatedAlertDismissed;
    std::vector<std::string> resolutionErrors;
    int closes = 0;
};

// The shell's side: answers "which window shows this phone" as set, and records the calls.
class ScriptedShell : public TransferWindowControllerDelegate {
public:
    std::shared_ptr<TransferWindowController>
    transferWindowControllerFor(TransferWindowController& controller,
                                const std::shared_ptr<SonavelConnect::TransferDevice>& device) override {
        calls.push_back("controllerFor " + device->identifier());
        if (answerNothing) return nullptr;
        if (answer) return answer;
        return controller.shared_from_this();
    }
    void transferWindowControllerWillClose(TransferWindowController&) override { calls.push_back("willClose"); }
    void transferWindowControllerManageDevices(TransferWindowController&) override { calls.push_back("manageDevices"); }
    void transferWindowControllerExportSupportInformation(TransferWindowController&) override {
        calls.push_back("exportSupportInformation");
    }
    bool transferWindowControllerShouldCloseWithoutDevice(TransferWindowController&) override {
        return closeWithoutDevice;
    }

    std::shared_ptr<TransferWindowController> answer;
    bool closeWithoutDevice = true;
    bool answerNothing = false;
    std::vector<std::string> calls;
};

// A window over `content` (a new, empty list when null) as the application sets one up: `effects`
// record what it asks of its window, `shell` answers its questions (no shell when null), and its
// window has loaded. Its picker shows once it becomes key. The window holds `effects` weakly: the
// caller keeps them.
inline std::shared_ptr<TransferWindowController>
loadedWindow(const std::shared_ptr<Foundation::MainQueue>& main, const std::shared_ptr<RecordingEffects>& effects,
             const std::shared_ptr<ScriptedShell>& shell, std::shared_ptr<TransferListViewModel> content = nullptr) {
    auto window = TransferWindowController::make(std::move(content), main);
    effects->window = window;
    window->setEffects(effects);
    if (shell) window->setDelegate(shell);
    window->windowDidLoad();
    return window;
}

} // namespace Sonavel_Transfer::AppFixtures
