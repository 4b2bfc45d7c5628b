#pragma once
// One phone's row in the device picker and the paired-device window, painted by the list itself:
// a title, a subtitle that may be hidden, and a remove button that only the paired-device window
// shows. There is no widget per row: the item models give a row's texts and states through the
// roles below, and this delegate paints them, so a list of many phones changes in place.
//
// Names come from the network (a phone's service, its own info answer, its pairing name): they
// are painted as plain text on one line and elided to the row's width, never laid out as rich
// text. The picker's section titles are rows of their own, painted here too.

#include <QPersistentModelIndex>
#include <QString>
#include <QStyledItemDelegate>

class QAbstractItemView;

namespace Sonavel_Transfer::Widgets {

// What a row model gives besides its title (Qt::DisplayRole).
enum DeviceCellRole : int {
    SubtitleRole = Qt::UserRole + 1, // QString
    SubtitleHiddenRole,              // bool
    MonospacedSubtitleRole,          // bool: free-space figures of one width
    ButtonHiddenRole,                // bool: the remove button
    SectionHeaderRole,               // bool: a section title row
    RowHeightRole,                   // int
};

// A name as one line of plain text: line breaks, tabs and other control characters become spaces.
QString singleLineText(const QString& text);

class DeviceCellView : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit DeviceCellView(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The row's height; its width is what its texts need, never more than the list shows.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where the remove button of a row in `rowRect` is painted.
    static QRect removeButtonRect(const QRect& rowRect, const QWidget* widget);
    static QString removeButtonText() { return QStringLiteral("Remove"); }

Q_SIGNALS:
    // The remove button of this row was clicked.
    void removeClicked(const QModelIndex& index);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

} // namespace Sonavel_Transfer::Widgets
