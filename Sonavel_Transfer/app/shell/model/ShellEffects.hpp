#pragma once
// What the application's delegate asks of the user interface: the tray item and its menu, the
// transfer windows, the paired-device window, the About box, the update and export dialogs, the
// browser, and ending the program. The widgets implement it (ApplicationShell); tests fake it.
// Everything else the delegate uses (the crash reporter, the logger, the USB client's names, the
// desktop player, open at login, the updater) is a service the program hands it.
//
// Main thread only. Answers are enum class values.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Sonavel_Transfer/items/DroppedItemType.hpp"

namespace Sonavel_Transfer {

class SupportExport;
class TransferWindowController;
struct UpdateCheckResult;

// Whether the tray item could be shown.
enum class StatusItemPresence { shown, noTray };

// Whether any window of the application is on screen (not minimised, not a popup).
enum class WindowVisibility { someWindowVisible, noWindowVisible };

class ShellEffects {
public:
    virtual ~ShellEffects() = default;

    // ---- Launch ----
    // Shows the tray item; noTray where the desktop has none to show it in.
    virtual StatusItemPresence createStatusItem() = 0;
    // Where the tray item could take drops, hands them to `handler`.
    virtual void installDropHandler(std::function<void(const std::vector<DroppedItemType>&)> handler) = 0;
    // Gives the tray item the menu that the delegate's menuState() rebuilds each time it opens
    // (each transfer window's application menu carries the same rows).
    virtual void installMenu() = 0;

    // ---- Windows ----
    virtual WindowVisibility windowVisibility() = 0;
    // Makes the window of a controller the delegate has just made, and shows it.
    virtual void showTransferWindow(const std::shared_ptr<TransferWindowController>& controller) = 0;
    // Makes the controller's window the active one and brings it to the front.
    virtual void bringToFront(const std::shared_ptr<TransferWindowController>& controller) = 0;
    // The paired-device window: made once, then shown again on each call of show.
    virtual void makeManageDevicesWindow() = 0;
    virtual void showManageDevicesWindow() = 0;
    // Brings the application's windows forward.
    virtual void activateApplication() = 0;
    // Items dropped on the tray item, for a window that has no phone yet.
    virtual void addDroppedItems(const std::shared_ptr<TransferWindowController>& controller,
                                 const std::vector<DroppedItemType>& items) = 0;

    // ---- The menu's small actions ----
    virtual void showUpdateCheckResult(const UpdateCheckResult& result) = 0;
    virtual void showAboutWindow() = 0;
    virtual void openURL(std::string_view url) = 0;
    // Opens the export's progress dialog bound to `supportExport` (or brings the open one
    // forward); the delegate starts the export once the dialog is up.
    virtual void showSupportExport(const std::shared_ptr<SupportExport>& supportExport) = 0;
    // Closes sheets and modal dialogs, then ends the program.
    virtual void terminate() = 0;
};

} // namespace Sonavel_Transfer
