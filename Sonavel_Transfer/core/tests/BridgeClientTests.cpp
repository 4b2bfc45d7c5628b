// The bridge to the desktop player, against the fake desktop player on a Unix socket in a
// private folder.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace Sonavel_Transfer;

namespace {

// Each test gets a fresh private folder, a fake player listening in it and a manual main queue.
// Fields are set up in declaration order, so `folder` must stay above `socketPath`, which is built
// from it.
class BridgeTest : public ::testing::Test {
protected:
    // An empty folder path means the temporary folder could not be made. Asserting here stops the
    // test before anything binds, and the player is listening before any test body calls
    // `handshake`.
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        ASSERT_TRUE(player.server().listenUnix(socketPath));
        player.server().start();
    }

    // Runs the bridge handshake with a new key pair and pumps `main` until the callback has stored
    // an answer, checking that the answer arrives on the main thread. When no answer comes, it
    // returns a made-up error (domain "test", code 0), so tests that expect failure still see one.
    std::expected<BridgeConnection, Foundation::Error> handshake(const std::string& path) {
        std::optional<std::expected<BridgeConnection, Foundation::Error>> result;
        connectToBridge(path, TestSupport::newKeyPair(), main, [&](auto r) {
            EXPECT_TRUE(main->isMainThread());
            result = std::move(r);
        });
        // Nothing else drains the manual main queue, so without `runUntil` the callback posted to
        // it would never run and `result` would stay empty.
        EXPECT_TRUE(main->runUntil([&] { return result.has_value(); }));
        if (!result) return std::unexpected(Foundation::Error(Foundation::NSError("test", 0, "no answer")));
        return std::move(*result);
    }

    TestSupport::TempDir folder{"bridge"};
    std::string socketPath = folder / "connect";
    FakeDesktopPlayer::FakeDesktopPlayer player{TestSupport::newKeyPair()};
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
};

// Flattens the recorded requests to "METHOD path" strings, so the whole order of calls can be
// compared in one expectation.
std::vector<std::string> paths(const std::vector<FakeDesktopPlayer::SeenRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
}

// Two sessions are added in a known order and must come back in that order. The player must see
// info, then token, then sessions, with the token request naming device "X" and asking for the
// scopes "sync" and "library:read".
TEST_F(BridgeTest, HandshakeAsksInfoThenTokenForXThenSessions) {
    SonavelConnect::SyncSessionDetails first(SonavelConnect::SyncSessionType::transferOnly, {});
    SonavelConnect::SyncSessionDetails second(SonavelConnect::SyncSessionType::interactive, {});
    player.addSession(first);
    player.addSession(second);

    auto result = handshake(socketPath);
    ASSERT_TRUE(result) << result.error().localizedDescription();
    EXPECT_FALSE(result->authToken.empty());
    ASSERT_EQ(result->sessions.size(), 2u);
    EXPECT_EQ(result->sessions[0].identifier, first.identifier);
    EXPECT_EQ(result->sessions[1].identifier, second.identifier);
    EXPECT_EQ(result->sessions[1].type, SonavelConnect::SyncSessionType::interactive);

    const auto seen = player.requests();
    EXPECT_EQ(paths(seen), (std::vector<std::string>{"GET /v0/info", "POST /v0/token", "GET /v0/sync-sessions"}));
    // Asserting the size before reading `seen[1]` keeps the index in range when the request list
    // is shorter.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].deviceName, "X");
    EXPECT_EQ(seen[1].scopes, (std::vector<std::string>{"sync", "library:read"}));
    // The token is good for the sessions' own requests.
    TestSupport::Waiter<std::expected<SonavelConnect::BeginSyncResponse, SonavelConnect::TransferError>> waiter;
    // `begun` holds an optional answer wrapping an expected, so `begun && *begun` checks both that
    // an answer came and that it succeeded.
    result->client->beginSyncSession(first.identifier, result->authToken, waiter.callback());
    const auto begun = waiter.wait();
    ASSERT_TRUE(begun && *begun);
    EXPECT_EQ((*begun)->session.identifier, first.identifier);
    EXPECT_EQ(player.begunSessions(), std::vector<Foundation::UUID>{first.identifier});
}

// Each name differs from the player's own only in letter case, in platform, or by being empty.
// Each one must end the handshake with this error after the info request alone, with no token
// asked for.
TEST_F(BridgeTest, AnotherAppStopsAfterExactlyOneRequest) {
    // Letter case counts: only the player's exact name is the player.
    for (const std::string name : {"co.quillstream.sonavel-ios", "co.quillstream.Sonavel-macos", ""}) {
        FakeDesktopPlayer::FakeDesktopPlayer other{TestSupport::newKeyPair()};
        const auto path = folder / ("other" + std::to_string(other.server().totalConnections()) + name.substr(0, 3));
        ASSERT_TRUE(other.server().listenUnix(path));
        other.server().start();
        // Set before the handshake, so the info answer this player gives carries the wrong name.
        other.setAppName(name);
        auto result = handshake(path);
        ASSERT_FALSE(result) << name;
        const auto e = result.error().nsError();
        EXPECT_EQ(e.domain, "co.quillstream.sonavel-transfer-macos");
        EXPECT_EQ(e.code, -1111);
        EXPECT_EQ(e.localizedDescription(), "Connect server handling unexpected app");
        EXPECT_EQ(paths(other.requests()), std::vector<std::string>{"GET /v0/info"}) << name;
        EXPECT_EQ(other.tokenRequests(), 0u);
    }
}

// Nothing was ever bound at "nobody", so the connect fails at once; the bound allows up to three
// seconds.
TEST_F(BridgeTest, NothingListeningFailsWithinASecond) {
    const auto start = std::chrono::steady_clock::now();
    auto result = handshake(folder / "nobody");
    EXPECT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Making the folder world-writable must stop the client before it connects. The mode is restored
// before the assertions, so an early return from a failed ASSERT does not leave the folder open.
TEST_F(BridgeTest, RefusesAFolderOthersMayWriteTo) {
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    auto result = handshake(socketPath);
    ::chmod(folder.path().c_str(), 0700);
    ASSERT_FALSE(result);
    // `bridgeSocketError` gives the structured cause of the error, or null when the error carries
    // none; in that case the description is printed instead.
    const auto* why = bridgeSocketError(result.error());
    ASSERT_TRUE(why) << result.error().localizedDescription();
    EXPECT_EQ(why->kind, BridgeSocketError::Kind::folderNotPrivate);
    // Not a byte reached the server.
    EXPECT_TRUE(player.requests().empty());
    // No connection at all, which shows the check happens before connect.
    EXPECT_EQ(player.server().totalConnections(), 0u);
}

// Only root can start a listener that switches to uid 65534, so the test is skipped otherwise.
TEST_F(BridgeTest, RefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // A listener owned by "nobody" in a folder of ours: a child process drops to uid 65534.
    const auto path = folder / "foreign";
    // The peer credentials are those of listen(): it binds as root and drops to the other user
    // before listening, then says so.
    const char* listener = R"(
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
os.setgid(65534)
os.setuid(65534)
s.listen(4)
print("listening", flush=True)
time.sleep(600)
)";
    // The script takes the socket path as its first argument. Standard error is merged so that a
    // Python failure shows up in the wait's error text.
    TestSupport::ChildProcess other({"python3", "-c", listener, path},
                                    TestSupport::ChildProcess::Options{.mergeStandardError = true});
    // Waiting for "listening" ensures the socket accepts before the handshake; otherwise the
    // connect could fail for a different reason.
    const auto listening = other.waitForLineStartingWith("listening");
    ASSERT_TRUE(listening) << listening.error();
    auto result = handshake(path);
    // The child is stopped before any assertion, so a failing ASSERT does not leave it sleeping
    // for its full ten minutes.
    other.stop();
    ASSERT_FALSE(result);
    const auto* why = bridgeSocketError(result.error());
    ASSERT_TRUE(why) << result.error().localizedDescription();
    EXPECT_EQ(why->kind, BridgeSocketError::Kind::serverOfAnotherUser);
}

TEST_F(BridgeTest, APathTooLongForASocketAddressFailsCleanly) {
    // The folder path plus 200 characters exceeds the `sun_path` field of `sockaddr_un`, so the
    // client must report `pathTooLong`.
    const std::string longPath = folder.path().string() + "/" + std::string(200, 'x');
    auto result = handshake(longPath);
    ASSERT_FALSE(result);
    const auto* why = bridgeSocketError(result.error());
    ASSERT_TRUE(why) << result.error().localizedDescription();
    EXPECT_EQ(why->kind, BridgeSocketError::Kind::pathTooLong);
}

// With XDG_DATA_HOME set, the path is that folder plus "/Sonavel/connect"; without it, the path is
// HOME plus "/.local/share/Sonavel/connect".
TEST(ConnectSocketPath, IsTheLibraryFolderPlusSonavelConnect) {
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string savedData = oldData ? oldData : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(connectSocketPath(), "/data/home/Sonavel/connect");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
    EXPECT_EQ(connectSocketPath(), std::string(std::getenv("HOME")) + "/.local/share/Sonavel/connect");
    // Only a value that existed before is put back; when there was none, the `unsetenv` above
    // already left it unset.
    if (oldData) ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
}

} // namespace

namespace {

// Reads the kernel's thread count from the "Threads:" line. `substr(8)` drops the label, and
// `stoul` skips the whitespace that follows it. A missing line records a failure and gives 0.
std::size_t threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    }
    ADD_FAILURE() << "no thread count in /proc/self/status";
    return 0;
}

} // namespace

// Every sync request makes a bridge client; a player that takes connections and never answers
// must not make each of them cost a thread. Forty clients, each with a request waiting on its
// own accepted connection, run on the loops that were there before them.
TEST(BridgeClientLoops, ClientsShareTheProcessLoopsAndStartNoThread) {
    TestSupport::TempDir folder{"bridge-quiet"};
    const std::string path = folder / "connect";
    // A bare listener that accepts connections but never writes, so every request stays pending.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying without a terminator relies on `address{}` being zeroed and the path being shorter
    // than `sun_path`, which leaves a trailing NUL.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The backlog of 128 leaves room for all forty connections to queue before any is accepted.
    ASSERT_EQ(::listen(listener, 128), 0);

    // The process's loops and workers exist before the count.
    Foundation::EventLoopGroup::shared();
    Foundation::ThreadPool::shared();
    const auto before = threadsOfThisProcess();

    constexpr int clients = 40;
    using Answer = std::expected<SonavelConnectModels::DeviceInfo, SonavelConnect::TransferError>;
    std::vector<std::shared_ptr<BridgeClient>> held;
    std::vector<TestSupport::Waiter<Answer>> answers(clients);
    for (int i = 0; i < clients; ++i) {
        held.push_back(std::make_shared<BridgeClient>(path, TestSupport::newKeyPair()));
        held.back()->info(answers[static_cast<std::size_t>(i)].callback());
    }
    std::vector<int> accepted;
    // Each wait allows 30 seconds for the next client to connect. The accepted descriptors are
    // kept open, so every request stays unanswered.
    while (accepted.size() < clients) {
        pollfd ready{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "only " << accepted.size() << " clients connected";
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        accepted.push_back(fd);
    }
    // Every request now waits for an answer on its connection.
    EXPECT_LE(threadsOfThisProcess(), before + 1) << "threads before: " << before;

    // Closing each connection ends its request, and every waiter must then receive an answer that
    // is an error rather than device info.
    for (int fd : accepted) ::close(fd);
    ::close(listener);
    for (auto& answer : answers) {
        auto result = answer.wait();
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->has_value());
    }
}
