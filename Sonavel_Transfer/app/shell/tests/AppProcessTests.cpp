// The program itself, started offscreen in a home of its own: it finishes launching and writes
// its launch line; a second launch exits 0 and the first one comes forward; the desktop player's
// sync request, sent by a Python client in XML and in binary form, reaches the fake desktop player
// and each pending session gets one window, however often it is asked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Sonavel_Transfer/base/Bundle.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

extern char** environ;

using namespace std::chrono_literals;

namespace {

// A child process with its own environment, ended (SIGTERM, then SIGKILL) by the test.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& output) {
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // The exit code, or -1 when it did not exit normally within `timeout`.
    int wait(std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (wait(10s) == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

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

    std::unique_ptr<Child> launch(std::vector<std::string> arguments = {}, bool quitAfterLaunch = false) {
        arguments.insert(arguments.begin(), SONAVEL_TRANSFER_BINARY);
        return std::make_unique<Child>(arguments, environment(quitAfterLaunch), home.path() / "output.txt");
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

    std::string output() const { return readFile(home.path() / "output.txt"); }
    std::filesystem::path appSocket() const { return home.path() / "run/sonavel-transfer/app.socket"; }

    TestSupport::TempDir home{"sonavel-app"};
};

} // namespace

TEST_F(AppProcessTest, QuitsAfterLaunchWithItsLaunchLineInTheLog) {
    auto app = launch({}, true);
    ASSERT_GT(app->pid(), 0);
    EXPECT_EQ(app->wait(), 0) << output();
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
    EXPECT_EQ(second->wait(), 0) << output();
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
    Child player({FAKE_DESKTOP_PLAYER_BINARY, "--socket", playerSocket.string(), "--session", "interactive"},
                 {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, home.path() / "player.txt");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (readFile(home.path() / "player.txt").find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(readFile(home.path() / "player.txt").find("listening on"), std::string::npos);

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
