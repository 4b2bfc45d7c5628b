// The program itself, started offscreen in a home of its own: it finishes launching and writes
// its launch line; a second launch exits 0 and the first one comes forward; the desktop player's
// sync request, sent by a Python client in XML and in binary form, reaches the fake desktop player
// and each pending session gets one window, however often it is asked.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Sonavel_Transfer/base/Bundle.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

using namespace std::chrono_literals;

namespace {

using TestSupport::ChildProcess;

// A program with exactly this environment, standard error with its output.
std::shared_ptr<ChildProcess> start(std::vector<std::string> argv, std::vector<std::string> environment) {
    ChildProcess::Options options;
    options.environment = std::move(environment);
    options.clearEnvironment = true;
    options.mergeStandardError = true;
    return std::make_shared<ChildProcess>(std::move(argv), std::move(options));
}

// Its exit code, or -1 when it did not exit normally within the wait.
int exitCode(ChildProcess& child) {
    const auto status = child.wait();
    return status && status->signal == 0 ? status->code : -1;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home.path().empty());
        for (const auto* folder : {"run", "state", "config", "data", "Desktop"}) {
            std::filesystem::create_directories(home.path() / folder);
        }
        ::chmod((home.path() / "run").c_str(), 0700);
    }

    std::vector<std::string> environment(bool quitAfterLaunch = false) const {
        std::vector<std::string> env = {
            "HOME=" + home.path().string(),
            "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
            "XDG_STATE_HOME=" + (home.path() / "state").string(),
            "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
            "XDG_DATA_HOME=" + (home.path() / "data").string(),
            "XDG_DATA_DIRS=" + (home.path() / "data").string(),
            "QT_QPA_PLATFORM=offscreen",
            // No session bus: the key pair goes to its file, nothing reaches the user's desktop.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string(),
            // Qt and fontconfig keep caches for the life of the process.
            "ASAN_OPTIONS=detect_leaks=0",
            "PATH=/usr/bin:/bin",
        };
        if (quitAfterLaunch) env.push_back("SONAVEL_QUIT_AFTER_LAUNCH=1");
        return env;
    }

    std::shared_ptr<ChildProcess> launch(std::vector<std::string> arguments = {}, bool quitAfterLaunch = false) {
        arguments.insert(arguments.begin(), SONAVEL_TRANSFER_BINARY);
        launched.push_back(start(arguments, environment(quitAfterLaunch)));
        return launched.back();
    }

    std::string log() const { return readFile(home.path() / "state/sonavel-transfer/log/log.jsonl"); }

    bool waitForLog(const std::string& what, std::size_t times = 1, std::chrono::seconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(log(), what) >= times) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // What every launched copy printed.
    std::string output() const {
        std::string all;
        for (const auto& child : launched) all += child->output();
        return all;
    }
    std::filesystem::path appSocket() const { return home.path() / "run/sonavel-transfer/app.socket"; }

    TestSupport::TempDir home{"sonavel-app"};
    std::vector<std::shared_ptr<ChildProcess>> launched;
};

} // namespace

TEST_F(AppProcessTest, QuitsAfterLaunchWithItsLaunchLineInTheLog) {
    auto app = launch({}, true);
    ASSERT_GT(app->pid(), 0);
    EXPECT_EQ(exitCode(*app), 0) << output();
    const auto line = "\"message\":\"Sonavel Transfer (" + std::to_string(Sonavel_Transfer::Bundle::buildNumber()) +
                      ") finishing launch\"";
    EXPECT_EQ(count(log(), line), 1u) << log();
    EXPECT_NE(log().find("\"subsystem\":\"co.quillstream.SonavelTransfer-macOS\",\"category\":\"UI\""),
              std::string::npos);
    // Nothing is left listening.
    EXPECT_FALSE(std::filesystem::exists(appSocket()));
}

TEST_F(AppProcessTest, ASecondLaunchExitsAndTheFirstComesForward) {
    auto first = launch({"-NoWindow"});
    ASSERT_TRUE(waitForLog("finishing launch")) << output();
    ASSERT_TRUE(std::filesystem::exists(appSocket()));
    auto second = launch();
    EXPECT_EQ(exitCode(*second), 0) << output();
    EXPECT_TRUE(waitForLog("\"message\":\"reopen: ")) << log();
    // Still one application, with one launch line.
    EXPECT_EQ(count(log(), "finishing launch"), 1u);
    first->stop(10s);
}

TEST_F(AppProcessTest, SyncRequestsReachThePlayerAndEachSessionGetsOneWindow) {
    if (TestSupport::run("python3 -c 'import plistlib'").status != 0) GTEST_SKIP() << "python3 is missing";
    // The player listens at its default place, with one session pending.
    const auto playerSocket = home.path() / "data/Sonavel/connect";
    std::filesystem::create_directories(playerSocket.parent_path());
    const auto player =
        start({FAKE_DESKTOP_PLAYER_BINARY, "--socket", playerSocket.string(), "--session", "interactive"},
              {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"});
    const auto listening = player->waitForLineContaining("listening on");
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
    app->stop(10s);
    player->stop(10s);
    EXPECT_EQ(count(log(), "apple event: requested sync"), 3u);
}
