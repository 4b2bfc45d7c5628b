#include "Foundation/UUID.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "transfer-list/model/DropTarget.hpp"
#include "transfer-list/model/ErrorPopoverViewModel.hpp"
#include "transfer-list/model/TransferItemCellViewModel.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"

#include "transfer-list/view/TransferListView.hpp"

#include <QAbstractListModel>
#include <QDragEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "transfer-list/view/DropView.hpp"
#include "transfer-list/view/ErrorPopover.hpp"
#include "transfer-list/view/TransferItemCell.hpp"

namespace Sonavel_Transfer::Widgets {

// The rows by item identity. Rows only come in (the list never loses an item), so a change is
// a set of insertions; anything else resets the rows.
class TransferListModel : public QAbstractListModel {
public:
    static constexpr int identifierRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        if (role == identifierRole)
            return QString::fromStdString(rows_[static_cast<std::size_t>(index.row())].uuidString());
        if (role == Qt::SizeHintRole) return QSize(0, TransferItemCell::rowHeight);
        return {};
    }
    const std::vector<Foundation::UUID>& rows() const { return rows_; }

    // Applies the new identifiers; returns the rows that are new.
    std::vector<int> apply(const std::vector<Foundation::UUID>& next) {
        std::vector<int> inserted;
        if (!isInsertionOnly(next)) {
            beginResetModel();
            rows_ = next;
            endResetModel();
            for (int r = 0; r < rowCount(); ++r) inserted.push_back(r);
            return inserted;
        }
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (i < rows_.size() && rows_[i] == next[i]) continue;
            // A run of new rows up to the next kept one.
            std::size_t end = i;
            while (end < next.size() && (i >= rows_.size() || next[end] != rows_[i])) ++end;
            beginInsertRows({}, static_cast<int>(i), static_cast<int>(end) - 1);
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), next.begin() + static_cast<std::ptrdiff_t>(i),
                         next.begin() + static_cast<std::ptrdiff_t>(end));
            endInsertRows();
            for (auto r = i; r < end; ++r) inserted.push_back(static_cast<int>(r));
            i = end - 1;
        }
        return inserted;
    }

private:
    // Whether the current rows appear in `next` in the same order.
    bool isInsertionOnly(const std::vector<Foundation::UUID>& next) const {
        std::size_t at = 0;
        for (const auto& id : next) {
            if (at < rows_.size() && rows_[at] == id) ++at;
        }
        return at == rows_.size();
    }

    std::vector<Foundation::UUID> rows_;
};

namespace {

// The list takes four of the drag formats (no collections); a drag it refuses goes on to the
// drop view that holds it.
class TransferTableView : public QListView {
public:
    explicit TransferTableView(QWidget* parent) : QListView(parent) {
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
    }
    DropTarget target{DropTarget::Surface::list};

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (!event->mimeData() || !acceptsDrag(*event->mimeData(), target)) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (!event->mimeData() || !acceptsDrag(*event->mimeData(), target)) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override {
        if (!event->mimeData() || !target.performDrop(dragPayload(*event->mimeData(), target))) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
};

} // namespace

TransferListView::TransferListView(std::shared_ptr<TransferListViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), rows_(new TransferListModel(this)), dropView_(new DropView(this)) {
    auto* table = new TransferTableView(dropView_);
    list_ = table;
    promptLabel_ = new QLabel(dropView_);
    statusLabel_ = new QLabel(dropView_);

    list_->setModel(rows_);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setDragDropMode(QAbstractItemView::DropOnly);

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
    content->addWidget(promptLabel_, 0, 0);
    content->addWidget(statusLabel_, 1, 0);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(dropView_);

    std::weak_ptr<TransferListViewModel> weak = model_;
    auto handler = [weak](const std::vector<DroppedItemType>& items) {
        if (auto model = weak.lock()) model->addDroppedItems(items);
    };
    dropView_->dropTarget().handleDroppedItems = handler;
    table->target.handleDroppedItems = handler;

    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
        auto menu = contextMenuAt(pos);
        menu->exec(list_->viewport()->mapToGlobal(pos));
    });
    model_->showErrorPopover = [this](const Foundation::UUID& identifier,
                                      std::shared_ptr<ErrorPopoverViewModel> popoverModel) {
        const auto row = model_->row(identifier);
        auto* cell = row ? cellAt(static_cast<int>(*row)) : nullptr;
        if (!cell) return;
        auto* popover = new ErrorPopover(std::move(popoverModel), this);
        popover->showNextTo(cell->errorButton());
    };
    observation_ = model_->observe([this] { sync(); });
    sync();
}

TransferListView::~TransferListView() {
    observation_.cancel();
    model_->showErrorPopover = nullptr;
}

TransferItemCell* TransferListView::cellAt(int row) const {
    return qobject_cast<TransferItemCell*>(list_->indexWidget(rows_->index(row)));
}

void TransferListView::sync() {
    std::vector<Foundation::UUID> identifiers;
    for (const auto& item : model_->items()) identifiers.push_back(item->uuid());
    for (const int row : rows_->apply(identifiers)) {
        const auto index = rows_->index(row);
        list_->setIndexWidget(index,
                              new TransferItemCell(model_->makeCell(identifiers[static_cast<std::size_t>(row)])));
    }
    list_->setAlternatingRowColors(model_->usesAlternatingRowBackgrounds());
    promptLabel_->setVisible(model_->showsPlaceholderPrompt());
    promptLabel_->setText(QString::fromStdString(model_->placeholderPrompt()));
    statusLabel_->setText(QString::fromStdString(model_->statusText()));
}

std::unique_ptr<QMenu> TransferListView::contextMenuAt(const QPoint& viewportPos) {
    auto menu = std::make_unique<QMenu>(this);
    const auto clicked = list_->indexAt(viewportPos);
    std::optional<std::size_t> clickedRow;
    if (clicked.isValid()) clickedRow = static_cast<std::size_t>(clicked.row());
    std::set<std::size_t> selected;
    for (const auto& index : list_->selectionModel()->selectedRows())
        selected.insert(static_cast<std::size_t>(index.row()));
    if (const auto item = model_->contextMenu(clickedRow, selected)) {
        auto* action = menu->addAction(QString::fromStdString(item->title));
        action->setEnabled(item->enabled);
        std::weak_ptr<TransferListViewModel> weak = model_;
        connect(action, &QAction::triggered, this, [weak, targets = item->targets] {
            if (auto model = weak.lock()) model->handleRetryFailedItems(targets);
        });
    }
    return menu;
}

} // namespace Sonavel_Transfer::Widgets
