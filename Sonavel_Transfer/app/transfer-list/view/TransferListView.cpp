/*
 * Builds the transfer window's list. A QListView subclass takes drops and error-button clicks, a
 * TransferListModel wraps the view model, and a TransferItemDelegate paints the rows; the prompt
 * and status labels sit with them inside a DropView. Clicks, keyboard activation and popovers all
 * ask the delegate's layout where a row's error button is, so they land where the button is drawn.
 * The view answers the delegate's animation steps by repainting the busy bars in sight. refresh
 * runs on every view-model notification, and the view model's effects come back through Effects.
 */
#include "transfer-list/view/TransferListView.hpp"

#include <QDragEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <optional>
#include <set>
#include <vector>

#include "Foundation/UUID.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "transfer-list/model/DropTarget.hpp"
#include "transfer-list/model/ErrorPopoverViewModel.hpp"
#include "transfer-list/model/TransferItemCellViewModel.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "transfer-list/view/DropView.hpp"
#include "transfer-list/view/ErrorPopover.hpp"
#include "transfer-list/view/TransferItemDelegate.hpp"
#include "transfer-list/view/TransferListModel.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

// The list takes four of the drag formats (no collections); a drag it refuses goes on to the
// drop view that holds it. A click on a failed row's error button is the button's, not the
// selection's.
class TransferTableView : public QListView {
public:
    // The viewport is the widget under the pointer in a scroll area, so it must accept drops too.
    explicit TransferTableView(QWidget* parent) : QListView(parent) {
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
    }
    // The list's own drop target; the constructor gives it the same handler and worker as the drop
    // view's target.
    DropTarget target{DropTarget::Surface::list};
    std::function<QRect(int row)> errorButtonRect;
    std::function<void(int row)> clickErrorButton;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (!event->mimeData() || !acceptsDrag(*event->mimeData(), target)) return event->ignore();
        // An accepted drag is always a copy.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (!event->mimeData() || !acceptsDrag(*event->mimeData(), target)) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override {
        // The drop counts only when performDrop takes the payload built from the data.
        if (!event->mimeData() || !target.performDrop(dragPayload(*event->mimeData(), target))) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }

    void mousePressEvent(QMouseEvent* event) override {
        // Remembers which row's button a left press hit (-1 for none). A press on a button is
        // consumed, so the row's selection stays as it was.
        pressedErrorButton_ = event->button() == Qt::LeftButton ? errorButtonAt(event->position().toPoint()) : -1;
        if (pressedErrorButton_ >= 0) return event->accept();
        QListView::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The remembered row is cleared on every release. The click fires only for a left release
        // over the same row's button, so dragging off the button cancels it.
        const int pressed = std::exchange(pressedErrorButton_, -1);
        if (pressed < 0) return QListView::mouseReleaseEvent(event);
        event->accept();
        if (event->button() == Qt::LeftButton && errorButtonAt(event->position().toPoint()) == pressed &&
            clickErrorButton)
            clickErrorButton(pressed);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        // A double click on the button is swallowed too, so the list does not act on the row.
        if (errorButtonAt(event->position().toPoint()) >= 0) return event->accept();
        QListView::mouseDoubleClickEvent(event);
    }

private:
    // Returns the row whose error button contains `pos`, or -1. A row with no button has an empty
    // rectangle, which contains no point.
    int errorButtonAt(const QPoint& pos) const {
        const auto index = indexAt(pos);
        if (!index.isValid() || !errorButtonRect) return -1;
        return errorButtonRect(index.row()).contains(pos) ? index.row() : -1;
    }

    int pressedErrorButton_ = -1;
};

} // namespace

// Shows the list's error popovers beside the row's error button. Held by the view; the list holds
// it weakly.
class TransferListView::Effects final : public TransferListEffects {
public:
    explicit Effects(TransferListView* view) : view_(view) {}

    // Nothing is shown when the view is gone, the item is no longer in the list, or its row has no
    // error button. The popover is parented to the view.
    void showErrorPopover(const Foundation::UUID& item, std::shared_ptr<ErrorPopoverViewModel> popover) override {
        if (!view_) return;
        const auto row = view_->model_->row(item);
        if (!row) return;
        const QRect anchor = view_->errorButtonRect(static_cast<int>(*row));
        if (anchor.isEmpty()) return;
        auto* shown = new ErrorPopover(std::move(popover), view_);
        shown->showNextTo(view_->list_->viewport(), anchor);
    }

    QPointer<TransferListView> view_;
};

// model_ is set before rows_, which is built from it, and the list exists before the delegate,
// which takes the list as its view.
TransferListView::TransferListView(std::shared_ptr<TransferListViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), effects_(std::make_shared<Effects>(this)),
      rows_(new TransferListModel(model_, this)), dropView_(new DropView(this)) {
    auto* table = new TransferTableView(dropView_);
    list_ = table;
    delegate_ = new TransferItemDelegate(list_, this);
    promptLabel_ = new QLabel(dropView_);
    statusLabel_ = new QLabel(dropView_);

    list_->setModel(rows_);
    list_->setItemDelegate(delegate_);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Every row has the same height, so the list need not ask each row for its size.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setDragDropMode(QAbstractItemView::DropOnly);
    table->errorButtonRect = [this](int row) { return errorButtonRect(row); };
    table->clickErrorButton = [this](int row) {
        // The row is checked against the view model's own count before the cell lookup.
        if (row >= 0 && static_cast<std::size_t>(row) < model_->rowCount())
            model_->cell(static_cast<std::size_t>(row))->handleClickErrorButton();
    };
    delegate_->setBusyBarsStep([this] { return stepVisibleBusyBars(); });
    // From the keyboard (Return on the row), a failed row's error button is there too.
    connect(list_, &QListView::activated, this, [table](const QModelIndex& index) {
        if (index.isValid() && !table->errorButtonRect(index.row()).isEmpty()) table->clickErrorButton(index.row());
    });

    QFont promptFont = promptLabel_->font();
    promptFont.setPointSizeF(promptFont.pointSizeF() * 1.2);
    promptLabel_->setFont(promptFont);
    promptLabel_->setForegroundRole(QPalette::PlaceholderText);
    promptLabel_->setAlignment(Qt::AlignCenter);
    promptLabel_->setWordWrap(true);
    promptLabel_->setTextFormat(Qt::PlainText);
    promptLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    statusLabel_->setAlignment(Qt::AlignCenter);
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setMinimumHeight(32);

    // The list and its prompt share one cell; the status line sits under them. The drop view
    // holds all of it, so a drop anywhere in the content lands.
    auto* content = new QGridLayout(dropView_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    content->addWidget(list_, 0, 0);
    // The list and the prompt share cell (0,0), so the prompt lies over the list; it ignores the
    // mouse, so clicks and drops reach the list.
    content->addWidget(promptLabel_, 0, 0);
    content->addWidget(statusLabel_, 1, 0);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(dropView_);

    std::weak_ptr<TransferListViewModel> weak = model_;
    // Holds the view model weakly, so a drop that finishes after the view model is released does
    // nothing.
    auto handler = [weak](const DroppedItemsBatch& batch) {
        if (auto model = weak.lock()) model->addDroppedItems(batch);
    };
    dropView_->dropTarget().setHandleDroppedItems(handler);
    table->target.setHandleDroppedItems(handler);
    // Both surfaces walk on one lane: a hung walk holds one thread of the walk pool per window.
    table->target.setWorker(dropView_->dropTarget().worker());

    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
        // exec blocks until the menu closes, and the unique_ptr deletes the menu when the lambda
        // returns.
        auto menu = contextMenuAt(pos);
        menu->exec(list_->viewport()->mapToGlobal(pos));
    });
    model_->setEffects(effects_);
    observation_ = model_->observe([this] { refresh(); });
    // One first refresh, so the labels show the current state before any change arrives.
    refresh();
}

TransferListView::~TransferListView() {
    // The observation ends first, so no refresh runs during teardown. view_ is cleared here rather
    // than left to QPointer, which is only cleared later in QObject's destructor, in case the view
    // model calls the effects in between.
    observation_.cancel();
    effects_->view_ = nullptr;
}

QRect TransferListView::errorButtonRect(int row) const {
    // A row out of range gives an invalid index and so an empty rectangle.
    const auto index = rows_->index(row);
    if (!index.isValid()) return {};
    // The same layout paint uses, applied to the row's rectangle in viewport coordinates.
    return delegate_->layout(list_->visualRect(index), index).errorButton;
}

bool TransferListView::stepVisibleBusyBars() {
    // A false return stops the animation: the list is hidden, it has no rows, or no row sits at
    // the viewport's top.
    if (!list_->isVisible() || rows_->rowCount() == 0) return false;
    const QRect sight = list_->viewport()->rect();
    const auto top = list_->indexAt(sight.topLeft());
    if (!top.isValid()) return false;
    bool any = false;
    // Walks down from the top visible row and stops at the first row out of sight, so the cost
    // grows only with the visible rows; only each bar's own rectangle is repainted.
    for (int row = top.row(); row < rows_->rowCount(); ++row) {
        const auto index = rows_->index(row);
        const QRect rect = list_->visualRect(index);
        if (!rect.intersects(sight)) break;
        const QRect bar = delegate_->layout(rect, index).busyBar;
        if (bar.isEmpty()) continue;
        list_->viewport()->update(bar);
        any = true;
    }
    return any;
}

void TransferListView::refresh() {
    list_->setAlternatingRowColors(model_->usesAlternatingRowBackgrounds());
    promptLabel_->setVisible(model_->showsPlaceholderPrompt());
    promptLabel_->setText(QString::fromStdString(model_->placeholderPrompt()));
    statusLabel_->setText(QString::fromStdString(model_->statusText()));
}

std::unique_ptr<QMenu> TransferListView::contextMenuAt(const QPoint& viewportPos) {
    auto menu = std::make_unique<QMenu>(this);
    const auto clicked = list_->indexAt(viewportPos);
    std::optional<std::size_t> clickedRow;
    // A click outside the rows leaves clickedRow empty.
    if (clicked.isValid()) clickedRow = static_cast<std::size_t>(clicked.row());
    std::set<std::size_t> selected;
    for (const auto& index : list_->selectionModel()->selectedRows())
        selected.insert(static_cast<std::size_t>(index.row()));
    // The view model decides whether there is an entry at all; when it gives none, the menu is
    // returned empty.
    if (const auto item = model_->contextMenu(clickedRow, selected)) {
        auto* action = menu->addAction(QString::fromStdString(item->title));
        action->setEnabled(item->enabled);
        std::weak_ptr<TransferListViewModel> weak = model_;
        // The targets are copied into the action, and the view model is held weakly, so a trigger
        // after it is released does nothing.
        connect(action, &QAction::triggered, this, [weak, targets = item->targets] {
            if (auto model = weak.lock()) model->handleRetryFailedItems(targets);
        });
    }
    return menu;
}

} // namespace Sonavel_Transfer::Widgets
