// The desktop player's calls, end to end against the fake desktop player on a Unix socket
// (and once over TCP).

#include <gtest/gtest.h>

#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"
#include "NetworkFixtures.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/AuthenticationManager.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"

// g++ 12 at -O2 reports the members of a value that std::expected moves as maybe uninitialized
// (a false positive inside libstdc++), which breaks optimised builds of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace SonavelConnect;
using namespace SonavelConnect::ConnectFixtures;
using SonavelConnectModels::TokenScope;

namespace {

// Just enough of a library answer to check what came back.
struct LibrarySongs {
    std::vector<std::string> identifiers;
    // The artwork sizes of all songs added together, so a test can check the whole payload arrived
    // without keeping the bytes.
    std::size_t artworkBytes = 0;
};

} // namespace

// Only decoding is used here, so encode writes nothing.
template <>
struct Foundation::JSONCoding<LibrarySongs> {
    static void encode(JSONEncodingNode&, const LibrarySongs&) {}
    static LibrarySongs decode(const JSONDecodingNode& n) {
        LibrarySongs out;
        for (const auto& song : n.member("songs").elements()) {
            out.identifiers.push_back(song.decode<std::string>("identifier"));
            // Artwork is optional per song, and a song without it adds nothing to artworkBytes.
            if (auto art = song.member("metadata").decodeIfPresent<Foundation::Data>("artwork"))
                out.artworkBytes += art->size();
        }
        return out;
    }
};

namespace {

// Each test gets a fake desktop player listening on a Unix socket in its own temporary directory,
// plus a client and a transfer device built on that socket.
class DesktopPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here returns from SetUp with client and device still null, and gtest
        // then does not run the test body.
        ASSERT_TRUE(player.server().listenUnix(socketPath));
        player.server().start();
        client = std::make_shared<ConnectClient>(std::make_shared<UnixSocketTransport>(socketPath), clientKey);
        device = std::make_shared<TransferDevice>(client);
    }
    // Sends the request and waits for the raw outcome, then has the client decode it and waits
    // again. If the second wait yields nothing, the result becomes checkExistingNoResponse, so
    // callers always get a value or an error.
    template <class T>
    std::expected<T, TransferError> call(const ClientRequest& request) {
        Waiter<std::expected<T, TransferError>> w;
        client->decodeResult<T>(sendAndWait(client, request), w.callback());
        auto r = w.wait();
        if (!r) return std::unexpected(TransferError::checkExistingNoResponse());
        return *r;
    }
    // Asks the device for a token with the given scopes. A failure is recorded as a non-fatal test
    // failure, and the function then returns an empty string.
    std::string token(std::set<TokenScope> scopes) {
        Waiter<TransferDevice::TokenResult> w;
        device->requestToken("Test Mac", scopes, w.callback());
        auto r = w.wait();
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : std::string();
    }

    // Declared before socketPath because members are built in declaration order and socketPath is
    // made from dir; swapping them would read a directory that has not been built yet.
    SocketDirectory dir;
    std::string socketPath = dir.path("connect");
    Noise::KeyPair clientKey = makeKeyPair();
    // The player has its own key pair, separate from clientKey.
    FakeDesktopPlayer::FakeDesktopPlayer player{makeKeyPair()};
    std::shared_ptr<ConnectClient> client;
    std::shared_ptr<TransferDevice> device;
};

} // namespace

TEST_F(DesktopPlayerTest, InfoNamesTheDesktopPlayer) {
    auto info = call<SonavelConnectModels::DeviceInfo>(ClientRequest::info());
    ASSERT_TRUE(info) << info.error().errorDescription();
    EXPECT_EQ(info->appName, "co.quillstream.sonavel-macos");
}

// Lists two sessions, begins the first, completes it, and then checks that only the second is
// still listed.
TEST_F(DesktopPlayerTest, SyncSessionRoundTrip) {
    const SyncSessionDetails first(SyncSessionType::interactive, {{SyncItemType::song, "s1", "Song", "Artist"},
                                                                  {SyncItemType::albumCollection, "c1", "Albums", ""}});
    const SyncSessionDetails second(SyncSessionType::transferOnly, {{SyncItemType::playlist, "p1", "List", "Me"}});
    player.addSession(first);
    player.addSession(second);
    const auto t = token({TokenScope::sync});

    auto list = call<SyncSessionResponse>(ClientRequest::syncSessions(t));
    ASSERT_TRUE(list) << list.error().errorDescription();
    ASSERT_EQ(list->sessions.size(), 2u);
    EXPECT_EQ(list->sessions[0].identifier, first.identifier);
    EXPECT_EQ(list->sessions[1].type, SyncSessionType::transferOnly);

    auto begun = call<BeginSyncResponse>(ClientRequest::beginSyncSession(first.identifier, t));
    ASSERT_TRUE(begun) << begun.error().errorDescription();
    ASSERT_EQ(begun->session.items.size(), 2u);
    EXPECT_EQ(begun->session.items[1].type, SyncItemType::albumCollection);
    EXPECT_EQ(begun->session.items[0].subtitle, "Artist");

    // The player records the true passed here as isUserCancelled on the completed session.
    auto done = sendAndWait(client, ClientRequest::completeSyncSession(first.identifier, true, t));
    ASSERT_TRUE(done.isSuccess());
    EXPECT_EQ(done.response()->head->status, 200u);
    ASSERT_EQ(player.completedSessions().size(), 1u);
    EXPECT_EQ(player.completedSessions()[0].sessionId, first.identifier);
    EXPECT_TRUE(player.completedSessions()[0].isUserCancelled);
    // The completed session is gone from the listing, which leaves only second.
    EXPECT_EQ(call<SyncSessionResponse>(ClientRequest::syncSessions(t))->sessions.size(), 1u);

    // A token the server did not sign is refused; the 401 carries no body, so it reads as
    // missing data.
    auto refused = call<SyncSessionResponse>(ClientRequest::syncSessions("a.b.c"));
    ASSERT_FALSE(refused);
    // Code 3 is the code of missingData, as the errors tests check.
    EXPECT_EQ(refused.error().kind(), TransferError::Kind::internal);
    EXPECT_EQ(refused.error().errorDescription(), "Internal error: Code: SonavelConnect.ResponseDecodingError (3)");
}

TEST_F(DesktopPlayerTest, LibraryAnswersWithArtworkFitTheLimits) {
    // Each of the two songs carries 6 MiB of artwork.
    player.setArtworkSize(6 * 1024 * 1024); // two songs: about 16 MiB of JSON
    const auto t = token({TokenScope::libraryRead});
    auto songs = call<LibrarySongs>(ClientRequest::libraryLookup({"s1", "s2"}, {}, {}, {}, t));
    ASSERT_TRUE(songs) << songs.error().errorDescription();
    EXPECT_EQ(songs->identifiers, (std::vector<std::string>{"s1", "s2"}));
    // 2 × 6 × 1024 × 1024 = 12582912 bytes, so all of the artwork arrived and none was cut off.
    EXPECT_EQ(songs->artworkBytes, 2u * 6 * 1024 * 1024);
}

// Three fetches start before any answer arrives and a fourth starts after the first three have
// been answered. All four must get the same token from a single request to the player.
TEST_F(DesktopPlayerTest, TokenManagerAsksOnceAndReuses) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    // The manual queue is current only inside this scope. runUntil drives it until the condition
    // holds and reports whether that happened.
    Foundation::MainQueue::ScopedCurrent scope(main);
    auto manager = AuthenticationManager::make(device, {TokenScope::sync});
    std::vector<AuthenticationManager::TokenResult> results;
    for (int i = 0; i < 3; ++i)
        manager->fetchAuthToken([&](AuthenticationManager::TokenResult r) { results.push_back(r); });
    ASSERT_TRUE(main->runUntil([&] { return results.size() == 3; }));
    manager->fetchAuthToken([&](AuthenticationManager::TokenResult r) { results.push_back(r); });
    ASSERT_TRUE(main->runUntil([&] { return results.size() == 4; }));
    // The two fallbacks differ, so a failed result never matches, even when results[0] failed as
    // well. The check therefore needs four real tokens that are equal.
    for (const auto& r : results) EXPECT_EQ(r.value_or("-"), results[0].value_or("+"));
    EXPECT_EQ(player.tokenRequests(), 1u);
}

TEST(DesktopPlayerOverTCP, Info) {
    FakeDesktopPlayer::FakeDesktopPlayer player{makeKeyPair()};
    // Port 0 lets the system choose a free port, and port() reads back the port that was bound.
    ASSERT_TRUE(player.server().listenTCP("127.0.0.1", 0));
    player.server().start();
    auto client = std::make_shared<ConnectClient>(std::make_shared<TCPTransport>("127.0.0.1", player.server().port()),
                                                  makeKeyPair());
    auto outcome = sendAndWait(client, ClientRequest::info());
    ASSERT_TRUE(outcome.isSuccess());
    // The raw body text is searched directly, without decoding it.
    EXPECT_NE(outcome.response()->body->toString().find("co.quillstream.sonavel-macos"), std::string::npos);
}
