// The composition root, as a user starts it: the program finishes launching, writes its launch
// line, starts its crash reporter with the spool in the state folder, and ends on its own with
// SONAVEL_QUIT_AFTER_LAUNCH=1; without a tray (SONAVEL_NO_TRAY=1) the launch window opens even
// with "-NoWindow"; a desktop player socket that does not answer still ends in a full launch.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonavel_Transfer/base/Bundle.hpp"
#include "fixtures/testing/ProgramProcess.hpp"

using Sonavel_Transfer::AppFixtures::countOccurrences;
using Sonavel_Transfer::AppFixtures::exitCode;

namespace {

const std::vector<std::string> quitAfterLaunch = {"SONAVEL_QUIT_AFTER_LAUNCH=1"};

std::string launchLine() {
    return "\"message\":\"Sonavel Transfer (" + std::to_string(Sonavel_Transfer::Bundle::buildNumber()) +
           ") finishing launch\"";
}

} // namespace

TEST(Program, QuitsAfterLaunchWithItsLaunchLineInTheLog) {
    Sonavel_Transfer::AppFixtures::ProgramHome home;
    ASSERT_FALSE(home.path().empty());
    auto app = home.launch(SONAVEL_TRANSFER_BINARY, {}, quitAfterLaunch);
    ASSERT_GT(app->pid(), 0);
    EXPECT_EQ(exitCode(*app), 0) << home.output();
    const auto log = home.log();
    EXPECT_EQ(countOccurrences(log, launchLine()), 1u) << log;
    EXPECT_NE(log.find("\"subsystem\":\"co.quillstream.SonavelTransfer-macOS\",\"category\":\"UI\""),
              std::string::npos);
    // The crash reporter was started over the state folder's spool.
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "state/sonavel-transfer/reports/options.json"));
    EXPECT_EQ(log.find("crash reporter not started"), std::string::npos) << log;
    // Nothing is left listening.
    EXPECT_FALSE(std::filesystem::exists(home.appSocket()));
}

TEST(Program, WithoutATrayTheLaunchWindowOpensWhateverTheArguments) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"-NoWindow"}}) {
        Sonavel_Transfer::AppFixtures::ProgramHome home;
        ASSERT_FALSE(home.path().empty());
        auto environment = quitAfterLaunch;
        environment.push_back("SONAVEL_NO_TRAY=1");
        auto app = home.launch(SONAVEL_TRANSFER_BINARY, arguments, environment);
        const std::string what = arguments.empty() ? "no arguments" : arguments.front();
        EXPECT_EQ(exitCode(*app), 0) << what << "\n" << home.output();
        const auto log = home.log();
        EXPECT_EQ(countOccurrences(log, "no system tray: the transfer window carries the menu"), 1u) << what << log;
        EXPECT_EQ(countOccurrences(log, "transfer window opened (1 open)"), 1u) << what << log;
        EXPECT_EQ(countOccurrences(log, launchLine()), 1u) << what << log;
    }
}

TEST(Program, ADesktopPlayerSocketThatDoesNotAnswerStillLaunches) {
    Sonavel_Transfer::AppFixtures::ProgramHome home;
    ASSERT_FALSE(home.path().empty());
    // A plain file where the player's socket would be: the sync check runs and fails.
    std::filesystem::create_directories(home.path() / "data/Sonavel");
    { std::ofstream(home.path() / "data/Sonavel/connect") << ""; }
    auto app = home.launch(SONAVEL_TRANSFER_BINARY, {"-NoWindow"}, quitAfterLaunch);
    EXPECT_EQ(exitCode(*app), 0) << home.output();
    EXPECT_EQ(countOccurrences(home.log(), launchLine()), 1u) << home.log();
}
