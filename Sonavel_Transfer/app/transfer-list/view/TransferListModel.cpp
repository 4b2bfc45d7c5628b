/*
 * Adapts a TransferListViewModel to Qt's list model. The row count is kept in rows_ instead of
 * being read from the view model, because the view model already holds the new items when apply
 * hears of them. apply grows rows_ between beginInsertRows and endInsertRows, and meanwhile
 * modelRow shifts lookups past the inserted block. data reads one role at a time from the item at
 * the mapped row.
 */
#include "transfer-list/view/TransferListModel.hpp"

#include <QSize>

#include "transfer-list/model/TransferItemCellViewModel.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "transfer-list/view/TransferItemDelegate.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {
// Converts using the string's length, so no terminating zero is needed and embedded zero bytes are
// kept.
QString qText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
} // namespace

TransferListModel::TransferListModel(std::shared_ptr<TransferListViewModel> model, QObject* parent)
    : QAbstractListModel(parent), model_(std::move(model)), rows_(static_cast<int>(model_->rowCount())) {
    observation_ = model_->observeRows([this](const TransferListRowChange& change) { apply(change); });
}

TransferListModel::~TransferListModel() = default;

// A flat list: the invisible root has rows_ children, and no row has any.
int TransferListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

std::size_t TransferListModel::modelRow(int row) const {
    // Example: while 3 rows inserted at row 0 are being announced, Qt's row 0 reads view-model row
    // 3; rows above the insertion are unchanged.
    return static_cast<std::size_t>(row < insertingFirst_ ? row : row + insertingCount_);
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rows_) return {};
    // The size hint is the same for every row and is answered before any item lookup.
    if (role == Qt::SizeHintRole) return QSize(0, TransferItemDelegate::rowHeight);
    // Each role reads only what it shows: the delegate asks for the state at every animation step.
    const auto& item = *model_->items()[modelRow(index.row())];
    switch (role) {
    case Qt::DisplayRole: return qText(TransferItemCellViewModel::trimmed(item.title()));
    case subtitleRole: return qText(TransferItemCellViewModel::trimmed(item.subtitle()));
    case stateRole: return static_cast<int>(TransferItemCellViewModel::state(item.status()));
    case identifierRole: return QString::fromStdString(item.uuid().uuidString());
    default: return {};
    }
}

void TransferListModel::apply(const TransferListRowChange& change) {
    // An empty change is dropped, since beginInsertRows with last before first is not allowed.
    if (change.count == 0) return;
    const int first = static_cast<int>(change.first);
    const int last = static_cast<int>(change.first + change.count) - 1;
    switch (change.kind) {
    case TransferListRowChange::Kind::inserted:
        insertingFirst_ = first;
        insertingCount_ = static_cast<int>(change.count);
        beginInsertRows({}, first, last);
        // rows_ grows and the shift ends before endInsertRows, because views start querying the
        // new rows from that call on.
        rows_ += insertingCount_;
        insertingCount_ = 0;
        endInsertRows();
        break;
    case TransferListRowChange::Kind::changed:
        if (last >= rows_) return;
        // identifierRole is not among the roles reported as changed.
        Q_EMIT dataChanged(index(first), index(last), {Qt::DisplayRole, subtitleRole, stateRole});
        break;
    }
}

} // namespace Sonavel_Transfer::Widgets
