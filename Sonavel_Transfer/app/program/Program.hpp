#pragma once
// sonavel-transfer's composition root: it makes the program's services (the log, the
// application's socket, the crash reporter and logger, the USB client's names, the device
// sources of the pickers, the desktop player and its sync manager, the updater, open at login),
// the user interface (ApplicationShell) and the delegate that holds the rules, binds them, runs
// the launch sequence and Qt's event loop.
//
// One application per user: a second launch asks the running one to come forward and exits 0.
// SONAVEL_QUIT_AFTER_LAUNCH=1 ends the program once launch has finished; SONAVEL_NO_TRAY=1 makes
// it behave as on a desktop without a tray; "-NoWindow" keeps the launch window closed.

namespace Sonavel_Transfer::Program {

int run(int argc, char** argv);

} // namespace Sonavel_Transfer::Program
