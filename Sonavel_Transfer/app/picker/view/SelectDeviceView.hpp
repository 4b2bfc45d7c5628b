#pragma once
// The device picker's content: the two sections of phones, Cancel and Select, above them the
// message (with "Try Again") while the computer's key pair cannot be read, and under the list
// a line for each daemon that the phone lists need and that cannot be reached. It binds to a
// SelectDeviceViewModel and forwards the user's actions to it; the view model's rules decide.
// Showing the view starts the phone lists, hiding it stops them.
//
// The list is an item view over SelectDeviceListModel, painted by DeviceCellView: phones come,
// go and change in place, so the selection, the keyboard focus and the scroll position stay, and
// a double click stays one double click while the list changes under it.

#include <QDialog>
#include <QWidget>
#include <memory>

#include "Foundation/Cancellable.hpp"

namespace Sonavel_Transfer {
class SelectDeviceDelegate;
class SelectDeviceViewModel;
struct SelectDeviceSources;
} // namespace Sonavel_Transfer

class QFrame;
class QLabel;
class QListView;
class QPushButton;

namespace Sonavel_Transfer::Widgets {

class DeviceCellView;
class SelectDeviceListModel;

class SelectDeviceView : public QWidget {
    Q_OBJECT
public:
    explicit SelectDeviceView(std::shared_ptr<SelectDeviceViewModel> viewModel, QWidget* parent = nullptr);
    ~SelectDeviceView() override;

    const std::shared_ptr<SelectDeviceViewModel>& viewModel() const { return viewModel_; }
    QListView* tableView() const { return tableView_; }
    SelectDeviceListModel* listModel() const { return listModel_; }
    DeviceCellView* cellView() const { return cellView_; }
    QPushButton* confirmSelectionButton() const { return confirmSelectionButton_; }
    QPushButton* cancelSelectionButton() const { return cancelSelectionButton_; }
    QPushButton* manageDevicesButton() const { return manageDevicesButton_; }
    // The message shown while the computer's key pair cannot be read, and its retry button.
    QFrame* keyPairProblemBox() const { return keyPairProblemBox_; }
    QLabel* keyPairProblemTitle() const { return keyPairProblemTitle_; }
    QLabel* keyPairProblemDetail() const { return keyPairProblemDetail_; }
    QPushButton* keyPairRetryButton() const { return keyPairRetryButton_; }
    // What the picker says of the daemons that cannot be reached; hidden while both answer.
    QLabel* daemonStatusLabel() const { return daemonStatus_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void viewModelDidChange();
    void selectionChanged();

    std::shared_ptr<SelectDeviceViewModel> viewModel_;
    SelectDeviceListModel* listModel_;
    DeviceCellView* cellView_;
    QListView* tableView_;
    QPushButton* manageDevicesButton_;
    QFrame* keyPairProblemBox_;
    QLabel* keyPairProblemTitle_;
    QLabel* keyPairProblemDetail_;
    QPushButton* keyPairRetryButton_;
    QLabel* daemonStatus_;
    QPushButton* cancelSelectionButton_;
    QPushButton* confirmSelectionButton_;
    Foundation::Cancellable changes_;
    bool appeared_ = false;
    bool syncingSelection_ = false;
};

// The picker sheet over `parent` with phones from `sources` (the real daemon and Bonjour in
// makeDevicePickerSheet).
QDialog* makeDevicePickerSheet(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate,
                               SelectDeviceSources sources);

} // namespace Sonavel_Transfer::Widgets
