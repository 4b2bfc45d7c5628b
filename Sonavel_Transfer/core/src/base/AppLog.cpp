/*
 * Hands out the program's loggers. The three fixed categories each get one logger, made on first
 * use and kept for the whole process; logger() builds a fresh one for any other category.
 * finishingLaunchMessage builds the launch line, which logFinishingLaunch sends at info level
 * through the UI logger.
 */
#include "Sonavel_Transfer/base/AppLog.hpp"

namespace Sonavel_Transfer {

namespace {

// Never destroyed: lines may be logged while the process exits.
const SystemLog::Logger& make(std::string_view category) {
    return *new SystemLog::Logger(std::string(AppLog::subsystem), std::string(category));
}

} // namespace

const SystemLog::Logger& AppLog::ui() {
    // A function-local static is made once, on the first call, even when several threads call at
    // once; later calls return the same logger.
    static const SystemLog::Logger& logger = make(categoryUI);
    return logger;
}

const SystemLog::Logger& AppLog::transferSyncManager() {
    static const SystemLog::Logger& logger = make(categoryTransferSyncManager);
    return logger;
}

const SystemLog::Logger& AppLog::syncUtils() {
    static const SystemLog::Logger& logger = make(categorySyncUtils);
    return logger;
}

// Unlike the three above, this makes a new logger on each call, returns it by value and keeps
// nothing.
SystemLog::Logger AppLog::logger(std::string_view category) {
    return SystemLog::Logger(std::string(subsystem), std::string(category));
}

std::string AppLog::finishingLaunchMessage(std::int64_t buildNumber) {
    return "Sonavel Transfer (" + std::to_string(buildNumber) + ") finishing launch";
}

void AppLog::logFinishingLaunch(std::int64_t buildNumber) { ui().info(finishingLaunchMessage(buildNumber)); }

} // namespace Sonavel_Transfer
