// The program itself, started offscreen in a home of its own: a second launch exits 0 and the
// first one comes forward; the desktop player's sync request, sent by a Python client in XML and
// in binary form, reaches the fake desktop player and each pending session gets one window,
// however often it is asked.

#include <gtest/gtest.h>

#include <chrono>

#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/Process.hpp"
#include "fixtures/testing/ProgramProcess.hpp"

using namespace std::chrono_literals;
using Sonavel_Transfer::AppFixtures::countOccurrences;
using Sonavel_Transfer::AppFixtures::exitCode;
using TestSupport::ChildProcess;

namespace {

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(home.path().empty()); }

    std::shared_ptr<ChildProcess> launch(std::vector<std::string> arguments = {}) {
        return home.launch(SONAVEL_TRANSFER_BINARY, std::move(arguments));
    }
    std::string log() const { return home.log(); }
    std::string output() const { return home.output(); }
    bool waitForLog(const std::string& what, std::size_t times = 1) const { return home.waitForLog(what, times); }
    std::filesystem::path appSocket() const { return home.appSocket(); }

    Sonavel_Transfer::AppFixtures::ProgramHome home;
};

std::size_t count(const std::string& text, const std::string& what) { return countOccurrences(text, what); }

} // namespace

TEST_F(AppProcessTest, ASecondLaunchExitsAndTheFirstComesForward) {
    auto first = launch({"-NoWindow"});
    ASSERT_TRUE(waitForLog("finishing launch")) << output();
    ASSERT_TRUE(std::filesystem::exists(appSocket()));
    auto second = launch();
    EXPECT_EQ(exitCode(*second), 0) << output();
    EXPECT_TRUE(waitForLog("\"message\":\"reopen: ")) << log();
    // Still one application, with one launch line.
    EXPECT_EQ(count(log(), "finishing launch"), 1u);
    first->stop();
}

TEST_F(AppProcessTest, SyncRequestsReachThePlayerAndEachSessionGetsOneWindow) {
    if (TestSupport::run("python3 -c 'import plistlib'").status != 0) GTEST_SKIP() << "python3 is missing";
    // The player listens at its default place, with one session pending.
    const auto playerSocket = home.path() / "data/Sonavel/connect";
    std::filesystem::create_directories(playerSocket.parent_path());
    ChildProcess::Options options;
    options.environment = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    options.clearEnvironment = true;
    options.mergeStandardError = true;
    ChildProcess player({FAKE_DESKTOP_PLAYER_BINARY, "--socket", playerSocket.string(), "--session", "interactive"},
                        std::move(options));
    const auto listening = player.waitForLineContaining("listening on");
    ASSERT_TRUE(listening) << listening.error();

    auto app = launch();
    // The launch check finds the session; its window is the only one (no launch window).
    ASSERT_TRUE(waitForLog("pending sync session(s)")) << log() << output();
    ASSERT_TRUE(waitForLog(": begin\"")) << log();
    ASSERT_TRUE(waitForLog("transfer window opened (1 open)")) << log();

    const std::string client =
        std::string(SONAVEL_SOURCE_DIR) + "/Sonavel_Transfer/core/tests/shell/send_sync_request.py";
    std::size_t found = count(log(), "pending sync session(s)");
    for (const auto* form : {"xml", "binary", "xml"}) {
        auto sent = TestSupport::run("python3 " + TestSupport::quoted(client) + " " +
                                     TestSupport::quoted(appSocket().string()) + " " +
                                     TestSupport::quoted(playerSocket.string()) + " " + form + " 2>&1");
        ASSERT_EQ(sent.status, 0) << form << ": " << sent.output;
        ++found;
        ASSERT_TRUE(waitForLog("pending sync session(s)", found)) << form << "\n" << log();
    }
    EXPECT_EQ(count(log(), "apple event: requested sync"), 3u);
    // The session was begun once and asked for one window.
    EXPECT_EQ(count(log(), ": begin\""), 1u) << log();
    EXPECT_EQ(count(log(), "transfer window opened"), 1u) << log();

    // A message without a payload is ignored without a line.
    auto empty = TestSupport::run("python3 " + TestSupport::quoted(client) + " " +
                                  TestSupport::quoted(appSocket().string()) + " x empty 2>&1");
    EXPECT_EQ(empty.status, 0) << empty.output;
    app->stop();
    player.stop();
    EXPECT_EQ(count(log(), "apple event: requested sync"), 3u);
}
