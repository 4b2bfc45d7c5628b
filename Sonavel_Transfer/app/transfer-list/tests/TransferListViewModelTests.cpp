// The transfer list's view models on a manual main queue: the cell's looks, the status line's
// sentences, the error popover's message, the retry menu's targets, the outdated-app rule, and
// the rows that drops and blocks of items make.

#include <gtest/gtest.h>

#include <filesystem>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/NSError.hpp"
#include "ListFixtures.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "transfer-list/model/DropTarget.hpp"
#include "transfer-list/model/ErrorPopoverViewModel.hpp"
#include "transfer-list/model/TransferItemCellViewModel.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "transfer-list/model/TransferStatusViewModel.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using SonavelConnect::ConnectionStatus;
using SonavelConnect::TransferTask;
using Status = TransferTask::Status;
using CellState = TransferItemCellViewModel::State;

namespace {

std::shared_ptr<TransferItem> item(const std::string& title, const std::string& subtitle = {}) {
    return AppFixtures::unavailableItem(title, subtitle);
}

std::vector<std::string> titles(const TransferListViewModel& model) {
    std::vector<std::string> out;
    for (const auto& task : model.items()) out.push_back(task->title());
    return out;
}

class ListViewModelTest : public ::testing::Test {
protected:
    // Runs the main queue until no item is still being prepared (dropped files that do not
    // exist fail there), so nothing is left running when the test ends.
    void settle(const TransferListViewModel& model) {
        ASSERT_TRUE(main->runUntil([&] {
            for (const auto& task : model.items()) {
                if (task->status() == Status::pending || task->status() == Status::preparing) return false;
            }
            return true;
        }));
    }

    void TearDown() override { AppFixtures::drain(*main); }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
};

DroppedItemType file(const std::string& path) { return DroppedItemType::file(Foundation::URL::fileURL(path)); }

} // namespace

// ---- The cell ----

TEST(TransferItemCell, EachTaskStatusHasItsLook) {
    struct Case {
        Status status;
        CellState state;
    };
    const Case cases[] = {
        {Status::pending, CellState::waiting},
        {Status::preparing, CellState::waiting},
        {Status::awaitingSchedule, CellState::inProgress},
        {Status::scheduling, CellState::inProgress},
        {Status::awaitingTransfer, CellState::waiting},
        {Status::transferring, CellState::inProgress},
        {Status::success, CellState::complete},
        {Status::failure, CellState::error},
        {Status::skipped, CellState::complete},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransferItemCellViewModel::state(c.status), c.state) << TransferTask::statusName(c.status);

    using Marks = TransferItemCellViewModel::Marks;
    const Marks busy{.progressShown = true, .progressAnimating = true};
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::waiting), busy);
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::inProgress), busy);
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::error), Marks{.errorButtonShown = true});
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::complete), Marks{.checkMarkShown = true});
}

TEST(TransferItemCell, TextsAreTrimmedOfSpacesAndLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Song\n", "Song"},
        {"   ", ""},
        {"", ""},
        {"\t\r\nA  B\u00A0\u2028", "A  B"},
        {"\u3000Caf\u00E9 \u2003", "Caf\u00E9"},
        {"inner\nline", "inner\nline"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(TransferItemCellViewModel::trimmed(in), out) << in;
}

TEST_F(ListViewModelTest, ACellFollowsItsTaskThroughTheMainQueueAndOnlyTheLatestOne) {
    auto first = item("  First \n", " by someone ");
    first->setStatus(Status::success);
    auto cell = std::make_shared<TransferItemCellViewModel>();
    int changes = 0;
    cell->setObserver([&] { ++changes; });
    cell->configure(first);
    // Nothing during the call: the values come on the queue's next turn.
    EXPECT_EQ(cell->title(), "");
    EXPECT_EQ(changes, 0);
    main->runUntilIdle();
    EXPECT_EQ(cell->title(), "First");
    EXPECT_EQ(cell->subtitle(), "by someone");
    EXPECT_EQ(cell->state(), CellState::complete);
    EXPECT_TRUE(cell->marks().checkMarkShown);
    EXPECT_FALSE(cell->marks().progressShown);

    auto second = item("Second");
    cell->configure(second);
    main->runUntilIdle();
    first->finish(Status::failure, std::nullopt);
    main->runUntilIdle();
    EXPECT_EQ(cell->title(), "Second");
    EXPECT_EQ(cell->state(), CellState::waiting);

    for (auto s : {Status::preparing, Status::awaitingSchedule, Status::scheduling, Status::awaitingTransfer,
                   Status::transferring}) {
        second->setStatus(s);
        main->runUntilIdle();
        EXPECT_TRUE(cell->marks().progressAnimating) << TransferTask::statusName(s);
    }
    second->finish(Status::failure, std::nullopt);
    main->runUntilIdle();
    EXPECT_TRUE(cell->marks().errorButtonShown);

    int clicks = 0;
    cell->handleClickErrorButton(); // the default does nothing
    cell->handleSelectErrorButton = [&] { ++clicks; };
    cell->handleClickErrorButton();
    EXPECT_EQ(clicks, 1);
}

// ---- The status line ----

TEST(TransferStatusLine, SaysWhatToDoNextOrHowFarTheTransfersHaveCome) {
    struct Case {
        std::optional<std::string> device;
        ConnectionStatus status;
        std::pair<int, int> progress;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, ConnectionStatus::connected, {3, 5}, "Connect a device to begin sending files."},
        {std::nullopt, ConnectionStatus::connecting, {0, 0}, "Connect a device to begin sending files."},
        {"Studio Phone", ConnectionStatus::connecting, {3, 5}, "Connecting..."},
        {"Studio Phone", ConnectionStatus::connected, {0, 0}, "Waiting for files..."},
        {"Studio Phone", ConnectionStatus::connected, {3, 5}, "Imported 3 of 5"},
        {"Studio Phone", ConnectionStatus::connected, {1000, 12345}, "Imported 1000 of 12345"},
        {"Studio Phone", ConnectionStatus::disconnected, {0, 0}, "Reconnect Studio Phone to start sending files."},
        {"Studio Phone", ConnectionStatus::disconnected, {2, 5}, "Reconnect Studio Phone to continue sending files."},
    };
    for (const auto& c : cases) EXPECT_EQ(transferStatusText(c.device, c.status, c.progress), c.text) << c.text;
}

TEST_F(ListViewModelTest, TheStatusLineReadsTheDevicesNameAtItsUpdateOnly) {
    auto manager = AppFixtures::deviceState("Kitchen").manager();
    TransferStatusViewModel line;
    line.deviceState = DeviceState::deviceSelected(manager);
    line.updateStatus(); // before the view exists: nothing
    EXPECT_EQ(line.statusText(), "");
    line.viewDidLoad();
    EXPECT_EQ(line.statusText(), "Reconnect Kitchen to start sending files.");
    // The name changes without an update: the line keeps the old one until the next.
    static_cast<AppFixtures::ReportedDevice&>(*manager->device()).rename("Den");
    EXPECT_EQ(line.statusText(), "Reconnect Kitchen to start sending files.");
    line.updateStatus();
    EXPECT_EQ(line.statusText(), "Reconnect Den to start sending files.");
    main->runUntilIdle();
}

// ---- The error popover ----

TEST(ErrorPopover, ShowsTheErrorOrUnknownErrorOnceItsViewExists) {
    EXPECT_EQ(errorPopoverMessage(std::nullopt), "Unknown error");
    EXPECT_EQ(errorPopoverMessage(Foundation::Error(Foundation::NSError("d", 1, "Non-200 status code"))),
              "Non-200 status code");

    ErrorPopoverViewModel popover;
    popover.error = Foundation::Error(Foundation::NSError("d", 1, "The phone is full"));
    popover.updateMessage();
    EXPECT_EQ(popover.message(), "");
    popover.viewDidLoad();
    EXPECT_EQ(popover.message(), "The phone is full");
    popover.error.reset();
    popover.updateMessage();
    EXPECT_EQ(popover.message(), "Unknown error");
    popover.handleRetryButtonClick(); // the default does nothing
    int retries = 0;
    popover.handleRetry = [&] { ++retries; };
    popover.handleRetryButtonClick();
    EXPECT_EQ(retries, 1);
}

// ---- The retry menu ----

TEST(RetryMenu, TargetsTheSelectionWhenItHoldsTheClickedRowElseTheClickedRow) {
    struct Case {
        std::optional<std::size_t> clicked;
        std::set<std::size_t> selected;
        std::vector<std::size_t> targets;
    };
    const Case cases[] = {
        {1, {}, {1}}, {1, {0, 2}, {1}}, {1, {0, 1, 3}, {0, 1, 3}}, {3, {3, 0}, {0, 3}}, {std::nullopt, {0, 1}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(retryTargetRows(c.clicked, c.selected), c.targets);
}

TEST_F(ListViewModelTest, TheRetryItemIsEnabledOnlyWhenATargetFailedAndRetriesOnlyTheFailed) {
    auto model = AppFixtures::listFor("Kitchen");
    auto done = item("done"), failed = item("failed"), waiting = item("waiting");
    done->setStatus(Status::success);
    failed->finish(Status::failure, std::nullopt);
    waiting->setStatus(Status::awaitingSchedule);
    model->addItems({done, failed, waiting});
    ASSERT_EQ(titles(*model), (std::vector<std::string>{"done", "failed", "waiting"}));

    EXPECT_FALSE(model->contextMenu(std::nullopt, {0, 1}).has_value());
    auto outside = model->contextMenu(0, {1, 2});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->title, "Retry Failed Transfers");
    EXPECT_FALSE(outside->enabled);
    EXPECT_EQ(outside->targets, (std::vector<std::shared_ptr<TransferTask>>{done}));

    auto inside = model->contextMenu(2, {0, 1, 2});
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->enabled);
    EXPECT_EQ(inside->targets.size(), 3u);
    model->handleRetryFailedItems(inside->targets);
    EXPECT_EQ(done->status(), Status::success);
    EXPECT_EQ(waiting->status(), Status::awaitingSchedule);
    EXPECT_NE(failed->status(), Status::failure);
    EXPECT_EQ(model->items().size(), 3u); // a retried item keeps its row
    settle(*model);
}

// ---- The outdated-app rule ----

TEST(OutdatedAppRule, RefusesCollectionsToPhoneApps7817AndOlder) {
    struct Case {
        std::string appName;
        std::int64_t version;
        bool withCollection;
        bool refused;
    };
    const Case cases[] = {
        {"co.quillstream.sonavel-ios", 7817, true, true},
        {"co.quillstream.sonavel-ios", 7818, true, false},
        {"co.quillstream.sonavel-ios", -1, true, true},
        {"co.quillstream.sonavel-ios", 7817, false, false},
        {"co.quillstream.sonavel-ios-internal", 7000, true, false},
    };
    for (const auto& c : cases) {
        SonavelConnectModels::DeviceInfo info;
        info.appName = c.appName;
        info.appVersion = c.version;
        std::vector<DroppedItemType> items{file("/music/a.mp3"), DroppedItemType::album("AL")};
        if (c.withCollection) items.push_back(DroppedItemType::collection("COL"));
        EXPECT_EQ(droppedItemsNeedCollectionsUpdate(info, items), c.refused) << c.appName << " " << c.version;
    }
}

TEST_F(ListViewModelTest, ADropBreakingTheRuleShowsTheAlertAndAddsNothingFilesIncluded) {
    for (const auto& [version, refused] : {std::pair{7817, true}, std::pair{7818, false}}) {
        auto model = AppFixtures::listFor("Kitchen", version);
        std::vector<SonavelConnect::SyncItemType> alerts;
        model->showOutdatedAppAlert = [&](SonavelConnect::SyncItemType kind) { alerts.push_back(kind); };
        model->addDroppedItems({DroppedItemType::collection("COL"), file("/nowhere/song.mp3")});
        if (refused) {
            EXPECT_EQ(alerts, std::vector{SonavelConnect::SyncItemType::albumCollection});
            EXPECT_TRUE(model->items().empty());
        } else {
            EXPECT_TRUE(alerts.empty());
            EXPECT_EQ(titles(*model), std::vector<std::string>{"song.mp3"});
        }
        settle(*model);
    }
}

// ---- Rows ----

TEST_F(ListViewModelTest, DropsPutTheirFilesOnTopAsOneBlockInOrderAndSkipUnsupportedOnes) {
    auto model = AppFixtures::listFor("Kitchen");
    int changes = 0;
    auto observation = model->observe([&] { ++changes; });
    EXPECT_TRUE(model->showsPlaceholderPrompt());
    EXPECT_FALSE(model->usesAlternatingRowBackgrounds());
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to send to Kitchen");

    model->addDroppedItems({file("/nowhere/A.mp3"), file("/nowhere/B.FLAC"), file("/nowhere/notes.txt")});
    EXPECT_EQ(titles(*model), (std::vector<std::string>{"A.mp3", "B.FLAC"}));
    model->addDroppedItems({file("/nowhere/C.mp3")});
    EXPECT_EQ(titles(*model), (std::vector<std::string>{"C.mp3", "A.mp3", "B.FLAC"}));
    EXPECT_EQ(model->items()[1]->subtitle(), "/nowhere/A.mp3");
    EXPECT_EQ(model->deviceState().manager()->tasks().size(), 3u);
    EXPECT_FALSE(model->showsPlaceholderPrompt());
    EXPECT_TRUE(model->usesAlternatingRowBackgrounds());
    EXPECT_GE(changes, 2);
    settle(*model);
}

TEST_F(ListViewModelTest, AnItemIsInTheListOnceAndHandedToTheManagerOnce) {
    auto model = AppFixtures::listFor("Kitchen");
    auto a = item("a"), b = item("b");
    EXPECT_EQ(model->addItems({a, a, b}).size(), 2u);
    EXPECT_TRUE(model->addItems({b}).empty());
    auto c = item("c");
    EXPECT_EQ(model->addItems({c, a}).size(), 1u);
    EXPECT_EQ(titles(*model), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(model->row(b->uuid()), 2u);
    EXPECT_EQ(model->deviceState().manager()->tasks().size(), 3u);
    settle(*model);
}

TEST_F(ListViewModelTest, WithoutADeviceDropsAndSyncSessionsAreIgnored) {
    auto model = std::make_shared<TransferListViewModel>(AppFixtures::noBridge());
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to start");
    EXPECT_EQ(model->statusText(), "Connect a device to begin sending files.");
    model->addDroppedItems({file("/nowhere/A.mp3")});
    std::optional<bool> added;
    model->addSyncItems({{SonavelConnect::SyncItemType::song, "s", "S", ""}}, nullptr, "token",
                        [&](bool a) { added = a; });
    EXPECT_FALSE(added.has_value()); // answered on the main queue, never inline
    main->runUntilIdle();
    EXPECT_EQ(added, false);
    EXPECT_TRUE(model->items().empty());
}

TEST_F(ListViewModelTest, TheWindowsPushesReachTheStatusLineAndThePrompt) {
    auto model = std::make_shared<TransferListViewModel>(AppFixtures::noBridge());
    model->setDeviceState(AppFixtures::deviceState("Studio Phone"));
    model->updatePlaceholderPrompt();
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to send to Studio Phone");
    EXPECT_EQ(model->statusText(), "Reconnect Studio Phone to start sending files.");
    model->setConnectionStatus(ConnectionStatus::connected);
    model->setTransferProgress({3, 5});
    EXPECT_EQ(model->statusText(), "Imported 3 of 5");
    model->setDeviceState(DeviceState::noDevice());
    model->updatePlaceholderPrompt();
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to start");
    EXPECT_EQ(model->statusText(), "Connect a device to begin sending files.");
}

TEST_F(ListViewModelTest, TheErrorButtonOpensThePopoverWhoseRetryClosesItAndRetriesTheItem) {
    auto model = AppFixtures::listFor("Kitchen");
    auto failed = item("failed");
    failed->finish(Status::failure, Foundation::Error(Foundation::NSError("d", 2, "Non-200 status code")));
    model->addItems({failed});
    std::shared_ptr<ErrorPopoverViewModel> shown;
    model->showErrorPopover = [&](const Foundation::UUID& row, std::shared_ptr<ErrorPopoverViewModel> popover) {
        EXPECT_EQ(row, failed->uuid());
        shown = std::move(popover);
    };
    auto cell = model->makeCell(failed->uuid());
    ASSERT_TRUE(cell);
    cell->handleClickErrorButton();
    ASSERT_TRUE(shown);
    shown->viewDidLoad();
    EXPECT_EQ(shown->message(), "Non-200 status code");
    int closes = 0;
    shown->requestClose = [&] { ++closes; };
    shown->handleRetryButtonClick();
    EXPECT_EQ(closes, 1);
    EXPECT_NE(failed->status(), Status::failure);
    settle(*model);
}

// ---- The drop target ----

TEST(DropTarget, TheDropViewTakesFiveFormatsAndTheListFour) {
    EXPECT_EQ(DropTarget::registeredTypes(DropTarget::Surface::dropView),
              (std::vector<std::string_view>{
                  "text/uri-list", "co.quillstream.sonavelcore.snrsong", "co.quillstream.sonavelcore.snralbum",
                  "co.quillstream.sonavelcore.playlist", "co.quillstream.sonavelcore.collection"}));
    EXPECT_EQ(
        DropTarget::registeredTypes(DropTarget::Surface::list),
        (std::vector<std::string_view>{"text/uri-list", "co.quillstream.sonavelcore.snrsong",
                                       "co.quillstream.sonavelcore.snralbum", "co.quillstream.sonavelcore.playlist"}));
    DropTarget view, list(DropTarget::Surface::list);
    EXPECT_TRUE(view.acceptsDrag({"text/plain", "co.quillstream.sonavelcore.collection"}));
    EXPECT_FALSE(list.acceptsDrag({"text/plain", "co.quillstream.sonavelcore.collection"}));
    EXPECT_FALSE(view.acceptsDrag({"text/plain"}));
}

TEST(DropTarget, ADropReachesTheHandlerWithItsItemsEvenNoneAndOnlyWithARegisteredFormat) {
    TestSupport::TempDir folder{"drop"};
    std::filesystem::create_directories(folder.path() / "empty");
    DropTarget view, list(DropTarget::Surface::list);
    std::vector<std::vector<DroppedItemType>> received;
    view.handleDroppedItems = list.handleDroppedItems = [&](const auto& items) { received.push_back(items); };

    EXPECT_FALSE(view.performDrop({{"text/plain", "hello"}}));
    EXPECT_FALSE(list.performDrop({{"co.quillstream.sonavelcore.collection", "COL"}}));
    EXPECT_TRUE(received.empty());

    const auto emptyFolder = Foundation::URL::fileURL((folder.path() / "empty").string(), true).absoluteString();
    EXPECT_TRUE(view.performDrop({{"text/uri-list", emptyFolder + "\r\n"}}));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].empty());

    EXPECT_TRUE(view.performDrop({{"co.quillstream.sonavelcore.snralbum", "A1\nA2\nA3"}}));
    EXPECT_EQ(received[1],
              (std::vector{DroppedItemType::album("A1"), DroppedItemType::album("A2"), DroppedItemType::album("A3")}));
}
