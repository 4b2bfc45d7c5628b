// The shell's scenes: the tray menu in its states, the export progress dialog and the answer of
// an update check without an update source.

#include <QMenu>
#include <QMessageBox>

#include "Sonavel_Transfer/UI/StatusMenu.hpp"
#include "Sonavel_Transfer/UI/SupportExport.hpp"
#include "Sonavel_Transfer/UI/Updater.hpp"
#include "Sonavel_Transfer/Widgets/ApplicationShell.hpp"
#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

// The click handler does nothing, so the menu's items can be drawn but not acted on.
std::unique_ptr<QWidget> menuScene(StatusMenuState state) {
    auto menu = std::make_unique<QMenu>();
    fillStatusMenu(menu.get(), statusMenuItems(state), [](const StatusMenuItem&) {});
    // The menu is never popped up, so adjustSize gives it its natural size before it is grabbed.
    menu->adjustSize();
    return menu;
}

} // namespace

std::vector<SnapshotScene> shellScenes() {
    return {
        {"shell-menu-no-device", "tray menu: no window has a phone, the desktop player is not installed",
         [] { return menuScene({}); }},
        {"shell-menu-two-devices", "tray menu: windows for iPhone and iPad, open at login on, player installed",
         [] {
             return menuScene({{"iPhone", "iPad"}, true, true, false});
         }},
        {"shell-menu-alt-held", "tray menu built while Alt is held: the export item replaces Report an Issue",
         [] {
             return menuScene({{"iPhone"}, false, false, true});
         }},
        {"shell-export-progress", "support export: the progress dialog with Cancel",
         [] { return std::unique_ptr<QWidget>(makeSupportExportDialog()); }},
        {"shell-update-no-source", "Check for Updates... in a build without an update source",
         [] {
             // The box shows whatever title and message the check returns, converted from UTF-8.
             Updater updater;
             auto result = updater.checkForUpdates();
             // The message box is not executed, only built, so the renderer can show and grab it
             // like any other scene.
             return std::unique_ptr<QWidget>(new QMessageBox(QMessageBox::Information,
                                                             QString::fromStdString(result.title),
                                                             QString::fromStdString(result.message), QMessageBox::Ok));
         }},
    };
}

} // namespace Sonavel_Transfer::Widgets
