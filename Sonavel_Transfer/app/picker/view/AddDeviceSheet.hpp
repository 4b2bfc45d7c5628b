#pragma once
// The add-device sheet: the instructions, the discovery view and Cancel, bound to an
// AddDeviceViewModel. Its owner ends it (QDialog::done); Cancel and Escape only tell the owner.

#include <QDialog>
#include <QFont>
#include <QString>
#include <memory>

namespace Sonavel_Transfer {
class AddDeviceViewModel;
} // namespace Sonavel_Transfer

class QLabel;
class QPushButton;

namespace Sonavel_Transfer::Widgets {

class DiscoveryView;

// The bundled instructions (":/picker/AddDeviceInstructions.html") as rich text with every
// font replaced by `bodyFont`; the other formatting stays.
QString addDeviceInstructions(const QFont& bodyFont);

class AddDeviceSheet : public QDialog {
    Q_OBJECT
public:
    explicit AddDeviceSheet(std::shared_ptr<AddDeviceViewModel> viewModel, QWidget* parent = nullptr);

    const std::shared_ptr<AddDeviceViewModel>& viewModel() const { return viewModel_; }
    QLabel* instructionsLabel() const { return instructionsLabel_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    DiscoveryView* discoveryView() const { return discoveryView_; }

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::shared_ptr<AddDeviceViewModel> viewModel_;
    QLabel* instructionsLabel_;
    DiscoveryView* discoveryView_;
    QPushButton* cancelButton_;
    bool appeared_ = false;
};

} // namespace Sonavel_Transfer::Widgets
