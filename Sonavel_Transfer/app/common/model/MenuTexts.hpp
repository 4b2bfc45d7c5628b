#pragma once
// Texts that more than one window area shows: the commands offered both in the tray menu and in
// a transfer window's menu bar, and how a title becomes the text of a menu item or button.

#include <string>
#include <string_view>

namespace Sonavel_Transfer {

namespace CommandTitles {
// The support export: the tray menu's Alt item and the window's Help menu.
inline constexpr std::string_view exportSupportInformation = "Export Support Information\u2026";
// The paired-device window: the window's application menu (the tray has no such row).
inline constexpr std::string_view manageDevices = "Manage Devices...";
} // namespace CommandTitles

// The text a menu item or button shows for `title`: every "&" doubled, since a single one would
// mark the next letter as the item's shortcut key and vanish. Phone names are the user's own and
// may hold one ("Tom & Jerry").
std::string menuItemText(std::string_view title);

} // namespace Sonavel_Transfer
