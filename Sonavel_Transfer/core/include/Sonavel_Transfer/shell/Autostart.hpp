#pragma once
// Open at login on Linux desktops: an XDG autostart entry in $XDG_CONFIG_HOME/autostart/ (default
// ~/.config/autostart/) that starts the program with "-NoWindow". The entry's presence is the
// setting: enabled when the file is there and neither hides nor disables itself
// ("Hidden=true", "X-GNOME-Autostart-enabled=false", as desktops write when a user turns an
// entry off in their own settings).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace Sonavel_Transfer {

// The launch argument that keeps the transfer window closed at launch.
inline constexpr std::string_view noWindowArgument = "-NoWindow";

// The application's desktop file name, for the autostart entry and the launcher alike.
inline constexpr std::string_view desktopFileName = "sonavel-transfer.desktop";
inline constexpr std::string_view iconName = "sonavel-transfer";

// An Exec value that runs `executable` with the arguments: each quoted and escaped as the desktop
// entry format asks when it holds a reserved character.
std::string desktopExecLine(const std::filesystem::path& executable, std::string_view arguments);

// The autostart entry's text for `executable`.
std::string autostartDesktopEntry(const std::filesystem::path& executable);

class Autostart {
public:
    // `folder`: the autostart folder (empty: $XDG_CONFIG_HOME/autostart); `executable`: the
    // program the entry starts (empty: this process's own).
    explicit Autostart(std::filesystem::path folder = {}, std::filesystem::path executable = {});

    std::filesystem::path entryPath() const { return folder_ / desktopFileName; }

    bool isEnabled() const;
    // Writes the entry (a temporary file renamed into place, 0644) or removes it. An error says
    // what failed; the setting is then unchanged.
    std::expected<void, std::string> setEnabled(bool enabled) const;

private:
    std::filesystem::path folder_;
    std::filesystem::path executable_;
};

} // namespace Sonavel_Transfer
