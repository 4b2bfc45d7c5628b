// The composition root, as a user starts it: the program finishes launching, writes its launch
// line, starts its crash reporter with the spool in the state folder, and ends on its own with
// SONAVEL_QUIT_AFTER_LAUNCH=1; without a tray (SONAVEL_NO_TRAY=1) the launch window opens even
// with "-NoWindow"; a desktop player socket that does not answer still ends in a full launch;
// quitting once a phone was chosen in a window ends the process within a few seconds, with the
// phone's request still in flight or after it has connected.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport/ChildProcess.hpp"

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

TEST(Program, QuittingWithAPhoneChosenEndsTheProcessWithinSeconds) {
    using namespace std::chrono_literals;
    struct Case {
        const char* quitOn;
        // The phone's answers wait this long: with 4000 ms its first request is in flight when
        // the quit item is chosen.
        const char* delayMs;
    };
    for (const auto& c : {Case{"connecting", "4000"}, Case{"connected", "0"}}) {
        SCOPED_TRACE(c.quitOn);
        Sonavel_Transfer::AppFixtures::ProgramHome home;
        ASSERT_FALSE(home.path().empty());
        std::filesystem::create_directories(home.path() / "phone");
        TestSupport::ChildProcess::Options phoneOptions;
        phoneOptions.environment = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
        phoneOptions.clearEnvironment = true;
        phoneOptions.mergeStandardError = true;
        TestSupport::ChildProcess phone({FAKE_PHONE_BINARY, "--listen", "127.0.0.1:0", "--store",
                                         (home.path() / "phone").string(), "--delay-ms", c.delayMs},
                                        std::move(phoneOptions));
        const auto listening = phone.waitForLineStartingWith("listening on ");
        ASSERT_TRUE(listening) << listening.error();
        auto address = listening->substr(std::string("listening on ").size());
        while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.pop_back();

        auto app = home.launch(SONAVEL_TRANSFER_SCRIPTED_BINARY, {"--phone", address, "--quit-on", c.quitOn});
        ASSERT_TRUE(home.waitForLog("transfer window: device selected: ")) << home.output();
        ASSERT_TRUE(home.waitForLog("scripted: quitting with the phone " + std::string(c.quitOn)))
            << home.log() << home.output();
        // From the quit item on, a few seconds: the phone's requests are cancelled, not waited for.
        const auto status = app->wait(8s);
        ASSERT_TRUE(status) << "still running after the quit item: " << status.error() << "\n" << home.log();
        EXPECT_EQ(status->code, 0) << home.output();
        const auto log = home.log();
        // Qt closes the windows as the loop is asked to quit; the phone's requests are
        // cancelled all the same.
        EXPECT_EQ(countOccurrences(log, "the requests of 1 phone(s) cancelled"), 1u) << log;
        EXPECT_EQ(countOccurrences(log, "quitting: requests ended in"), 1u) << log;
        // The single-instance socket is not left behind.
        EXPECT_FALSE(std::filesystem::exists(home.appSocket()));
        phone.stop();
    }
}
