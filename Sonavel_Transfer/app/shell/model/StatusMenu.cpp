/*
 * Builds the tray menu as a flat list of items from a StatusMenuState snapshot, and checks the
 * disk for the desktop player's launcher entry. Separators are items with no action and no title.
 * Each device item carries its position in deviceNames, so a chosen item leads back to its phone.
 */
#include "shell/model/StatusMenu.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Sonavel_Transfer/base/Paths.hpp"

namespace Sonavel_Transfer {

namespace {

StatusMenuItem item(StatusMenuAction action, std::string_view title) {
    StatusMenuItem made;
    made.action = action;
    made.title = std::string(title);
    return made;
}
StatusMenuItem separator() { return {}; }

} // namespace

std::vector<StatusMenuItem> statusMenuItems(const StatusMenuState& state) {
    std::vector<StatusMenuItem> menu;
    menu.push_back(item(StatusMenuAction::startTransfer, StatusMenuTitles::newTransfer));
    menu.push_back(separator());
    // Each phone becomes one item, in deviceNames order. device records the index, so two phones
    // with the same name still stay apart.
    for (std::size_t i = 0; i < state.deviceNames.size(); ++i) {
        auto device = item(StatusMenuAction::selectOpenTransferDevice, state.deviceNames[i]);
        device.device = i;
        menu.push_back(std::move(device));
    }
    // With no phones, this separator is skipped, so two separators never sit next to each other.
    if (!state.deviceNames.empty()) menu.push_back(separator());
    auto updates = item(StatusMenuAction::checkForUpdates, StatusMenuTitles::checkForUpdates);
    // The title stays as it is; hovering it tells what a check will find.
    if (!state.hasUpdateSource) updates.toolTip = std::string(noUpdateSourceToolTip);
    menu.push_back(std::move(updates));
    auto login = item(StatusMenuAction::toggleLaunchAtLogin, StatusMenuTitles::openAtLogin);
    login.checked = state.openAtLogin;
    menu.push_back(std::move(login));
    menu.push_back(separator());
    if (!state.desktopPlayerInstalled) {
        menu.push_back(item(StatusMenuAction::downloadMacApp, StatusMenuTitles::tryDesktopPlayer));
        menu.push_back(separator());
    }
    menu.push_back(item(StatusMenuAction::showAboutWindow, StatusMenuTitles::about));
    // The export item replaces Report an Issue only when both flags are on. Alt held without the
    // export, or the export without Alt, keeps Report an Issue.
    if (state.exportAvailable && state.alternateHeld) {
        auto exportItem = item(StatusMenuAction::exportDebugLogs, StatusMenuTitles::exportSupportInformation);
        exportItem.alternate = true;
        menu.push_back(std::move(exportItem));
    } else {
        menu.push_back(item(StatusMenuAction::contactSupport, StatusMenuTitles::reportIssue));
    }
    menu.push_back(separator());
    menu.push_back(item(StatusMenuAction::terminateApp, StatusMenuTitles::quit));
    return menu;
}

bool desktopPlayerInstalled() {
    const auto entry = std::string(desktopPlayerApplicationID) + ".desktop";
    std::vector<std::filesystem::path> folders{applicationSupportDirectory()};
    std::string dataDirs = "/usr/local/share:/usr/share";
    if (const char* value = std::getenv("XDG_DATA_DIRS"); value && *value) dataDirs = value;
    std::size_t start = 0;
    // Using <= lets the piece after a trailing colon be read. For "/a::/b" the pieces are "/a", ""
    // and "/b". The empty piece fails is_absolute and is dropped, as relative pieces are.
    while (start <= dataDirs.size()) {
        auto end = dataDirs.find(':', start);
        if (end == std::string::npos) end = dataDirs.size();
        std::filesystem::path folder = dataDirs.substr(start, end - start);
        if (folder.is_absolute()) folders.push_back(folder);
        start = end + 1;
    }
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        std::error_code error;
        // The error_code overload reports a missing or unreadable path as false instead of
        // throwing, so it simply counts as not found there.
        if (std::filesystem::is_regular_file(folder / "applications" / entry, error)) return true;
    }
    return false;
}

} // namespace Sonavel_Transfer
