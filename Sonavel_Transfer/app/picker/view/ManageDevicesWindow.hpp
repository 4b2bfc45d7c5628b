#pragma once
// The paired-device window: the paired phones with a remove button each, and an add button
// that opens the add-device sheet on it. Bound to a ManageDevicesViewModel.
//
// The shell makes it once and keeps it: ManageDevicesWindow window; window.showAndRaise();

#include <QWidget>
#include <memory>

namespace Sonavel_Transfer {
class ManageDevicesViewModel;
} // namespace Sonavel_Transfer

class QListWidget;
class QPushButton;

namespace Sonavel_Transfer::Widgets {

class AddDeviceSheet;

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
    QListWidget* tableView() const { return tableView_; }
    QPushButton* addDeviceButton() const { return addDeviceButton_; }
    // The open add-device sheet, if any.
    AddDeviceSheet* addDeviceSheet() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Effects;
    void reloadData();

    std::shared_ptr<ManageDevicesViewModel> viewModel_;
    std::shared_ptr<Effects> effects_;
    QListWidget* tableView_;
    QPushButton* addDeviceButton_;
};

} // namespace Sonavel_Transfer::Widgets
