// Desktop-library items entering the list: a drop's songs, albums and playlists resolved through
// the fake desktop player and uploaded to the fake phone, a sync session's items, the old phone
// app that is refused collections before the player is asked anything, and the library items of
// a drop whose phone is chosen again (or whose window closes) before they have entered.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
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
#include "TestSupport/Wait.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace Sonavel_Transfer;
using SonavelConnect::SyncItemType;
using SonavelConnect::TransferTask;

namespace {

// A bridge client whose look-ups of albums, playlists and collections wait, while it holds them,
// until the test lets them go; songs are looked up at once. Any thread (song providers look up on
// the engine's workers).
class HeldGroupLookupBridge final : public BridgeClient {
public:
    HeldGroupLookupBridge(const std::string& socketPath, Noise::KeyPair keyPair, bool holding)
        : BridgeClient(socketPath, std::move(keyPair)), holding_(holding) {}

    void libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                       const std::set<std::string>& playlists, const std::set<std::string>& collections,
                       const std::string& authToken,
                       Completion<SonavelConnectModels::LibraryLookupResponse> completion) override {
        {
            std::lock_guard lock(mutex_);
            if (holding_ && songs.empty()) {
                held_.push_back([this, albums, playlists, collections, authToken, completion = std::move(completion)] {
                    BridgeClient::libraryLookup({}, albums, playlists, collections, authToken, completion);
                });
                return;
            }
        }
        BridgeClient::libraryLookup(songs, albums, playlists, collections, authToken, std::move(completion));
    }

    std::size_t heldCount() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Sends what was held, and every later look-up at once.
    void release() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            held = std::exchange(held_, {});
        }
        for (auto& lookup : held) lookup();
    }

private:
    mutable std::mutex mutex_;
    bool holding_;
    std::vector<std::function<void()>> held_;
};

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

// ---- The phone chosen again (or the window closed) before a drop's library items have entered ----

TEST_F(LibraryDropTest, ADropsLibraryItemsAreListedFailedWhenItsPhoneIsChosenAgainAndRetrySendsThemToTheNewPhone) {
    // The window's first phone is out of reach; the phone chosen again is the fake phone. The
    // drop (songs, and in most cases an album and a playlist) is on its way at each of the
    // moments below when the window stops the first manager and takes a new one (or closes).
    // What the window does is done here to the list as the window does it. The rows fail as a
    // file of the drop fails (see ListViewModelTest.ADropGoesToTheManagerOfItsMoment...): with
    // transferStoppedError().
    ASSERT_TRUE(main->runUntil([&] { return device->info().has_value(); }));
    model->setDeviceState(DeviceState::noDevice()); // the fixture's list takes no part

    enum class When {
        beforeLookup, // the drop waited behind another, which ends after the phone was chosen again
        tokenPending, // the player has the token request (the user is asked to approve it)
        resolving,    // the token came, the songs are listed, the album and playlist are looked up
    };
    enum class Then { phoneChosenAgain, windowClosed };
    struct Case {
        std::string name;
        std::string prefix; // of every identifier of the case, so that each case sends songs of its own
        When when;
        Then then;
        bool songsOnly = false;
        bool tokenBeforeRetry = true; // whether the player was asked for a token before the Retry
    };
    const std::vector<Case> cases = {
        {"songs alone, phone chosen again before the lookup started", "A", When::beforeLookup, Then::phoneChosenAgain,
         true, false},
        {"songs, album and playlist, phone chosen again before the lookup started", "B", When::beforeLookup,
         Then::phoneChosenAgain},
        {"phone chosen again while the player asks for approval", "C", When::tokenPending, Then::phoneChosenAgain},
        {"songs alone, phone chosen again while the player asks for approval", "D", When::tokenPending,
         Then::phoneChosenAgain, true},
        {"phone chosen again while the album and playlist are resolved", "E", When::resolving, Then::phoneChosenAgain},
        {"window closed before the lookup started", "F", When::beforeLookup, Then::windowClosed, false, false},
        {"songs alone, window closed before the lookup started", "G", When::beforeLookup, Then::windowClosed, true,
         false},
        {"window closed while the player asks for approval", "H", When::tokenPending, Then::windowClosed},
        {"window closed while the album and playlist are resolved", "I", When::resolving, Then::windowClosed},
    };
    std::uint64_t dropId = 5'000'000;
    // One case; a failed assertion ends that case only.
    const auto runCase = [&](const Case& c) {
        const auto& p = c.prefix;
        player.editLibrary([&](FakeDesktopPlayer::Library& library) {
            for (const auto& id : {p + "s1", p + "s2", p + "p1"}) library.songs[id] = song(id);
            library.songs[p + "a1"] = song(p + "a1", "First", "Band");
            library.songs[p + "a2"] = song(p + "a2", "First", "Band");
            library.albums[p + "AL"] = {p + "AL",
                                        "First",
                                        "Band",
                                        {{p + "a1", "Title a1", "Band", {}}, {p + "a2", "Title a2", "Band", {}}},
                                        {}};
            library.playlists[p + "PL"] = {p + "PL", "Mix", {{p + "p1", "Title p1", "Artist", {}}}};
        });
        std::vector<DroppedItemType> dropped{DroppedItemType::song(p + "s1"), DroppedItemType::song(p + "s2")};
        std::set<std::string> libraryRows{p + "s1", p + "s2"};
        if (!c.songsOnly) {
            dropped.push_back(DroppedItemType::album(p + "AL"));
            dropped.push_back(DroppedItemType::playlist(p + "PL"));
            libraryRows.insert({p + "a1", p + "a2", p + "p1"});
        }

        // The bridge clients the list makes, to see how many and that none outlives the case.
        std::vector<std::weak_ptr<BridgeClient>> clients;
        std::shared_ptr<HeldGroupLookupBridge> held;
        auto access = TransferListViewModel::BridgeAccess::standard();
        access.socketPath = [path = socketPath] { return std::optional(path); };
        access.keyPair = [] { return std::expected<Noise::KeyPair, KeyPairError>(TestSupport::newKeyPair()); };
        access.makeClient = [&, holding = c.when == When::resolving](const std::string& path, Noise::KeyPair pair) {
            auto client = std::make_shared<HeldGroupLookupBridge>(path, std::move(pair), holding);
            clients.push_back(client);
            if (holding) held = client;
            return std::static_pointer_cast<BridgeClient>(client);
        };
        auto list = std::make_shared<TransferListViewModel>(access);
        list->setDeviceState(AppFixtures::deviceState("Old Phone"));
        list->updatePlaceholderPrompt();
        auto first = list->deviceState().manager();
        std::shared_ptr<SonavelConnect::TransferManager> second;
        const auto letGo = [&] {
            // What the window does: it stops the manager it lets go of, then takes the phone
            // chosen again, or, closing, none.
            first->stop();
            if (c.then == Then::phoneChosenAgain) {
                second = SonavelConnect::TransferManager::make(device);
                list->setDeviceState(DeviceState::deviceSelected(second));
                second->reconnect();
            } else {
                list->setDeviceState(DeviceState::noDevice());
            }
            list->updatePlaceholderPrompt();
        };
        const auto tokensBefore = player.tokenRequests();
        const auto libraryRequests = [&] {
            return std::ranges::count(player.requests(), std::string("/v0/library"),
                                      [](const auto& r) { return r.path; });
        };
        const auto libraryRequestsBefore = libraryRequests();

        switch (c.when) {
        case When::beforeLookup: {
            // An earlier drop whose folders are still being walked holds this one.
            const auto walking = ++dropId;
            list->addDroppedItems(DroppedItemsBatch{.drop = walking, .items = {}, .first = true, .last = false});
            list->addDroppedItems(DroppedItemsBatch{.drop = ++dropId, .items = dropped});
            main->runUntilIdle();
            ASSERT_EQ(list->rowCount(), 0u) << "the drop waits behind the walk";
            letGo();
            list->addDroppedItems(DroppedItemsBatch{.drop = walking, .items = {}, .first = false, .last = true});
            break;
        }
        case When::tokenPending:
            list->addDroppedItems(DroppedItemsBatch{.drop = ++dropId, .items = dropped});
            // The main queue does not run: whatever the player answers waits there.
            ASSERT_TRUE(TestSupport::waitUntil([&] { return player.tokenRequests() == tokensBefore + 1; }));
            ASSERT_EQ(list->rowCount(), 0u) << "nothing is listed while the token is pending";
            letGo();
            break;
        case When::resolving:
            list->addDroppedItems(DroppedItemsBatch{.drop = ++dropId, .items = dropped});
            ASSERT_TRUE(main->runUntil([&] { return held && held->heldCount() == 1; }));
            ASSERT_EQ(list->rowCount(), 2u) << "the songs are listed while the album is looked up";
            letGo();
            held->release();
            break;
        }

        const auto listedRows = [&] {
            std::set<std::string> ids;
            for (const auto& row : list->items()) ids.insert(row->persistentId());
            return ids;
        };
        if (c.then == Then::windowClosed) {
            // Nothing more is listed: only what had entered before the window closed (the songs
            // whose token had come), failed by the stop.
            std::set<std::string> before;
            if (c.when == When::resolving) before = {p + "s1", p + "s2"};
            // The lookup holds the list until it has ended.
            ASSERT_TRUE(main->runUntil([&] { return list.use_count() == 1; }));
            main->runUntilIdle();
            EXPECT_EQ(listedRows(), before);
            EXPECT_EQ(list->rowCount(), before.size());
            for (const auto& row : list->items()) EXPECT_EQ(row->status(), TransferTask::Status::failure);
            EXPECT_EQ(player.tokenRequests(), tokensBefore + (c.tokenBeforeRetry ? 1 : 0));
            EXPECT_EQ(libraryRequests() > libraryRequestsBefore, c.when == When::resolving)
                << "only a lookup under way went out";
            if (c.when == When::beforeLookup) {
                EXPECT_TRUE(clients.empty()) << "no client for a closed window";
            }
        } else {
            ASSERT_TRUE(main->runUntil([&] { return listedRows() == libraryRows; }, std::chrono::seconds(20)))
                << list->rowCount() << " rows listed";
            main->runUntilIdle();
            EXPECT_EQ(list->rowCount(), libraryRows.size());
            // Every row failed as the drop's files do: the same error, the same look, and none of
            // them went to the phone chosen again by itself.
            const auto stopped = SonavelConnect::transferStoppedError();
            for (std::size_t r = 0; r < list->rowCount(); ++r) {
                const auto& row = list->items()[r];
                SCOPED_TRACE(row->persistentId());
                EXPECT_EQ(row->status(), TransferTask::Status::failure);
                ASSERT_TRUE(row->error());
                EXPECT_EQ(row->error()->nsError().domain, stopped.domain);
                EXPECT_EQ(row->error()->nsError().code, stopped.code);
                EXPECT_EQ(row->error()->localizedDescription(), stopped.localizedDescription());
                EXPECT_EQ(list->rowLook(r).state, TransferItemCellViewModel::State::error);
            }
            EXPECT_TRUE(second->tasks().empty());
            EXPECT_EQ(player.tokenRequests(), tokensBefore + (c.tokenBeforeRetry ? 1 : 0))
                << "songs alone are listed without asking the player";

            // "Retry Failed Transfers" on every row sends them to the phone chosen again.
            std::set<std::size_t> all;
            for (std::size_t r = 0; r < list->rowCount(); ++r) all.insert(r);
            const auto menu = list->contextMenu(0, all);
            ASSERT_TRUE(menu && menu->enabled);
            list->handleRetryFailedItems(menu->targets);
            EXPECT_EQ(second->tasks().size(), list->rowCount());
            ASSERT_TRUE(main->runUntil([&] {
                return std::ranges::all_of(list->items(),
                                           [](const auto& t) { return TransferTask::isFinished(t->status()); });
            }));
            for (const auto& row : list->items()) {
                SCOPED_TRACE(row->persistentId());
                EXPECT_EQ(row->status(), TransferTask::Status::success)
                    << (row->error() ? row->error()->localizedDescription() : "");
                std::ifstream stored(phone->songFolder(row->persistentId()) / "audio.mp3", std::ios::binary);
                ASSERT_TRUE(stored) << "nothing stored";
                const std::string got{std::istreambuf_iterator<char>(stored), {}};
                EXPECT_TRUE(got == contents.at(row->persistentId())) << "stored bytes differ";
            }
            // The songs listed without a token asked for one when Retry sent them, once for all.
            EXPECT_EQ(player.tokenRequests(), tokensBefore + 1);
        }

        // Nothing of the case outlives it: the list, the manager it let go of, the clients.
        const std::weak_ptr<TransferListViewModel> weakList = list;
        const std::weak_ptr<SonavelConnect::TransferManager> weakFirst = first;
        list.reset();
        second.reset();
        held.reset();
        first.reset();
        // A client's last connection may let go of it on a network thread: polled as well.
        ASSERT_TRUE(TestSupport::pumpAndPollUntil(*main, [&] {
            return weakList.expired() && weakFirst.expired() &&
                   std::ranges::all_of(clients, [](const auto& client) { return client.expired(); });
        })) << "something of the case was kept";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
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
