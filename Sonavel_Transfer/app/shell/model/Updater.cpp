#include "shell/model/Updater.hpp"

#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

Updater::Updater(std::string updateSource) : updateSource_(std::move(updateSource)) {}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
    automaticallyChecks_ = on;
    sendChange();
}

void Updater::checkForUpdatesInBackground() {
    ++backgroundChecks_;
    if (updateSource_.empty()) {
        AppLog::ui.debug("update check: no update source is set");
    } else {
        AppLog::ui.info("update check: updates are not looked up by this build");
    }
    sendChange();
}

UpdateCheckResult Updater::checkForUpdates() {
    ++userChecks_;
    sendChange();
    return updateCheckResult(updateSource_);
}

UpdateCheckResult updateCheckResult(std::string_view updateSource) {
    if (updateSource.empty()) return {std::string(Updater::noSourceTitle), std::string(Updater::noSourceMessage)};
    return {"Updates", "Updates of Sonavel Transfer are published at " + std::string(updateSource) + "."};
}

} // namespace Sonavel_Transfer
