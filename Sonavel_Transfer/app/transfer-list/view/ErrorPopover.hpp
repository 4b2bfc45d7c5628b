#pragma once
// The popover over a failed row: the failure's text and a Retry button, bound to an
// ErrorPopoverViewModel. Shown as a Qt::Popup frame beside the row's error button, so a click
// elsewhere closes it; it also closes when its view model is closed (the retry action).

#include <QFrame>
#include <memory>

#include "Foundation/Cancellable.hpp"

class QLabel;
class QPushButton;

namespace Sonavel_Transfer {
class ErrorPopoverViewModel;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

class ErrorPopover : public QFrame {
    Q_OBJECT
public:
    enum class Presentation { popup, embedded };

    // `embedded` makes a plain child frame (for pictures of the window); `popup` a window of its own.
    explicit ErrorPopover(std::shared_ptr<ErrorPopoverViewModel> model, QWidget* parent = nullptr,
                          Presentation presentation = Presentation::popup);
    ~ErrorPopover() override;

    // Shows the popover to the right of `anchor` (the error button, in `widget`'s coordinates),
    // vertically centred on it.
    void showNextTo(QWidget* widget, const QRect& anchor);

    const std::shared_ptr<ErrorPopoverViewModel>& model() const { return model_; }
    QLabel* messageLabel() const { return messageLabel_; }
    QPushButton* retryButton() const { return retryButton_; }

private:
    void refresh();

    std::shared_ptr<ErrorPopoverViewModel> model_;
    Foundation::Cancellable observation_;
    QLabel* messageLabel_;
    QPushButton* retryButton_;
};

} // namespace Sonavel_Transfer::Widgets
