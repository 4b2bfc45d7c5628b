#pragma once
// A surface that takes drags: files and folders from a file manager (text/uri-list) and the
// desktop player's songs, albums, playlists and collections. It answers a copy for any drag that
// offers one of its formats and hands the dropped items to its DropTarget's handler; it makes no
// transfer decision. In a transfer window it holds the whole content, so everything dropped on
// the window ends here.

#include <QWidget>

#include "Sonavel_Transfer/items/DroppedItemType.hpp"
#include "transfer-list/model/DropTarget.hpp"

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;

namespace Sonavel_Transfer::Widgets {

// The formats of `mime` that a drop on `target` reads, with their bytes, in its order.
DragPayload dragPayload(const QMimeData& mime, const DropTarget& target);
// Whether a drag offering `mime` reaches `target`.
bool acceptsDrag(const QMimeData& mime, const DropTarget& target);

class DropView : public QWidget {
    Q_OBJECT
public:
    explicit DropView(QWidget* parent = nullptr);
    ~DropView() override;

    // Its handler is for the owner to set.
    DropTarget& dropTarget() { return target_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    DropTarget target_{DropTarget::Surface::dropView};
};

} // namespace Sonavel_Transfer::Widgets
