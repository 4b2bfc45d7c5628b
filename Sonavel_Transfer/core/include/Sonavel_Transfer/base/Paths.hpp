#pragma once
// Where the application keeps its things on Linux, after the XDG base-directory rules. Every
// folder of the application comes from here, so tests redirect them all through the
// environment (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME).
//
// An XDG variable counts only when it holds an absolute path; otherwise its default under the
// home folder applies. The home folder is $HOME, else the password database's entry. When
// there is no home folder at all, the functions give an empty path: callers treat that as
// "cannot be located". Nothing here creates a folder.

#include <filesystem>

namespace Sonavel_Transfer {

// The user's home folder; empty when none can be found.
std::filesystem::path homeDirectory();

// Application Support: $XDG_DATA_HOME, default ~/.local/share.
std::filesystem::path applicationSupportDirectory();

// The Library folder: the same place as Application Support on Linux.
std::filesystem::path libraryDirectory();

// The Desktop: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs), else ~/Desktop.
std::filesystem::path desktopDirectory();

// Settings that hold no secret: $XDG_CONFIG_HOME/sonavel-transfer, default
// ~/.config/sonavel-transfer.
std::filesystem::path settingsDirectory();

// State kept across launches: $XDG_STATE_HOME/sonavel-transfer, default
// ~/.local/state/sonavel-transfer.
std::filesystem::path stateDirectory();

// The system log's files: stateDirectory()/log.
std::filesystem::path logDirectory();

// The crash and error reports spool: stateDirectory()/reports.
std::filesystem::path reportsDirectory();

} // namespace Sonavel_Transfer
