/*
 * Builds a window-modal dialog with a fixed message and a Cancel button, and returns it unshown; a
 * non-null parent owns it through Qt's parent chain.
 */
#include "Sonavel_Transfer/Widgets/DevicePickerSheet.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "Sonavel_Transfer/UI/SelectDeviceDelegate.hpp"

namespace Sonavel_Transfer::Widgets {

// Until the phone lists come, the sheet offers only Cancel.
QDialog* makeDevicePickerSheet(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate) {
    auto* dialog = new QDialog(parent);
    // Window-modal blocks input only to the parent's window, not to the rest of the application.
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QStringLiteral("No phones to choose from."), dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttons);
    // The delegate is held weakly and locked at click time, so a delegate that is already gone is
    // skipped. Using the dialog as context ends the connection along with the dialog.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [delegate] {
        if (auto d = delegate.lock()) d->selectDeviceDidCancel();
    });
    return dialog;
}

} // namespace Sonavel_Transfer::Widgets
