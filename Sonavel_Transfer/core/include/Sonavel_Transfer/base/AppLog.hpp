#pragma once
// The application's own log lines. Everything the application logs goes through the system
// log under one subsystem, in a few categories, so that the support export (which takes every
// subsystem under "co.quillstream.") finds it; nothing here keeps a log of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer {

struct AppLog {
    static constexpr std::string_view subsystem = "co.quillstream.SonavelTransfer-macOS";

    // Categories of the windows and the launch code, the desktop player's sync requests and the
    // library-item resolution.
    static constexpr std::string_view categoryUI = "UI";
    static constexpr std::string_view categoryTransferSyncManager = "TransferSyncManager";
    static constexpr std::string_view categorySyncUtils = "SyncUtils";

    static const SystemLog::Logger& ui();
    static const SystemLog::Logger& transferSyncManager();
    static const SystemLog::Logger& syncUtils();

    // A logger of the application's subsystem in another category (for the application's
    // console lines, which have no category of their own).
    static SystemLog::Logger logger(std::string_view category);

    // "Sonavel Transfer (<build number>) finishing launch", the launch code's info line.
    static std::string finishingLaunchMessage(std::int64_t buildNumber);
    static void logFinishingLaunch(std::int64_t buildNumber);
};

} // namespace Sonavel_Transfer
