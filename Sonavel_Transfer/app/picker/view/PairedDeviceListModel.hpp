#pragma once
// The paired-device window's rows as a Qt item model: one row per remembered phone, fed by the
// view model's row-level changes, each row with the phone's name and a remove button (painted
// by DeviceCellView).

#include <QAbstractListModel>
#include <memory>
#include <optional>

#include "Foundation/Cancellable.hpp"
#include "Foundation/UUID.hpp"
#include "picker/model/ManageDevicesViewModel.hpp"
#include "picker/view/GapList.hpp"
#include "picker/view/RowChangeListModel.hpp"

namespace Sonavel_Transfer::Widgets {

class PairedDeviceListModel : public RowChangeListModel {
    Q_OBJECT
public:
    explicit PairedDeviceListModel(std::shared_ptr<ManageDevicesViewModel> viewModel, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Qt::DisplayRole: the phone's name as stored (plain text); the roles of DeviceCellView for
    // the rest.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    std::optional<Foundation::UUID> identifier(int row) const;

private:
    void apply(const PairedDeviceRowChanges& update);

    std::shared_ptr<ManageDevicesViewModel> viewModel_;
    GapList<Foundation::UUID> rows_;
    Foundation::Cancellable subscription_;
};

} // namespace Sonavel_Transfer::Widgets
