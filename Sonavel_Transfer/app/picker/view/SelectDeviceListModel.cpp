/*
 * Mirrors the picker's rows, section titles and phones alike, in a GapList seeded from the view
 * model's rows() and kept in step by its row-change stream. A phone row's contents are read from
 * the view model's cell when a view asks for them. A title row shows its section's title.
 */
#include "picker/view/SelectDeviceListModel.hpp"

#include "picker/view/DeviceCellView.hpp"

namespace Sonavel_Transfer::Widgets {

SelectDeviceListModel::SelectDeviceListModel(std::shared_ptr<SelectDeviceViewModel> viewModel, QObject* parent)
    : RowChangeListModel(parent), viewModel_(std::move(viewModel)), rows_(viewModel_->rows()) {
    subscription_ =
        viewModel_->rowChanges().subscribe([this](const SelectDeviceRowChanges& changes) { apply(changes); });
}

void SelectDeviceListModel::apply(const SelectDeviceRowChanges& changes) {
    // Every inserted key becomes a phone row; section titles come only from the initial rows.
    applyRowChanges(rows_, changes, [](const DeviceIdentifier& id) { return SelectDeviceRow::device(id); });
}

int SelectDeviceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

std::optional<DeviceIdentifier> SelectDeviceListModel::identifier(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return std::nullopt;
    return rows_[static_cast<std::size_t>(row)].identifier;
}

Qt::ItemFlags SelectDeviceListModel::flags(const QModelIndex& index) const {
    // The range check comes first, because reading rows_ needs the row to exist.
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) return Qt::NoItemFlags;
    if (rows_[static_cast<std::size_t>(index.row())].isHeader()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant SelectDeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    // Height and the header flag are answered for both kinds of row, before the row's kind decides
    // the rest.
    if (role == RowHeightRole) return static_cast<int>(row.height());
    if (role == SectionHeaderRole) return row.isHeader();
    if (row.isHeader()) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            return QString::fromStdString(sectionTitle(row.section));
        }
        // A title row answers only its text roles; every other role is empty.
        return {};
    }
    // The identifier is read unchecked: a row that is not a header is expected to carry one.
    const auto* cell = viewModel_->cell(*row.identifier);
    // A phone the view model has no cell for shows nothing.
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
