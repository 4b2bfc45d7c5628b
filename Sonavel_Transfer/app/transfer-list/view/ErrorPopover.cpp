/*
 * Builds the error frame around an ErrorPopoverViewModel. The constructor lays out a plain-text
 * message label and a Retry button, subscribes to the model, passes Retry clicks on to it and then
 * calls viewDidLoad. Each notification rewrites the message and closes the frame once the model
 * reports closed. showNextTo sizes the frame and places it beside an anchor.
 */
#include "transfer-list/view/ErrorPopover.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "transfer-list/model/ErrorPopoverViewModel.hpp"

namespace Sonavel_Transfer::Widgets {

ErrorPopover::ErrorPopover(std::shared_ptr<ErrorPopoverViewModel> model, QWidget* parent, Presentation presentation)
    : QFrame(parent, presentation == Presentation::popup ? Qt::Popup : Qt::Widget), model_(std::move(model)),
      messageLabel_(new QLabel(this)), retryButton_(new QPushButton("Retry", this)) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    // Only the popup deletes itself on close; the embedded frame stays owned by its parent.
    setAttribute(Qt::WA_DeleteOnClose, presentation == Presentation::popup);
    messageLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setWordWrap(true);
    messageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    messageLabel_->setMinimumWidth(180);
    messageLabel_->setMaximumWidth(300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->addWidget(messageLabel_);
    layout->addWidget(retryButton_, 0, Qt::AlignRight);

    observation_ = model_->observe([this] { refresh(); });
    connect(retryButton_, &QPushButton::clicked, this, [this] { model_->handleRetryButtonClick(); });
    model_->viewDidLoad();
    // The text is read after viewDidLoad, so it shows the message as the model holds it once
    // loaded.
    messageLabel_->setText(QString::fromStdString(model_->message()));
    adjustSize();
}

ErrorPopover::~ErrorPopover() = default;

void ErrorPopover::refresh() {
    messageLabel_->setText(QString::fromStdString(model_->message()));
    if (model_->isClosed()) close();
}

void ErrorPopover::showNextTo(QWidget* widget, const QRect& anchor) {
    adjustSize();
    // With an anchor at (100, 40) of size 20×20, right() is 119, which gives the point (120, 50).
    const QPoint rightEdge(anchor.right() + 1, anchor.top() + anchor.height() / 2);
    // A popup is a window of its own and is moved in global coordinates; an embedded frame is
    // moved in its parent's coordinates.
    QPoint at = isWindow() ? widget->mapToGlobal(rightEdge)
                           : widget->mapTo(parentWidget() ? parentWidget() : widget->window(), rightEdge);
    // Moving up by half the frame's height centres it vertically on the anchor.
    at.ry() -= height() / 2;
    move(at);
    show();
    raise();
}

} // namespace Sonavel_Transfer::Widgets
