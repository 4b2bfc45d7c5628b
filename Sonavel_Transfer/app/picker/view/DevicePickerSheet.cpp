/*
 * Builds the picker sheet: a window-modal dialog around a SelectDeviceView, bound to a fresh
 * SelectDeviceViewModel that reports to the caller's delegate. The dialog holds the view model
 * only weakly; the view holds the shared reference.
 */
#include "picker/model/SelectDeviceViewModel.hpp"

#include "picker/view/DevicePickerSheet.hpp"

#include <QVBoxLayout>

#include "picker/view/SelectDeviceView.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

// The picker never ends its own sheet: Escape (or the window's close button) means Cancel,
// and the delegate ends the sheet.
class DevicePickerDialog : public QDialog {
public:
    DevicePickerDialog(QWidget* parent, std::shared_ptr<SelectDeviceViewModel> viewModel)
        : QDialog(parent), viewModel_(viewModel) {
        setObjectName(QStringLiteral("DevicePickerSheet"));
        setWindowModality(Qt::WindowModal);
        setWindowTitle(QStringLiteral("Choose a Device"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SelectDeviceView(std::move(viewModel), this));
    }
    // QDialog::reject is not called, so Escape and the close button leave the dialog open. The
    // cancellation goes to the view model, and the delegate decides when the sheet ends. If the
    // view model is gone, nothing happens.
    void reject() override {
        if (auto viewModel = viewModel_.lock()) viewModel->cancelDeviceSelection();
    }

private:
    std::weak_ptr<SelectDeviceViewModel> viewModel_;
};

} // namespace

QDialog* makeDevicePickerSheet(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate,
                               SelectDeviceSources sources) {
    auto viewModel = SelectDeviceViewModel::make(std::move(sources));
    // The delegate is set before the view is built, because SelectDeviceView's constructor already
    // calls viewDidLoad.
    viewModel->setDelegate(std::move(delegate));
    return new DevicePickerDialog(parent, std::move(viewModel));
}

QDialog* makeDevicePickerSheet(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate) {
    return makeDevicePickerSheet(parent, std::move(delegate), systemSelectDeviceSources());
}

} // namespace Sonavel_Transfer::Widgets
