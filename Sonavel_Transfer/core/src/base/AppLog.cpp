#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

std::string AppLog::finishingLaunchMessage(std::int64_t buildNumber) {
    return "Sonavel Transfer (" + std::to_string(buildNumber) + ") finishing launch";
}

void AppLog::logFinishingLaunch(std::int64_t buildNumber) { ui.info(finishingLaunchMessage(buildNumber)); }

} // namespace Sonavel_Transfer
