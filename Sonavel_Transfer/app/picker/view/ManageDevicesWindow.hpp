#pragma once
// The paired-device window: the paired phones with a remove button each, and an add button
// that opens the add-device sheet on it. Bound to a ManageDevicesViewModel; the list is an item
// view over PairedDeviceListModel, painted by DeviceCellView, and changes in place. Delete or
// Backspace removes the phone of the row that has the keyboard focus, like its button.
//
// The shell makes it once and keeps it: ManageDevicesWindow window; window.showAndRaise();

#include <QWidget>
#include <memory>

#include "Foundation/Cancellable.hpp"

namespace Sonavel_Transfer {
class ManageDevicesViewModel;
} // namespace Sonavel_Transfer

class QListView;
class QModelIndex;
class QPushButton;

namespace Sonavel_Transfer::Widgets {

class AddDeviceSheet;
class DeviceCellView;
class PairedDeviceListModel;

class ManageDevicesWindow : public QWidget {
    Q_OBJECT
public:
    // The process's paired-device store unless `viewModel` is given.
    explicit ManageDevicesWindow(std::shared_ptr<ManageDevicesViewModel> viewModel = nullptr,
                                 QWidget* parent = nullptr);
    ~ManageDevicesWindow() override;

    // Shows the window (reloading its list) and brings it forward.
    void showAndRaise();

    const std::shared_ptr<ManageDevicesViewModel>& viewModel() const { return viewModel_; }
    QListView* tableView() const { return tableView_; }
    PairedDeviceListModel* listModel() const { return listModel_; }
    DeviceCellView* cellView() const { return cellView_; }
    QPushButton* addDeviceButton() const { return addDeviceButton_; }
    // The open add-device sheet, if any.
    AddDeviceSheet* addDeviceSheet() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Effects;
    void removeDevice(const QModelIndex& index);

    std::shared_ptr<ManageDevicesViewModel> viewModel_;
    std::shared_ptr<Effects> effects_;
    PairedDeviceListModel* listModel_;
    DeviceCellView* cellView_;
    QListView* tableView_;
    QPushButton* addDeviceButton_;
};

} // namespace Sonavel_Transfer::Widgets
