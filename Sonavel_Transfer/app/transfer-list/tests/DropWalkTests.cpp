// Where a drop's folders are walked and what a walk or a take that fails does: walks hung on a
// dead mount hold only their own window's later drops (another window's drop and a key-pair read
// still run), and a walk or a take that throws ends its drop, so the window's later drops enter.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "ListFixtures.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/TempDir.hpp"
#include "transfer-list/model/DropTarget.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"

using namespace Sonavel_Transfer;

namespace {

std::string fileURL(const std::string& path, bool folder = false) {
    return Foundation::URL::fileURL(path, folder).absoluteString();
}

bool namesFileUnder(const DroppedItemType& item, std::string_view folder) {
    return item.kind() == DroppedItemType::Kind::file && item.url().path().starts_with(folder);
}

// A dead network mount: walking anything below "/hung/" blocks until the mount is released, as a
// stat on a hard NFS mount whose server is gone does. Released when it goes, whatever the test's
// outcome, so that no walk is left blocked behind it.
class HungMount {
public:
    ~HungMount() { release(); }

    DropTarget::Walk walk() {
        return [state = state_](const DroppedItemType& item) -> std::vector<DroppedItemType> {
            if (!namesFileUnder(item, "/hung/")) return expandDroppedItem(item);
            {
                std::lock_guard lock(state->mutex);
                ++state->entered;
            }
            state->changed.notify_all();
            state->released.wait();
            return {};
        };
    }
    // How many walks have reached the mount so far (each then blocks until release()).
    int entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered;
    }
    // Waits (generously bounded) until `count` walks have reached the mount.
    bool waitUntilEntered(int count) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->entered >= count; });
    }
    void release() {
        if (!std::exchange(released_, true)) state_->release.set_value();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int entered = 0;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool released_ = false;
};

// One window's drop target and what reached its handler.
struct Window {
    DropTarget target;
    std::vector<DroppedItemsBatch> batches;

    Window() {
        target.setHandleDroppedItems([this](const DroppedItemsBatch& batch) { batches.push_back(batch); });
    }
    std::size_t dropsEnded() const {
        return static_cast<std::size_t>(std::ranges::count_if(batches, [](const auto& b) { return b.last; }));
    }
};

} // namespace

// More drops hang than any pool has threads, in as many windows as the walk pool can take less
// one: another window's folder is still walked, and a key-pair read (which reads on the blocking
// pool, KeyPair::loader()) still runs. Each hung window holds one walk thread; its later drops
// wait for it and come in their order once the mount answers.
TEST(DropWalks, HungWalksHoldOnlyTheirOwnWindowsLaterDrops) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    HungMount mount;

    const std::size_t hungWindows = Foundation::ThreadPool::fileWalkThreads - 1;
    const std::size_t dropsEach =
        std::max(Foundation::ThreadPool::blockingWorkThreads, Foundation::ThreadPool::fileWalkThreads) + 1;
    std::vector<std::unique_ptr<Window>> hung;
    for (std::size_t w = 0; w < hungWindows; ++w) {
        auto& window = *hung.emplace_back(std::make_unique<Window>());
        window.target.setWalk(mount.walk());
        for (std::size_t d = 0; d < dropsEach; ++d)
            ASSERT_TRUE(window.target.performDrop({{"text/uri-list", fileURL("/hung/" + std::to_string(d), true)}}));
    }
    // Every hung window has one walk at the mount; the others wait behind it, holding no thread.
    ASSERT_TRUE(mount.waitUntilEntered(static_cast<int>(hungWindows)));

    TestSupport::TempDir folder{"drop-walks"};
    std::filesystem::create_directories(folder.path() / "album");
    std::ofstream(folder.path() / "album" / "song.mp3") << "x";
    Window other;
    other.target.setWalk(mount.walk());
    ASSERT_TRUE(other.target.performDrop({{"text/uri-list", fileURL((folder.path() / "album").string(), true)}}));
    const bool walked = main->runUntil([&] { return other.dropsEnded() == 1; });
    EXPECT_TRUE(walked) << "another window's drop is walked";
    if (walked) {
        EXPECT_EQ(
            other.batches.back().items,
            std::vector{DroppedItemType::file(Foundation::URL::fileURL((folder.path() / "album/song.mp3").string()))});
    }

    auto loader = KeyPairLoader::make([] { return KeyPairLoader::Result(Noise::KeyPair{}); },
                                      Foundation::ThreadPool::blockingWork());
    bool read = false;
    auto reading = loader->whenRead(main, [&](KeyPairLoader::Result result) { read = result.has_value(); });
    EXPECT_TRUE(main->runUntil([&] { return read; })) << "a key-pair read runs";

    EXPECT_EQ(mount.entered(), static_cast<int>(hungWindows)) << "one walk a window at a time";
    for (const auto& window : hung) EXPECT_EQ(window->dropsEnded(), 0u);

    // The mount answers: every window's drops end, one after another, in the order they were made.
    mount.release();
    ASSERT_TRUE(main->runUntil([&] {
        return std::ranges::all_of(hung, [&](const auto& window) { return window->dropsEnded() == dropsEach; });
    }));
    for (const auto& window : hung) {
        std::vector<std::uint64_t> announced, ended;
        for (const auto& batch : window->batches) (batch.first ? announced : ended).push_back(batch.drop);
        EXPECT_EQ(ended, announced);
    }
}

// A drop of a window whose walk or take throws still ends: the files that could be had are in
// the list, the failure is logged, and the window's next drop enters.
TEST(DropWalks, AWalkOrATakeThatThrowsEndsItsDropAndTheNextOneEnters) {
    struct Row {
        const char* name;
        bool walkThrows;
        bool takeThrows;
        // What the manager is given in the end, when the case says; the later drop's file always.
        std::optional<std::vector<std::string>> queued;
        const char* logged; // a part of the line that says what was left out
    };
    const Row table[] = {
        {"a walk that throws", true, false, std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}, "/dead/folder"},
        {"a take that throws", false, true, std::nullopt, "not all taken"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto main = std::make_shared<Foundation::ManualMainQueue>();
        Foundation::MainQueue::ScopedCurrent scope{main};
        {
            SystemLog::MemoryRecorder log;
            auto model = AppFixtures::listFor("Kitchen");
            const auto manager = model->deviceState().manager();

            DropTarget view;
            // Each walk runs on a thread of its own, which outlives what the job throws, as a pool's does.
            view.setWorker([](std::function<void()> job) {
                std::thread([&job] {
                    try {
                        job();
                    } catch (...) {
                    }
                }).join();
            });
            view.setWalk([&](const DroppedItemType& item) -> std::vector<DroppedItemType> {
                if (row.walkThrows && namesFileUnder(item, "/dead/")) throw std::runtime_error("input/output error");
                return {item};
            });
            view.setHandleDroppedItems([&](const DroppedItemsBatch& batch) { model->addDroppedItems(batch); });
            bool thrown = false;
            auto rows = model->observeRows([&](const TransferListRowChange&) {
                if (row.takeThrows && !std::exchange(thrown, true)) throw std::runtime_error("the view failed");
            });
            // A turn of the main loop that throws is counted and the loop goes on: it must not happen.
            std::size_t turnsThrown = 0;
            const auto runTurns = [&] {
                for (;;) {
                    try {
                        if (main->runUntilIdle() == 0) return;
                    } catch (...) {
                        ++turnsThrown;
                    }
                }
            };

            ASSERT_TRUE(
                view.performDrop({{"text/uri-list", fileURL("/music/a.mp3") + "\r\n" + fileURL("/dead/folder", true) +
                                                        "\r\n" + fileURL("/music/b.mp3")}}));
            runTurns();
            ASSERT_TRUE(view.performDrop({{"text/uri-list", fileURL("/music/c.mp3")}}));
            runTurns();

            EXPECT_EQ(turnsThrown, 0u);
            std::vector<std::string> queued;
            for (const auto& task : manager->tasks()) queued.push_back(task->title());
            EXPECT_TRUE(std::ranges::find(queued, "c.mp3") != queued.end()) << "the next drop enters";
            ASSERT_GE(model->rowCount(), 1u);
            EXPECT_EQ(model->items()[0]->title(), "c.mp3") << "at the top of the list";
            if (row.queued) {
                EXPECT_EQ(queued, *row.queued);
            }
            const auto messages = log.messages();
            EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) { return m.contains(row.logged); }))
                << "what was left out is logged";
        }
        // The phone the window had is let go of before the queue is drained.
        AppFixtures::drain(*main);
    }
}
