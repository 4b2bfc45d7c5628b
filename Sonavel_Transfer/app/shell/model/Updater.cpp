/*
 * Answers update checks from the configured source alone, without looking anything up. A
 * background check only counts and logs, and a requested check returns the text to show.
 */
#include "shell/model/Updater.hpp"

#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

Updater::Updater(std::string updateSource) : updateSource_(std::move(updateSource)) {}

void Updater::checkForUpdatesInBackground() {
    ++backgroundChecks_;
    if (updateSource_.empty()) {
        AppLog::ui().debug("update check: no update source is set");
        return;
    }
    AppLog::ui().info("update check: updates are not looked up by this build");
}

UpdateCheckResult Updater::checkForUpdates() {
    if (updateSource_.empty()) return {std::string(noSourceTitle), std::string(noSourceMessage)};
    return {"Updates", "Updates of Sonavel Transfer are published at " + updateSource_ + "."};
}

} // namespace Sonavel_Transfer
