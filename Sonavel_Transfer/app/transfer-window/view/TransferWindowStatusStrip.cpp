/*
 * Builds a one-row strip holding a bold device name, a small progress bar, a warning icon and a
 * dimmed status text, and keeps the strip in step with a DeviceConnectionStatusViewModel. The
 * constructor lays out the parts, subscribes refresh() to the model's changes and then calls
 * refresh() once. On each call, refresh() rereads the texts and visibility flags it uses from the
 * model. The widget keeps no state of its own beyond its child pointers and the subscription.
 */
#include "transfer-window/view/TransferWindowStatusStrip.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>

#include "transfer-window/model/DeviceConnectionStatusViewModel.hpp"

namespace Sonavel_Transfer::Widgets {

// Holds the model subscription so that it lives exactly as long as the widget; it is declared in
// the header but defined here, so the header need not include the Cancellable type.
struct TransferWindowStatusStrip::Bindings {
    Foundation::Cancellable model;
};

namespace {
// Decodes as UTF-8 with an explicit length, so the whole string is converted, including any
// embedded NUL bytes.
QString qText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
} // namespace

TransferWindowStatusStrip::TransferWindowStatusStrip(std::shared_ptr<DeviceConnectionStatusViewModel> model,
                                                     QWidget* parent)
    : QWidget(parent), model_(std::move(model)), bindings_(std::make_unique<Bindings>()) {
    // Object names make each part reachable through findChild or a style-sheet selector.
    setObjectName(QStringLiteral("connectionStatusStrip"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(6);

    deviceLabel_ = new QLabel(this);
    deviceLabel_->setObjectName(QStringLiteral("deviceLabel"));
    // The phone's name comes from the network: shown as the text it is, never as markup.
    deviceLabel_->setTextFormat(Qt::PlainText);
    QFont bold = deviceLabel_->font();
    bold.setBold(true);
    deviceLabel_->setFont(bold);

    spinner_ = new QProgressBar(this);
    spinner_->setObjectName(QStringLiteral("spinner"));
    spinner_->setTextVisible(false);
    // With the text hidden, a fixed 40 by 8 pixel size keeps the bar a small indicator, whatever
    // the layout offers.
    spinner_->setFixedSize(40, 8);

    warningImage_ = new QLabel(this);
    warningImage_->setObjectName(QStringLiteral("warningImage"));
    // The small-icon metric sizes the warning sign to the style's small icons.
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    warningImage_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(iconSize));

    statusLabel_ = new QLabel(this);
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setObjectName(QStringLiteral("statusLabel"));
    // The placeholder colour sets the status word off from the bold device name.
    statusLabel_->setForegroundRole(QPalette::PlaceholderText);

    layout->addWidget(deviceLabel_);
    layout->addWidget(spinner_);
    layout->addWidget(warningImage_);
    layout->addWidget(statusLabel_);
    // The stretch takes up the spare width, so the four parts stay packed at the left.
    layout->addStretch(1);

    // With a null model nothing is subscribed, and refresh() returns at once, so the labels stay
    // empty.
    if (model_) {
        bindings_->model = model_->observe([this] { refresh(); });
    }
    // Fills the parts from the model's current state right away, without waiting for the first
    // change notice.
    refresh();
}

// Defined here, where Bindings is complete, because the unique_ptr must see the full type to
// delete it.
TransferWindowStatusStrip::~TransferWindowStatusStrip() = default;

void TransferWindowStatusStrip::refresh() {
    if (!model_) return;
    deviceLabel_->setText(qText(model_->deviceLabel()));
    statusLabel_->setText(qText(model_->statusLabel()));
    statusLabel_->setHidden(model_->isStatusLabelHidden());
    // An indeterminate bar moves; a determinate one at 0 stands still.
    spinner_->setRange(0, model_->isSpinnerAnimating() ? 0 : 1);
    // Zero lies inside both possible ranges, (0,0) and (0,1).
    spinner_->setValue(0);
    spinner_->setHidden(model_->isSpinnerHidden());
    warningImage_->setHidden(model_->isWarningHidden());
}

} // namespace Sonavel_Transfer::Widgets
