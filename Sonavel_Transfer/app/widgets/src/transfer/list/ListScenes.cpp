/*
 * Builds the snapshot scenes of the transfer list. Each scene pairs a name and a description with
 * a factory that makes a 520×340 widget over a model of five fixed rows. The rows come from items
 * that are never sent, and the device's token requests always fail, so no scene reaches a phone.
 * One scene opens the error popover of the first failed row once the window is shown. Another puts
 * the model into a disconnected state that still has a progress count.
 */
#include "Foundation/NSError.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "Sonavel_Transfer/TransferItem.hpp"
#include "Sonavel_Transfer/UI/ErrorPopoverViewModel.hpp"
#include "Sonavel_Transfer/UI/TransferListViewModel.hpp"

#include <QLayout>
#include <QShowEvent>
#include <set>
#include <QVBoxLayout>
#include <QListView>
#include <QTimer>
#include <QToolButton>

#include "Sonavel_Transfer/Widgets/ErrorPopover.hpp"
#include "Sonavel_Transfer/Widgets/TransferItemCell.hpp"
#include "Sonavel_Transfer/Widgets/TransferListScenes.hpp"
#include "Sonavel_Transfer/Widgets/TransferListView.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

using Status = SonavelConnect::TransferTask::Status;

// A phone known by name only: it is never reached.
class SceneDevice : public SonavelConnect::TransferDevice {
public:
    explicit SceneDevice(const std::string& name) : TransferDevice(nullptr, name, "SceneDevice_" + name) {}
    void requestToken(const std::string&, const std::set<SonavelConnectModels::TokenScope>&,
                      TokenCompletion completion) override {
        // Every token request fails at once with sessionUnavailable, so this device never gets a
        // session.
        completion(std::unexpected(SonavelConnect::TransferError::sessionUnavailable()));
    }
};

// An item that is never sent: the scenes only show it.
std::shared_ptr<TransferItem> sceneItem(const std::string& title, const std::string& subtitle) {
    // The data provider drops whatever it is given and never answers, so the item cannot supply
    // song data.
    SongDataProvider never = [](auto) {};
    return TransferItem::make<SonavelConnectModels::Song_V0>(title, title, subtitle, std::move(never));
}

Foundation::NSError uploadRefused() {
    return Foundation::NSError("co.quillstream.sonavel-transfer", -28922, "Non-200 status code");
}

// Newest first: waiting, in progress, done and failed rows.
std::shared_ptr<TransferListViewModel> listWithRows() {
    auto model = std::make_shared<TransferListViewModel>();
    std::vector<std::shared_ptr<SonavelConnect::TransferTask>> items{
        sceneItem("Blue in Green", "Miles Davis \u2014\u00A0Kind of Blue"),
        sceneItem("So What", "Miles Davis \u2014\u00A0Kind of Blue"),
        sceneItem("Naima", "John Coltrane \u2014\u00A0Giant Steps"),
        sceneItem("Take Five", "The Dave Brubeck Quartet \u2014\u00A0Time Out"),
        sceneItem("broken-rip.flac", "/home/user/Music/broken-rip.flac"),
    };
    // Row 0 keeps the item's initial status. Row 4 fails through finish rather than setStatus, so
    // it carries the error that the popover scene shows.
    items[1]->setStatus(Status::transferring);
    items[2]->setStatus(Status::success);
    items[3]->setStatus(Status::skipped);
    items[4]->finish(Status::failure, Foundation::Error(uploadRefused()));
    model->addItems(items);
    return model;
}

std::unique_ptr<QWidget> sized(std::unique_ptr<QWidget> widget) {
    widget->resize(520, 340);
    return widget;
}

// The list with the popover of its failed row open beside the row's error button, placed once
// the rows have their geometry.
class PopoverScene : public QWidget {
public:
    explicit PopoverScene(std::shared_ptr<TransferListViewModel> model) {
        list_ = new TransferListView(std::move(model), this);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(list_);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // This step is deferred by a zero-delay single shot, so it runs after the show has been
        // handled; placing the popover here directly would find cells without geometry.
        QTimer::singleShot(0, this, [this] { place(); });
    }

private:
    void place() {
        // The layouts are forced now so that cellAt and the error button's position reflect the
        // real rows.
        layout()->activate();
        list_->listView()->doItemsLayout();
        const auto& items = list_->model()->items();
        for (std::size_t row = 0; row < items.size(); ++row) {
            if (items[row]->status() != Status::failure) continue;
            auto* cell = list_->cellAt(static_cast<int>(row));
            auto popoverModel = list_->model()->makeErrorPopover(items[row]->uuid());
            // A missing cell or popover model leaves the scene without a popover. Only the first
            // failed row is tried either way.
            if (!cell || !popoverModel) return;
            auto* popover = new ErrorPopover(popoverModel, this, ErrorPopover::Presentation::embedded);
            // Left of the button when the window has no room on its right.
            popover->showNextTo(cell->errorButton());
            // If the popover's right edge passes the scene's width (520 when sized), it moves so
            // that its right edge meets the button's left edge, vertically centred on the button's
            // middle.
            if (popover->geometry().right() > width()) {
                const QPoint left = cell->errorButton()->mapTo(this, QPoint(0, cell->errorButton()->height() / 2));
                popover->move(left.x() - popover->width(), left.y() - popover->height() / 2);
            }
            return;
        }
    }

    TransferListView* list_;
};

} // namespace

std::vector<SnapshotScene> transferListScenes() {
    return {
        {"transfer-list-rows", "the transfer list with rows waiting, in progress, done and failed",
         [] { return sized(std::make_unique<TransferListView>(listWithRows())); }},
        {"transfer-list-error-popover", "the error popover open over a failed row",
         [] { return sized(std::make_unique<PopoverScene>(listWithRows())); }},
        {"transfer-status-line-disconnected", "the status line of a disconnected phone with items left",
         [] {
             auto model = listWithRows();
             auto device = std::make_shared<SceneDevice>("Studio Phone");
             // The device is selected before the placeholder prompt is refreshed, and the status
             // becomes disconnected afterwards, with progress {2, 5} set over the five rows.
             model->setDeviceState(DeviceState::deviceSelected(SonavelConnect::TransferManager::make(device)));
             model->updatePlaceholderPrompt();
             model->setConnectionStatus(SonavelConnect::ConnectionStatus::disconnected);
             model->setTransferProgress({2, 5});
             return sized(std::make_unique<TransferListView>(model));
         }},
    };
}

} // namespace Sonavel_Transfer::Widgets
