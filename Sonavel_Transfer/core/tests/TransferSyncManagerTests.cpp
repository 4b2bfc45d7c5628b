// The sync manager against the fake desktop player: sessions begun one at a time, the user's
// choice, the items handed over, and the completion the player records.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"
#include "FakePhone.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "Sonavel_Transfer/items/LibraryItemResolution.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "Sonavel_Transfer/bridge/TransferSyncManager.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace Sonavel_Transfer;
using SonavelConnect::SyncItem;
using SonavelConnect::SyncItemType;
using SonavelConnect::SyncSessionDetails;
using SonavelConnect::SyncSessionType;

namespace {

class RecordingConsumer : public TransferItemConsumer {
public:
    explicit RecordingConsumer(bool adds) : adds_(adds) {}
    void addSyncItems(const std::vector<SyncItem>& items, std::shared_ptr<BridgeClient> client,
                      const std::string& authToken, std::function<void(bool)> added) override {
        received.push_back(items);
        EXPECT_TRUE(client);
        EXPECT_FALSE(authToken.empty());
        added(adds_);
    }
    std::vector<std::vector<SyncItem>> received;

private:
    bool adds_;
};

// Holds each choice until the test answers it.
class HoldingDelegate : public TransferSyncManagerDelegate {
public:
    void transferSyncManager(TransferSyncManager&, const SyncSessionDetails& session,
                             std::function<void(std::shared_ptr<TransferItemConsumer>)> completion) override {
        asked.push_back(session.identifier);
        pending.push_back(std::move(completion));
    }
    void answer(std::shared_ptr<TransferItemConsumer> consumer) {
        auto next = std::move(pending.front());
        pending.erase(pending.begin());
        next(std::move(consumer));
    }
    std::vector<Foundation::UUID> asked;
    std::vector<std::function<void(std::shared_ptr<TransferItemConsumer>)>> pending;
};

class SyncManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(player.server().listenUnix(socketPath));
        player.server().start();
    }

    bool check(const std::string& path) {
        std::optional<bool> answer;
        manager->checkPendingSessions(path, [&](bool found) { answer = found; });
        EXPECT_TRUE(main->runUntil([&] { return answer.has_value(); }));
        return answer.value_or(false);
    }

    // Drives the main queue until `done` holds; other threads' answers arrive as posts.
    bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            main->runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::vector<std::string> lines() const { return recorder.messages("co.quillstream.SonavelTransfer-macOS"); }

    static std::string line(const SyncSessionDetails& s, const std::string& what) {
        return "sync session " + s.identifier.uuidString() + ": " + what;
    }

    SystemLog::MemoryRecorder recorder;
    TestSupport::TempDir folder{"sync"};
    std::string socketPath = folder / "connect";
    FakeDesktopPlayer::FakeDesktopPlayer player{TestSupport::newKeyPair()};
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    HoldingDelegate delegate;
    std::unique_ptr<TransferSyncManager> manager =
        std::make_unique<TransferSyncManager>(delegate, main, TestSupport::newKeyPair());
};

TEST(SyncItemListText, UsesCaseNamesJoinedWithoutSpaces) {
    EXPECT_EQ(syncItemListText({}), "");
    EXPECT_EQ(syncItemListText({{SyncItemType::song, "s1", "", ""},
                                {SyncItemType::playlist, "p1", "", ""},
                                {SyncItemType::albumCollection, "c1", "", ""}}),
              "{song=s1},{playlist=p1},{albumCollection=c1}");
}

TEST_F(SyncManagerTest, SessionsRunOneAtATimeAndAreCompletedAsTheUserChose) {
    SyncSessionDetails first(SyncSessionType::transferOnly, {{SyncItemType::song, "s1", "Song", "Artist"},
                                                             {SyncItemType::playlist, "p1", "List", ""},
                                                             {SyncItemType::albumCollection, "c1", "Coll", ""}});
    SyncSessionDetails second(SyncSessionType::interactive, {});
    player.addSession(first);
    player.addSession(second);

    EXPECT_TRUE(check(socketPath));
    ASSERT_TRUE(until([&] { return delegate.asked.size() == 1; }));
    EXPECT_EQ(delegate.asked[0], first.identifier);
    // The second session waits while the user has not chosen for the first: not begun now, and
    // the log below has its begin after the first's choice, so a begin at any time before that
    // choice is caught there.
    main->runUntilIdle();
    EXPECT_EQ(player.begunSessions(), std::vector<Foundation::UUID>{first.identifier});

    auto consumer = std::make_shared<RecordingConsumer>(true);
    delegate.answer(consumer);
    ASSERT_TRUE(until([&] { return delegate.asked.size() == 2; }));
    ASSERT_EQ(player.completedSessions().size(), 1u); // the first was completed before the second began
    delegate.answer(nullptr);
    ASSERT_TRUE(until([&] { return player.completedSessions().size() == 2; }));

    const auto completed = player.completedSessions();
    EXPECT_EQ(completed[0].sessionId, first.identifier);
    EXPECT_FALSE(completed[0].isUserCancelled);
    EXPECT_EQ(completed[1].sessionId, second.identifier);
    EXPECT_TRUE(completed[1].isUserCancelled);
    ASSERT_EQ(consumer->received.size(), 1u);
    EXPECT_EQ(consumer->received[0].size(), 3u);

    ASSERT_TRUE(until([&] { return lines().size() >= 6; }));
    const auto got = lines();
    const std::vector<std::string> want{
        "found 2 pending sync session(s)",
        line(first, "begin"),
        line(first, "device selected"),
        line(first, "adding items to transfer queue: [{song=s1},{playlist=p1},{albumCollection=c1}]"),
        line(second, "begin"),
        line(second, "user cancelled"),
    };
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(std::min(got.size(), want.size()))),
              want);
}

TEST_F(SyncManagerTest, ASessionListedAgainIsHandledOnce) {
    SyncSessionDetails session(SyncSessionType::transferOnly, {{SyncItemType::song, "s1", "", ""}});
    player.addSession(session);
    EXPECT_TRUE(check(socketPath));
    ASSERT_TRUE(until([&] { return delegate.asked.size() == 1; }));
    // Still pending at the player, so listed again: counted, not queued again.
    EXPECT_TRUE(check(socketPath));
    delegate.answer(std::make_shared<RecordingConsumer>(true));
    ASSERT_TRUE(until([&] { return player.completedSessions().size() == 1; }));
    main->runUntilIdle();
    EXPECT_EQ(delegate.asked.size(), 1u);
    EXPECT_EQ(player.begunSessions().size(), 1u);
    const auto got = lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), "found 1 pending sync session(s)"), 2);
}

// A player listing ever new sessions cannot make the manager remember without end: the last
// thousand are kept, and the oldest are the ones forgotten.
TEST_F(SyncManagerTest, TheHandledSetKeepsTheLastThousandSessions) {
    constexpr std::size_t listed = TransferSyncManager::handledSessionLimit + 5;
    ASSERT_EQ(TransferSyncManager::handledSessionLimit, 1000u);
    std::vector<Foundation::UUID> identifiers;
    for (std::size_t i = 0; i < listed; ++i) {
        SyncSessionDetails session(SyncSessionType::transferOnly, {});
        identifiers.push_back(session.identifier);
        player.addSession(session);
    }
    EXPECT_TRUE(check(socketPath));
    const auto& handled = manager->handledSessions();
    EXPECT_EQ(handled.size(), TransferSyncManager::handledSessionLimit);
    for (std::size_t i = 0; i < listed; ++i)
        EXPECT_EQ(handled.contains(identifiers[i]), i >= listed - TransferSyncManager::handledSessionLimit) << i;
    const auto got = lines();
    EXPECT_NE(std::find(got.begin(), got.end(), "found 1005 pending sync session(s)"), got.end());
}

TEST_F(SyncManagerTest, AConsumerThatAddedNothingCompletesAsCancelled) {
    SyncSessionDetails session(SyncSessionType::transferOnly, {{SyncItemType::playlist, "p1", "", ""}});
    player.addSession(session);
    EXPECT_TRUE(check(socketPath));
    ASSERT_TRUE(until([&] { return delegate.asked.size() == 1; }));
    delegate.answer(std::make_shared<RecordingConsumer>(false));
    ASSERT_TRUE(until([&] { return player.completedSessions().size() == 1; }));
    EXPECT_TRUE(player.completedSessions()[0].isUserCancelled);
}

TEST_F(SyncManagerTest, AFailedBeginIsNeitherCompletedNorTriedAgain) {
    SyncSessionDetails session(SyncSessionType::transferOnly, {});
    player.addSession(session);
    player.setBeginFails(true);
    EXPECT_TRUE(check(socketPath));
    ASSERT_TRUE(until([&] {
        const auto got = lines();
        return std::find(got.begin(), got.end(), line(session, "error")) != got.end();
    }));
    player.setBeginFails(false);
    // Listed again, behind it a session of its own: sessions run one at a time in the order
    // listed, so once the user is asked about the later one, a second try of the failed one
    // would have come first.
    SyncSessionDetails later(SyncSessionType::transferOnly, {});
    player.addSession(later);
    EXPECT_TRUE(check(socketPath));
    ASSERT_TRUE(until([&] { return !delegate.asked.empty(); }));
    main->runUntilIdle();
    EXPECT_EQ(delegate.asked, std::vector<Foundation::UUID>{later.identifier});
    EXPECT_TRUE(player.completedSessions().empty());
    EXPECT_EQ(player.begunSessions(), std::vector<Foundation::UUID>{later.identifier});
}

TEST_F(SyncManagerTest, NoSessionsOrNoBridgeAnswerFalseSilently) {
    EXPECT_FALSE(check(socketPath));
    EXPECT_FALSE(check(folder / "nobody"));
    EXPECT_TRUE(lines().empty());
}

// Without the computer's key pair the player is not asked at all (no connection, so no other
// key is ever shown to it); once the key can be read, the next check finds the sessions.
TEST_F(SyncManagerTest, WithoutTheKeyPairThePlayerIsNotAskedAndLaterItIs) {
    SyncSessionDetails session(SyncSessionType::transferOnly, {{SyncItemType::song, "s1", "Song", "Artist"}});
    player.addSession(session);
    std::optional<std::expected<Noise::KeyPair, std::string>> key = std::unexpected(std::string("keyring hung"));
    int asked = 0;
    manager = std::make_unique<TransferSyncManager>(
        delegate, main, [&](std::function<void(std::expected<Noise::KeyPair, std::string>)> done) {
            ++asked;
            auto answer =
                *key ? std::expected<Noise::KeyPair, std::string>((*key)->clone()) : std::unexpected(key->error());
            main->post(
                [done, answer = std::make_shared<decltype(answer)>(std::move(answer))] { done(std::move(*answer)); });
        });

    EXPECT_FALSE(check(socketPath));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(player.server().totalConnections(), 0u);
    EXPECT_TRUE(delegate.asked.empty());
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("no key pair (keyring hung)"), std::string::npos) << logged[0];

    key = TestSupport::newKeyPair();
    EXPECT_TRUE(check(socketPath));
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(until([&] { return delegate.asked.size() == 1; }));
    EXPECT_EQ(delegate.asked[0], session.identifier);
    delegate.answer(nullptr);
    ASSERT_TRUE(until([&] { return player.completedSessions().size() == 1; }));
}

// What the transfer window does with a session: its songs become items at once; its playlists
// and collections are resolved over the bridge first, and the session counts as taken only
// when that worked.
class ResolvingConsumer : public TransferItemConsumer {
public:
    explicit ResolvingConsumer(std::shared_ptr<SonavelConnect::TransferManager> manager)
        : manager_(std::move(manager)) {}
    void addSyncItems(const std::vector<SyncItem>& syncItems, std::shared_ptr<BridgeClient> client,
                      const std::string& authToken, std::function<void(bool)> added) override {
        std::vector<SyncItem> songs;
        std::vector<std::string> playlists, collections;
        for (const auto& item : syncItems) {
            if (item.type == SyncItemType::song) songs.push_back(item);
            if (item.type == SyncItemType::playlist) playlists.push_back(item.identifier);
            if (item.type == SyncItemType::albumCollection) collections.push_back(item.identifier);
        }
        auto songItems = TransferItem::items(songs, client, authToken);
        resolveLibraryItems({}, playlists, collections, client, authToken,
                            [this, songItems, added](ResolvedItems resolved) {
                                if (!resolved) return added(false);
                                tasks.assign(songItems.begin(), songItems.end());
                                tasks.insert(tasks.end(), resolved->begin(), resolved->end());
                                manager_->addTasks(tasks);
                                added(!tasks.empty());
                            });
    }
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>> tasks;

private:
    std::shared_ptr<SonavelConnect::TransferManager> manager_;
};

// The whole road of a sync session: the player lists it, the user picks the fake phone, the
// session's songs are looked up over the bridge and uploaded from their local files, and the
// player hears the session was taken.
class SyncToPhoneTest : public SyncManagerTest {
protected:
    void SetUp() override {
        SyncManagerTest::SetUp();
        std::filesystem::create_directories(folder.path() / "phone");
        FakePhone::Options options;
        options.store = folder.path() / "phone";
        auto started = FakePhone::Phone::start(options);
        ASSERT_TRUE(started) << started.error();
        phone = std::move(*started);
        const auto endpoint = phone->endpoint();
        auto client = std::make_shared<SonavelConnect::ConnectClient>(
            std::make_shared<SonavelConnect::TCPTransport>(endpoint.host, endpoint.port), TestSupport::newKeyPair());
        consumer = std::make_shared<ResolvingConsumer>(SonavelConnect::TransferManager::make(
            SonavelConnect::TransferDevice::make(client, "Fake Phone", "FakePhone_1")));
    }

    // A library song backed by a file of distinct bytes.
    SonavelConnectModels::LibrarySongDetails song(const std::string& id, const std::string& album = {},
                                                  const std::string& albumArtist = {}) {
        std::string bytes;
        for (std::size_t i = 0; i < 4000 + id.size() * 613; ++i)
            bytes += static_cast<char>((i * 13 + id.back()) & 0xFF);
        contents[id] = bytes;
        return FakeDesktopPlayer::librarySong(id, folder.write(id + ".mp3", bytes).string(), album, albumArtist, 1.5);
    }

    // Work the transfer engine still posts back after the last item finished (a group's upload
    // handed to the main queue) holds the engine's objects: it is run before the queue goes, or
    // the queue and what its closures hold would be left behind as a cycle.
    void TearDown() override {
        consumer.reset();
        manager.reset();
        for (int round = 0; round < 50; ++round) {
            main->runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        main->runUntilIdle();
    }

    // Lets the user pick the phone for the one listed session; then every item must be stored
    // byte for byte and the session completed as taken.
    void sendAndCheck(std::size_t expectedItems) {
        EXPECT_TRUE(check(socketPath));
        ASSERT_TRUE(until([&] { return delegate.asked.size() == 1; }));
        delegate.answer(consumer);
        ASSERT_TRUE(until([&] {
            return player.completedSessions().size() == 1 && consumer->tasks.size() == expectedItems &&
                   std::ranges::all_of(consumer->tasks, [](const auto& t) {
                       return SonavelConnect::TransferTask::isFinished(t->status());
                   });
        }));
        EXPECT_FALSE(player.completedSessions()[0].isUserCancelled);
        for (const auto& task : consumer->tasks) {
            EXPECT_TRUE(SonavelConnect::TransferTask::isComplete(task->status()))
                << task->persistentId() << ": " << (task->error() ? task->error()->localizedDescription() : "");
            std::ifstream stored(phone->songFolder(task->persistentId()) / "audio.mp3", std::ios::binary);
            ASSERT_TRUE(stored) << task->persistentId() << ": nothing stored";
            const std::string got{std::istreambuf_iterator<char>(stored), {}};
            EXPECT_TRUE(got == contents.at(task->persistentId())) << task->persistentId() << ": stored bytes differ";
        }
    }

    Foundation::MainQueue::ScopedCurrent scope{main};
    std::unique_ptr<FakePhone::Phone> phone;
    std::shared_ptr<ResolvingConsumer> consumer;
    std::map<std::string, std::string> contents;
};

TEST_F(SyncToPhoneTest, ASessionsSongsReachTheChosenPhoneAndTheSessionIsTaken) {
    std::vector<SyncItem> syncItems;
    player.editLibrary([&](FakeDesktopPlayer::Library& library) {
        for (const std::string id : {"song-a", "song-b", "song-c"}) {
            library.songs[id] = song(id);
            syncItems.push_back({SyncItemType::song, id, "Title " + id, "Artist"});
        }
    });
    player.addSession(SyncSessionDetails(SyncSessionType::transferOnly, syncItems));
    sendAndCheck(3);
}

TEST_F(SyncToPhoneTest, ASessionsPlaylistAndCollectionAreResolvedAndReachThePhone) {
    // The collection's songs carry their album's title and artist so that the phone can match them.
    player.editLibrary([&](FakeDesktopPlayer::Library& library) {
        for (const auto* id : {"s1", "p1", "p2"}) library.songs[id] = song(id);
        library.songs["c1"] = song("c1", "First", "Band");
        library.songs["c2"] = song("c2", "Second", "Band");
        library.playlists["PL"] = {"PL", "Mix", {{"p1", "Title p1", "Artist", {}}, {"p2", "Title p2", "Artist", {}}}};
        library.collections["COL"] = {"COL",
                                      "Shelf",
                                      {{"A1", "First", "Band", {{"c1", "Title c1", "Band", {}}}, {}},
                                       {"A2", "Second", "Band", {{"c2", "Title c2", "Band", {}}}, {}}}};
    });
    player.addSession(
        SyncSessionDetails(SyncSessionType::transferOnly, {{SyncItemType::song, "s1", "Title s1", "Artist"},
                                                           {SyncItemType::playlist, "PL", "Mix", ""},
                                                           {SyncItemType::albumCollection, "COL", "Shelf", ""}}));
    sendAndCheck(5);
}

} // namespace
