#pragma once
// The transfer window's content: the item list (a TransferListModel painted by a
// TransferItemDelegate) with its empty-list prompt, the drop target over it, the retry menu and
// the status line below. It binds to a TransferListViewModel, forwards the user's actions to it
// and carries out its effects (the error popover).

#include <QWidget>
#include <memory>

#include "Foundation/Cancellable.hpp"

class QLabel;
class QListView;
class QMenu;

namespace Sonavel_Transfer {
class TransferListViewModel;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

class DropView;
class TransferItemDelegate;
class TransferListModel;

class TransferListView : public QWidget {
    Q_OBJECT
public:
    explicit TransferListView(std::shared_ptr<TransferListViewModel> model, QWidget* parent = nullptr);
    ~TransferListView() override;

    const std::shared_ptr<TransferListViewModel>& model() const { return model_; }

    // The parts, for the window and for tests.
    QListView* listView() const { return list_; }
    TransferListModel* rows() const { return rows_; }
    TransferItemDelegate* rowDelegate() const { return delegate_; }
    QLabel* placeholderPromptLabel() const { return promptLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    DropView* dropView() const { return dropView_; }
    // The error button of a row, in the list's viewport; empty when the row shows none.
    QRect errorButtonRect(int row) const;

    // The context menu for a right click at `viewportPos` in the list's viewport, as it would
    // open (empty outside the rows).
    std::unique_ptr<QMenu> contextMenuAt(const QPoint& viewportPos);

private:
    class Effects;
    void refresh();
    // Repaints the busy bars of the rows in sight; false when there are none.
    bool stepVisibleBusyBars();

    std::shared_ptr<TransferListViewModel> model_;
    std::shared_ptr<Effects> effects_;
    TransferListModel* rows_;
    TransferItemDelegate* delegate_;
    DropView* dropView_;
    QListView* list_;
    QLabel* promptLabel_;
    QLabel* statusLabel_;
    Foundation::Cancellable observation_;
};

} // namespace Sonavel_Transfer::Widgets
