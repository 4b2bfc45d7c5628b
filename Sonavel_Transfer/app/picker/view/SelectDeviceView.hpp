#pragma once
// The device picker's content: the two sections of phones, Cancel and Select. It binds to a
// SelectDeviceViewModel and forwards the user's actions to it; the view model's rules decide.
// Showing the view starts the phone lists, hiding it stops them.

#include <QDialog>
#include <QWidget>
#include <memory>

namespace Sonavel_Transfer {
class DeviceIdentifier;
class SelectDeviceDelegate;
class SelectDeviceViewModel;
struct SelectDeviceSources;
} // namespace Sonavel_Transfer

class QListWidget;
class QPushButton;

namespace Sonavel_Transfer::Widgets {

class SelectDeviceView : public QWidget {
    Q_OBJECT
public:
    explicit SelectDeviceView(std::shared_ptr<SelectDeviceViewModel> viewModel, QWidget* parent = nullptr);
    ~SelectDeviceView() override;

    const std::shared_ptr<SelectDeviceViewModel>& viewModel() const { return viewModel_; }
    QListWidget* tableView() const { return tableView_; }
    QPushButton* confirmSelectionButton() const { return confirmSelectionButton_; }
    QPushButton* cancelSelectionButton() const { return cancelSelectionButton_; }
    QPushButton* manageDevicesButton() const { return manageDevicesButton_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void reloadRows();
    void updateCell(const DeviceIdentifier& identifier);
    void selectionChanged();

    std::shared_ptr<SelectDeviceViewModel> viewModel_;
    QListWidget* tableView_;
    QPushButton* manageDevicesButton_;
    QPushButton* cancelSelectionButton_;
    QPushButton* confirmSelectionButton_;
    bool appeared_ = false;
    bool reloading_ = false;
};

// The picker sheet over `parent` with phones from `sources` (the real daemon and Bonjour in
// makeDevicePickerSheet).
QDialog* makeDevicePickerSheet(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate,
                               SelectDeviceSources sources);

} // namespace Sonavel_Transfer::Widgets
