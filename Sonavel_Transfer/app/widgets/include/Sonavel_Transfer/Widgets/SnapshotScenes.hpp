#pragma once
// Named scenes of the application's windows, rendered to PNG files by sonavel-ui-snapshots so
// that a person can review the windows without running the program.
//
// A scene builds its window in the state it shows (fake devices, fixed texts, no network) and
// returns the widget to grab; the renderer shows it offscreen, lets the event loop settle and
// grabs it. Each window area lists its scenes in a function of its own.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Sonavel_Transfer::Widgets {

struct SnapshotScene {
    std::string name;        // file name without ".png": lower case words joined by '-'
    std::string description; // one line for --list
    // Returns the widget to grab. It may own other windows (a sheet, a popover) that the scene
    // keeps alive for as long as the returned widget lives.
    std::function<std::unique_ptr<QWidget>()> build;
};

std::vector<SnapshotScene> transferWindowScenes();
std::vector<SnapshotScene> devicePickerScenes();
std::vector<SnapshotScene> shellScenes();

// Every scene, area by area.
std::vector<SnapshotScene> allSnapshotScenes();

} // namespace Sonavel_Transfer::Widgets
