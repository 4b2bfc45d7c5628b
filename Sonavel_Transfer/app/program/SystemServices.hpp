#pragma once
// The services the program hands the application's delegate, over the real system: the USB
// daemon client's names, the crash reporter with its spool in the state folder, the logger
// behind the logging facade, the build number, and the desktop player (its socket at the Library
// folder, its desktop entry, a sync manager keyed with the computer's key pair).

#include "shell/model/Application.hpp"

namespace Sonavel_Transfer::Program {

class SystemLaunchServices : public LaunchServices {
public:
    void setUSBClientNames(std::string_view progName, std::string_view clientVersion) override;
    // The reporter's spool is reportsDirectory(); a spool that cannot be used is logged and the
    // launch goes on without reports.
    void startCrashReporter() override;
    void installLogger() override;
    std::int64_t buildNumber() override;
};

class SystemDesktopPlayer : public DesktopPlayerServices {
public:
    std::optional<std::string> connectSocketPath() override;
    bool isInstalled() override;
    // With the computer's key pair; where none can be had, with a key of this run (the player's
    // sessions do not depend on ours), and the failure is logged.
    std::unique_ptr<TransferSyncManager> makeSyncManager(TransferSyncManagerDelegate& delegate) override;
};

} // namespace Sonavel_Transfer::Program
