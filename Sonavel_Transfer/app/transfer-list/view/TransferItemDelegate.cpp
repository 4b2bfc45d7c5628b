/*
 * Paints each transfer row by hand, with no widget per row. layout works out, from the row's
 * rectangle and its state, where the title, the subtitle and the single mark go. paint draws the
 * style's empty item first, then the two texts, then whichever mark rectangle is non-empty. The
 * list view calls the same layout to find error buttons and busy bars, so hit tests and partial
 * repaints match what is drawn. Busy bars name the AnimationClock as their style object, so the
 * style's animation steps come back to it and go to the function set with setBusyBarsStep.
 */
#include "transfer-list/view/TransferItemDelegate.hpp"

#include <QApplication>
#include <algorithm>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QStyleOptionToolButton>

#include "transfer-list/model/TransferItemCellViewModel.hpp"
#include "transfer-list/view/TransferListModel.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

using CellState = TransferItemCellViewModel::State;

// Margins between the row's rectangle and its contents: with the 48-pixel row, the contents are 44
// pixels high.
constexpr int horizontalMargin = 10;
constexpr int verticalMargin = 2;
constexpr int textSpacing = 1;
constexpr QSize busyBarSize(48, 8);
constexpr QSize errorIconSize(18, 18);
constexpr QSize checkMarkSize(16, 16);

// A check mark of 16 points with a medium stroke, drawn so that it looks the same everywhere.
QPixmap checkMark(const QColor& color, qreal ratio) {
    QPixmap pixmap(checkMarkSize * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath path;
    path.moveTo(3, 8.5);
    path.lineTo(6.5, 12);
    path.lineTo(13, 4);
    painter.drawPath(path);
    return pixmap;
}

// layout measures with this font and with subtitleFont, and paint draws with them, so the measured
// heights match the drawn text.
QFont titleFont(const QWidget* view) {
    QFont font = view->font();
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont subtitleFont(const QWidget* view) {
    QFont font = view->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    return font;
}

// Reads the value TransferListModel stores under stateRole and casts it back to the enum.
CellState stateOf(const QModelIndex& index) {
    return static_cast<CellState>(index.data(TransferListModel::stateRole).toInt());
}

// Options for an idle, auto-raised tool button: focus and hover are cleared, so the button never
// looks hovered or focused. The rect is just the icon size at the origin, which is enough for
// sizeFromContents; paint moves it onto the row's button rectangle.
QStyleOptionToolButton errorButtonOption(const QWidget* view) {
    QStyleOptionToolButton option;
    option.initFrom(view);
    option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
    option.state |= QStyle::State_AutoRaise | QStyle::State_Raised;
    option.iconSize = errorIconSize;
    option.icon = view->style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, view);
    option.toolButtonStyle = Qt::ToolButtonIconOnly;
    option.subControls = QStyle::SC_ToolButton;
    option.activeSubControls = QStyle::SC_None;
    option.features = QStyleOptionToolButton::None;
    option.arrowType = Qt::NoArrow;
    option.rect = QRect(QPoint(0, 0), errorIconSize);
    return option;
}

} // namespace

// The object the busy bars' style animation is kept for; each step of the animation arrives here
// as an event, and declining it stops the animation.
class TransferItemDelegate::AnimationClock : public QObject {
public:
    using QObject::QObject;
    std::function<bool()> step;

protected:
    // Only style animation updates are handled here; every other event goes to QObject. With no
    // step set, each update is declined.
    bool event(QEvent* event) override {
        if (event->type() != QEvent::StyleAnimationUpdate) return QObject::event(event);
        event->setAccepted(step && step());
        return true;
    }
};

TransferItemDelegate::TransferItemDelegate(QWidget* view, QObject* parent)
    : QStyledItemDelegate(parent), view_(view), clock_(new AnimationClock(this)) {}

TransferItemDelegate::~TransferItemDelegate() = default;

void TransferItemDelegate::setBusyBarsStep(std::function<bool()> step) { clock_->step = std::move(step); }

// Rectangles use Qt's inclusive right edge, hence the +1 and -1. Example: a 300 by 48 row at (0,0)
// has contents from x 10 to 289 and from y 2 to 45. A busy bar goes at x 289 - 48 + 1 = 242 and y
// 2 + (44 - 8) / 2 = 20. With a spacing of 6, the texts end at x 235 and are 226 wide.
TransferItemDelegate::Layout TransferItemDelegate::layout(const QRect& row, const QModelIndex& index) const {
    Layout parts;
    const QRect contents = row.adjusted(horizontalMargin, verticalMargin, -horizontalMargin, -verticalMargin);
    const QStyle* style = view_->style();

    // The one mark of the row's look, at the right, vertically centred.
    QSize mark;
    // Points at the one Layout rectangle the state shows. It stays null when marks asks for none,
    // and the texts then run to the contents' right edge.
    QRect* markRect = nullptr;
    const auto marks = TransferItemCellViewModel::marks(stateOf(index));
    if (marks.progressShown) {
        mark = busyBarSize;
        markRect = &parts.busyBar;
    } else if (marks.errorButtonShown) {
        const auto option = errorButtonOption(view_);
        // The style's tool-button size around the 18-point icon, so it includes the style's own
        // button padding.
        mark = style->sizeFromContents(QStyle::CT_ToolButton, &option, errorIconSize, view_);
        markRect = &parts.errorButton;
    } else if (marks.checkMarkShown) {
        mark = checkMarkSize;
        markRect = &parts.checkMark;
    }
    int textRight = contents.right();
    if (markRect) {
        *markRect =
            QRect(QPoint(contents.right() - mark.width() + 1, contents.top() + (contents.height() - mark.height()) / 2),
                  mark);
        // The gap a box layout would leave between the texts and the mark.
        int spacing = style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, view_);
        // A negative metric means the style gives spacing only per pair of controls. The combined
        // spacing is used then, floored at zero.
        if (spacing < 0)
            spacing = std::max(0, style->combinedLayoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType,
                                                               Qt::Horizontal, nullptr, view_));
        textRight = markRect->left() - spacing - 1;
    }

    // Title over subtitle, the pair vertically centred.
    const int titleHeight = QFontMetrics(titleFont(view_)).height();
    const int subtitleHeight = QFontMetrics(subtitleFont(view_)).height();
    // The height left over after both lines and their gap; half of it goes above the title.
    // Example: heights 17 and 15 in 44 pixels leave 11, so the title starts 5 pixels below the
    // contents' top.
    const int free = contents.height() - titleHeight - textSpacing - subtitleHeight;
    const int top = contents.top() + free / 2;
    const int width = textRight - contents.left() + 1;
    parts.title = QRect(contents.left(), top, width, titleHeight);
    parts.subtitle = QRect(contents.left(), top + titleHeight + textSpacing, width, subtitleHeight);
    return parts;
}

void TransferItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    // The row's background, selection and focus as the list draws an empty row.
    QStyleOptionViewItem background = option;
    // initStyleOption fills in selection, alternate-row and focus state from the index. Clearing
    // the text and HasDisplay stops the style from drawing the title a second time in its own
    // font.
    initStyleOption(&background, index);
    background.text.clear();
    background.features &= ~QStyleOptionViewItem::HasDisplay;
    QStyle* style = view_->style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    const Layout parts = layout(option.rect, index);
    const bool enabled = option.state.testFlag(QStyle::State_Enabled);
    painter->save();
    painter->setFont(titleFont(view_));
    // Each text is clipped to its own rectangle, so a long title is cut off before the mark
    // instead of running over it.
    painter->setClipRect(parts.title);
    style->drawItemText(painter, parts.title, Qt::AlignLeft | Qt::AlignVCenter, view_->palette(), enabled,
                        index.data(Qt::DisplayRole).toString(), QPalette::WindowText);
    painter->setFont(subtitleFont(view_));
    painter->setClipRect(parts.subtitle);
    // The subtitle uses the palette's PlaceholderText colour; the title uses WindowText.
    style->drawItemText(painter, parts.subtitle, Qt::AlignLeft | Qt::AlignVCenter, view_->palette(), enabled,
                        index.data(TransferListModel::subtitleRole).toString(), QPalette::PlaceholderText);
    painter->restore();

    if (!parts.busyBar.isEmpty()) {
        // A bar without a range is the style's busy bar; its animation is kept for the clock.
        QStyleOptionProgressBar bar;
        bar.initFrom(view_);
        bar.state |= QStyle::State_Horizontal;
        bar.rect = parts.busyBar;
        bar.minimum = 0;
        // A minimum and maximum of zero make the style draw an indeterminate bar.
        bar.maximum = 0;
        bar.progress = -1;
        bar.textVisible = false;
        // Every busy bar in every row names this one object, so they all share one animation.
        bar.styleObject = clock_;
        // Within the bar's own bounds, as a bar widget is drawn (the style shades outside them).
        painter->save();
        painter->setClipRect(parts.busyBar);
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, nullptr);
        painter->restore();
    } else if (!parts.errorButton.isEmpty()) {
        auto button = errorButtonOption(view_);
        button.rect = parts.errorButton;
        style->drawComplexControl(QStyle::CC_ToolButton, &button, painter, nullptr);
    } else if (!parts.checkMark.isEmpty()) {
        // A painter with no device falls back to a ratio of 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(parts.checkMark.topLeft(), checkMark(view_->palette().color(QPalette::Highlight), ratio));
    }
}

// Every row is rowHeight high, whatever the index; a width of 0 leaves the width to the view.
QSize TransferItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(0, rowHeight);
}

} // namespace Sonavel_Transfer::Widgets
