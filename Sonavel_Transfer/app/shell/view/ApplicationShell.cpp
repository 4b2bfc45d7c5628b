/*
 * Runs the app's shell on Qt widgets: a tray icon whose menu is rebuilt on each opening from the
 * bound delegate's state through statusMenuItems and fillStatusMenu, with clicks sent back to the
 * delegate; or, with no tray, closing the last window quits. windows_ keeps one TransferWindow per
 * controller, and each window leaves it when destroyed. createStatusItem must run before
 * installMenu, which builds nothing without a tray icon. bind must come before a menu opens, or
 * the menu comes up empty. Quitting dismisses modal dialogs first, and a file is revealed through
 * the freedesktop file manager interface over D-Bus.
 */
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
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Bundle.hpp"
#include "common/model/WindowTitle.hpp"
#include "transfer-window/view/TransferWindow.hpp"

// The shell's resources live in this static library: they are registered by name once.
static void initialiseShellResources() { Q_INIT_RESOURCE(shell); }

namespace Sonavel_Transfer::Widgets {

namespace {

// Built from the view's size, so a string_view that is not NUL-terminated converts correctly.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A window-modal dialog over another window: the platform's sheet.
bool isSheet(QWidget* window) {
    // All three must hold: a window-modal dialog with no parent, or a modal widget that is not a
    // dialog, is not a sheet.
    return qobject_cast<QDialog*>(window) && window->windowModality() == Qt::WindowModal && window->parentWidget();
}

} // namespace

// The export's effects, carried out on its progress dialog while that is open.
class ApplicationShell::ExportEffects : public SupportExportEffects {
public:
    ExportEffects(QMessageBox* dialog, std::function<void(const std::filesystem::path&)> reveal)
        : dialog_(dialog), reveal_(std::move(reveal)) {}
    void revealInFileManager(const std::filesystem::path& file) override { reveal_(file); }
    // The QPointer is null once the dialog has closed and deleted itself, so a late call does
    // nothing. done(1) ends the dialog with the Accepted code, so the rejected handler that
    // cancels the export does not fire.
    void closeProgress() override {
        if (dialog_) dialog_->done(1);
    }

private:
    QPointer<QMessageBox> dialog_;
    std::function<void(const std::filesystem::path&)> reveal_;
};

ApplicationShell::ApplicationShell(Options options) : options_(std::move(options)) { initialiseShellResources(); }

// Until a delegate is bound, rebuildMenu leaves every menu empty.
void ApplicationShell::bind(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

ApplicationShell::~ApplicationShell() {
    // Deleting a window erases it from windows_ (its destroyed signal): walk a copy.
    auto windows = std::move(windows_);
    // A moved-from map is valid but unspecified, so it is cleared before the deletions below erase
    // from it.
    windows_.clear();
    for (auto& [controller, window] : windows) {
        // Deleting a live window runs its destroyed handler, which erases from the now empty map;
        // a null QPointer means the window is already gone.
        if (window) delete window.data();
    }
    if (manageDevicesWindow_) delete manageDevicesWindow_.data();
    if (exportDialog_) delete exportDialog_.data();
    // The icon is this object's child and goes with it; hiding it first takes it off the tray.
    if (trayIcon_) trayIcon_->hide();
}

QMenu* ApplicationShell::statusMenu() const { return trayMenu_.get(); }

// ---- Launch steps ----

StatusItemPresence ApplicationShell::createStatusItem() {
    // Without a tray nothing could reopen a window after the last one closes, so closing it quits;
    // with a tray the app keeps running there.
    if (!options_.trayAllowed || !QSystemTrayIcon::isSystemTrayAvailable()) {
        AppLog::ui.info("no system tray: the transfer window carries the menu");
        QApplication::setQuitOnLastWindowClosed(true);
        return StatusItemPresence::noTray;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setIcon(QIcon(QStringLiteral(":/shell/sonavel-transfer.png")));
    trayIcon_->setToolTip(qs(applicationDisplayName));
    trayIcon_->show();
    return StatusItemPresence::shown;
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
        // A left click (Trigger) pops up the same menu at the cursor, unless it is already
        // showing.
        if (reason == QSystemTrayIcon::Trigger && trayMenu_ && !trayMenu_->isVisible()) {
            trayMenu_->popup(QCursor::pos());
        }
    });
}

// ---- Menu ----

void ApplicationShell::rebuildMenu(QMenu* menu, std::optional<bool> alternateHeld) {
    if (!delegate_) {
        menu->clear();
        return;
    }
    // A value passed in wins; otherwise the keys are read at this moment through
    // queryKeyboardModifiers, since no key event need have reached the app.
    const bool alt = alternateHeld.value_or((QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0);
    // Each device row keeps its phone weakly: an open menu does not keep a closed window's phone.
    std::vector<std::shared_ptr<WeakBox<SonavelConnect::TransferDevice>>> boxes;
    for (const auto& device : delegate_->selectedDevices()) {
        boxes.push_back(std::make_shared<WeakBox<SonavelConnect::TransferDevice>>(device));
    }
    // The click handler holds the delegate weakly as well, so a click after the delegate is gone
    // does nothing.
    std::weak_ptr<ApplicationDelegate> weak = delegate_;
    const auto items = statusMenuItems(delegate_->menuState(alt));
    // The rows without the phones' names, which are the user's own.
    std::string rows;
    for (const auto& item : items) {
        if (!rows.empty()) rows += " | ";
        // With two devices the line reads "New Transfer... | - | (device) | (device) | - | ...",
        // one entry per row.
        rows += item.isSeparator()                                          ? std::string("-")
                : item.action == StatusMenuAction::selectOpenTransferDevice ? std::string("(device)")
                                                                            : item.title;
    }
    AppLog::ui.info("status menu opened: " + rows);
    fillStatusMenu(menu, items, [weak, boxes](const StatusMenuItem& item) {
        auto delegate = weak.lock();
        if (!delegate) return;
        // The rows and the boxes come from two separate delegate calls, so a device index past the
        // boxes is sent with a null device instead of reading out of range.
        const bool isDevice = item.action == StatusMenuAction::selectOpenTransferDevice && item.device < boxes.size();
        delegate->perform(item.action, isDevice ? boxes[item.device].get() : nullptr);
    });
}

// ---- Windows ----

WindowVisibility ApplicationShell::windowVisibility() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        // The tray menu is a Popup window, so an open menu alone does not count as a visible
        // window; neither do tooltips or minimized windows.
        if (widget->isVisible() && !widget->isMinimized() && widget->isWindow() && widget->windowType() != Qt::Popup &&
            widget->windowType() != Qt::ToolTip) {
            return WindowVisibility::someWindowVisible;
        }
    }
    return WindowVisibility::noWindowVisible;
}

TransferWindow* ApplicationShell::windowFor(const TransferWindowController& controller) const {
    auto found = windows_.find(&controller);
    // Keyed by the controller's address; null when no window was made and when the QPointer's
    // window is gone.
    return found == windows_.end() ? nullptr : found->second.data();
}

void ApplicationShell::showTransferWindow(const std::shared_ptr<TransferWindowController>& controller) {
    auto* window = windowFor(*controller);
    if (!window) {
        window = new TransferWindow(controller, nullptr, options_.pickerFactory);
        // Parentless and deleted on close; its destroyed signal then erases the entry, so the next
        // show builds a new window. The key is captured as a raw address because the controller
        // may be gone by then.
        window->setAttribute(Qt::WA_DeleteOnClose);
        // Its menu bar's application menu carries the tray menu's rows, with a tray as without.
        window->setApplicationMenuRows([this](QMenu* menu) { rebuildMenu(menu); });
        windows_[controller.get()] = window;
        connect(window, &QObject::destroyed, this, [this, key = controller.get()] { windows_.erase(key); });
    }
    // For a window that already exists, this only shows it and brings it forward.
    window->show();
    window->makeKeyAndOrderFront();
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
    // Does nothing if the window was never made.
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
    AppLog::ui.debug("tray drop of " + std::to_string(items.size()) + " item(s) left to the window");
}

// ---- Small actions ----

void ApplicationShell::showUpdateCheckResult(const UpdateCheckResult& result) {
    // Non-blocking: the box deletes itself on close, so nothing holds it after show returns.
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
    // An opener given in the options replaces the desktop's; the two are never both used.
    if (options_.openURL) return options_.openURL(std::string(url));
    QDesktopServices::openUrl(QUrl(qs(url)));
}

void ApplicationShell::showSupportExport(const std::shared_ptr<SupportExport>& supportExport) {
    // One export dialog at a time: a second call raises the open one, and the export passed in
    // gets no effects from this shell.
    if (exportDialog_) {
        exportDialog_->raise();
        return;
    }
    auto* dialog = makeSupportExportDialog();
    // The dialog's first button is taken as Cancel; only a click on it cancels.
    auto* cancel = dialog->buttons().value(0);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    exportDialog_ = dialog;

    // Kept in a member, the effects live as long as the shell, not just this call; a reveal given
    // in the options replaces revealInFileManager.
    exportEffects_ = std::make_shared<ExportEffects>(dialog, options_.reveal ? options_.reveal : revealInFileManager);
    supportExport->setEffects(exportEffects_);
    // The handlers hold the export weakly, so an open dialog does not keep a finished export
    // alive.
    std::weak_ptr<SupportExport> running = supportExport;
    connect(dialog, &QMessageBox::buttonClicked, this, [cancel, running](QAbstractButton* button) {
        if (button != cancel) return;
        if (auto exporting = running.lock()) exporting->cancel();
    });
    // Escape or the window's close button cancel as well.
    connect(dialog, &QDialog::rejected, this, [running] {
        if (auto exporting = running.lock()) exporting->cancel();
    });
    // show(), not open(): open() makes a dialog window-modal, and this one has no window to be
    // modal to; application-modal, it keeps the user from the other windows while it runs.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

void ApplicationShell::closeModalDialogs() {
    // Innermost first; a bounded loop, since a dialog may refuse to go.
    for (int i = 0; i < 32; ++i) {
        // At most 32 passes; each rejects the innermost modal dialog, closes it, and hides it if
        // it is still visible.
        auto* modal = QApplication::activeModalWidget();
        if (!modal) break;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        modal->close();
        if (modal->isVisible()) modal->hide();
    }
    // A second sweep rejects and hides the visible sheets the loop left.
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (isSheet(widget) && widget->isVisible()) {
            static_cast<QDialog*>(widget)->reject();
            widget->hide();
        }
    }
}

void ApplicationShell::terminate() {
    // Dialogs are dismissed before the tray icon goes and the event loop is asked to stop.
    closeModalDialogs();
    if (trayIcon_) trayIcon_->hide();
    QCoreApplication::quit();
}

void ApplicationShell::handleQuitCommand() {
    // Quit closes the key window rather than ending the app; the active modal widget stands in
    // when no window is active, and with neither nothing happens.
    QWidget* key = QApplication::activeWindow();
    if (!key) key = QApplication::activeModalWidget();
    if (!key) return;
    // A modal dialog that is neither the key window nor a sheet is rejected first.
    if (auto* modal = QApplication::activeModalWidget(); modal && modal != key && !isSheet(modal)) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    }
    if (isSheet(key)) {
        // A sheet as key window takes its parent with it: for a sheet over a transfer window, the
        // sheet is rejected and hidden, then the transfer window closes.
        QWidget* parent = key->parentWidget()->window();
        static_cast<QDialog*>(key)->reject();
        key->hide();
        parent->close();
        return;
    }
    key->close();
}

void revealInFileManager(const std::filesystem::path& file) {
    const auto url = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    const auto folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
    auto bus = QDBusConnection::sessionBus();
    // With no session bus, the folder holding the file is opened instead.
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems gets a one-item list of file URLs and an empty second string; the call is
    // asynchronous with a 5000 ms timeout.
    call << QStringList{url} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // A failed or timed-out call falls back to opening the folder, and the watcher deletes itself
    // once the call is done either way.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) QDesktopServices::openUrl(folder);
        finished->deleteLater();
    });
}

} // namespace Sonavel_Transfer::Widgets
