#pragma once
// What a transfer window's controller asks of the window it drives: sheets, alerts, closing,
// coming to the front and the title. The widget implements it; tests fake it. Every call comes
// on the main thread; completions are called there too, once.

#include <functional>
#include <memory>
#include <string>

#include "Sonavel_Transfer/store/DeviceState.hpp"

namespace Sonavel_Transfer {

class SelectDeviceDelegate;

// Sheet and alert answers, as the controller reads them.
inline constexpr int sheetResponseCancel = 0;
inline constexpr int sheetResponseOK = 1;
// The first button of an alert (the destructive one of the stop-transfers alert).
inline constexpr int alertFirstButtonResponse = 1000;
inline constexpr int alertSecondButtonResponse = 1001;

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
                                        std::function<void(int response)> completion) = 0;
    // Ends the picker sheet (if one is shown) with sheetResponseOK or sheetResponseCancel.
    virtual void endDevicePickerSheet(int response) = 0;

    // Begins the stop-transfers alert as a sheet on the window; `completion` gets
    // alertFirstButtonResponse for the stop button, alertSecondButtonResponse for Cancel.
    virtual void beginStopTransfersAlert(const StopTransfersAlertTexts& texts,
                                         std::function<void(int response)> completion) = 0;

    // Activates the application and shows the outdated-app alert (one "Dismiss" button, Return);
    // its answer is not used.
    virtual void showOutdatedAppAlert(const OutdatedAppAlertTexts& texts) = 0;

    // Closes the window without asking windowShouldClose (the answer was already given).
    virtual void closeWindow() = 0;
    // Makes the window the active one and brings it in front of the others.
    virtual void makeKeyAndOrderFront() = 0;
    // The window's title and subtitle (shown together, see UI/WindowTitle.hpp).
    virtual void setWindowTitle(const std::string& title, const std::string& subtitle) = 0;
};

} // namespace Sonavel_Transfer
