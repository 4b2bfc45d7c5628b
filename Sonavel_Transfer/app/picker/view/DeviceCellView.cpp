#include "picker/view/DeviceCellView.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>
#include <algorithm>

namespace Sonavel_Transfer::Widgets {

namespace {

// Inside a row: left, top, right and bottom margins, and the gap before the button.
constexpr int leftMargin = 12;
constexpr int rightMargin = 8;
constexpr int verticalMargin = 4;
constexpr int buttonGap = 8;
constexpr int defaultRowHeight = 48;

QStyle* styleOf(const QWidget* widget) { return widget ? widget->style() : QApplication::style(); }

QFont subtitleFont(const QFont& base, bool monospaced) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

QFont headerFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

QStyleOptionButton buttonOption(const QRect& rowRect, const QWidget* widget) {
    QStyleOptionButton button;
    button.text = DeviceCellView::removeButtonText();
    button.state = QStyle::State_Enabled | QStyle::State_Raised;
    if (widget) {
        button.fontMetrics = widget->fontMetrics();
        button.palette = widget->palette();
    } else {
        button.fontMetrics = QFontMetrics(QApplication::font());
        button.palette = QApplication::palette();
    }
    button.rect = DeviceCellView::removeButtonRect(rowRect, widget);
    return button;
}

// The width the list shows rows in: its viewport, else the option's rectangle.
int availableWidth(const QStyleOptionViewItem& option) {
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) return view->viewport()->width();
    return option.rect.width();
}

} // namespace

QString singleLineText(const QString& text) {
    QString line = text;
    for (auto& c : line) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            c = QLatin1Char(' ');
        }
    }
    return line;
}

DeviceCellView::DeviceCellView(QObject* parent) : QStyledItemDelegate(parent) {
    setObjectName(QStringLiteral("DeviceCellView"));
}

QRect DeviceCellView::removeButtonRect(const QRect& rowRect, const QWidget* widget) {
    QStyleOptionButton probe;
    probe.text = removeButtonText();
    const QFontMetrics metrics = widget ? widget->fontMetrics() : QFontMetrics(QApplication::font());
    const QSize text(metrics.horizontalAdvance(probe.text), metrics.height());
    const QSize size = styleOf(widget)->sizeFromContents(QStyle::CT_PushButton, &probe, text, widget);
    const int height = std::min(size.height(), std::max(rowRect.height() - 2 * verticalMargin, 0));
    return QRect(rowRect.right() - rightMargin - size.width() + 1, rowRect.top() + (rowRect.height() - height) / 2,
                 size.width(), height);
}

void DeviceCellView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The texts are painted below, as plain text; the style paints the background, the
    // selection and the focus frame.
    opt.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = styleOf(widget);
    const bool header = index.data(SectionHeaderRole).toBool();
    if (header) {
        // A title row is never chosen: no selection or focus frame on it.
        opt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    }
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    painter->save();
    const QString title = singleLineText(index.data(Qt::DisplayRole).toString());
    if (header) {
        const QFont font = headerFont(option.font);
        const QRect rect = option.rect.adjusted(8, 6, -8, -2);
        painter->setFont(font);
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          QFontMetrics(font).elidedText(title, Qt::ElideRight, rect.width()));
        painter->restore();
        return;
    }

    const bool selected = option.state & QStyle::State_Selected;
    const bool buttonShown = !index.data(ButtonHiddenRole).toBool();
    QRect textRect = option.rect.adjusted(leftMargin, verticalMargin, -rightMargin, -verticalMargin);
    if (buttonShown) {
        const auto button = buttonOption(option.rect, widget);
        style->drawControl(QStyle::CE_PushButton, &button, painter, widget);
        textRect.setRight(button.rect.left() - buttonGap);
    }

    const QFont titleFont = option.font;
    const QFontMetrics titleMetrics(titleFont);
    const bool subtitleShown = !index.data(SubtitleHiddenRole).toBool();
    const QFont smallFont = subtitleFont(option.font, index.data(MonospacedSubtitleRole).toBool());
    const QFontMetrics smallMetrics(smallFont);
    const int spacing = 1;
    const int blockHeight = titleMetrics.height() + (subtitleShown ? spacing + smallMetrics.height() : 0);
    const int top = textRect.top() + std::max(0, (textRect.height() - blockHeight) / 2);

    const auto textGroup = option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    painter->setFont(titleFont);
    painter->setPen(option.palette.color(textGroup, selected ? QPalette::HighlightedText : QPalette::Text));
    const QRect titleRect(textRect.left(), top, textRect.width(), titleMetrics.height());
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      titleMetrics.elidedText(title, Qt::ElideRight, titleRect.width()));

    if (subtitleShown) {
        const QString subtitle = singleLineText(index.data(SubtitleRole).toString());
        painter->setFont(smallFont);
        painter->setPen(
            option.palette.color(textGroup, selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
        const QRect subtitleRect(textRect.left(), titleRect.bottom() + 1 + spacing, textRect.width(),
                                 smallMetrics.height());
        painter->drawText(subtitleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          smallMetrics.elidedText(subtitle, Qt::ElideRight, subtitleRect.width()));
    }
    painter->restore();
}

QSize DeviceCellView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    bool ok = false;
    int height = index.data(RowHeightRole).toInt(&ok);
    if (!ok || height <= 0) height = defaultRowHeight;

    const QString title = singleLineText(index.data(Qt::DisplayRole).toString());
    int width = 0;
    if (index.data(SectionHeaderRole).toBool()) {
        width = 16 + QFontMetrics(headerFont(option.font)).horizontalAdvance(title);
    } else {
        int text = QFontMetrics(option.font).horizontalAdvance(title);
        if (!index.data(SubtitleHiddenRole).toBool()) {
            const QFontMetrics small(subtitleFont(option.font, index.data(MonospacedSubtitleRole).toBool()));
            text = std::max(text, small.horizontalAdvance(singleLineText(index.data(SubtitleRole).toString())));
        }
        width = leftMargin + text + rightMargin;
        if (!index.data(ButtonHiddenRole).toBool()) {
            width += buttonGap + removeButtonRect(QRect(0, 0, 0, height), option.widget).width();
        }
    }
    // Long names are elided to the list's width instead of widening it.
    const int available = availableWidth(option);
    if (available > 0) width = std::min(width, available);
    return QSize(width, height);
}

bool DeviceCellView::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    const bool hasButton = !index.data(SectionHeaderRole).toBool() && !index.data(ButtonHiddenRole).toBool();
    if (hasButton && (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseButtonDblClick)) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            removeButtonRect(option.rect, option.widget).contains(mouse->position().toPoint())) {
            if (event->type() == QEvent::MouseButtonRelease) Q_EMIT removeClicked(index);
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool DeviceCellView::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                               const QModelIndex& index) {
    const bool hasButton = !index.data(SectionHeaderRole).toBool() && !index.data(ButtonHiddenRole).toBool();
    if (event && event->type() == QEvent::ToolTip && hasButton &&
        removeButtonRect(option.rect, option.widget).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QStringLiteral("Forget this phone"), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace Sonavel_Transfer::Widgets
