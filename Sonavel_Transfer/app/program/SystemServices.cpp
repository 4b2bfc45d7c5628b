#include "program/SystemServices.hpp"

#include "Foundation/MainQueue.hpp"
#include "Noise/CryptoFunctions.hpp"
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
    if (!reporter) {
        AppLog::ui.error("crash reporter not started: " + reporter.error());
        return;
    }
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
    auto keyPair = KeyPair::current();
    if (keyPair)
        return std::make_unique<TransferSyncManager>(delegate, Foundation::MainQueue::current(), std::move(*keyPair));
    AppLog::ui.error("key pair unavailable, the desktop player is asked with a key of this run: " +
                     keyPair.error().message);
    auto fresh = Noise::DHFunctions::C25519().generateKeyPair();
    return std::make_unique<TransferSyncManager>(delegate, Foundation::MainQueue::current(),
                                                 fresh ? std::move(*fresh) : Noise::KeyPair{});
}

} // namespace Sonavel_Transfer::Program
