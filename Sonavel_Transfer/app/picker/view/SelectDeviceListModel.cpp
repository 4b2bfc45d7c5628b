#include "picker/view/SelectDeviceListModel.hpp"

#include "picker/view/DeviceCellView.hpp"

namespace Sonavel_Transfer::Widgets {

SelectDeviceListModel::SelectDeviceListModel(std::shared_ptr<SelectDeviceViewModel> viewModel, QObject* parent)
    : QAbstractListModel(parent), viewModel_(std::move(viewModel)), rows_(viewModel_->rows()) {
    subscription_ =
        viewModel_->rowChanges().subscribe([this](const SelectDeviceRowChanges& changes) { apply(changes); });
}

void SelectDeviceListModel::apply(const SelectDeviceRowChanges& changes) {
    using Kind = RowChange<DeviceIdentifier>::Kind;
    for (const auto& change : changes) {
        if (change.count <= 0 || change.first < 0) continue;
        const auto first = static_cast<std::size_t>(change.first);
        const auto count = static_cast<std::size_t>(change.count);
        switch (change.kind) {
        case Kind::insert: {
            if (first > rows_.size()) continue;
            std::vector<SelectDeviceRow> rows;
            rows.reserve(count);
            for (const auto& id : change.inserted) rows.push_back(SelectDeviceRow::device(id));
            beginInsertRows(QModelIndex(), change.first, change.first + change.count - 1);
            rows_.insert(first, rows.begin(), rows.end());
            endInsertRows();
            break;
        }
        case Kind::remove:
            if (first + count > rows_.size()) continue;
            beginRemoveRows(QModelIndex(), change.first, change.first + change.count - 1);
            rows_.erase(first, count);
            endRemoveRows();
            break;
        case Kind::update:
            if (first + count > rows_.size()) continue;
            Q_EMIT dataChanged(index(change.first), index(change.first + change.count - 1));
            break;
        }
    }
}

int SelectDeviceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

std::optional<DeviceIdentifier> SelectDeviceListModel::identifier(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return std::nullopt;
    return rows_[static_cast<std::size_t>(row)].identifier;
}

Qt::ItemFlags SelectDeviceListModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) return Qt::NoItemFlags;
    if (rows_[static_cast<std::size_t>(index.row())].isHeader()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant SelectDeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == RowHeightRole) return static_cast<int>(row.height());
    if (role == SectionHeaderRole) return row.isHeader();
    if (row.isHeader()) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            return QString::fromStdString(sectionTitle(row.section));
        }
        return {};
    }
    const auto* cell = viewModel_->cell(*row.identifier);
    if (!cell) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return QString::fromStdString(cell->title);
    case SubtitleRole: return QString::fromStdString(cell->subtitle);
    case SubtitleHiddenRole: return cell->subtitleHidden;
    case MonospacedSubtitleRole: return cell->monospacedSubtitle;
    case ButtonHiddenRole: return cell->buttonHidden;
    default: return {};
    }
}

} // namespace Sonavel_Transfer::Widgets
