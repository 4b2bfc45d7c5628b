/*
 * Keeps the paired-device identifiers in a GapList, seeded from the view model's current rows and
 * kept in step by its row-change stream. Names are looked up from the view model only when a view
 * asks for data.
 */
#include "picker/view/PairedDeviceListModel.hpp"

#include "picker/view/DeviceCellView.hpp"

namespace Sonavel_Transfer::Widgets {

PairedDeviceListModel::PairedDeviceListModel(std::shared_ptr<ManageDevicesViewModel> viewModel, QObject* parent)
    : RowChangeListModel(parent), viewModel_(std::move(viewModel)), rows_(viewModel_->rowIdentifiers()) {
    subscription_ = viewModel_->rowChanges().subscribe([this](const PairedDeviceRowChanges& update) { apply(update); });
}

void PairedDeviceListModel::apply(const PairedDeviceRowChanges& update) {
    // Qt's item views do not animate rows: animated or not, the rows change the same way.
    applyRowChanges(rows_, update.changes, [](const Foundation::UUID& id) { return id; });
}

int PairedDeviceListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: any valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

std::optional<Foundation::UUID> PairedDeviceListModel::identifier(int row) const {
    // Out-of-range rows give none, including the -1 that data passes for an invalid index.
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return std::nullopt;
    return rows_[static_cast<std::size_t>(row)];
}

Qt::ItemFlags PairedDeviceListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Rows are enabled but not selectable: here they are only removed, never chosen.
    return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QVariant PairedDeviceListModel::data(const QModelIndex& index, int role) const {
    auto id = identifier(index.isValid() ? index.row() : -1);
    if (!id) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        const auto* device = viewModel_->device(*id);
        // A phone the view model no longer knows shows an empty name.
        return device ? QString::fromStdString(device->name) : QString();
    }
    // Every row shows only the name, with the subtitle hidden and the remove button shown.
    case SubtitleRole: return QString();
    case SubtitleHiddenRole: return true;
    case MonospacedSubtitleRole: return false;
    case ButtonHiddenRole: return false;
    case SectionHeaderRole: return false;
    case RowHeightRole: return static_cast<int>(ManageDevicesViewModel::rowHeight);
    default: return {};
    }
}

} // namespace Sonavel_Transfer::Widgets
