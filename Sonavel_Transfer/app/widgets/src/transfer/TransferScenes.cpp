#include <chrono>
#include <filesystem>

#include "Noise/KeyPair.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "Sonavel_Transfer/DroppedItemType.hpp"
#include "Sonavel_Transfer/UI/TransferListViewModel.hpp"
#include "Sonavel_Transfer/UI/TransferWindowController.hpp"
#include "Sonavel_Transfer/Widgets/SnapshotScenes.hpp"
#include "Sonavel_Transfer/Widgets/TransferWindow.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

namespace Sonavel_Transfer::Widgets {

namespace {

using SonavelConnect::ConnectionStatus;
using SonavelConnect::TransferTask;

// A phone that reaches no network (its socket path does not exist) and whose reported info the
// scene sets.
class ScenePhone final : public SonavelConnect::TransferDevice {
public:
    explicit ScenePhone(std::string name)
        : TransferDevice(std::make_shared<SonavelConnect::ConnectClient>(
                             std::make_shared<SonavelConnect::UnixSocketTransport>("/nonexistent/sonavel-scene"),
                             Noise::KeyPair{}),
                         name, "ScenePhone_" + name) {}
    // Reports the phone app's info, which also marks it connected.
    void report() {
        SonavelConnectModels::DeviceInfo info;
        info.name = name();
        info.appName = "co.quillstream.sonavel-ios";
        info.appVersion = 9000;
        info.supportedFileExtensions = {"mp3", "m4a", "flac"};
        applyInfo(info);
    }
};

// Lets posted work, status changes and layouts run.
void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(100)) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    }
}

// Scenes never show the picker: their windows already have their phone, or show the empty
// window behind the sheet.
TransferWindow::DevicePickerFactory noPicker() {
    return [](QWidget*, std::weak_ptr<SelectDeviceDelegate>) -> QDialog* { return nullptr; };
}

struct SceneWindow {
    std::shared_ptr<TransferWindowController> controller;
    std::unique_ptr<TransferWindow> window;
    std::shared_ptr<ScenePhone> phone;
};

// A window given `phone` through the picker's delegate path, with no shell: the window shows
// the phone itself.
class SelfShell final : public TransferWindowControllerDelegate {
public:
    std::shared_ptr<TransferWindowController>
    transferWindowControllerFor(TransferWindowController& controller,
                                const std::shared_ptr<SonavelConnect::TransferDevice>&) override {
        return controller.shared_from_this();
    }
    void transferWindowControllerWillClose(TransferWindowController&) override {}
};

SceneWindow makeWindow(std::shared_ptr<ScenePhone> phone, ConnectionStatus status) {
    static auto shell = std::make_shared<SelfShell>();
    SceneWindow scene;
    scene.controller = TransferWindowController::make();
    scene.controller->setDelegate(shell);
    scene.window = std::make_unique<TransferWindow>(scene.controller, nullptr, noPicker());
    scene.phone = std::move(phone);
    if (scene.phone) {
        scene.phone->setStatus(status);
        scene.controller->selectDeviceDidSelect(scene.phone);
        settle();
    }
    return scene;
}

// Shown and settled here, so that the window's becoming active (which tries to reach a lost
// phone again, in vain) is over before the picture is taken.
void showAndSettle(SceneWindow& scene, ConnectionStatus status) {
    scene.window->show();
    settle(std::chrono::milliseconds(300));
    if (scene.phone && scene.phone->status() != status) {
        scene.phone->setStatus(status);
        settle();
    }
}

// Four rows (waiting, in progress, done, failed, named so, top to bottom), entered as a drop of files, then held in
// those states. The files do not exist: each row's own work ends at once and is then overridden.
// The waiting row waits for its upload (a pending row would be prepared, and fail, again).
void addRows(SceneWindow& scene) {
    const auto& manager = scene.controller->deviceState().manager();
    if (!manager) return;
    std::vector<DroppedItemType> drop;
    for (const char* name : {"Waiting Song.mp3", "Sending Song.m4a", "Finished Song.flac", "Failed Song.mp3"}) {
        drop.push_back(DroppedItemType::file(
            Foundation::URL::fileURL((std::filesystem::path("/nonexistent/Music") / name).string())));
    }
    scene.controller->contentViewModel()->addDroppedItems(drop);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end && manager->hasUnfinishedTasks())
        settle(std::chrono::milliseconds(20));
    settle();
    const TransferTask::Status statuses[] = {TransferTask::Status::awaitingTransfer, TransferTask::Status::transferring,
                                             TransferTask::Status::success, TransferTask::Status::failure};
    const auto& rows = scene.controller->contentViewModel()->items();
    for (std::size_t i = 0; i < rows.size() && i < 4; ++i) rows[i]->setStatus(statuses[i]);
}

// The window taken out of the scene so that the returned widget owns it.
std::unique_ptr<QWidget> take(SceneWindow& scene) {
    // The controller lives as long as the window: the window holds it.
    return std::unique_ptr<QWidget>(scene.window.release());
}

} // namespace

std::vector<SnapshotScene> transferWindowScenes() {
    return {
        {"transfer-window-no-device", "a new transfer window before a phone is chosen",
         [] {
             auto scene = makeWindow(nullptr, ConnectionStatus::disconnected);
             return take(scene);
         }},
        {"transfer-window-connecting", "a transfer window connecting to its phone",
         [] {
             auto scene = makeWindow(std::make_shared<ScenePhone>("Kitchen"), ConnectionStatus::connecting);
             return take(scene);
         }},
        {"transfer-window-connected-rows", "a connected phone with rows waiting, in progress, done and failed",
         [] {
             auto phone = std::make_shared<ScenePhone>("Studio Phone");
             phone->report();
             auto scene = makeWindow(phone, ConnectionStatus::connected);
             addRows(scene);
             showAndSettle(scene, ConnectionStatus::connected);
             return take(scene);
         }},
        {"transfer-window-disconnected-items-left", "a lost phone with transfers left: the reconnect button",
         [] {
             auto phone = std::make_shared<ScenePhone>("Studio Phone");
             phone->report();
             auto scene = makeWindow(phone, ConnectionStatus::connected);
             addRows(scene);
             phone->setStatus(ConnectionStatus::disconnected);
             showAndSettle(scene, ConnectionStatus::disconnected);
             return take(scene);
         }},
        {"transfer-window-stop-alert", "closing with transfers running: the stop-transfers sheet over the window",
         [] {
             auto phone = std::make_shared<ScenePhone>("Studio Phone");
             phone->report();
             auto scene = makeWindow(phone, ConnectionStatus::connected);
             addRows(scene);
             const auto& manager = scene.controller->deviceState().manager();
             if (manager && !manager->hasUnfinishedTasks()) {
                 // The list took no rows: one running task of the window's own keeps the close from
                 // going through.
                 auto running = std::make_shared<TransferTask>("scene", "Sending Song", "Artist",
                                                               TransferTask::ErasedDataProvider{});
                 running->setStatus(TransferTask::Status::transferring);
                 manager->setTasks({running});
             }
             showAndSettle(scene, ConnectionStatus::connected);
             scene.window->close();
             settle(std::chrono::milliseconds(200));
             // The sheet is a window of its own: the picture puts it over the top of the window,
             // where a sheet hangs.
             QPixmap picture = scene.window->grab();
             if (auto* alert = scene.window->stopTransfersAlert()) {
                 const QPixmap sheet = alert->grab();
                 QPainter painter(&picture);
                 painter.drawPixmap((picture.width() - sheet.width()) / 2, 28, sheet);
             }
             auto label = std::make_unique<QLabel>();
             label->setPixmap(picture);
             label->resize(picture.size());
             // The label keeps the window (and so the alert) for as long as it lives.
             auto* window = scene.window.release();
             window->hide();
             window->setParent(label.get(), Qt::Window);
             return std::unique_ptr<QWidget>(std::move(label));
         }},
    };
}

} // namespace Sonavel_Transfer::Widgets
