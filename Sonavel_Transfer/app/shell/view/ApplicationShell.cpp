#include "shell/view/ApplicationShell.hpp"

#include "picker/view/ManageDevicesWindow.hpp"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <sys/stat.h>

#include "Foundation/MainQueue.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelLogging/LogManager.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/bridge/BridgeClient.hpp"
#include "Sonavel_Transfer/base/Bundle.hpp"
#include "Sonavel_Transfer/diagnostics/EventReporter.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"
#include "Sonavel_Transfer/diagnostics/SentryMessageLogger.hpp"
#include "common/model/WindowTitle.hpp"
#include "transfer-window/view/TransferWindow.hpp"
#include "USBMux/Protocol.hpp"

// The shell's resources live in this static library: they are registered by name once.
static void initialiseShellResources() { Q_INIT_RESOURCE(shell); }

namespace Sonavel_Transfer::Widgets {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A window-modal dialog over another window: the platform's sheet.
bool isSheet(QWidget* window) {
    return qobject_cast<QDialog*>(window) && window->windowModality() == Qt::WindowModal && window->parentWidget();
}

} // namespace

ApplicationShell::ApplicationShell(Options options)
    : options_(std::move(options)), autostart_(options_.autostartFolder, options_.executable) {
    initialiseShellResources();
    delegate_ = std::make_shared<ApplicationDelegate>(*this, options_.arguments);
}

ApplicationShell::~ApplicationShell() {
    // Deleting a window erases it from windows_ (its destroyed signal): walk a copy.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [controller, window] : windows) {
        if (window) delete window.data();
    }
    if (manageDevicesWindow_) delete manageDevicesWindow_.data();
    if (exportDialog_) delete exportDialog_.data();
    if (trayIcon_) trayIcon_->hide();
}

QMenu* ApplicationShell::statusMenu() const { return trayMenu_.get(); }

// ---- Launch steps ----

void ApplicationShell::setUSBClientNames(std::string_view progName, std::string_view clientVersion) {
    USBMux::setProgName(std::string(progName));
    USBMux::setClientVersionString(std::string(clientVersion));
}

void ApplicationShell::startCrashReporter() {
    if (options_.startCrashReporter) return options_.startCrashReporter();
    auto reporter = EventReporter::start(reportsDirectory(), EventReporter::applicationOptions);
    if (!reporter) {
        AppLog::ui().error("crash reporter not started: " + reporter.error());
        return;
    }
    if (auto installed = (*reporter)->installCrashHandler(); !installed) {
        AppLog::ui().error("crash handler not installed: " + installed.error());
    }
    (*reporter)->sendSpooledEvents();
}

void ApplicationShell::installLogger() {
    if (options_.installLogger) return options_.installLogger();
    SonavelLogging::LogManager::setLogger(std::make_shared<SentryMessageLogger>());
}

bool ApplicationShell::createStatusItem() {
    if (!options_.trayAllowed || !QSystemTrayIcon::isSystemTrayAvailable()) {
        AppLog::ui().info("no system tray: the transfer window carries the menu");
        QApplication::setQuitOnLastWindowClosed(true);
        return false;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setIcon(QIcon(QStringLiteral(":/shell/sonavel-transfer.png")));
    trayIcon_->setToolTip(qs(applicationDisplayName));
    trayIcon_->show();
    return true;
}

void ApplicationShell::installDropHandler(std::function<void(const std::vector<DroppedItemType>&)>) {
    // Tray items on Linux desktops take no drops; the transfer window does.
}

void ApplicationShell::installMenu() {
    if (!trayIcon_) return; // each transfer window gets the menu in its menu bar instead
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->setObjectName(QStringLiteral("statusMenu"));
    // Built on every opening, from the state of that moment.
    connect(trayMenu_.get(), &QMenu::aboutToShow, this, [this] { rebuildMenu(trayMenu_.get()); });
    trayIcon_->setContextMenu(trayMenu_.get());
    // A left click opens the same menu, as the platform's status item does.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && trayMenu_ && !trayMenu_->isVisible()) {
            trayMenu_->popup(QCursor::pos());
        }
    });
}

std::int64_t ApplicationShell::buildNumber() { return Bundle::buildNumber(); }

std::optional<std::string> ApplicationShell::connectSocketPath() { return Sonavel_Transfer::connectSocketPath(); }

bool ApplicationShell::fileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// ---- Menu ----

void ApplicationShell::rebuildMenu(QMenu* menu, std::optional<bool> alternateHeld) {
    const bool alt = alternateHeld.value_or((QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0);
    // Each device row keeps its phone weakly: an open menu does not keep a closed window's phone.
    std::vector<std::shared_ptr<WeakBox<SonavelConnect::TransferDevice>>> boxes;
    for (const auto& device : delegate_->selectedDevices()) {
        boxes.push_back(std::make_shared<WeakBox<SonavelConnect::TransferDevice>>(device));
    }
    std::weak_ptr<ApplicationDelegate> weak = delegate_;
    const auto items = statusMenuItems(delegate_->menuState(alt));
    // The rows without the phones' names, which are the user's own.
    std::string rows;
    for (const auto& item : items) {
        if (!rows.empty()) rows += " | ";
        rows += item.isSeparator()                                          ? std::string("-")
                : item.action == StatusMenuAction::selectOpenTransferDevice ? std::string("(device)")
                                                                            : item.title;
    }
    AppLog::ui().info("status menu opened: " + rows);
    fillStatusMenu(menu, items, [weak, boxes](const StatusMenuItem& item) {
        auto delegate = weak.lock();
        if (!delegate) return;
        const bool isDevice = item.action == StatusMenuAction::selectOpenTransferDevice && item.device < boxes.size();
        delegate->perform(item.action, isDevice ? boxes[item.device].get() : nullptr);
    });
    if (updater_.updateSource().empty()) {
        // The title stays as it is; hovering it tells what a check will find.
        menu->setToolTipsVisible(true);
        for (auto* action : menu->actions()) {
            if (action->text() == qs(StatusMenuTitles::checkForUpdates)) {
                action->setToolTip(QStringLiteral("This copy has no update source"));
            }
        }
    }
}

QMenuBar* ApplicationShell::makeMenuBar(QWidget* window) {
    auto* bar = new QMenuBar(window);
    auto* appMenu = bar->addMenu(qs(applicationDisplayName));
    appMenu->setObjectName(QStringLiteral("applicationMenu"));
    connect(appMenu, &QMenu::aboutToShow, this, [this, appMenu] { rebuildMenu(appMenu); });
    auto* windowMenu = bar->addMenu(QStringLiteral("Window"));
    auto* close = windowMenu->addAction(QStringLiteral("Close"));
    close->setShortcut(QKeySequence::Close);
    connect(close, &QAction::triggered, this, [this] { handleQuitCommand(); });
    return bar;
}

// ---- Settings ----

bool ApplicationShell::isOpenAtLoginEnabled() { return autostart_.isEnabled(); }

void ApplicationShell::setOpenAtLoginEnabled(bool enabled) {
    if (auto set = autostart_.setEnabled(enabled); !set) AppLog::ui().error("open at login: " + set.error());
}

bool ApplicationShell::isDesktopPlayerInstalled() { return desktopPlayerInstalled(); }

bool ApplicationShell::hasVisibleWindow() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && !widget->isMinimized() && widget->isWindow() &&
            !(widget->windowFlags() & Qt::Popup) && widget->windowType() != Qt::ToolTip) {
            return true;
        }
    }
    return false;
}

// ---- Windows ----

std::shared_ptr<TransferWindowController> ApplicationShell::makeTransferWindow() {
    auto controller = TransferWindowController::make();
    auto* window = new TransferWindow(controller);
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (!trayIcon_) window->setMenuBar(makeMenuBar(window));
    windows_[controller.get()] = window;
    connect(window, &QObject::destroyed, this, [this, key = controller.get()] { windows_.erase(key); });
    return controller;
}

TransferWindow* ApplicationShell::windowFor(const TransferWindowController& controller) const {
    auto found = windows_.find(&controller);
    return found == windows_.end() ? nullptr : found->second.data();
}

void ApplicationShell::showTransferWindow(const std::shared_ptr<TransferWindowController>& controller) {
    if (auto* window = windowFor(*controller)) {
        window->show();
        window->makeKeyAndOrderFront();
    }
}

void ApplicationShell::bringToFront(const std::shared_ptr<TransferWindowController>& controller) {
    if (auto* window = windowFor(*controller)) window->makeKeyAndOrderFront();
}

void ApplicationShell::makeManageDevicesWindow() {
    auto* window = new ManageDevicesWindow();
    window->setObjectName(QStringLiteral("manageDevicesWindow"));
    manageDevicesWindow_ = window;
}

void ApplicationShell::showManageDevicesWindow() {
    if (auto* window = qobject_cast<ManageDevicesWindow*>(manageDevicesWindow_.data())) window->showAndRaise();
}

void ApplicationShell::activateApplication() {
    for (auto& [controller, window] : windows_) {
        if (window && window->isVisible()) window->raise();
    }
}

void ApplicationShell::addDroppedItems(const std::shared_ptr<TransferWindowController>&,
                                       const std::vector<DroppedItemType>& items) {
    // A window fresh from startTransfer has no phone yet, and a window takes items only once it
    // has one; the user drops them again on the window after choosing the phone.
    AppLog::ui().debug("tray drop of " + std::to_string(items.size()) + " item(s) left to the window");
}

// ---- Small actions ----

void ApplicationShell::showUpdateCheckResult(const UpdateCheckResult& result) {
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(result.title),
                                QString::fromStdString(result.message), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("updateCheckResult"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void ApplicationShell::showAboutWindow() {
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Sonavel Transfer"),
                        QStringLiteral("Sonavel Transfer\nVersion %1\n\nSends music to the Sonavel app on your phone.")
                            .arg(qs(Bundle::version())),
                        QMessageBox::Ok);
    box->setObjectName(QStringLiteral("aboutWindow"));
    box->setIconPixmap(QIcon(QStringLiteral(":/shell/sonavel-transfer.png")).pixmap(64, 64));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void ApplicationShell::openURL(std::string_view url) {
    if (options_.openURL) return options_.openURL(std::string(url));
    QDesktopServices::openUrl(QUrl(qs(url)));
}

void ApplicationShell::beginSupportExport() {
    if (exportDialog_) {
        exportDialog_->raise();
        return;
    }
    auto* dialog = makeSupportExportDialog();
    auto* cancel = dialog->buttons().value(0);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    exportDialog_ = dialog;

    QPointer<QMessageBox> guard = dialog;
    SupportExport::Effects effects;
    effects.reveal = options_.reveal ? options_.reveal : revealInFileManager;
    effects.closeProgress = [guard] {
        if (guard) guard->done(1);
    };
    auto write = options_.supportWriter ? options_.supportWriter : SupportExport::desktopWriter();
    export_ = std::make_shared<SupportExport>(Foundation::MainQueue::current(), write, effects);
    std::weak_ptr<SupportExport> running = export_;
    connect(dialog, &QMessageBox::buttonClicked, this, [cancel, running](QAbstractButton* button) {
        if (button != cancel) return;
        if (auto exporting = running.lock()) exporting->cancel();
    });
    // Escape or the window's close button cancel as well.
    connect(dialog, &QDialog::rejected, this, [running] {
        if (auto exporting = running.lock()) exporting->cancel();
    });
    dialog->open();
    export_->start();
}

void ApplicationShell::closeModalDialogs() {
    // Innermost first; a bounded loop, since a dialog may refuse to go.
    for (int i = 0; i < 32; ++i) {
        auto* modal = QApplication::activeModalWidget();
        if (!modal) break;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        modal->close();
        if (modal->isVisible()) modal->hide();
    }
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (isSheet(widget) && widget->isVisible()) {
            static_cast<QDialog*>(widget)->reject();
            widget->hide();
        }
    }
}

void ApplicationShell::terminate() {
    closeModalDialogs();
    if (trayIcon_) trayIcon_->hide();
    QCoreApplication::quit();
}

void ApplicationShell::handleQuitCommand() {
    QWidget* key = QApplication::activeWindow();
    if (!key) key = QApplication::activeModalWidget();
    if (!key) return;
    if (auto* modal = QApplication::activeModalWidget(); modal && modal != key && !isSheet(modal)) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    }
    if (isSheet(key)) {
        QWidget* parent = key->parentWidget()->window();
        static_cast<QDialog*>(key)->reject();
        key->hide();
        parent->close();
        return;
    }
    key->close();
}

std::unique_ptr<TransferSyncManager> ApplicationShell::makeSyncManager(TransferSyncManagerDelegate& delegate) {
    if (options_.makeSyncManager) return options_.makeSyncManager(delegate);
    auto keyPair = KeyPair::current();
    if (keyPair)
        return std::make_unique<TransferSyncManager>(delegate, Foundation::MainQueue::current(), std::move(*keyPair));
    // The player is still reachable with a key of this run; its sessions do not depend on ours.
    AppLog::ui().error("key pair unavailable, the desktop player is asked with a key of this run: " +
                       keyPair.error().message);
    auto fresh = Noise::DHFunctions::C25519().generateKeyPair();
    return std::make_unique<TransferSyncManager>(delegate, Foundation::MainQueue::current(),
                                                 fresh ? std::move(*fresh) : Noise::KeyPair{});
}

void revealInFileManager(const std::filesystem::path& file) {
    const auto url = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    const auto folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{url} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) QDesktopServices::openUrl(folder);
        finished->deleteLater();
    });
}

} // namespace Sonavel_Transfer::Widgets
