// The updater as the menu and the launch drive it: its switches and checks are state its
// observers hear of, and a check the user asks for says plainly whether there is an update source.

#include <gtest/gtest.h>

#include "SystemLog/SystemLog.hpp"
#include "shell/model/Updater.hpp"

using namespace Sonavel_Transfer;

// A default-built updater checks automatically. Each setter call and each check, in the background
// or asked for by the user, notifies the observer once, and the two kinds of check are counted
// apart.
TEST(Updater, ChecksAndSwitchesAreStateItsObserversHearOf) {
    Updater updater;
    int changes = 0;
    auto subscription = updater.observe([&] { ++changes; });
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    updater.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    EXPECT_EQ(changes, 1);
    updater.checkForUpdatesInBackground();
    EXPECT_EQ(updater.backgroundChecks(), 1);
    EXPECT_EQ(changes, 2);
    updater.checkForUpdates();
    EXPECT_EQ(updater.userChecks(), 1);
    EXPECT_EQ(updater.backgroundChecks(), 1);
    EXPECT_EQ(changes, 3);
}

TEST(Updater, WhatACheckTheUserAskedForSays) {
    struct Case {
        std::string source;
        UpdateCheckResult expected;
    };
    const std::vector<Case> cases = {
        {"",
         {"No Update Source",
          "This copy of Sonavel Transfer has no update source, so it cannot look for updates itself. Install "
          "updates the way you installed it: with your package manager, or by building a newer version of its "
          "source."}},
        {"https://example.invalid/updates",
         {"Updates", "Updates of Sonavel Transfer are published at https://example.invalid/updates."}},
    };
    // An empty source counts as none. The updater's checkForUpdates and the free updateCheckResult
    // give the same title and message for the same source, and with a source the message names it.
    for (const auto& c : cases) {
        Updater updater(c.source);
        EXPECT_EQ(updater.hasUpdateSource(), !c.source.empty()) << c.source;
        EXPECT_EQ(updater.checkForUpdates(), c.expected) << c.source;
        EXPECT_EQ(updateCheckResult(c.source), c.expected) << c.source;
    }
}

// A background check shows nothing: the recorder captures one log line per updater under the app's
// subsystem, and the line differs between no source and a source.
TEST(Updater, ABackgroundCheckOnlyLogs) {
    SystemLog::MemoryRecorder log;
    Updater none;
    none.checkForUpdatesInBackground();
    Updater withSource("https://example.invalid/updates");
    withSource.checkForUpdatesInBackground();
    const auto lines = log.messages("co.quillstream.SonavelTransfer-macOS");
    EXPECT_EQ(lines, (std::vector<std::string>{"update check: no update source is set",
                                               "update check: updates are not looked up by this build"}));
}
