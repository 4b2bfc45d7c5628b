#include "transfer-list/view/ErrorPopover.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "transfer-list/model/ErrorPopoverViewModel.hpp"

namespace Sonavel_Transfer::Widgets {

ErrorPopover::ErrorPopover(std::shared_ptr<ErrorPopoverViewModel> model, QWidget* parent, Presentation presentation)
    : QFrame(parent, presentation == Presentation::popup ? Qt::Popup : Qt::Widget), model_(std::move(model)),
      messageLabel_(new QLabel(this)), retryButton_(new QPushButton("Retry", this)) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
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

    model_->viewDidLoad();
    messageLabel_->setText(QString::fromStdString(model_->message()));
    QPointer<ErrorPopover> self(this);
    model_->requestClose = [self] {
        if (self) self->close();
    };
    connect(retryButton_, &QPushButton::clicked, this, [this] { model_->handleRetryButtonClick(); });
    adjustSize();
}

ErrorPopover::~ErrorPopover() { model_->requestClose = nullptr; }

void ErrorPopover::showNextTo(QWidget* anchor) {
    adjustSize();
    const QPoint rightEdge(anchor->width(), anchor->height() / 2);
    QPoint at = isWindow() ? anchor->mapToGlobal(rightEdge)
                           : anchor->mapTo(parentWidget() ? parentWidget() : anchor->window(), rightEdge);
    at.ry() -= height() / 2;
    move(at);
    show();
    raise();
}

} // namespace Sonavel_Transfer::Widgets
