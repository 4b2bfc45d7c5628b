#pragma once
// Paints one row of the transfer list from the row's data (TransferListModel): the item's title
// and subtitle and one mark, a busy bar while the item waits or is sent, an error button when it
// failed, a check mark when it is done. No widget per row: the marks are drawn by the style as the
// widgets they stand for would draw themselves.
//
// The busy bars share one style animation; it drives repaints of the busy bars in the rows that
// can be seen, and stops once none can.

#include <QRect>
#include <QStyledItemDelegate>
#include <functional>

namespace Sonavel_Transfer::Widgets {

class TransferItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int rowHeight = 48;

    // Where the parts of a row go in its rectangle; the mark rectangles that the row's look does
    // not show are empty.
    struct Layout {
        QRect title;
        QRect subtitle;
        QRect busyBar;
        QRect errorButton;
        QRect checkMark;
    };

    // `view` is the list whose rows are painted: its font, palette and style.
    explicit TransferItemDelegate(QWidget* view, QObject* parent = nullptr);
    ~TransferItemDelegate() override;

    Layout layout(const QRect& row, const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Called at each step of the busy bars' animation: repaints the busy bars that can be seen
    // and answers whether there were any (none stops the animation until a busy bar is painted).
    void setBusyBarsStep(std::function<bool()> step);

private:
    class AnimationClock;

    QWidget* view_;
    AnimationClock* clock_;
};

} // namespace Sonavel_Transfer::Widgets
