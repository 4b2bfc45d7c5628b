// The transfer list's view models on a manual main queue: the cell's looks, the status line's
// sentences, the error popover's message, the retry menu's targets, the outdated-app rule, and
// the rows that drops and blocks of items make.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/NSError.hpp"
#include "ListFixtures.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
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

// Every task in these tests comes from the fixtures' unavailable item, with an empty subtitle
// unless one is given. Tests that hand such items to a manager call settle before they end,
// because an added item is prepared and fails there.
std::shared_ptr<TransferItem> item(const std::string& title, const std::string& subtitle = {}) {
    return AppFixtures::unavailableItem(title, subtitle);
}

// Reads the rows' titles from top to bottom through items(), so one expected vector checks both
// which tasks are listed and their row order. The titles are read from the task as they are, not
// trimmed as a cell would show them.
std::vector<std::string> titles(const TransferListViewModel& model) {
    std::vector<std::string> out;
    for (const auto& task : model.items()) out.push_back(task->title());
    return out;
}

// Each test gets a fresh manual main queue, made current for the test's lifetime through
// ScopedCurrent. Nothing posted to it runs until the test turns it with runUntilIdle, runUntil or
// runOne. That lets a test look at state between a call and the effects it queued.
class ListViewModelTest : public ::testing::Test {
protected:
    // Runs the main queue until no item is still being prepared (dropped files that do not
    // exist fail there), so nothing is left running when the test ends.
    void settle(const TransferListViewModel& model) {
        // The condition is false while any task is still pending or preparing. ASSERT_TRUE fails
        // the test if runUntil reports that the condition was not met.
        ASSERT_TRUE(main->runUntil([&] {
            for (const auto& task : model.items()) {
                if (task->status() == Status::pending || task->status() == Status::preparing) return false;
            }
            return true;
        }));
    }

    // Drains whatever the test left posted through the fixtures' helper, while the queue is still
    // current.
    void TearDown() override { AppFixtures::drain(*main); }

    // The queue is declared before scope because scope is initialised from it. Members are
    // destroyed in reverse order, so scope lets the queue go as current before the queue itself is
    // released.
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
};

// Wraps a plain path as a dropped file item. The tests mostly use paths under /nowhere, which name
// nothing on disk.
DroppedItemType file(const std::string& path) { return DroppedItemType::file(Foundation::URL::fileURL(path)); }

// The list's effects, recorded.
class RecordingListEffects : public TransferListEffects {
public:
    // Keeps each request in call order, paired with the item's uuid, so a test can check which
    // item asked and inspect the popover it was given.
    void showErrorPopover(const Foundation::UUID& item, std::shared_ptr<ErrorPopoverViewModel> popover) override {
        popovers.emplace_back(item, std::move(popover));
    }
    // One entry per showErrorPopover call; a test expecting a single click checks that the size is
    // 1.
    std::vector<std::pair<Foundation::UUID, std::shared_ptr<ErrorPopoverViewModel>>> popovers;
};

using RowChange = TransferListRowChange;

} // namespace

// ---- The cell ----

TEST(TransferItemCell, EachTaskStatusHasItsLook) {
    // One row of the table: a task status and the look the cell should take for it.
    struct Case {
        Status status;
        CellState state;
    };
    // Every status is listed. pending, preparing and awaitingTransfer map to waiting, while
    // awaitingSchedule, scheduling and transferring map to inProgress. skipped shows the same
    // complete look as success.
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
    // statusName is streamed into the failure message, so a failing case names its status.
    for (const auto& c : cases)
        EXPECT_EQ(TransferItemCellViewModel::state(c.status), c.state) << TransferTask::statusName(c.status);

    using Marks = TransferItemCellViewModel::Marks;
    // waiting and inProgress are expected to give the same animated progress marks, so the marks
    // alone cannot tell those two states apart. The fields that are not named default to false
    // through the designated initialisers.
    const Marks busy{.progressShown = true, .progressAnimating = true};
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::waiting), busy);
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::inProgress), busy);
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::error), Marks{.errorButtonShown = true});
    EXPECT_EQ(TransferItemCellViewModel::marks(CellState::complete), Marks{.checkMarkShown = true});
}

// trimmed strips Unicode whitespace at both ends, not only ASCII: the no-break space, line
// separator, ideographic space and em space cases check this. Spaces and line breaks inside the
// text are kept.
TEST(TransferItemCell, TextsAreTrimmedOfSpacesAndLineBreaks) {
    // A string of spaces alone trims to empty, the same as empty input. "A  B" keeps its double
    // space, and "inner\nline" keeps its inner line break.
    const std::pair<std::string, std::string> cases[] = {
        {"  Song\n", "Song"},
        {"   ", ""},
        {"", ""},
        {"\t\r\nA  B\u00A0\u2028", "A  B"},
        {"\u3000Caf\u00E9 \u2003", "Caf\u00E9"},
        {"inner\nline", "inner\nline"},
    };
    // The input is streamed on failure, so the failing case can be identified.
    for (const auto& [in, out] : cases) EXPECT_EQ(TransferItemCellViewModel::trimmed(in), out) << in;
}

// The cell subscribes to whichever task it was last configured with. Its values are set on a later
// main-queue turn, never during configure.
TEST_F(ListViewModelTest, ACellFollowsItsTaskThroughTheMainQueueAndOnlyTheLatestOne) {
    auto first = item("  First \n", " by someone ");
    first->setStatus(Status::success);
    auto cell = std::make_shared<TransferItemCellViewModel>();
    int changes = 0;
    // The observation handle is kept in watch. The count checks below rely on it staying alive for
    // the whole test.
    auto watch = cell->observe([&] { ++changes; });
    cell->configure(first);
    // Nothing during the call: the values come on the queue's next turn.
    EXPECT_EQ(cell->title(), "");
    EXPECT_EQ(changes, 0);
    // One turn delivers the posted values: the title and subtitle arrive trimmed, and the success
    // status becomes the complete state.
    main->runUntilIdle();
    EXPECT_EQ(cell->title(), "First");
    EXPECT_EQ(cell->subtitle(), "by someone");
    EXPECT_EQ(cell->state(), CellState::complete);
    EXPECT_TRUE(cell->marks().checkMarkShown);
    EXPECT_FALSE(cell->marks().progressShown);

    auto second = item("Second");
    // Reconfiguring replaces the subscription. After this, a later change to first must no longer
    // reach the cell.
    cell->configure(second);
    main->runUntilIdle();
    // first fails after the cell has moved on. Its failure is not shown, and the cell keeps
    // second's look: waiting, because second was never given a status.
    first->finish(Status::failure, std::nullopt);
    main->runUntilIdle();
    EXPECT_EQ(cell->title(), "Second");
    EXPECT_EQ(cell->state(), CellState::waiting);

    // Each status before a final one leaves the progress animating. A turn after each change
    // delivers it to the cell.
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
    // Clicking before any handler is set is harmless, and the count below shows that it invoked
    // nothing.
    cell->handleClickErrorButton(); // the default does nothing
    // The select handler is what the list later uses to open the error popover for the row.
    cell->setHandleSelectErrorButton([&] { ++clicks; });
    cell->handleClickErrorButton();
    EXPECT_EQ(clicks, 1);
}

// ---- The status line ----

TEST(TransferStatusLine, SaysWhatToDoNextOrHowFarTheTransfersHaveCome) {
    // transferStatusText takes the optional device name, the connection status and a pair of
    // numbers, and builds the sentence from those three alone.
    struct Case {
        std::optional<std::string> device;
        ConnectionStatus status;
        std::pair<int, int> progress;
        std::string text;
    };
    // Having no device wins over any status or progress. connecting ignores progress. When
    // connected, {0, 0} means waiting, and otherwise the line reads "Imported x of y" with plain
    // integers, for example 12345 with no separators. When disconnected, the verb depends on
    // progress: {0, 0} asks to start, while {2, 5} asks to continue.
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
    // Setting the device state does not compute the text; only updateStatus or viewDidLoad does.
    line.setDeviceState(DeviceState::deviceSelected(manager));
    // Until the view has loaded, updateStatus leaves the text empty.
    line.updateStatus(); // before the view exists: nothing
    EXPECT_EQ(line.statusText(), "");
    // viewDidLoad computes the text. The fixture device is not connected and there is no progress,
    // so the text asks to start.
    line.viewDidLoad();
    EXPECT_EQ(line.statusText(), "Reconnect Kitchen to start sending files.");
    // The name changes without an update: the line keeps the old one until the next.
    static_cast<AppFixtures::ReportedDevice&>(*manager->device()).rename("Den");
    EXPECT_EQ(line.statusText(), "Reconnect Kitchen to start sending files.");
    line.updateStatus();
    EXPECT_EQ(line.statusText(), "Reconnect Den to start sending files.");
    // Turns the queue so anything posted during the test runs while the fixture's queue is still
    // current.
    main->runUntilIdle();
}

// ---- The error popover ----

TEST(ErrorPopover, ShowsTheErrorOrUnknownErrorOnceItsViewExists) {
    // With no error the message falls back to "Unknown error". Otherwise it is the text the
    // NSError was built with.
    EXPECT_EQ(errorPopoverMessage(std::nullopt), "Unknown error");
    EXPECT_EQ(errorPopoverMessage(Foundation::Error(Foundation::NSError("d", 1, "Non-200 status code"))),
              "Non-200 status code");

    // The popover follows the status line's pattern: setError stores the error, and the message
    // stays empty until the view has loaded.
    ErrorPopoverViewModel popover;
    popover.setError(Foundation::Error(Foundation::NSError("d", 1, "The phone is full")));
    popover.updateMessage();
    EXPECT_EQ(popover.message(), "");
    popover.viewDidLoad();
    EXPECT_EQ(popover.message(), "The phone is full");
    // After loading, clearing the error and updating gives the fallback text.
    popover.setError(std::nullopt);
    popover.updateMessage();
    EXPECT_EQ(popover.message(), "Unknown error");
    // With no retry handler set, the click does nothing. The count below starts from zero after
    // it.
    popover.handleRetryButtonClick(); // the default does nothing
    int retries = 0;
    popover.setHandleRetry([&] { ++retries; });
    popover.handleRetryButtonClick();
    EXPECT_EQ(retries, 1);
}

// ---- The retry menu ----

TEST(RetryMenu, TargetsTheSelectionWhenItHoldsTheClickedRowElseTheClickedRow) {
    // A case gives the clicked row, if any, the selected rows, and the rows the retry should act
    // on.
    struct Case {
        std::optional<std::size_t> clicked;
        std::set<std::size_t> selected;
        std::vector<std::size_t> targets;
    };
    // Clicked row 1 with no selection targets row 1. Row 1 outside the selection {0, 2} still
    // targets only row 1. A selection that holds the clicked row targets the whole selection in
    // ascending order, so {3, 0} gives {0, 3}. With no clicked row there are no targets at all.
    const Case cases[] = {
        {1, {}, {1}}, {1, {0, 2}, {1}}, {1, {0, 1, 3}, {0, 1, 3}}, {3, {3, 0}, {0, 3}}, {std::nullopt, {0, 1}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(retryTargetRows(c.clicked, c.selected), c.targets);
}

// One row succeeded, one failed and one is waiting. The menu is built from the rows that
// retryTargetRows picks.
TEST_F(ListViewModelTest, TheRetryItemIsEnabledOnlyWhenATargetFailedAndRetriesOnlyTheFailed) {
    auto model = AppFixtures::listFor("Kitchen");
    auto done = item("done"), failed = item("failed"), waiting = item("waiting");
    done->setStatus(Status::success);
    failed->finish(Status::failure, std::nullopt);
    waiting->setStatus(Status::awaitingSchedule);
    // The three items become one block on top, in the order given.
    model->addItems({done, failed, waiting});
    ASSERT_EQ(titles(*model), (std::vector<std::string>{"done", "failed", "waiting"}));

    // Without a clicked row there is no menu at all, rather than a disabled one.
    EXPECT_FALSE(model->contextMenu(std::nullopt, {0, 1}).has_value());
    // Row 0 lies outside the selection {1, 2}, so the only target is "done". Nothing among the
    // targets failed, so the item is disabled.
    auto outside = model->contextMenu(0, {1, 2});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->title, "Retry Failed Transfers");
    EXPECT_FALSE(outside->enabled);
    EXPECT_EQ(outside->targets, (std::vector<std::shared_ptr<TransferTask>>{done}));

    // Row 2 lies inside the selection {0, 1, 2}, so all three rows are targets. One of them
    // failed, which enables the item.
    auto inside = model->contextMenu(2, {0, 1, 2});
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->enabled);
    EXPECT_EQ(inside->targets.size(), 3u);
    // Given all three targets, only the failed one is retried. The others keep their statuses.
    model->handleRetryFailedItems(inside->targets);
    EXPECT_EQ(done->status(), Status::success);
    EXPECT_EQ(waiting->status(), Status::awaitingSchedule);
    // The check is only that the item is no longer failed, because the status it reaches next
    // depends on the manager.
    EXPECT_NE(failed->status(), Status::failure);
    EXPECT_EQ(model->items().size(), 3u); // a retried item keeps its row
    // The retried item goes back to preparation, so the test waits for it to finish there.
    settle(*model);
}

// ---- The outdated-app rule ----

TEST(OutdatedAppRule, RefusesCollectionsToPhoneApps7817AndOlder) {
    // A case gives the app name and version the device reports, whether the drop holds a
    // collection, and whether the drop is refused.
    struct Case {
        std::string appName;
        std::int64_t version;
        bool withCollection;
        bool refused;
    };
    // Only the exact phone app name is checked. 7817 is refused and 7818 is not, and -1 is refused
    // like any version up to 7817. Without a collection nothing is refused. The other app name is
    // never refused, even at 7000.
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
        // Every case carries a file and an album. Neither of them triggers the rule, so the result
        // depends on the collection alone.
        std::vector<DroppedItemType> items{file("/music/a.mp3"), DroppedItemType::album("AL")};
        if (c.withCollection) items.push_back(DroppedItemType::collection("COL"));
        EXPECT_EQ(droppedItemsNeedCollectionsUpdate(info, items), c.refused) << c.appName << " " << c.version;
    }
}

TEST_F(ListViewModelTest, ADropBreakingTheRuleShowsTheAlertAndAddsNothingFilesIncluded) {
    // The same drop is made against a list at the refused version and at the first accepted one.
    for (const auto& [version, refused] : {std::pair{7817, true}, std::pair{7818, false}}) {
        auto model = AppFixtures::listFor("Kitchen", version);
        std::vector<SonavelConnect::SyncItemType> alerts;
        model->setOutdatedAppAlertHandler([&](SonavelConnect::SyncItemType kind) { alerts.push_back(kind); });
        // The drop holds a collection and a file that does not exist.
        model->addDroppedItems({DroppedItemType::collection("COL"), file("/nowhere/song.mp3")});
        if (refused) {
            // One alert of the albumCollection kind is raised, and the whole drop is refused: the
            // file in it is not added either.
            EXPECT_EQ(alerts, std::vector{SonavelConnect::SyncItemType::albumCollection});
            EXPECT_TRUE(model->items().empty());
        } else {
            EXPECT_TRUE(alerts.empty());
            // When accepted, the file becomes a row titled with its file name, and the collection
            // adds no row here.
            EXPECT_EQ(titles(*model), std::vector<std::string>{"song.mp3"});
        }
        // The accepted file names nothing on disk and fails at its preparation, so the test waits
        // for that.
        settle(*model);
    }
}

// ---- Rows ----

TEST_F(ListViewModelTest, DropsPutTheirFilesOnTopAsOneBlockInOrderAndSkipUnsupportedOnes) {
    auto model = AppFixtures::listFor("Kitchen");
    int changes = 0;
    // Counts every notification from the list. The handle is kept so the observation lasts for the
    // test.
    auto observation = model->observe([&] { ++changes; });
    // An empty list shows the prompt, which names the device, and does not use alternating row
    // backgrounds.
    EXPECT_TRUE(model->showsPlaceholderPrompt());
    EXPECT_FALSE(model->usesAlternatingRowBackgrounds());
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to send to Kitchen");

    // notes.txt is dropped as unsupported. B.FLAC is kept, so the extension check ignores case.
    // The two files keep their drop order.
    model->addDroppedItems({file("/nowhere/A.mp3"), file("/nowhere/B.FLAC"), file("/nowhere/notes.txt")});
    EXPECT_EQ(titles(*model), (std::vector<std::string>{"A.mp3", "B.FLAC"}));
    // A later drop's block goes above the earlier rows. Each row's subtitle is the file's full
    // path.
    model->addDroppedItems({file("/nowhere/C.mp3")});
    EXPECT_EQ(titles(*model), (std::vector<std::string>{"C.mp3", "A.mp3", "B.FLAC"}));
    EXPECT_EQ(model->items()[1]->subtitle(), "/nowhere/A.mp3");
    // Each added file reaches the manager, so it holds three tasks after the two drops.
    EXPECT_EQ(model->deviceState().manager()->tasks().size(), 3u);
    EXPECT_FALSE(model->showsPlaceholderPrompt());
    EXPECT_TRUE(model->usesAlternatingRowBackgrounds());
    // At least one change per drop is expected; the exact number is not fixed.
    EXPECT_GE(changes, 2);
    settle(*model);
}

TEST_F(ListViewModelTest, AnItemIsInTheListOnceAndHandedToTheManagerOnce) {
    auto model = AppFixtures::listFor("Kitchen");
    auto a = item("a"), b = item("b");
    // addItems returns the items it newly added. An item repeated within one call counts once, so
    // {a, a, b} adds two.
    EXPECT_EQ(model->addItems({a, a, b}).size(), 2u);
    // An item already listed is not added again, and the call returns empty.
    EXPECT_TRUE(model->addItems({b}).empty());
    auto c = item("c");
    // Only c is new, so it alone goes on top. a keeps its place, which gives c, a, b.
    EXPECT_EQ(model->addItems({c, a}).size(), 1u);
    EXPECT_EQ(titles(*model), (std::vector<std::string>{"c", "a", "b"}));
    // row looks an item up by uuid. b, added first, is now at row 2.
    EXPECT_EQ(model->row(b->uuid()), 2u);
    // The manager was given each item once, three in all.
    EXPECT_EQ(model->deviceState().manager()->tasks().size(), 3u);
    settle(*model);
}

TEST_F(ListViewModelTest, WithoutADeviceDropsAndSyncSessionsAreIgnored) {
    // A list made over noBridge has no device. The prompt and the status line both say so.
    auto model = std::make_shared<TransferListViewModel>(AppFixtures::noBridge());
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to start");
    EXPECT_EQ(model->statusText(), "Connect a device to begin sending files.");
    // A drop without a device is ignored and adds nothing.
    model->addDroppedItems({file("/nowhere/A.mp3")});
    std::optional<bool> added;
    // A sync session without a device is refused. Its completion is still called, with false.
    model->addSyncItems({{SonavelConnect::SyncItemType::song, "s", "S", ""}}, nullptr, "token",
                        [&](bool a) { added = a; });
    EXPECT_FALSE(added.has_value()); // answered on the main queue, never inline
    main->runUntilIdle();
    // The answer comes on the queue's turn, and no row was added.
    EXPECT_EQ(added, false);
    EXPECT_TRUE(model->items().empty());
}

TEST_F(ListViewModelTest, ASyncSessionWhoseWindowLostItsPhoneBeforeItsTurnQueuesNothing) {
    auto model = AppFixtures::listFor("Kitchen");
    const auto manager = model->deviceState().manager();
    std::optional<bool> added;
    // The songs go in on the next turn; the window closes (and lets its phone go) before that.
    model->addSyncItems({{SonavelConnect::SyncItemType::song, "s", "S", ""}},
                        std::make_shared<BridgeClient>("/nonexistent/connect", Noise::KeyPair{}), "token",
                        [&](bool a) { added = a; });
    // The window lets its phone go before that turn comes.
    model->setDeviceState(DeviceState::noDevice());
    main->runUntilIdle();
    // The check at the turn finds no device and answers false. The manager captured earlier was
    // given nothing.
    EXPECT_EQ(added, false);
    EXPECT_TRUE(model->items().empty());
    EXPECT_TRUE(manager->tasks().empty());
}

TEST_F(ListViewModelTest, TheWindowsPushesReachTheStatusLineAndThePrompt) {
    auto model = std::make_shared<TransferListViewModel>(AppFixtures::noBridge());
    model->setDeviceState(AppFixtures::deviceState("Studio Phone"));
    // The prompt changes only on updatePlaceholderPrompt. The status text is read right after each
    // push, with no update call.
    model->updatePlaceholderPrompt();
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to send to Studio Phone");
    EXPECT_EQ(model->statusText(), "Reconnect Studio Phone to start sending files.");
    // Connection and progress are pushed one at a time. Together they give the imported count.
    model->setConnectionStatus(ConnectionStatus::connected);
    model->setTransferProgress({3, 5});
    EXPECT_EQ(model->statusText(), "Imported 3 of 5");
    // Dropping the device returns both texts to their no-device wording, once the prompt has been
    // updated.
    model->setDeviceState(DeviceState::noDevice());
    model->updatePlaceholderPrompt();
    EXPECT_EQ(model->placeholderPrompt(), "Drag and drop files to start");
    EXPECT_EQ(model->statusText(), "Connect a device to begin sending files.");
}

TEST_F(ListViewModelTest, TheErrorButtonOpensThePopoverWhoseRetryClosesItAndRetriesTheItem) {
    auto model = AppFixtures::listFor("Kitchen");
    auto failed = item("failed");
    // The failure carries an error, whose text the popover is expected to show.
    failed->finish(Status::failure, Foundation::Error(Foundation::NSError("d", 2, "Non-200 status code")));
    model->addItems({failed});
    auto effects = std::make_shared<RecordingListEffects>();
    // The effects are set after the item was added. The cell made below routes its error click
    // through them.
    model->setEffects(effects);
    const auto row = model->row(failed->uuid());
    ASSERT_TRUE(row);
    // The cell is made on demand for the row found by uuid.
    auto cell = model->cell(*row);
    ASSERT_TRUE(cell);
    // The click reaches the effects with the item's uuid and a popover for its error.
    cell->handleClickErrorButton();
    ASSERT_EQ(effects->popovers.size(), 1u);
    EXPECT_EQ(effects->popovers[0].first, failed->uuid());
    auto shown = effects->popovers[0].second;
    ASSERT_TRUE(shown);
    // As in the popover test, the message is only set once the view has loaded.
    shown->viewDidLoad();
    EXPECT_EQ(shown->message(), "Non-200 status code");
    int closes = 0;
    // Only notifications that come while the popover is closed are counted.
    auto watch = shown->observe([&] { closes += shown->isClosed() ? 1 : 0; });
    // Retry closes the popover exactly once and hands the item back to be retried.
    shown->handleRetryButtonClick();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(shown->isClosed());
    EXPECT_NE(failed->status(), Status::failure);
    // The retried item's file does not exist, so the test waits for it to fail again at
    // preparation.
    settle(*model);
}

// ---- Row changes ----

TEST_F(ListViewModelTest, BlocksOfRowsAreReportedAsInsertedAtTheTopInTheirOrder) {
    auto model = AppFixtures::listFor("Kitchen");
    std::vector<RowChange> changes;
    std::vector<std::vector<std::string>> titlesSeen;
    // Each report is recorded together with the titles at that moment, which shows whether the
    // rows are already in place.
    auto watch = model->observeRows([&](const RowChange& change) {
        changes.push_back(change);
        titlesSeen.push_back(titles(*model));
    });
    auto a = item("a"), b = item("b"), c = item("c");
    model->addItems({a, b});
    // Adding an item that is already listed produces no report.
    model->addItems({a}); // already there: no change at all
    model->addItems({c});
    // A change is its kind, first row and count: two rows inserted at 0, then one more inserted at
    // 0.
    EXPECT_EQ(changes, (std::vector<RowChange>{{RowChange::Kind::inserted, 0, 2}, {RowChange::Kind::inserted, 0, 1}}));
    // The rows are in place when the change is reported.
    EXPECT_EQ(titlesSeen, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "a", "b"}}));
    ASSERT_EQ(model->rowCount(), 3u);
    // The cell made for each row shows the item at the same row.
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(model->cell(r)->task(), model->items()[r]) << r;
    settle(*model);
}

TEST_F(ListViewModelTest, AChangedItemIsReportedForItsRowOnlyOnceATurn) {
    auto model = AppFixtures::listFor("Kitchen");
    std::vector<std::shared_ptr<TransferItem>> tasks;
    for (const char* title : {"a", "b", "c", "d", "e"}) {
        tasks.push_back(item(title));
        tasks.back()->setStatus(Status::awaitingTransfer);
    }
    // The five items, all awaiting transfer, become one block on top.
    model->addItems({tasks.begin(), tasks.end()});
    // This turn delivers the rows' first values, so they do not show up among the changes below.
    main->runUntilIdle(); // the rows' first texts and states
    std::vector<RowChange> changes;
    auto watch = model->observeRows([&](const RowChange& change) { changes.push_back(change); });

    // One item's texts and state change together: one report, for its row alone.
    tasks[2]->setStatus(Status::transferring);
    // Both status changes happen before any turn, so they are reported once, for row 2 alone.
    tasks[2]->setStatus(Status::success);
    EXPECT_TRUE(changes.empty()) << "values reach the rows through the main queue";
    main->runUntilIdle();
    // The report covers one row starting at row 2.
    EXPECT_EQ(changes, (std::vector<RowChange>{{RowChange::Kind::changed, 2, 1}}));
    EXPECT_EQ(model->cell(2)->state(), CellState::complete);
    EXPECT_EQ(model->cell(1)->state(), CellState::waiting);

    // Rows changed in the same turn: neighbours go together, in row order.
    changes.clear();
    // Rows 4, 0 and 1 change in that order. The report is sorted and joins neighbours: rows 0 and
    // 1 as {0, 2}, and row 4 alone.
    for (const std::size_t r : {4u, 0u, 1u}) tasks[r]->setStatus(Status::success);
    main->runUntilIdle();
    EXPECT_EQ(changes, (std::vector<RowChange>{{RowChange::Kind::changed, 0, 2}, {RowChange::Kind::changed, 4, 1}}));

    // A row's number follows the blocks put above it.
    model->addItems({item("new")});
    // The new item is prepared on a worker and fails there (its file does not exist): its row's
    // changes come once that is done, whenever the worker gets to it.
    settle(*model);
    // Flushes the new row's own reports so the changes cleared next hold none of them.
    main->runUntilIdle();
    changes.clear();
    // tasks[3] was at row 3. The new item on top moved it to row 4, so its change is reported for
    // row 4.
    tasks[3]->finish(Status::failure, std::nullopt);
    main->runUntilIdle();
    EXPECT_EQ(changes, (std::vector<RowChange>{{RowChange::Kind::changed, 4, 1}}));
    EXPECT_EQ(model->cell(4)->state(), CellState::error);
    settle(*model);
}

TEST_F(ListViewModelTest, RowsCostNoSubscriptionAndNoMainQueueWorkEach) {
    // A large drop lists thousands of rows at once: a row is its item, read when it is drawn.
    auto model = std::make_shared<TransferListViewModel>(AppFixtures::noBridge());
    // The same 500 items are kept here to check their subscriptions after the list has them.
    std::vector<std::shared_ptr<TransferTask>> tasks;
    // The titles are padded with spaces and a line break so rowLook's trimming can be checked.
    for (int i = 0; i < 500; ++i) tasks.push_back(item(" Song " + std::to_string(i) + "\n", "Artist"));
    // One item has already failed before the list gets it.
    tasks[7]->finish(Status::failure, std::nullopt);
    // Adding 500 rows posts no main-queue job and subscribes to no item.
    model->addItems(tasks);
    EXPECT_EQ(main->pendingCount(), 0u) << "nothing posted per row";
    for (const auto& task : tasks) EXPECT_EQ(task->subscriberCount(), 0u) << task->title();
    // rowLook reads the item directly: the trimmed title, the subtitle, and the state from its
    // status. Row 0 has no status set and shows waiting.
    EXPECT_EQ(model->rowLook(0), (TransferRowLook{"Song 0", "Artist", CellState::waiting}));
    EXPECT_EQ(model->rowLook(7), (TransferRowLook{"Song 7", "Artist", CellState::error}));
    // A cell is made when asked for, showing its row at once, and follows the item while kept.
    auto cell = model->cell(7);
    // Unlike configure in the earlier test, a cell made by the list shows its row's values at
    // once, with no queue turn.
    EXPECT_EQ(cell->task(), tasks[7]);
    EXPECT_EQ(cell->title(), "Song 7");
    EXPECT_EQ(cell->state(), CellState::error);
    // While the cell is held the item has three subscribers. Releasing the cell removes all of
    // them.
    EXPECT_EQ(tasks[7]->subscriberCount(), 3u);
    cell.reset();
    EXPECT_EQ(tasks[7]->subscriberCount(), 0u);
}

TEST_F(ListViewModelTest, TheBatchesOfADropStayOneBlockInOrderAndALaterDropWaitsForItsEnd) {
    auto model = AppFixtures::listFor("Kitchen");
    // Builds one batch of a drop. Batches that share the drop number belong to one drop, and first
    // and last mark the drop's ends.
    const auto batch = [](std::uint64_t drop, std::vector<std::string> names, bool first, bool last) {
        DroppedItemsBatch b;
        b.drop = drop;
        b.first = first;
        b.last = last;
        for (const auto& name : names) b.items.push_back(file("/nowhere/" + name));
        return b;
    };
    std::vector<RowChange> changes;
    // Only insert reports are kept; change reports from the rows are left out.
    auto watch = model->observeRows([&](const RowChange& change) {
        if (change.kind == RowChange::Kind::inserted) changes.push_back(change);
    });
    // Drop 1001's first batch puts a1 and a2 on top: {inserted, 0, 2}.
    model->addDroppedItems(batch(1001, {"a1.mp3", "a2.mp3"}, true, false));
    // An item added directly goes on top while the drop is still open: {inserted, 0, 1}.
    model->addItems({item("other")});
    // A later batch of the same drop goes below that drop's earlier rows, not on top. a3 and a4
    // are inserted at row 3, and notes.txt is skipped.
    model->addDroppedItems(batch(1001, {"a3.mp3", "notes.txt", "a4.mp3"}, false, false));
    // A drop made while the first is still coming waits for it: its rows come after.
    model->addDroppedItems(batch(1002, {"b1.mp3"}, true, true));
    // Drop 1002 is held while drop 1001 is open, so the count stays at five: other and a1 to a4.
    EXPECT_EQ(model->rowCount(), 5u);
    // The last batch of drop 1001 puts a5 at row 5 and ends the drop.
    model->addDroppedItems(batch(1001, {"a5.mp3"}, false, true));
    EXPECT_EQ(titles(*model), (std::vector<std::string>{"other", "a1.mp3", "a2.mp3", "a3.mp3", "a4.mp3", "a5.mp3"}));
    // The held drop is taken on the next turn, and b1 goes on top with {inserted, 0, 1}.
    main->runUntilIdle(); // a batch that waited is taken on a turn of its own
    EXPECT_EQ(titles(*model),
              (std::vector<std::string>{"b1.mp3", "other", "a1.mp3", "a2.mp3", "a3.mp3", "a4.mp3", "a5.mp3"}));
    EXPECT_EQ(changes, (std::vector<RowChange>{{RowChange::Kind::inserted, 0, 2},
                                               {RowChange::Kind::inserted, 0, 1},
                                               {RowChange::Kind::inserted, 3, 2},
                                               {RowChange::Kind::inserted, 5, 1},
                                               {RowChange::Kind::inserted, 0, 1}}));
    std::vector<std::string> queued;
    // The manager holds the tasks in the order they arrived: a1, a2, other, a3, a4, a5, b1. This
    // differs from the row order.
    for (const auto& task : model->deviceState().manager()->tasks()) queued.push_back(task->title());
    EXPECT_EQ(queued, (std::vector<std::string>{"a1.mp3", "a2.mp3", "other", "a3.mp3", "a4.mp3", "a5.mp3", "b1.mp3"}));
    // Every row finds its item, and every item its row.
    for (std::size_t r = 0; r < model->rowCount(); ++r) {
        EXPECT_EQ(model->cell(r)->task(), model->items()[r]) << r;
        EXPECT_EQ(model->row(model->items()[r]->uuid()), r);
    }
    // A later drop without a device takes nothing, in all its batches.
    model->setDeviceState(DeviceState::noDevice());
    model->addDroppedItems(batch(1003, {"c1.mp3"}, true, false));
    model->setDeviceState(AppFixtures::deviceState("Kitchen"));
    model->addDroppedItems(batch(1003, {"c2.mp3"}, false, true));
    // Still the seven rows from before; drop 1003 added none.
    EXPECT_EQ(model->rowCount(), 7u);
    settle(*model);
}

TEST_F(ListViewModelTest, ADropGoesToTheManagerOfItsMomentAndRetryHandsItsRowsToTheNextOne) {
    // The phone is chosen again while a drop's folder is still being walked: its rows go to the
    // manager the window had when the user dropped, which the window has stopped, so they come in
    // failed, and Retry hands them to the window's new manager.
    TestSupport::TempDir folder{"drop-moment"};
    // listFor gives a list with a device, and the first manager is kept to check later where the
    // row went.
    auto model = AppFixtures::listFor("Kitchen");
    const auto first = model->deviceState().manager();
    DropTarget view;
    std::vector<std::function<void()>> jobs;
    // The worker only stores the job, so the drop's file walk waits until the test runs it.
    view.setWorker([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    view.setHandleDroppedItems([&](const DroppedItemsBatch& batch) { model->addDroppedItems(batch); });
    // A path that names nothing: the row fails at its preparation, after its retry too.
    ASSERT_TRUE(view.performDrop(
        {{"text/uri-list", Foundation::URL::fileURL((folder.path() / "late.mp3").string()).absoluteString()}}));

    // What the window does when the phone is chosen again.
    first->stop();
    model->setDeviceState(AppFixtures::deviceState("Kitchen"));
    const auto second = model->deviceState().manager();
    ASSERT_EQ(jobs.size(), 1u);
    // The job runs on its own thread and is joined. Its items reach the list only on the main
    // queue.
    std::thread(std::move(jobs[0])).join();
    // Turns the queue until the drop's single row is listed.
    ASSERT_TRUE(main->runUntil([&] { return model->rowCount() == 1; }));
    const auto row = model->items()[0];
    // The row went to the manager of the drop's moment, the stopped one. The new manager has
    // nothing.
    EXPECT_EQ(first->tasks(), std::vector<std::shared_ptr<TransferTask>>{row});
    EXPECT_TRUE(second->tasks().empty());
    EXPECT_EQ(row->status(), Status::failure);
    ASSERT_TRUE(row->error());
    // The row failed because that manager was stopped, and its error's domain says so.
    EXPECT_EQ(row->error()->nsError().domain, "SonavelConnect.TransferStopped");
    EXPECT_EQ(model->rowLook(0).state, CellState::error);

    // Row 0 is clicked with no selection, so it is the only target. It failed, so the item is
    // enabled.
    const auto menu = model->contextMenu(0, {});
    ASSERT_TRUE(menu && menu->enabled);
    // Retry hands the row to the list's current manager and takes it out of the stopped one.
    model->handleRetryFailedItems(menu->targets);
    EXPECT_EQ(second->tasks(), std::vector<std::shared_ptr<TransferTask>>{row});
    EXPECT_TRUE(first->tasks().empty());
    EXPECT_NE(row->status(), Status::failure);
    // The file still does not exist, so the retried row fails again at preparation.
    settle(*model);
}

// ---- The drop target ----

TEST(DropTarget, TheDropViewTakesFiveFormatsAndTheListFour) {
    // The drop view registers five formats in this order. The list registers the same ones without
    // the collection format.
    EXPECT_EQ(DropTarget::registeredTypes(DropTarget::Surface::dropView),
              (std::vector<std::string_view>{
                  "text/uri-list", "co.quillstream.sonavelcore.snrsong", "co.quillstream.sonavelcore.snralbum",
                  "co.quillstream.sonavelcore.playlist", "co.quillstream.sonavelcore.collection"}));
    EXPECT_EQ(
        DropTarget::registeredTypes(DropTarget::Surface::list),
        (std::vector<std::string_view>{"text/uri-list", "co.quillstream.sonavelcore.snrsong",
                                       "co.quillstream.sonavelcore.snralbum", "co.quillstream.sonavelcore.playlist"}));
    // A default DropTarget is the drop view surface.
    DropTarget view, list(DropTarget::Surface::list);
    // A drag is accepted if any of its formats is registered; text/plain alongside does not
    // matter.
    EXPECT_TRUE(view.acceptsDrag({"text/plain", "co.quillstream.sonavelcore.collection"}));
    // The list does not register collections, so a drag that offers only a collection and
    // text/plain is refused.
    EXPECT_FALSE(list.acceptsDrag({"text/plain", "co.quillstream.sonavelcore.collection"}));
    EXPECT_FALSE(view.acceptsDrag({"text/plain"}));
}

TEST(DropTarget, ADropReachesTheHandlerWithItsItemsEvenNoneAndOnlyWithARegisteredFormat) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    TestSupport::TempDir folder{"drop"};
    // An empty folder, so the walk finds nothing in it.
    std::filesystem::create_directories(folder.path() / "empty");
    DropTarget view, list(DropTarget::Surface::list);
    std::vector<std::vector<DroppedItemType>> received;
    std::vector<DroppedItemsBatch> announced;
    // A batch that is first but not last is the announcement and has no items. Any other batch
    // must be last, and it is first only when no announcement for its drop came before it.
    const auto handler = [&](const DroppedItemsBatch& batch) {
        if (batch.first && !batch.last) {
            // A drop that names files is announced during the drop, without its items.
            EXPECT_TRUE(batch.items.empty());
            announced.push_back(batch);
            return;
        }
        EXPECT_TRUE(batch.last);
        EXPECT_EQ(batch.first, announced.empty() || announced.back().drop != batch.drop);
        received.push_back(batch.items);
    };
    view.setHandleDroppedItems(handler);
    list.setHandleDroppedItems(handler);

    // An unregistered format makes performDrop return false, and the handler is not called.
    EXPECT_FALSE(view.performDrop({{"text/plain", "hello"}}));
    // The list surface refuses the collection format.
    EXPECT_FALSE(list.performDrop({{"co.quillstream.sonavelcore.collection", "COL"}}));
    EXPECT_TRUE(received.empty());

    // A folder is walked off the main thread; its items come on the main queue.
    const auto emptyFolder = Foundation::URL::fileURL((folder.path() / "empty").string(), true).absoluteString();
    // The folder's URL, followed by a line break, is announced during the call. The walk finds
    // nothing, and a last batch with no items still arrives.
    EXPECT_TRUE(view.performDrop({{"text/uri-list", emptyFolder + "\r\n"}}));
    EXPECT_EQ(announced.size(), 1u);
    ASSERT_TRUE(main->runUntil([&] { return !received.empty(); }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].empty());

    // Album identifiers come one per line. No path needs looking at, so they arrive during the
    // call as one batch that is both first and last.
    EXPECT_TRUE(view.performDrop({{"co.quillstream.sonavelcore.snralbum", "A1\nA2\nA3"}}));
    EXPECT_EQ(received[1],
              (std::vector{DroppedItemType::album("A1"), DroppedItemType::album("A2"), DroppedItemType::album("A3")}));
}

TEST(DropTarget, ADragIsReadWholeOnEitherSurfaceCollectionsIncluded) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    // One file, one song and one collection, at three positions of one drag.
    const DragPayload drag{{"text/uri-list", "file:///nowhere/a.mp3\r\n"},
                           {"co.quillstream.sonavelcore.snrsong", "\nS1"},
                           {"co.quillstream.sonavelcore.collection", "\n\nC1"}};
    // The expected order is the file, then the song, then the collection. The leading empty lines
    // in the payloads add no items.
    const std::vector<DroppedItemType> whole{
        DroppedItemType::file(*Foundation::URL::fromString("file:///nowhere/a.mp3")), DroppedItemType::song("S1"),
        DroppedItemType::collection("C1")};
    for (const auto surface : {DropTarget::Surface::dropView, DropTarget::Surface::list}) {
        DropTarget target(surface);
        // Both surfaces read the drop view's full set of formats, so the list surface reads
        // collections too.
        EXPECT_EQ(target.droppedTypes(), DropTarget::registeredTypes(DropTarget::Surface::dropView));
        std::vector<DroppedItemsBatch> batches;
        target.setHandleDroppedItems([&](const DroppedItemsBatch& batch) { batches.push_back(batch); });
        EXPECT_TRUE(target.performDrop(drag));
        // Turns the queue until the last batch comes.
        ASSERT_TRUE(main->runUntil([&] { return !batches.empty() && batches.back().last; }));
        ASSERT_EQ(batches.size(), 2u) << "announced, then its items";
        EXPECT_TRUE(batches[0].items.empty());
        EXPECT_EQ(batches[1].items, whole) << (surface == DropTarget::Surface::list ? "list" : "drop view");
        // Both batches, the announcement included, report that the drop has a collection.
        for (const auto& batch : batches) EXPECT_TRUE(batch.dropHasCollection);
    }
}

TEST(DropTarget, TheMainThreadLeavesEveryPathToTheWorker) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    TestSupport::TempDir folder{"drop-worker"};
    DropTarget view;
    std::vector<std::function<void()>> jobs;
    view.setWorker([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    std::vector<DroppedItemsBatch> batches;
    view.setHandleDroppedItems([&](const DroppedItemsBatch& batch) { batches.push_back(batch); });
    // Builds a file URL for a name inside the temporary folder, marked as a folder when asked.
    const auto url = [&](const std::string& name, bool isFolder = false) {
        return Foundation::URL::fileURL((folder.path() / name).string(), isFolder).absoluteString();
    };

    // Library items alone need no path looked at: they come at once, and no job is made.
    EXPECT_TRUE(view.performDrop({{"co.quillstream.sonavelcore.snrsong", "S0"}}));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].items, std::vector{DroppedItemType::song("S0")});
    EXPECT_TRUE(jobs.empty());
    batches.clear();

    // Paths that name nothing yet: had the drop looked at them, "music" would have stayed one
    // file and the drop would have been handed over at once.
    EXPECT_TRUE(view.performDrop({{"text/uri-list", url("before.mp3") + "\r\n" + url("music") + "\r\n"},
                                  {"co.quillstream.sonavelcore.snrsong", "\n\nS1"}}));
    // The announcement is the only batch during the call.
    ASSERT_EQ(batches.size(), 1u) << "announced during the drop";
    EXPECT_TRUE(batches[0].first && !batches[0].last && batches[0].items.empty());
    batches.clear();
    // Nothing is posted to the main queue; the one worker job holds all the paths.
    EXPECT_EQ(main->pendingCount(), 0u);
    ASSERT_EQ(jobs.size(), 1u);

    // They come into being before the worker gets to them; it finds a folder and walks it.
    std::filesystem::create_directories(folder.path() / "music" / "live");
    for (const char* name : {"music/b.mp3", "music/a.flac", "music/.hidden.mp3", "music/live/c.m4a", "before.mp3"})
        std::ofstream(folder.path() / name) << "x";
    // The job runs on its own thread. Its batch is posted to the main queue.
    std::thread(std::move(jobs[0])).join();
    EXPECT_TRUE(batches.empty()) << "handed over on the main queue only";
    ASSERT_TRUE(main->runUntil([&] { return !batches.empty() && batches.back().last; }));
    ASSERT_EQ(batches.size(), 1u);
    // The announcement was first, so the batch with the items is not.
    EXPECT_FALSE(batches[0].first);
    std::vector<std::string> got;
    for (const auto& item : batches[0].items)
        got.push_back(item.kind() == DroppedItemType::Kind::file ? item.url().path() : "song " + item.identifier());
    const auto path = [&](const std::string& name) { return (folder.path() / name).string(); };
    // The order is before.mp3, then the folder's files sorted by name and walked into subfolders,
    // with the hidden file left out, and the song last.
    EXPECT_EQ(got, (std::vector<std::string>{path("before.mp3"), path("music/a.flac"), path("music/b.mp3"),
                                             path("music/live/c.m4a"), "song S1"}));
}

TEST(DropTarget, AWalkedFolderComesInBatchesInTheDropsOrderOneATurn) {
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    TestSupport::TempDir folder{"drop-batches"};
    // More files than one batch holds, in two folders, between a file before and one after.
    const std::size_t perFolder = DropTarget::filesPerBatch + 10;
    // The expected list is built in the walk's order: before.mp3, folder a, folder b, after.mp3.
    std::vector<std::string> expected{(folder.path() / "before.mp3").string()};
    for (const char* sub : {"a", "b"}) {
        std::filesystem::create_directories(folder.path() / "music" / sub);
        for (std::size_t i = 0; i < perFolder; ++i) {
            char name[32];
            // The names are zero-padded so their name order matches their numeric order.
            std::snprintf(name, sizeof name, "%04zu.mp3", i);
            const auto path = folder.path() / "music" / sub / name;
            std::ofstream(path) << "x";
            expected.push_back(path.string());
        }
    }
    expected.push_back((folder.path() / "after.mp3").string());
    std::ofstream(folder.path() / "before.mp3") << "x";
    std::ofstream(folder.path() / "after.mp3") << "x";

    DropTarget view;
    std::vector<DroppedItemsBatch> batches;
    view.setHandleDroppedItems([&](const DroppedItemsBatch& batch) { batches.push_back(batch); });
    const auto url = [](const std::filesystem::path& p, bool folder = false) {
        return Foundation::URL::fileURL(p.string(), folder).absoluteString();
    };
    // Before the folder, the folder itself, and after it, with a collection after three empty
    // lines in its own format.
    EXPECT_TRUE(view.performDrop(
        {{"text/uri-list", url(folder.path() / "before.mp3") + "\r\n" + url(folder.path() / "music", true) + "\r\n" +
                               url(folder.path() / "after.mp3") + "\r\n"},
         {"co.quillstream.sonavelcore.collection", "\n\n\nCOL"}}));
    ASSERT_EQ(batches.size(), 1u) << "announced during the drop, without its items";
    EXPECT_TRUE(batches[0].items.empty());
    // The walk's end reaches the main queue; each batch handed over posts the next.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls for up to 60 seconds until the worker posts the walk's end to the main queue.
    while (main->pendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // runOne runs one posted job. It hands over one batch and posts the next.
    ASSERT_TRUE(main->runOne());
    EXPECT_EQ(batches.size(), 2u);
    // Exactly one job waits: the next batch's turn.
    EXPECT_EQ(main->pendingCount(), 1u) << "the next batch waits for the next turn";
    ASSERT_TRUE(main->runOne());
    EXPECT_EQ(batches.size(), 3u);
    ASSERT_TRUE(main->runUntil([&] { return !batches.empty() && batches.back().last; }));

    std::vector<std::string> files;
    std::vector<DroppedItemType> library;
    // Every batch has the drop's number, is first only at index 0 and last only at the end,
    // reports the collection, and holds at most filesPerBatch items.
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].drop, batches[0].drop);
        EXPECT_EQ(batches[i].first, i == 0);
        EXPECT_EQ(batches[i].last, i + 1 == batches.size());
        EXPECT_TRUE(batches[i].dropHasCollection);
        EXPECT_LE(batches[i].items.size(), DropTarget::filesPerBatch);
        for (const auto& item : batches[i].items) {
            if (item.kind() == DroppedItemType::Kind::file) {
                files.push_back(item.url().path());
            } else {
                library.push_back(item);
            }
        }
    }
    // 2 × (filesPerBatch + 10) + 2 files cannot fit in two batches of filesPerBatch each. That
    // needs at least three item batches, plus the announcement, for four.
    EXPECT_GE(batches.size(), 4u);
    EXPECT_EQ(files, expected);
    // The collection comes exactly once across all the batches.
    EXPECT_EQ(library, std::vector{DroppedItemType::collection("COL")});
}
