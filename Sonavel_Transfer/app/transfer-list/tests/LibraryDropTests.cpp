// Desktop-library items entering the list: a drop's songs, albums and playlists resolved through
// the fake desktop player and uploaded to the fake phone, a sync session's items, and the old
// phone app that is refused collections before the player is asked anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"
#include "FakePhone.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "ListFixtures.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "transfer-list/model/DropTarget.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace Sonavel_Transfer;
using SonavelConnect::SyncItemType;
using SonavelConnect::TransferTask;

namespace {

class LibraryDropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(player.server().listenUnix(socketPath));
        player.server().start();
        std::filesystem::create_directories(folder.path() / "phone");
        FakePhone::Options options;
        options.store = folder.path() / "phone";
        auto started = FakePhone::Phone::start(options);
        ASSERT_TRUE(started) << started.error();
        phone = std::move(*started);
        const auto endpoint = phone->endpoint();
        auto client = std::make_shared<SonavelConnect::ConnectClient>(
            std::make_shared<SonavelConnect::TCPTransport>(endpoint.host, endpoint.port), TestSupport::newKeyPair());
        device = SonavelConnect::TransferDevice::make(client, "Fake Phone", "FakePhone_1");

        auto access = TransferListViewModel::BridgeAccess::standard();
        access.socketPath = [path = socketPath] { return std::optional(path); };
        access.keyPair = [] { return std::expected<Noise::KeyPair, KeyPairError>(TestSupport::newKeyPair()); };
        model = std::make_shared<TransferListViewModel>(access);
        model->setDeviceState(DeviceState::deviceSelected(SonavelConnect::TransferManager::make(device)));
        model->updatePlaceholderPrompt();
    }

    void TearDown() override {
        // Whatever is still on its way ends before the phone and the player go.
        main->runUntil([&] { return finished(); }, std::chrono::seconds(30));
        model.reset();
        device.reset();
        AppFixtures::drain(*main);
        // The phone's closing connections answer last.
        phone.reset();
        AppFixtures::drain(*main);
    }

    bool finished() const {
        return std::ranges::all_of(model->items(), [](const auto& t) { return TransferTask::isFinished(t->status()); });
    }

    // A library song backed by a file of distinct bytes.
    SonavelConnectModels::LibrarySongDetails song(const std::string& id, const std::string& album = {},
                                                  const std::string& albumArtist = {}) {
        std::string bytes;
        for (std::size_t i = 0; i < 3000 + id.size() * 517; ++i) bytes += static_cast<char>((i * 7 + id.back()) & 0xFF);
        contents[id] = bytes;
        return FakeDesktopPlayer::librarySong(id, folder.write(id + ".mp3", bytes).string(), album, albumArtist, 2.0);
    }

    std::vector<std::string> rowIds() const {
        std::vector<std::string> ids;
        for (const auto& t : model->items()) ids.push_back(t->persistentId());
        return ids;
    }

    void expectStoredOnPhone() {
        for (const auto& task : model->items()) {
            EXPECT_TRUE(TransferTask::isComplete(task->status()))
                << task->persistentId() << ": " << (task->error() ? task->error()->localizedDescription() : "");
            std::ifstream stored(phone->songFolder(task->persistentId()) / "audio.mp3", std::ios::binary);
            ASSERT_TRUE(stored) << task->persistentId() << ": nothing stored";
            const std::string got{std::istreambuf_iterator<char>(stored), {}};
            EXPECT_TRUE(got == contents.at(task->persistentId())) << task->persistentId() << ": stored bytes differ";
        }
    }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    TestSupport::TempDir folder{"list-library"};
    std::string socketPath = folder / "connect";
    FakeDesktopPlayer::FakeDesktopPlayer player{TestSupport::newKeyPair()};
    std::unique_ptr<FakePhone::Phone> phone;
    std::shared_ptr<SonavelConnect::TransferDevice> device;
    std::shared_ptr<TransferListViewModel> model;
    std::map<std::string, std::string> contents;
};

TEST_F(LibraryDropTest, DroppedSongsAlbumsAndPlaylistsAreResolvedAndReachThePhoneNewestBlockOnTop) {
    player.editLibrary([&](FakeDesktopPlayer::Library& library) {
        for (const auto* id : {"s1", "s2", "p1"}) library.songs[id] = song(id);
        library.songs["a1"] = song("a1", "First", "Band");
        library.songs["a2"] = song("a2", "First", "Band");
        library.albums["AL"] = {
            "AL", "First", "Band", {{"a1", "Title a1", "Band", {}}, {"a2", "Title a2", "Band", {}}}, {}};
        library.playlists["PL"] = {"PL", "Mix", {{"p1", "Title p1", "Artist", {}}}};
    });
    model->addDroppedItems({DroppedItemType::song("s1"), DroppedItemType::album("AL"), DroppedItemType::song("s2"),
                            DroppedItemType::playlist("PL")});
    ASSERT_TRUE(main->runUntil([&] { return model->items().size() == 5 && finished(); }));
    // The songs came in first; the resolved album and playlist songs went on top of them.
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"a1", "a2", "p1", "s1", "s2"}));
    expectStoredOnPhone();

    const auto requests = player.requests();
    const auto token = std::ranges::find_if(requests, [](const auto& r) { return r.path == "/v0/token"; });
    ASSERT_NE(token, requests.end());
    EXPECT_EQ(token->deviceName, "X");
    EXPECT_EQ(token->scopes, std::vector<std::string>{"library:read"});
}

TEST_F(LibraryDropTest, TwoQuickDropsEnterInTheOrderTheyWereMadeHoweverLongAWalkTakes) {
    // Two drop surfaces of one window (the drop view and the list), a worker that walks a drop's
    // paths when the test lets it, and the desktop player for the library drop.
    player.editLibrary([&](FakeDesktopPlayer::Library& library) { library.songs["s1"] = song("s1"); });
    // Files are taken once the phone has said which kinds it takes.
    ASSERT_TRUE(main->runUntil([&] { return device->info().has_value(); }));
    DropTarget view, list(DropTarget::Surface::list);
    bool holdWalks = false;
    std::vector<std::function<void()>> held;
    for (auto* target : {&view, &list}) {
        target->setWorker([&](std::function<void()> job) {
            if (holdWalks) return held.push_back(std::move(job));
            std::thread(std::move(job)).join();
        });
        target->setHandleDroppedItems([this](const DroppedItemsBatch& batch) { model->addDroppedItems(batch); });
    }
    // Paths that name nothing: only the order of the rows matters here (each fails at its
    // preparation), and a path the walk cannot look at stands for one file.
    const auto fileDrop = [&](const std::string& name) {
        const auto path = folder.path() / "gone" / name;
        return DragPayload{{"text/uri-list", Foundation::URL::fileURL(path.string()).absoluteString() + "\r\n"}};
    };
    // A row as the test names it: a file by its name, a library song by its identifier.
    const auto label = [](const std::shared_ptr<TransferTask>& t) {
        return t->persistentId() == "s1" ? std::string("s1") : t->title();
    };

    struct Case {
        std::string name;
        std::string slowFile;
        DragPayload second;
        std::string secondLabel;
    };
    const std::vector<Case> cases = {
        {"a slow file drop, then a library drop", "slow-1.mp3", {{"co.quillstream.sonavelcore.snrsong", "s1"}}, "s1"},
        {"a slow file drop, then a file drop", "slow-2.mp3", fileDrop("quick.mp3"), "quick.mp3"},
    };
    const auto manager = model->deviceState().manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rowsBefore = model->rowCount();
        const auto queuedBefore = manager->tasks().size();
        holdWalks = true;
        ASSERT_TRUE(view.performDrop(fileDrop(c.slowFile)));
        holdWalks = false;
        ASSERT_TRUE(list.performDrop(c.second));
        // The later drop is ready (or being looked up) long before the first one's walk ends.
        main->runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(model->rowCount(), rowsBefore) << "the second drop waits for the first";
        ASSERT_EQ(held.size(), 1u);
        std::thread(std::move(held.front())).join();
        held.clear();
        ASSERT_TRUE(main->runUntil([&] { return model->rowCount() == rowsBefore + 2; }));
        // Newest on top, and handed to the manager in the order of the drops.
        EXPECT_EQ(label(model->items()[0]), c.secondLabel);
        EXPECT_EQ(label(model->items()[1]), c.slowFile);
        ASSERT_EQ(manager->tasks().size(), queuedBefore + 2);
        EXPECT_EQ(label(manager->tasks()[queuedBefore]), c.slowFile);
        EXPECT_EQ(label(manager->tasks()[queuedBefore + 1]), c.secondLabel);
    }
    ASSERT_TRUE(main->runUntil([&] { return finished(); }));
}

TEST_F(LibraryDropTest, ASyncSessionsItemsAreAddedAndCountAsQueuedWhenAnythingWasQueued) {
    player.editLibrary([&](FakeDesktopPlayer::Library& library) {
        for (const auto* id : {"s1", "p1", "p2"}) library.songs[id] = song(id);
        library.playlists["PL"] = {"PL", "Mix", {{"p1", "Title p1", "Artist", {}}, {"p2", "Title p2", "Artist", {}}}};
    });
    std::optional<std::expected<BridgeConnection, Foundation::Error>> bridge;
    connectToBridge(socketPath, TestSupport::newKeyPair(), main, [&](auto result) { bridge = std::move(result); });
    ASSERT_TRUE(main->runUntil([&] { return bridge.has_value(); }));
    ASSERT_TRUE(*bridge) << bridge->error().localizedDescription();

    const std::vector<SonavelConnect::SyncItem> items{{SyncItemType::song, "s1", "Title s1", "Artist"},
                                                      {SyncItemType::playlist, "PL", "Mix", ""}};
    std::optional<bool> added;
    model->addSyncItems(items, (*bridge)->client, (*bridge)->authToken, [&](bool a) { added = a; });
    ASSERT_TRUE(main->runUntil([&] { return added.has_value() && finished(); }));
    EXPECT_TRUE(*added);
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"p1", "p2", "s1"}));
    EXPECT_EQ(model->items()[0]->subtitle(), "Mix");
    expectStoredOnPhone();

    // A token the player refuses: the playlist is not resolved and the window says so; the song
    // item already added stays queued (and fails when its provider asks the player), so the
    // session was taken: it is not completed as cancelled while its song is on its way.
    std::vector<std::string> resolutionErrors;
    model->setResolutionErrorHandler([&](const std::string& description) { resolutionErrors.push_back(description); });
    std::optional<bool> addedAgain;
    model->addSyncItems({{SyncItemType::song, "s9", "Title s9", "Artist"}, {SyncItemType::playlist, "PL", "Mix", ""}},
                        (*bridge)->client, "not-a-token", [&](bool a) { addedAgain = a; });
    ASSERT_TRUE(main->runUntil([&] { return addedAgain.has_value(); }));
    EXPECT_TRUE(*addedAgain);
    EXPECT_EQ(rowIds().front(), "s9");
    ASSERT_EQ(resolutionErrors.size(), 1u);
    EXPECT_FALSE(resolutionErrors[0].empty());

    // Nothing queued at all (only a playlist that does not resolve): not taken.
    std::optional<bool> nothing;
    model->addSyncItems({{SyncItemType::playlist, "PL", "Mix", ""}}, (*bridge)->client, "not-a-token",
                        [&](bool a) { nothing = a; });
    ASSERT_TRUE(main->runUntil([&] { return nothing.has_value(); }));
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(resolutionErrors.size(), 2u);
}

TEST_F(LibraryDropTest, AnOldPhoneAppGetsTheAlertAndThePlayerIsNotAsked) {
    auto old = std::make_shared<TransferListViewModel>(TransferListViewModel::BridgeAccess{
        .socketPath = [path = socketPath] { return std::optional(path); },
        .keyPair = [] { return std::expected<Noise::KeyPair, KeyPairError>(TestSupport::newKeyPair()); },
        .makeClient = TransferListViewModel::BridgeAccess::standard().makeClient,
    });
    old->setDeviceState(AppFixtures::deviceState("Kitchen", 7817));
    std::vector<SyncItemType> alerts;
    old->setOutdatedAppAlertHandler([&](SyncItemType kind) { alerts.push_back(kind); });
    old->addDroppedItems({DroppedItemType::song("s1"), DroppedItemType::collection("COL")});
    main->runUntilIdle();
    EXPECT_EQ(alerts, std::vector{SyncItemType::albumCollection});
    EXPECT_TRUE(old->items().empty());
    EXPECT_TRUE(player.requests().empty());

    // The same drop to an app that takes collections goes to the player.
    old->setDeviceState(AppFixtures::deviceState("Kitchen", 7818));
    old->addDroppedItems({DroppedItemType::collection("COL")});
    ASSERT_TRUE(main->runUntil([&] { return !player.requests().empty(); }));
    EXPECT_EQ(alerts.size(), 1u);
}

TEST_F(LibraryDropTest, WithoutThePlayerTheLibraryTaskEndsAtTheTokenRequest) {
    std::weak_ptr<BridgeClient> made;
    auto alone = std::make_shared<TransferListViewModel>(TransferListViewModel::BridgeAccess{
        .socketPath = [path = folder / "nobody"] { return std::optional(path); },
        .keyPair = [] { return std::expected<Noise::KeyPair, KeyPairError>(TestSupport::newKeyPair()); },
        .makeClient =
            [&made](const std::string& path, Noise::KeyPair keyPair) {
                auto client = std::make_shared<BridgeClient>(path, std::move(keyPair));
                made = client;
                return client;
            },
    });
    alone->setDeviceState(AppFixtures::deviceState("Kitchen"));
    alone->addDroppedItems(
        {DroppedItemType::song("s1"), DroppedItemType::file(Foundation::URL::fileURL("/nowhere/a.mp3"))});
    EXPECT_EQ(alone->items().size(), 1u); // the file, at once
    // The task holds the client until it ends, at the failed token request.
    ASSERT_FALSE(made.expired());
    ASSERT_TRUE(main->runUntil([&] { return made.expired(); }));
    main->runUntilIdle();
    ASSERT_EQ(alone->items().size(), 1u);
    EXPECT_EQ(alone->items()[0]->title(), "a.mp3");
}

} // namespace
