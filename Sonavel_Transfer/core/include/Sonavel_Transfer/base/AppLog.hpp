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

    // The windows and the launch code, the desktop player's sync requests and the library-item
    // resolution.
    static constexpr SystemLog::Logger ui{subsystem, "UI"};
    static constexpr SystemLog::Logger transferSyncManager{subsystem, "TransferSyncManager"};
    static constexpr SystemLog::Logger syncUtils{subsystem, "SyncUtils"};
    // Entries of the paired-device store that cannot be read and are left out.
    static constexpr SystemLog::Logger pairedDeviceStorage{subsystem, "PairedDeviceStorage"};

    // The application's console lines, which have no category of their own: one each for the
    // key pair, Bonjour browsing, the Avahi client, Wi-Fi devices and their discovery, and
    // four-character codes.
    static constexpr SystemLog::Logger keyPair{subsystem, "KeyPair"};
    static constexpr SystemLog::Logger bonjour{subsystem, "Bonjour"};
    static constexpr SystemLog::Logger avahi{subsystem, "Avahi"};
    static constexpr SystemLog::Logger wifiDevice{subsystem, "WiFiDevice"};
    static constexpr SystemLog::Logger wifiDeviceDiscovery{subsystem, "WiFiDeviceDiscovery"};
    static constexpr SystemLog::Logger fourCharCode{subsystem, "FourCharCode"};

    // "Sonavel Transfer (<build number>) finishing launch", the launch code's info line.
    static std::string finishingLaunchMessage(std::int64_t buildNumber);
    static void logFinishingLaunch(std::int64_t buildNumber);
};

} // namespace Sonavel_Transfer
