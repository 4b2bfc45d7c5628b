#pragma once
// The device picker, shown as a window-modal sheet over a transfer window. It reports the chosen
// phone or the cancellation to its delegate and never closes itself: the delegate ends it.

#include <QDialog>
#include <memory>

namespace Sonavel_Transfer {
class SelectDeviceDelegate;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

// A new picker sheet over `parent` (not shown yet). The caller owns it and ends it with
// QDialog::done (1 chosen, 0 cancelled).
QDialog* makeDevicePickerSheet(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate);

} // namespace Sonavel_Transfer::Widgets
