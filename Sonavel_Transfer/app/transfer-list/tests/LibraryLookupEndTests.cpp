// How a drop's library lookup ends: a lookup whose continuation throws still ends, so that the
// window's later drops enter; and what the lookup holds (the list, the manager) is let go on the
// main queue, never on the thread that answered it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace Sonavel_Transfer;
using SonavelConnect::TransferTask;

namespace {

// A phone that reaches no network and whose token requests never end, so that its manager asks
// nothing of other threads while a test watches what they post.
class QuietDevice final : public SonavelConnect::TransferDevice {
public:
    QuietDevice()
        : TransferDevice(std::make_shared<SonavelConnect::ConnectClient>(
                             std::make_shared<SonavelConnect::UnixSocketTransport>("/nonexistent/sonavel-phone"),
                             Noise::KeyPair{}),
                         "Quiet Phone", "QuietPhone_1") {}
    void requestToken(const std::string&, const std::set<SonavelConnectModels::TokenScope>&,
                      TokenCompletion completion) override {
        held_.push_back(std::move(completion));
    }

private:
    std::vector<TokenCompletion> held_;
};

// Stands in for a lookup step that fails by throwing: a bridge client whose look-up of albums
// throws (songs are looked up as usual).
struct LookupThrew : std::runtime_error {
    LookupThrew() : std::runtime_error("the album look-up threw") {}
};
class ThrowingAlbumsBridge final : public BridgeClient {
public:
    using BridgeClient::BridgeClient;
    void libraryLookup(const std::set<std::string>& songs, const std::set<std::string>& albums,
                       const std::set<std::string>& playlists, const std::set<std::string>& collections,
                       const std::string& authToken,
                       Completion<SonavelConnectModels::LibraryLookupResponse> completion) override {
        if (!albums.empty()) throw LookupThrew();
        BridgeClient::libraryLookup(songs, albums, playlists, collections, authToken, std::move(completion));
    }
};

// A main queue over a manual one whose posts from other threads wait, once posted, until the
// test opens the gate: the thread that answered a request is held right after it has handed its
// work to the main queue, with everything it still owns, while the test runs that work.
class GatedMainQueue final : public Foundation::MainQueue {
public:
    explicit GatedMainQueue(std::shared_ptr<Foundation::ManualMainQueue> inner) : inner_(std::move(inner)) {}
    ~GatedMainQueue() override { open(); }

    void post(Work work) override {
        inner_->post(std::move(work));
        if (inner_->isMainThread()) return;
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        // Bounded, so that a failing test cannot hold a thread for good.
        changed_.wait_for(lock, TestSupport::defaultTimeout, [&] { return open_; });
        --held_;
    }
    bool isMainThread() const override { return inner_->isMainThread(); }
    Clock::time_point now() const override { return inner_->now(); }

    std::size_t heldThreads() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

protected:
    Foundation::Cancellable startTimer(Duration delay, Duration interval, Work fire) override {
        if (interval == Duration::zero()) return inner_->scheduleTimer(delay, std::move(fire));
        return inner_->scheduleRepeatingTimer(interval, std::move(fire));
    }

private:
    std::shared_ptr<Foundation::ManualMainQueue> inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    bool open_ = false;
};

// A list that records the thread it is destroyed on.
class WatchedList final : public TransferListViewModel {
public:
    WatchedList(BridgeAccess access, std::shared_ptr<std::thread::id> destroyedOn)
        : TransferListViewModel(std::move(access)), destroyedOn_(std::move(destroyedOn)) {}
    ~WatchedList() override { *destroyedOn_ = std::this_thread::get_id(); }

private:
    std::shared_ptr<std::thread::id> destroyedOn_;
};

TransferListViewModel::BridgeAccess bridgeAt(const std::string& socketPath) {
    auto access = TransferListViewModel::BridgeAccess::standard();
    access.socketPath = [socketPath] { return std::optional(socketPath); };
    access.keyPair = [] { return std::expected<Noise::KeyPair, KeyPairError>(TestSupport::newKeyPair()); };
    return access;
}

TEST(LibraryLookupEnd, ALookupWhoseContinuationThrowsStillEndsAndTheNextDropEnters) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    TestSupport::TempDir folder{"lookup-end"};
    const std::string socketPath = folder / "connect";
    FakeDesktopPlayer::FakeDesktopPlayer player{TestSupport::newKeyPair()};
    ASSERT_TRUE(player.server().listenUnix(socketPath));
    player.server().start();
    player.editLibrary([&](FakeDesktopPlayer::Library& library) {
        library.songs["s1"] = FakeDesktopPlayer::librarySong("s1", folder.write("s1.mp3", "audio").string());
    });

    auto access = bridgeAt(socketPath);
    access.makeClient = [](const std::string& path, Noise::KeyPair pair) -> std::shared_ptr<BridgeClient> {
        return std::make_shared<ThrowingAlbumsBridge>(path, std::move(pair));
    };
    auto model = std::make_shared<TransferListViewModel>(access);
    model->setDeviceState(
        DeviceState::deviceSelected(SonavelConnect::TransferManager::make(std::make_shared<QuietDevice>())));
    model->updatePlaceholderPrompt();

    // The album's look-up throws on the main queue, in the continuation of the token's answer.
    model->addDroppedItems({DroppedItemType::album("AL")});
    bool threw = false;
    try {
        main->runUntil([] { return false; });
    } catch (const LookupThrew&) {
        threw = true;
    }
    ASSERT_TRUE(threw);

    // The drop after it is not held by it.
    model->addDroppedItems({DroppedItemType::song("s1")});
    ASSERT_TRUE(main->runUntil([&] {
        return model->rowCount() == 1 && model->items()[0]->status() == TransferTask::Status::awaitingSchedule;
    })) << "the later drop did not enter";
    EXPECT_EQ(model->items()[0]->persistentId(), "s1");
    model.reset();
    main->runUntilIdle();
}

TEST(LibraryLookupEnd, TheListAndTheManagerAreLetGoOnTheMainQueue) {
    // The thread that answers the token request is held once it has posted its continuation,
    // until the continuation and the end of the lookup have run and the test has let go of the
    // list: only then does that thread release the closure it was called with. That closure
    // must hold nothing by then, so the list (and with it the manager) goes on the main thread.
    auto manual = std::make_shared<Foundation::ManualMainQueue>();
    auto gated = std::make_shared<GatedMainQueue>(manual);
    Foundation::MainQueue::ScopedCurrent scope{gated};
    TestSupport::TempDir folder{"lookup-thread"};
    // Nobody listens there: the token request fails, on a worker thread.
    auto destroyedOn = std::make_shared<std::thread::id>();
    auto model = std::make_shared<WatchedList>(bridgeAt(folder / "connect"), destroyedOn);
    model->setDeviceState(
        DeviceState::deviceSelected(SonavelConnect::TransferManager::make(std::make_shared<QuietDevice>())));
    model->updatePlaceholderPrompt();

    model->addDroppedItems({DroppedItemType::song("s1")});
    // The answer's continuation is posted, its thread held; then everything posted has run.
    ASSERT_TRUE(manual->runUntil([&] { return gated->heldThreads() == 1 && manual->pendingCount() == 0; }));
    manual->runUntilIdle();
    const std::weak_ptr<TransferListViewModel> watched = model;
    model.reset();
    gated->open();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return watched.expired() && gated->heldThreads() == 0; }));
    EXPECT_EQ(*destroyedOn, std::this_thread::get_id()) << "the list was destroyed off the main thread";
    manual->runUntilIdle();
}

} // namespace
