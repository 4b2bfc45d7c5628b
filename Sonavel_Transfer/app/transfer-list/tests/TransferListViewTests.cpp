// The transfer list's widgets offscreen: they show what the view model says and hand the user's
// drops, clicks and menu choices to it.

#include "Foundation/NSError.hpp"
#include "ListFixtures.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <algorithm>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "fixtures/testing/OffscreenApplication.hpp"
#include "transfer-list/view/DropView.hpp"
#include "transfer-list/view/ErrorPopover.hpp"
#include "fixtures/TransferListScenes.hpp"
#include "transfer-list/model/TransferItemCellViewModel.hpp"
#include "transfer-list/view/TransferItemDelegate.hpp"
#include "transfer-list/view/TransferListModel.hpp"
#include "transfer-list/view/TransferListView.hpp"

using namespace Sonavel_Transfer;
using Sonavel_Transfer::Widgets::TransferListView;
using Status = SonavelConnect::TransferTask::Status;
using CellState = TransferItemCellViewModel::State;
using Sonavel_Transfer::Widgets::TransferListModel;

namespace {

// Every row in these tests starts from the fixture's unavailable item, and each test then sets the
// status it needs on it.
std::shared_ptr<TransferItem> item(const std::string& title) { return AppFixtures::unavailableItem(title); }

// Reads the text through the list's own model, so it gives what the list shows, which can trail
// the view model until queued events have run.
QString titleAt(const TransferListView& view, int row) {
    return view.listView()->model()->index(row, 0).data(Qt::DisplayRole).toString();
}
// The state is stored under stateRole as an int and cast back here to the cell view model's State.
CellState stateAt(const TransferListView& view, int row) {
    return static_cast<CellState>(view.listView()->model()->index(row, 0).data(TransferListModel::stateRole).toInt());
}

// Each test gets a fresh view model for the device "Kitchen". The view is built only in show(), so
// items added before show() are already there at the first layout.
class ListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The offscreen application has to exist before any widget or view model is made.
        Sonavel_Transfer::AppFixtures::ensureApplication();
        model = AppFixtures::listFor("Kitchen");
    }
    void TearDown() override {
        // The view goes first, so no widget is still bound to the items while the remaining events
        // are pumped.
        view.reset();
        // Dropped files fail their preparation on a worker; let that come back before the end.
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] {
            // Items that never started, or have already finished, satisfy this at once, so tests
            // without a drop do not wait here.
            return std::ranges::all_of(model->items(), [](const auto& t) {
                return t->status() != Status::pending && t->status() != Status::preparing;
            });
        });
    }

    void show() {
        view = std::make_unique<TransferListView>(model);
        view->resize(480, 320);
        view->show();
        // Pumping events for 30 ms lets the first layout and the queued row texts come in before a
        // test reads the widgets.
        Sonavel_Transfer::AppFixtures::processEventsFor(std::chrono::milliseconds(30));
    }

    // Drags `mime` onto `target` and drops it there, as the toolkit delivers a drag: the enter
    // goes up from `target` to the first widget that takes it, and the drop to that one.
    // Whether the drop was taken.
    static bool drop(QWidget* target, QMimeData& mime) {
        const QPoint at(target->width() / 2, target->height() / 2);
        // The enter offers both copy and move, as a file manager's drag would.
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        // A refused enter ends the drag here, as with a real drag, where a widget that refused the
        // enter is never sent the drop.
        if (!enter.isAccepted()) return false;
        QDropEvent event(QPointF(at), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // A new event starts out accepted, so it is set to ignored first; isAccepted() then
        // reports only what the receiving widget decided.
        event.ignore();
        QCoreApplication::sendEvent(target, &event);
        return event.isAccepted();
    }

    std::shared_ptr<TransferListViewModel> model;
    std::unique_ptr<TransferListView> view;
};

} // namespace

TEST_F(ListViewTest, AFileDroppedOnTheWindowBecomesARowAndHidesThePrompt) {
    show();
    // With no rows yet, the placeholder prompt and the status line name the device.
    EXPECT_TRUE(view->placeholderPromptLabel()->isVisible());
    EXPECT_EQ(view->placeholderPromptLabel()->text(), "Drag and drop files to send to Kitchen");
    EXPECT_EQ(view->statusLabel()->text(), "Reconnect Kitchen to start sending files.");
    // Alternating row colours stay off while the list is empty and come on once a row exists.
    EXPECT_FALSE(view->listView()->alternatingRowColors());

    QMimeData mime;
    // Two paths are joined by CRLF. The %20 is decoded, which gives "First Song.mp3". Only that
    // file becomes an item: the count below is exactly 1, so notes.txt adds nothing.
    mime.setData("text/uri-list", "file:///nowhere/First%20Song.mp3\r\nfile:///nowhere/notes.txt\r\n");
    EXPECT_TRUE(drop(view->dropView(), mime));
    // The paths are looked at off the main thread: the row comes when the worker has answered.
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return !model->items().empty(); }));
    ASSERT_EQ(model->items().size(), 1u);
    EXPECT_EQ(model->items()[0]->title(), "First Song.mp3");
    EXPECT_EQ(view->listView()->model()->rowCount(), 1);
    EXPECT_FALSE(view->placeholderPromptLabel()->isVisible());
    EXPECT_TRUE(view->listView()->alternatingRowColors());
    // The view model has the item before the list has its text, so the title is awaited on its
    // own.
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return titleAt(*view, 0) == "First Song.mp3"; }));
    // Rows are painted by the delegate, so no row has an index widget.
    EXPECT_FALSE(view->listView()->indexWidget(view->listView()->model()->index(0, 0))) << "no widget per row";
}

TEST_F(ListViewTest, TheListTakesFourFormatsAndLeavesCollectionsToTheDropView) {
    show();
    std::vector<SonavelConnect::SyncItemType> alerts;
    // Under the device state built with 7817, a collection drop raises the outdated-app alert
    // instead of adding anything.
    model->setDeviceState(AppFixtures::deviceState("Kitchen", 7817));
    model->setOutdatedAppAlertHandler([&](SonavelConnect::SyncItemType kind) { alerts.push_back(kind); });

    // The list itself does not take collections: the drag goes on to the drop view around it.
    QMimeData collection;
    collection.setData("co.quillstream.sonavelcore.collection", "COL");
    // The drop counts as taken although the viewport refuses collections: the drop view around it
    // takes it, and exactly one albumCollection alert follows.
    EXPECT_TRUE(drop(view->listView()->viewport(), collection));
    EXPECT_EQ(alerts, std::vector{SonavelConnect::SyncItemType::albumCollection});

    QMimeData files;
    files.setData("text/uri-list", "file:///nowhere/b.flac\n");
    // Files, by contrast, are taken on the list's viewport, and one item comes once the worker has
    // answered.
    EXPECT_TRUE(drop(view->listView()->viewport(), files));
    EXPECT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return !model->items().empty(); }));
    EXPECT_EQ(model->items().size(), 1u);
}

TEST_F(ListViewTest, ADragOfACollectionWithAFileIsHandledWholeWhereverItLands) {
    show();
    std::vector<SonavelConnect::SyncItemType> alerts;
    model->setOutdatedAppAlertHandler([&](SonavelConnect::SyncItemType kind) { alerts.push_back(kind); });
    const auto mixed = [] {
        auto mime = std::make_unique<QMimeData>();
        mime->setData("text/uri-list", "file:///nowhere/b.flac\r\n");
        mime->setData("co.quillstream.sonavelcore.collection", "\nCOL");
        return mime;
    };
    // A phone too old for collections: the alert, and nothing of the drop is added, on the list
    // as around it.
    model->setDeviceState(AppFixtures::deviceState("Kitchen", 7817));
    // Each surface gets a fresh mime object, so no two drops share one.
    for (QWidget* surface :
         {static_cast<QWidget*>(view->listView()->viewport()), static_cast<QWidget*>(view->dropView())}) {
        auto mime = mixed();
        EXPECT_TRUE(drop(surface, *mime));
    }
    // The alerts are awaited rather than checked at once, because they can come later, while
    // events are pumped.
    EXPECT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return alerts.size() == 2; }));
    EXPECT_EQ(alerts, (std::vector{SonavelConnect::SyncItemType::albumCollection,
                                   SonavelConnect::SyncItemType::albumCollection}));
    // Because the collection in the drag was refused, the file that came with it was not added
    // either.
    EXPECT_TRUE(model->items().empty());

    // A phone that takes them: the file is added from the list too.
    model->setDeviceState(AppFixtures::deviceState("Kitchen", 7818));
    auto mime = mixed();
    EXPECT_TRUE(drop(view->listView()->viewport(), *mime));
    EXPECT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return !model->items().empty(); }));
    EXPECT_EQ(alerts.size(), 2u);
    ASSERT_EQ(model->items().size(), 1u);
    EXPECT_EQ(model->items()[0]->title(), "b.flac");
}

TEST_F(ListViewTest, TheContextMenuHasItsOneRetryItemOnRowsAndNothingElsewhere) {
    auto done = item("done"), failed = item("failed");
    done->setStatus(Status::success);
    // Ends in failure with no error value. The row is then a failed row with nothing to show in a
    // popover.
    failed->finish(Status::failure, std::nullopt);
    model->addItems({done, failed});
    show();
    auto* list = view->listView();
    // Gives the centre of a row's visual rect in viewport coordinates, which is the point
    // contextMenuAt takes.
    const auto rowCentre = [&](int row) { return list->visualRect(list->model()->index(row, 0)).center(); };

    // Row 0 is "done", since a block keeps its own order. On its own, a succeeded row leaves the
    // one retry item disabled.
    auto onDone = view->contextMenuAt(rowCentre(0));
    ASSERT_EQ(onDone->actions().size(), 1);
    EXPECT_EQ(onDone->actions()[0]->text(), "Retry Failed Transfers");
    EXPECT_FALSE(onDone->actions()[0]->isEnabled());

    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select);
    // Once both rows are selected, the click on row 0 covers the selection, which holds a failure,
    // so the item is enabled.
    auto inSelection = view->contextMenuAt(rowCentre(0));
    ASSERT_EQ(inSelection->actions().size(), 1);
    EXPECT_TRUE(inSelection->actions()[0]->isEnabled());
    // Triggering retries only the failed item; the succeeded one keeps its status.
    inSelection->actions()[0]->trigger();
    EXPECT_NE(failed->status(), Status::failure);
    EXPECT_EQ(done->status(), Status::success);

    // Near the bottom of the viewport, below the two rows, no row is hit and the menu comes back
    // empty.
    EXPECT_TRUE(view->contextMenuAt(QPoint(5, list->viewport()->height() - 5))->actions().isEmpty());
}

TEST_F(ListViewTest, TheErrorButtonOpensThePopoverAndRetryClosesIt) {
    auto failed = item("failed");
    // The popover is expected to show this error's message text.
    failed->finish(Status::failure, Foundation::Error(Foundation::NSError("d", 3, "Non-200 status code")));
    model->addItems({failed});
    show();
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return stateAt(*view, 0) == CellState::error; }));
    const QRect button = view->errorButtonRect(0);
    ASSERT_FALSE(button.isEmpty());
    // A click beside the button selects the row and opens nothing.
    QTest::mouseClick(view->listView()->viewport(), Qt::LeftButton, {}, QPoint(20, button.center().y()));
    EXPECT_FALSE(view->findChild<Widgets::ErrorPopover*>());
    EXPECT_TRUE(view->listView()->selectionModel()->isRowSelected(0, {}));
    QTest::mouseClick(view->listView()->viewport(), Qt::LeftButton, {}, button.center());
    auto* popover = view->findChild<Widgets::ErrorPopover*>();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    // As a Qt::Popup, the frame closes when the user clicks outside it.
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(popover->messageLabel()->text(), "Non-200 status code");
    // Return on the failed row opens the same popover.
    popover->close();
    // The popup deletes itself on close, and that deletion is deferred, so it is waited for before
    // the next check.
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return !view->findChild<Widgets::ErrorPopover*>(); }));
    // The list gets focus and row 0 becomes current, so the Return key acts on the failed row.
    view->listView()->setFocus();
    view->listView()->setCurrentIndex(view->listView()->model()->index(0, 0));
    QTest::keyClick(view->listView(), Qt::Key_Return);
    popover = view->findChild<Widgets::ErrorPopover*>();
    ASSERT_TRUE(popover);
    EXPECT_EQ(popover->messageLabel()->text(), "Non-200 status code");
    popover->retryButton()->click();
    EXPECT_NE(failed->status(), Status::failure); // retried (it fails again later, off this turn)
    // The view model reports closed after the retry, which closes the popover; its removal is
    // awaited for the same deferred-deletion reason.
    EXPECT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return !view->findChild<Widgets::ErrorPopover*>(); }));
}

TEST_F(ListViewTest, RowsComeInAsBlocksAtTheTopAndTheSelectionStaysOnItsItem) {
    auto a = item("a"), b = item("b");
    model->addItems({a, b});
    show();
    auto* rows = view->listView()->model();
    // In Fatal mode the tester aborts the test as soon as the model breaks its contract during the
    // insertions.
    QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    // Selects item "b", at row 1.
    view->listView()->selectionModel()->select(rows->index(1, 0), QItemSelectionModel::Select);

    model->addItems({item("c"), item("d"), item("e")});
    ASSERT_EQ(inserted.size(), 1);
    // The rowsInserted arguments are parent, first and last. Three items added in one call arrive
    // as one insert covering rows 0 to 2.
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 2);
    model->addItems({item("f")});
    ASSERT_EQ(inserted.size(), 2);
    EXPECT_EQ(inserted[1][1].toInt(), 0);
    EXPECT_EQ(inserted[1][2].toInt(), 0);
    // The rows' texts follow on the main queue.
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return titleAt(*view, 0) == "f"; }));
    std::vector<QString> shown;
    for (int row = 0; row < rows->rowCount(); ++row) shown.push_back(titleAt(*view, row));
    // Each block goes to the top in its own order and pushes the earlier rows down.
    EXPECT_EQ(shown, (std::vector<QString>{"f", "c", "d", "e", "a", "b"}));
    const auto selected = view->listView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    // Row 1 moves down by 3 and then by 1 as blocks are inserted above it, which puts it at row 5.
    EXPECT_EQ(selected[0].row(), 5) << "the selection follows its item down";
}

TEST_F(ListViewTest, AnItemsChangeRepaintsItsRowOnly) {
    std::vector<std::shared_ptr<TransferItem>> tasks;
    for (const char* title : {"a", "b", "c", "d"}) {
        tasks.push_back(item(title));
        // awaitingTransfer shows as the waiting state, which rows 1 and 3 are checked to keep.
        tasks.back()->setStatus(Status::awaitingTransfer);
    }
    model->addItems({tasks.begin(), tasks.end()});
    show();
    auto* rows = view->listView()->model();
    // Every row's texts have arrived, and no report of them is still on its way.
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] {
        return titleAt(*view, 0) == "a" && titleAt(*view, 1) == "b" && titleAt(*view, 2) == "c" &&
               titleAt(*view, 3) == "d";
    }));
    // An extra 100 ms drains late reports, so the spy counts only those caused by the changes
    // below.
    Sonavel_Transfer::AppFixtures::processEventsFor(std::chrono::milliseconds(100));
    QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);

    tasks[2]->setStatus(Status::transferring);
    // Two changes in a row; the final success is what shows the row as complete.
    tasks[2]->setStatus(Status::success);
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return stateAt(*view, 2) == CellState::complete; }));
    Sonavel_Transfer::AppFixtures::processEventsFor(std::chrono::milliseconds(30));
    // The two changes may reach the list in one turn or in two: every report is for that row.
    ASSERT_GE(changed.size(), 1);
    for (const auto& report : changed) {
        // Both the top-left and the bottom-right of each report are row 2, so no other row is
        // touched.
        EXPECT_EQ(report[0].value<QModelIndex>().row(), 2);
        EXPECT_EQ(report[1].value<QModelIndex>().row(), 2);
    }
    EXPECT_EQ(stateAt(*view, 1), CellState::waiting);
    EXPECT_EQ(stateAt(*view, 3), CellState::waiting);
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    // Returning false lets the viewport go on to handle the paint it was sent; the filter only
    // counts.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(ListViewTest, BusyBarsMoveWhileARowShowingOneCanBeSeenAndOnlyThen) {
    // Forty done rows under one waiting row: scrolled down, no busy bar is in sight.
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>> tasks;
    // Added in one block, the waiting row stays at row 0 and the done rows fill rows 1 to 40.
    auto waiting = item("waiting");
    waiting->setStatus(Status::awaitingTransfer);
    tasks.push_back(waiting);
    for (int i = 0; i < 40; ++i) {
        tasks.push_back(item("done " + std::to_string(i)));
        tasks.back()->setStatus(Status::success);
    }
    model->addItems(tasks);
    show();
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return stateAt(*view, 40) == CellState::complete; }));
    auto* viewport = view->listView()->viewport();
    PaintCounter counter;
    viewport->installEventFilter(&counter);

    // The delegate's layout of row 0 gives the busy bar's rect in viewport coordinates, so the
    // bar's pixels can be grabbed.
    const QRect bar = view->rowDelegate()
                          ->layout(view->listView()->visualRect(view->listView()->model()->index(0, 0)),
                                   view->listView()->model()->index(0, 0))
                          .busyBar;
    ASSERT_FALSE(bar.isEmpty());
    // The animation shows up as a change in the grabbed pixels.
    const QImage first = viewport->grab(bar).toImage();
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] {
        return viewport->grab(bar).toImage() != first;
    })) << "the busy bar stands still";
    EXPECT_GT(counter.paints, 0);

    view->listView()->scrollToBottom();
    Sonavel_Transfer::AppFixtures::processEventsFor(std::chrono::milliseconds(100));
    ASSERT_FALSE(view->listView()->indexAt(QPoint(5, 5)).row() == 0) << "the busy row is out of sight";
    counter.paints = 0;
    Sonavel_Transfer::AppFixtures::processEventsFor(std::chrono::milliseconds(300));
    // With the busy row scrolled out of view, no repaint comes for 300 ms.
    EXPECT_EQ(counter.paints, 0) << "nothing in sight moves, so nothing is repainted";

    view->listView()->scrollToTop();
    counter.paints = 0;
    Sonavel_Transfer::AppFixtures::processEventsFor(std::chrono::milliseconds(300));
    // Resuming means repeated repaints: more than 2 in 300 ms, so it is not one repaint from the
    // scroll alone.
    EXPECT_GT(counter.paints, 2) << "back in sight, the bar moves again";
}

TEST_F(ListViewTest, EveryListSceneRenders) {
    const auto scenes = Widgets::transferListScenes();
    std::vector<std::string> names;
    for (const auto& scene : scenes) {
        names.push_back(scene.name);
        auto widget = scene.build();
        ASSERT_TRUE(widget) << scene.name;
        widget->show();
        Sonavel_Transfer::AppFixtures::processEventsFor(std::chrono::milliseconds(50));
        EXPECT_FALSE(widget->grab().isNull()) << scene.name;
    }
    // The three scenes are expected in this order.
    EXPECT_EQ(names, (std::vector<std::string>{"transfer-list-rows", "transfer-list-error-popover",
                                               "transfer-status-line-disconnected"}));
}
