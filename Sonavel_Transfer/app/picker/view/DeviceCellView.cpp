/*
 * Builds the two kinds of picker row. DeviceCellView lays out a title over a smaller, dimmer
 * subtitle, with a remove button at the right. It repaints its labels and button from a
 * DeviceCellState on each showState call. SelectDeviceSectionHeaderView is a single bold, dimmed
 * title. The button does nothing by itself; it calls whatever onRemove its owner set.
 */
#include "picker/model/DeviceCell.hpp"

#include "picker/view/DeviceCellView.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sonavel_Transfer::Widgets {

namespace {
// Turns the view model's std::string text into label text.
QString qt(const std::string& text) { return QString::fromStdString(text); }
} // namespace

DeviceCellView::DeviceCellView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("DeviceCellView"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 8, 4);
    auto* labels = new QVBoxLayout();
    labels->setSpacing(1);
    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    subtitleLabel_ = new QLabel(this);
    subtitleLabel_->setObjectName(QStringLiteral("subtitleLabel"));
    QFont small = subtitleLabel_->font();
    // The subtitle is 85% of the label's default size; for example, a 13 pt default gives 11.05
    // pt. setPointSizeF keeps the fraction.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    subtitleLabel_->setFont(small);
    subtitleLabel_->setForegroundRole(QPalette::PlaceholderText);
    labels->addWidget(titleLabel_);
    labels->addWidget(subtitleLabel_);
    // Stretch 1 gives the labels all the spare width, so the button keeps its own size at the
    // right edge.
    layout->addLayout(labels, 1);
    button_ = new QPushButton(QStringLiteral("Remove"), this);
    button_->setObjectName(QStringLiteral("removeButton"));
    button_->setToolTip(QStringLiteral("Forget this phone"));
    layout->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, [this] {
        // onRemove may be empty, and then a click does nothing.
        if (onRemove) onRemove();
    });
}

void DeviceCellView::showState(const DeviceCellState& state) {
    titleLabel_->setText(qt(state.title));
    subtitleLabel_->setText(qt(state.subtitle));
    subtitleLabel_->setVisible(!state.subtitleHidden);
    if (state.monospacedSubtitle) {
        // Figures of one width, at the subtitle's small size.
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The fixed font takes the subtitle's already reduced size, so switching fonts does not
        // make the subtitle larger again.
        fixed.setPointSizeF(subtitleLabel_->font().pointSizeF());
        subtitleLabel_->setFont(fixed);
    }
    button_->setVisible(!state.buttonHidden);
}

SelectDeviceSectionHeaderView::SelectDeviceSectionHeaderView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("SelectDeviceSectionHeaderView"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 2);
    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    QFont bold = titleLabel_->font();
    bold.setBold(true);
    titleLabel_->setFont(bold);
    // The header uses the same dimmed colour role as the subtitles, set apart from them only by
    // the bold weight.
    titleLabel_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(titleLabel_);
}

} // namespace Sonavel_Transfer::Widgets
