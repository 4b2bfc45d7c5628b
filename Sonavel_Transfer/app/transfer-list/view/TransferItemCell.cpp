/*
 * Shows one transfer row as a fixed-height widget bound to a TransferItemCellViewModel: a title
 * and subtitle on the left, then a busy bar, an error button and a check mark. The constructor
 * sets apply() as the model's observer and runs it once, and the destructor clears that observer.
 * apply copies the texts and sets what is shown from the model's marks. Error button clicks go to
 * the model.
 */
#include "transfer-list/model/TransferItemCellViewModel.hpp"

#include "transfer-list/view/TransferItemCell.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace Sonavel_Transfer::Widgets {

namespace {

// A check mark of 16 points with a medium stroke, drawn so that it looks the same everywhere.
QPixmap checkMark(const QColor& color, qreal ratio) {
    // The size is in device pixels: a ratio of 2 gives 32×32 pixels, shown as 16×16.
    QPixmap pixmap(QSize(16, 16) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath path;
    // The path is drawn in the 16-unit logical space that the pixel ratio maps onto.
    path.moveTo(3, 8.5);
    path.lineTo(6.5, 12);
    path.lineTo(13, 4);
    painter.drawPath(path);
    return pixmap;
}

} // namespace

TransferItemCell::TransferItemCell(std::shared_ptr<TransferItemCellViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), titleLabel_(new QLabel(this)), subtitleLabel_(new QLabel(this)),
      progressIndicator_(new QProgressBar(this)), errorButton_(new QToolButton(this)),
      successImageView_(new QLabel(this)) {
    setFixedHeight(rowHeight);

    QFont titleFont = titleLabel_->font();
    titleFont.setWeight(QFont::DemiBold);
    titleLabel_->setFont(titleFont);
    QFont subtitleFont = subtitleLabel_->font();
    subtitleFont.setPointSizeF(subtitleFont.pointSizeF() * 0.9);
    subtitleLabel_->setFont(subtitleFont);
    subtitleLabel_->setForegroundRole(QPalette::PlaceholderText);
    for (auto* label : {titleLabel_, subtitleLabel_}) {
        label->setTextFormat(Qt::PlainText);
        // The Ignored horizontal policy lets the layout cut long texts instead of widening the
        // row.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

    // A busy bar stands for the spinning indicator.
    progressIndicator_->setRange(0, 0);
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setFixedSize(48, 8);
    progressIndicator_->setAccessibleName("In progress");

    errorButton_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    errorButton_->setIconSize(QSize(18, 18));
    errorButton_->setAutoRaise(true);
    errorButton_->setToolTip("Show the error");
    errorButton_->setAccessibleName("Error");

    // The mark is drawn once, here, in the palette's highlight colour at the widget's pixel ratio.
    successImageView_->setPixmap(checkMark(palette().color(QPalette::Highlight), devicePixelRatioF()));
    successImageView_->setFixedSize(16, 16);
    successImageView_->setAccessibleName("Done");

    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    texts->addStretch();
    texts->addWidget(titleLabel_);
    texts->addWidget(subtitleLabel_);
    texts->addStretch();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 2, 10, 2);
    // A stretch of 1 gives the texts all the spare width; the indicators keep their fixed sizes on
    // the right.
    row->addLayout(texts, 1);
    row->addWidget(progressIndicator_, 0, Qt::AlignVCenter);
    row->addWidget(errorButton_, 0, Qt::AlignVCenter);
    row->addWidget(successImageView_, 0, Qt::AlignVCenter);

    connect(errorButton_, &QToolButton::clicked, this, [this] { model_->handleClickErrorButton(); });
    model_->setObserver([this] { apply(); });
    // Running apply() right away shows the current state before any notification comes.
    apply();
}

// Clearing the observer leaves the model without a callback into a destroyed cell.
TransferItemCell::~TransferItemCell() { model_->setObserver({}); }

void TransferItemCell::apply() {
    titleLabel_->setText(QString::fromStdString(model_->title()));
    subtitleLabel_->setText(QString::fromStdString(model_->subtitle()));
    const auto marks = model_->marks();
    progressIndicator_->setVisible(marks.progressShown);
    // A busy bar animates while it has no range; a stopped one shows empty.
    progressIndicator_->setMaximum(marks.progressAnimating ? 0 : 1);
    errorButton_->setVisible(marks.errorButtonShown);
    successImageView_->setVisible(marks.checkMarkShown);
}

} // namespace Sonavel_Transfer::Widgets
