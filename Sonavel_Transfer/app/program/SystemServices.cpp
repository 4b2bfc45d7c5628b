/*
 * Backs the launch and desktop-player services with the real system. The USB names go to USBMux,
 * and the crash reporter runs over reportsDirectory(). The Sentry message logger becomes the
 * logging facade's logger. The sync manager gets the computer's key pair through the process's one
 * key-pair loader, and every answer is delivered on the main queue that was current when the
 * manager was made.
 */
#include "program/SystemServices.hpp"

#include "Foundation/MainQueue.hpp"
#include "SonavelLogging/LogManager.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Bundle.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "Sonavel_Transfer/diagnostics/EventReporter.hpp"
#include "Sonavel_Transfer/diagnostics/SentryMessageLogger.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "USBMux/Protocol.hpp"
#include "shell/model/StatusMenu.hpp"

namespace Sonavel_Transfer::Program {

void SystemLaunchServices::setUSBClientNames(std::string_view progName, std::string_view clientVersion) {
    USBMux::setProgName(std::string(progName));
    USBMux::setClientVersionString(std::string(clientVersion));
}

void SystemLaunchServices::startCrashReporter() {
    auto reporter = EventReporter::start(reportsDirectory(), EventReporter::applicationOptions);
    // If the reporter cannot start, this is logged and returned early, so the launch goes on
    // without crash reports.
    if (!reporter) {
        AppLog::ui.error("crash reporter not started: " + reporter.error());
        return;
    }
    // A handler that fails to install is only logged; the events already spooled are still sent.
    if (auto installed = (*reporter)->installCrashHandler(); !installed) {
        AppLog::ui.error("crash handler not installed: " + installed.error());
    }
    (*reporter)->sendSpooledEvents();
}

void SystemLaunchServices::installLogger() {
    SonavelLogging::LogManager::setLogger(std::make_shared<SentryMessageLogger>());
}

std::int64_t SystemLaunchServices::buildNumber() { return Bundle::buildNumber(); }

std::optional<std::string> SystemDesktopPlayer::connectSocketPath() { return Sonavel_Transfer::connectSocketPath(); }

bool SystemDesktopPlayer::isInstalled() { return desktopPlayerInstalled(); }

std::unique_ptr<TransferSyncManager> SystemDesktopPlayer::makeSyncManager(TransferSyncManagerDelegate& delegate) {
    // Each check waits for the process's one read of the key pair; without it the player is
    // not asked (it never sees a key other than this computer's identity).
    auto mainQueue = Foundation::MainQueue::current();
    // The lambda is called once for each check the manager makes. It captures the main queue so
    // that whenRead hands each answer back there.
    return std::make_unique<TransferSyncManager>(
        delegate, mainQueue, [mainQueue](std::function<void(std::expected<Noise::KeyPair, std::string>)> done) {
            KeyPair::loader()
                ->whenRead(mainQueue,
                           [done = std::move(done)](std::expected<Noise::KeyPair, KeyPairError> keyPair) {
                               // The manager's callback takes only a string error, so a
                               // KeyPairError is reduced to its message.
                               if (!keyPair) return done(std::unexpected(keyPair.error().message));
                               done(std::move(*keyPair));
                           })
                .detach();
        });
}

} // namespace Sonavel_Transfer::Program
