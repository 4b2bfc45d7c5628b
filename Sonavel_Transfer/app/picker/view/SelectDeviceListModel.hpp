#pragma once
// The device picker's rows as a Qt item model: the two section titles and the phones, fed by the
// view model's row-level changes (rows inserted, removed, or showing something new), so that the
// list changes in place and keeps its selection, focus and scroll position. What a phone's row
// shows is read from the view model when the list paints it.

#include <QAbstractListModel>
#include <memory>
#include <optional>

#include "Foundation/Cancellable.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"
#include "picker/view/GapList.hpp"
#include "picker/view/RowChangeListModel.hpp"

namespace Sonavel_Transfer::Widgets {

class SelectDeviceListModel : public RowChangeListModel {
    Q_OBJECT
public:
    explicit SelectDeviceListModel(std::shared_ptr<SelectDeviceViewModel> viewModel, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Qt::DisplayRole: the phone's name or the section's title, as received (plain text); the
    // roles of DeviceCellView for the rest.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Phones can be selected; section titles cannot (nor take the keyboard focus).
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The row's key; none for a section title or a row out of range.
    std::optional<DeviceIdentifier> identifier(int row) const;

private:
    void apply(const SelectDeviceRowChanges& changes);

    std::shared_ptr<SelectDeviceViewModel> viewModel_;
    GapList<SelectDeviceRow> rows_;
    Foundation::Cancellable subscription_;
};

} // namespace Sonavel_Transfer::Widgets
