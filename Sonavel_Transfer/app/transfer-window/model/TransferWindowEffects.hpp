#pragma once
// What a transfer window's controller asks of the window it drives: sheets, alerts, closing and
// coming to the front. The widget implements it; tests fake it. Every call comes on the main
// thread; completions are called there too, once.

#include <functional>
#include <memory>
#include <string>

#include "Sonavel_Transfer/store/DeviceState.hpp"

namespace Sonavel_Transfer {

class SelectDeviceDelegate;

// How the device picker sheet ended: a phone was taken by this window, or not.
enum class SheetResponse { ok, cancel };
// The stop-transfers alert's answer: its first (destructive) button, or Cancel.
enum class StopTransfersAlertResponse { stopTransfers, cancel };

struct StopTransfersAlertTexts {
    std::string messageText;
    std::string informativeText;
    // In this order; the first is destructive and has no key equivalent.
    std::string stopButtonTitle;
    std::string cancelButtonTitle;
    bool operator==(const StopTransfersAlertTexts&) const = default;
};

// "Stop current transfers?" and its texts.
StopTransfersAlertTexts stopTransfersAlertTexts();

class TransferWindowEffects {
public:
    virtual ~TransferWindowEffects() = default;

    // Begins the device picker as a sheet on the window, reporting to `delegate`.
    // `completion` gets the response the sheet is ended with (endDevicePickerSheet).
    virtual void beginDevicePickerSheet(std::weak_ptr<SelectDeviceDelegate> delegate,
                                        std::function<void(SheetResponse response)> completion) = 0;
    // Ends the picker sheet (if one is shown) with that response.
    virtual void endDevicePickerSheet(SheetResponse response) = 0;

    // Begins the stop-transfers alert as a sheet on the window; `completion` gets the button.
    virtual void beginStopTransfersAlert(const StopTransfersAlertTexts& texts,
                                         std::function<void(StopTransfersAlertResponse response)> completion) = 0;

    // Activates the application and shows the outdated-app alert (one "Dismiss" button, Return),
    // application-modal; its answer is not used.
    virtual void showOutdatedAppAlert(const OutdatedAppAlertTexts& texts) = 0;
    // The same; `dismissed` (may be empty) is called once the alert has ended. A window that
    // cannot tell when its alert ends calls it as soon as the alert is up.
    virtual void showOutdatedAppAlertUntilDismissed(const OutdatedAppAlertTexts& texts,
                                                    std::function<void()> dismissed) {
        showOutdatedAppAlert(texts);
        if (dismissed) dismissed();
    }

    // Shows, as a sheet on the window, that a sync session's playlists or collections could not
    // be added (one "OK" button); the songs already added go on.
    virtual void showResolutionErrorAlert(const std::string& messageText, const std::string& informativeText) {
        (void)messageText;
        (void)informativeText;
    }

    // Closes the window without asking windowShouldClose (the answer was already given).
    virtual void closeWindow() = 0;
    // Makes the window the active one and brings it in front of the others.
    virtual void makeKeyAndOrderFront() = 0;
};

} // namespace Sonavel_Transfer
