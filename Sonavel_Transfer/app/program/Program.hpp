#pragma once
// sonavel-transfer's composition root: it makes the program's services (the log, the
// application's socket, the crash reporter and logger, the USB client's names, the device
// sources of the pickers, the desktop player and its sync manager, the updater, open at login),
// the user interface (ApplicationShell) and the delegate that holds the rules, binds them, runs
// the launch sequence and Qt's event loop, and quits in order: requests cancelled and phones let
// go while the loop still runs, then the main queue shut down, then everything torn down.
//
// One application per user: a second launch asks the running one to come forward and exits 0.
// SONAVEL_QUIT_AFTER_LAUNCH=1 ends the program once launch has finished; SONAVEL_NO_TRAY=1 makes
// it behave as on a desktop without a tray; "-NoWindow" keeps the launch window closed.

#include <functional>

namespace Sonavel_Transfer {
class ApplicationDelegate;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {
class ApplicationShell;
} // namespace Sonavel_Transfer::Widgets

namespace Sonavel_Transfer::Program {

struct RunOptions {
    // Called once launch has finished, before the event loop runs (a program built around this
    // one, e.g. to drive it in a test, acts there as a user would).
    std::function<void(Widgets::ApplicationShell&, ApplicationDelegate&)> afterLaunch;
};

int run(int argc, char** argv, const RunOptions& options = {});

} // namespace Sonavel_Transfer::Program
