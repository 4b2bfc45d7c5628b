#pragma once
// The tray item's menu as a table: rebuilt from the application's state every time it is about
// to open, so it always lists the phones of the open transfer windows, ticks "Open at Login"
// from the autostart file and offers the desktop player only when it is not installed.
//
// Qt menus have no alternate items that swap while a key is held, so the export item takes the
// place of "Report an Issue" when Alt is held as the menu is built.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/model/MenuTexts.hpp"

namespace Sonavel_Transfer {

enum class StatusMenuAction {
    none, // a separator
    startTransfer,
    selectOpenTransferDevice,
    checkForUpdates,
    toggleLaunchAtLogin,
    downloadMacApp,
    showAboutWindow,
    contactSupport,
    exportDebugLogs,
    terminateApp,
};

struct StatusMenuItem {
    StatusMenuAction action = StatusMenuAction::none;
    std::string title;      // empty for a separator
    bool checked = false;   // "Open at Login" when open at login is on
    bool alternate = false; // the export item, shown while Alt is held
    std::size_t device = 0; // the device's position in StatusMenuState::deviceNames
    std::string toolTip;    // shown on hover; empty: none

    bool isSeparator() const { return action == StatusMenuAction::none; }
    bool operator==(const StatusMenuItem&) const = default;
};

struct StatusMenuState {
    // The names of the phones of the windows that have one, in the windows' order.
    std::vector<std::string> deviceNames;
    bool openAtLogin = false;
    bool desktopPlayerInstalled = false;
    bool alternateHeld = false;
    // Whether the support export can run here (it always can on Linux).
    bool exportAvailable = true;
    // Whether the updater has somewhere to look; without, "Check for Updates..." says so on hover.
    bool hasUpdateSource = false;
};

namespace StatusMenuTitles {
inline constexpr std::string_view newTransfer = "New Transfer...";
inline constexpr std::string_view checkForUpdates = "Check for Updates...";
inline constexpr std::string_view openAtLogin = "Open at Login";
inline constexpr std::string_view tryDesktopPlayer = "Try Sonavel for Mac";
inline constexpr std::string_view about = "About Sonavel Transfer";
inline constexpr std::string_view reportIssue = "Report an Issue";
// The transfer window's Help menu offers it too.
inline constexpr std::string_view exportSupportInformation = CommandTitles::exportSupportInformation;
inline constexpr std::string_view quit = "Quit Sonavel Transfer";
} // namespace StatusMenuTitles

inline constexpr std::string_view noUpdateSourceToolTip = "This copy has no update source";

// The menu, top to bottom.
std::vector<StatusMenuItem> statusMenuItems(const StatusMenuState& state);

// The two web pages the menu opens.
inline constexpr std::string_view contactSupportURL = "https://sonavel.quillstream.co/support";
inline constexpr std::string_view desktopPlayerURL = "https://sonavel.quillstream.co/mac";

// The desktop player's application identifier: on Linux the name of its .desktop file.
inline constexpr std::string_view desktopPlayerApplicationID = "co.quillstream.sonavel-macos";

// Whether a desktop entry "co.quillstream.sonavel-macos.desktop" is in the applications folder of
// $XDG_DATA_HOME (default ~/.local/share) or of one of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), as application launchers look them up.
bool desktopPlayerInstalled();

} // namespace Sonavel_Transfer
