/*
 * Connects Qt drag-and-drop events to a DropTarget. dragPayload copies the formats the target
 * reads, with their bytes and in the target's order, and acceptsDrag asks the target whether the
 * offered format names will do. The widget accepts enter and move as a copy whenever the target
 * accepts. It takes a drop only when performDrop returns true.
 */
#include "transfer-list/view/DropView.hpp"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

namespace Sonavel_Transfer::Widgets {

DragPayload dragPayload(const QMimeData& mime, const DropTarget& target) {
    DragPayload payload;
    for (const auto type : target.droppedTypes()) {
        const auto format = QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size()));
        // Formats the drag lacks are skipped, so a drag with none of them gives an empty payload.
        if (!mime.hasFormat(format)) continue;
        const QByteArray bytes = mime.data(format);
        // Copying by size keeps any zero bytes inside the data.
        payload.emplace_back(std::string(type), std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    return payload;
}

bool acceptsDrag(const QMimeData& mime, const DropTarget& target) {
    std::vector<std::string> formats;
    for (const auto& format : mime.formats()) formats.push_back(format.toStdString());
    return target.acceptsDrag(formats);
}

DropView::DropView(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }
DropView::~DropView() = default;

void DropView::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData() || !acceptsDrag(*event->mimeData(), target_)) return event->ignore();
    // A source that offered move is told the data was copied.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropView::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData() || !acceptsDrag(*event->mimeData(), target_)) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropView::dropEvent(QDropEvent* event) {
    // When performDrop returns false the drop is ignored, so the sender sees it as not taken.
    if (!event->mimeData() || !target_.performDrop(dragPayload(*event->mimeData(), target_))) return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

} // namespace Sonavel_Transfer::Widgets
