// A desktop-player sync session handed to a transfer window, from its begin on the fake player to
// its completion there: the session's playlist reaches the window's manager and the session is
// completed as taken; a window closed while the player is still being asked for the playlist
// takes nothing, and the session is completed as cancelled, so that the player offers it again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "Sonavel_Transfer/bridge/TransferSyncManager.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"
#include "TransferWindowFixtures.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace Sonavel_Transfer::AppFixtures;
using SonavelConnect::SyncItemType;
using SonavelConnect::SyncSessionDetails;
using SonavelConnect::SyncSessionType;

namespace {

// A bridge client whose library look-ups wait, while it holds them, until the test lets them
// go; then they go to the player as usual. Main thread only.
class HeldLookupBridge : public BridgeClient {
public:
    using BridgeClient::BridgeClient;

    void libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                       const std::set<std::string>& playlists, const std::set<std::string>& collections,
                       const std::string& authToken,
                       Completion<SonavelConnectModels::LibraryLookupResponse> completion) override {
        auto lookup = [this, songs, albums, playlists, collections, authToken, completion = std::move(completion)] {
            BridgeClient::libraryLookup(songs, albums, playlists, collections, authToken, completion);
        };
        if (!holding_) return lookup();
        held_.push_back(std::move(lookup));
    }

    std::size_t heldCount() const { return held_.size(); }
    // Sends what was held, and every later look-up at once.
    void release() {
        holding_ = false;
        for (auto& lookup : std::exchange(held_, {})) lookup();
    }

private:
    bool holding_ = true;
    std::vector<std::function<void()>> held_;
};

// Answers the session's device choice when the test says so.
class ChoosingDelegate : public TransferSyncManagerDelegate {
public:
    void transferSyncManager(TransferSyncManager&, const SyncSessionDetails&,
                             std::function<void(std::shared_ptr<TransferItemConsumer>)> completion) override {
        pending = std::move(completion);
    }
    std::function<void(std::shared_ptr<TransferItemConsumer>)> pending;
};

class WindowSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(player.server().listenUnix(socketPath));
        player.editLibrary([&](FakeDesktopPlayer::Library& library) {
            library.songs["p1"] = FakeDesktopPlayer::librarySong("p1", folder.write("p1.mp3", "audio").string());
            library.playlists["PL"] = {"PL", "Mix", {{"p1", "Title p1", "Artist", {}}}};
        });
        std::optional<std::expected<BridgeConnection, Foundation::Error>> bridge;
        connectToBridge(socketPath, key.clone(), main, [&](auto result) { bridge = std::move(result); });
        ASSERT_TRUE(main->runUntil([&] { return bridge.has_value(); }));
        ASSERT_TRUE(*bridge) << bridge->error().localizedDescription();
        authToken = (*bridge)->authToken;

        controller = loadedWindow(main, effects, shell);
    }

    void TearDown() override {
        client->release();
        controller.reset();
        syncManager.reset();
        // The manager's last requests (its phone is out of reach) come back before the queue goes.
        for (int quiet = 0; quiet < 5;) {
            if (main->runUntilIdle() == 0) {
                ++quiet;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                quiet = 0;
            }
        }
    }

    // Runs one session whose only item is the playlist "PL" through the sync manager into this
    // window, once the user has picked a phone in it. `whileLookingUp` runs while the player's
    // answer for the playlist is held back. Gives the player's record of the completion.
    std::optional<FakeDesktopPlayer::CompletedSession> runSession(const std::function<void()>& whileLookingUp) {
        SyncSessionDetails session(SyncSessionType::transferOnly, {{SyncItemType::playlist, "PL", "Mix", ""}});
        player.addSession(session);
        controller->windowDidBecomeKey();
        auto phone = usbPhone();
        phone->setStatus(SonavelConnect::ConnectionStatus::connected);
        controller->selectDeviceDidSelect(phone);
        if (!controller->deviceState().manager()) return std::nullopt;

        syncManager->beginSyncSession({session.identifier, session.type}, client, authToken,
                                      [ended = sessionEnded] { *ended = true; });
        if (!main->runUntil([&] { return static_cast<bool>(delegate.pending); })) return std::nullopt;
        delegate.pending(controller);
        if (!main->runUntil([&] { return client->heldCount() == 1; })) return std::nullopt;
        whileLookingUp();
        client->release();
        if (!main->runUntil([&] { return *sessionEnded; })) return std::nullopt;
        const auto completed = player.completedSessions();
        if (completed.size() != 1 || completed[0].sessionId != session.identifier) return std::nullopt;
        return completed[0];
    }

    TestSupport::TempDir folder{"window-sync"};
    std::string socketPath = folder / "connect";
    Noise::KeyPair key = TestSupport::newKeyPair();
    FakeDesktopPlayer::FakeDesktopPlayer player{TestSupport::newKeyPair()};
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::string authToken;
    std::shared_ptr<bool> sessionEnded = std::make_shared<bool>(false);
    std::shared_ptr<HeldLookupBridge> client = std::make_shared<HeldLookupBridge>(socketPath, key.clone());
    ChoosingDelegate delegate;
    std::unique_ptr<TransferSyncManager> syncManager =
        std::make_unique<TransferSyncManager>(delegate, main, key.clone());
    std::shared_ptr<RecordingEffects> effects = std::make_shared<RecordingEffects>();
    std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
    std::shared_ptr<TransferWindowController> controller;
};

TEST_F(WindowSyncTest, ASessionsPlaylistReachesTheWindowsManagerAndTheSessionIsTaken) {
    std::weak_ptr<SonavelConnect::TransferManager> manager;
    const auto completed = runSession([&] { manager = controller->deviceState().manager(); });
    ASSERT_TRUE(completed);
    EXPECT_FALSE(completed->isUserCancelled);
    ASSERT_FALSE(manager.expired());
    ASSERT_EQ(manager.lock()->tasks().size(), 1u);
    EXPECT_EQ(manager.lock()->tasks()[0]->persistentId(), "p1");
    EXPECT_EQ(controller->contentViewModel()->rowCount(), 1u);
}

TEST_F(WindowSyncTest, AWindowClosedWhileThePlaylistIsLookedUpTakesNothingAndTheSessionIsCancelled) {
    std::weak_ptr<SonavelConnect::TransferManager> manager;
    const auto completed = runSession([&] {
        manager = controller->deviceState().manager();
        // Nothing is queued yet, so nothing holds the close back.
        ASSERT_TRUE(controller->windowShouldClose());
        effects->closeWindow();
    });
    ASSERT_TRUE(completed);
    EXPECT_TRUE(completed->isUserCancelled) << "the player was told the session was taken";
    // Nothing of the session keeps the closed window's manager.
    EXPECT_TRUE(main->runUntil([&] { return manager.expired(); }, std::chrono::seconds(10)));
    EXPECT_EQ(controller->contentViewModel()->rowCount(), 0u);
    EXPECT_TRUE(effects->resolutionErrors.empty());
}

TEST_F(WindowSyncTest, ALibraryDropThatEndsAfterTheWindowLetGoOfItsPhoneAsksThePlayerNothingUntilRetry) {
    // A drop with a library song whose last batch (its folders walked) comes after the window has
    // closed, or after its phone was chosen again: the player is not asked for a token (which
    // may show the user an approval) at that moment. A closed window lists nothing; a window whose
    // phone was chosen again lists the song as a failed row, like the drop's files, and Retry
    // sends it to the phone now chosen, asking the player for its token then. A window that keeps
    // its phone asks once, and the song becomes a row.
    player.editLibrary([&](FakeDesktopPlayer::Library& library) {
        library.songs["s1"] = FakeDesktopPlayer::librarySong("s1", folder.write("s1.mp3", "audio").string());
    });
    struct Case {
        std::string name;
        std::function<void(TransferWindowController&, RecordingEffects&,
                           const std::shared_ptr<SonavelConnect::TransferDevice>&)>
            betweenBatches;
        bool asks;
        std::size_t rows;
        int clients;
    };
    const std::vector<Case> cases = {
        {"the window keeps its phone", [](auto&, auto&, const auto&) {}, true, 1, 1},
        {"the window closed",
         [](TransferWindowController& window, RecordingEffects& windowEffects, const auto&) {
             ASSERT_TRUE(window.windowShouldClose());
             windowEffects.closeWindow();
         },
         false, 0, 0},
        {"the phone chosen again",
         [](TransferWindowController& window, RecordingEffects&, const auto& phone) {
             window.reconnectDevice(); // a USB phone is picked again
             window.selectDeviceDidSelect(phone);
         },
         false, 1, 1},
    };
    std::uint64_t dropId = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokensAsked = [&] {
            return std::ranges::count(player.requests(), std::string("/v0/token"),
                                      [](const auto& r) { return r.path; });
        };
        const auto tokensBefore = tokensAsked();
        int clientsMade = 0;
        auto access = TransferListViewModel::BridgeAccess::standard();
        access.socketPath = [path = socketPath] { return std::optional(path); };
        access.keyPair = [] { return std::expected<Noise::KeyPair, KeyPairError>(TestSupport::newKeyPair()); };
        access.makeClient = [&clientsMade, make = access.makeClient](const std::string& path, Noise::KeyPair pair) {
            ++clientsMade;
            return make(path, std::move(pair));
        };
        auto list = std::make_shared<TransferListViewModel>(access);
        auto windowEffects = std::make_shared<RecordingEffects>();
        auto window = loadedWindow(main, windowEffects, shell, list);
        window->windowDidBecomeKey();
        auto phone = usbPhone();
        phone->setStatus(SonavelConnect::ConnectionStatus::connected);
        window->selectDeviceDidSelect(phone);
        ASSERT_TRUE(window->deviceState().manager());
        const auto firstManager = window->deviceState().manager();

        const auto id = ++dropId;
        list->addDroppedItems(
            DroppedItemsBatch{.drop = id, .items = {DroppedItemType::song("s1")}, .first = true, .last = false});
        c.betweenBatches(*window, *windowEffects, phone);
        list->addDroppedItems(DroppedItemsBatch{.drop = id, .items = {}, .first = false, .last = true});
        if (c.asks) {
            ASSERT_TRUE(main->runUntil([&] { return list->rowCount() == 1; }));
            EXPECT_EQ(tokensAsked(), tokensBefore + 1);
        } else {
            main->runUntilIdle();
            EXPECT_EQ(tokensAsked(), tokensBefore);
        }
        // A token request starts with the client made for it, in the drop's own turn; a song
        // listed for Retry holds the client it will ask with.
        EXPECT_EQ(clientsMade, c.clients);
        ASSERT_EQ(list->rowCount(), c.rows);
        const auto newManager = window->deviceState().manager();
        if (!c.asks && c.rows == 1) {
            ASSERT_TRUE(newManager && newManager != firstManager);
            const auto row = list->items()[0];
            EXPECT_EQ(row->persistentId(), "s1");
            EXPECT_EQ(row->status(), SonavelConnect::TransferTask::Status::failure);
            ASSERT_TRUE(row->error());
            EXPECT_EQ(row->error()->nsError().domain, "SonavelConnect.TransferStopped");
            EXPECT_TRUE(newManager->tasks().empty());
            // Retry hands the row to the phone chosen again, whose preparation asks for the token.
            const auto menu = list->contextMenu(0, {});
            ASSERT_TRUE(menu && menu->enabled);
            list->handleRetryFailedItems(menu->targets);
            EXPECT_EQ(newManager->tasks(), std::vector<std::shared_ptr<SonavelConnect::TransferTask>>{row});
            ASSERT_TRUE(TestSupport::pumpAndPollUntil(*main, [&] { return tokensAsked() == tokensBefore + 1; }));
        }
        if (!window->isClosing()) window->windowWillClose();
        main->runUntilIdle();
    }
}

} // namespace
