#pragma once
// The application's shell on Qt: the tray item and its menu (rebuilt from the delegate's state
// every time it opens), the transfer windows, the paired-device window, the About box, the update
// and export dialogs, the file manager and the browser, and quitting. It is the platform of the
// Qt-free ApplicationDelegate, which holds the rules; this class only carries them out.
//
// Where the desktop has no tray, every transfer window carries the menu in a menu bar, and the
// program ends when its last window closes.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/model/Application.hpp"
#include "Sonavel_Transfer/shell/Autostart.hpp"
#include "shell/model/SupportExport.hpp"

class QMenu;
class QMenuBar;
class QSystemTrayIcon;

namespace Sonavel_Transfer::Widgets {

class TransferWindow;

class ApplicationShell : public QObject, public ApplicationPlatform {
    Q_OBJECT
public:
    struct Options {
        std::vector<std::string> arguments;
        // False: behave as on a desktop without a tray (tests, and SONAVEL_NO_TRAY=1).
        bool trayAllowed = true;
        // The autostart folder (empty: $XDG_CONFIG_HOME/autostart) and the program it starts.
        std::filesystem::path autostartFolder;
        std::filesystem::path executable;
        // Null: a real sync manager with the computer's key pair.
        std::function<std::unique_ptr<TransferSyncManager>(TransferSyncManagerDelegate&)> makeSyncManager;
        // Null: the support file on the Desktop.
        SupportExport::Write supportWriter;
        // Null: the file manager over D-Bus, else the folder opened.
        std::function<void(const std::filesystem::path&)> reveal;
        // Null: the desktop's browser.
        std::function<void(const std::string&)> openURL;
        // Null: the crash reporter and logger of the core, with the spool in the state folder.
        std::function<void()> startCrashReporter;
        std::function<void()> installLogger;
    };

    explicit ApplicationShell(Options options);
    ~ApplicationShell() override;

    ApplicationDelegate& delegate() { return *delegate_; }
    const std::shared_ptr<ApplicationDelegate>& sharedDelegate() const { return delegate_; }

    // The tray item and its menu; null without a tray.
    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    QMenu* statusMenu() const;
    // Rebuilds `menu` from the delegate's state (the tray menu does this on aboutToShow).
    // `alternateHeld` null: whether Alt is held now.
    void rebuildMenu(QMenu* menu, std::optional<bool> alternateHeld = std::nullopt);

    // The window of a controller, while it is open.
    TransferWindow* windowFor(const TransferWindowController& controller) const;
    QWidget* manageDevicesWindow() const { return manageDevicesWindow_; }
    QMessageBox* supportExportDialog() const { return exportDialog_; }

    // The window menu's "Close": ends the key window's sheet and closes its window, or closes the
    // key window; the application keeps running.
    void handleQuitCommand();

    // ---- ApplicationPlatform ----
    void setUSBClientNames(std::string_view progName, std::string_view clientVersion) override;
    Updater& updater() override { return updater_; }
    void startCrashReporter() override;
    void installLogger() override;
    bool createStatusItem() override;
    void installDropHandler(std::function<void(const std::vector<DroppedItemType>&)> handler) override;
    void installMenu() override;
    std::int64_t buildNumber() override;
    std::optional<std::string> connectSocketPath() override;
    bool fileExists(const std::string& path) override;
    bool isOpenAtLoginEnabled() override;
    void setOpenAtLoginEnabled(bool enabled) override;
    bool isDesktopPlayerInstalled() override;
    bool hasVisibleWindow() override;
    std::shared_ptr<TransferWindowController> makeTransferWindow() override;
    void showTransferWindow(const std::shared_ptr<TransferWindowController>& controller) override;
    void bringToFront(const std::shared_ptr<TransferWindowController>& controller) override;
    void makeManageDevicesWindow() override;
    void showManageDevicesWindow() override;
    void activateApplication() override;
    void addDroppedItems(const std::shared_ptr<TransferWindowController>& controller,
                         const std::vector<DroppedItemType>& items) override;
    void showUpdateCheckResult(const UpdateCheckResult& result) override;
    void showAboutWindow() override;
    void openURL(std::string_view url) override;
    void beginSupportExport() override;
    void terminate() override;
    std::unique_ptr<TransferSyncManager> makeSyncManager(TransferSyncManagerDelegate& delegate) override;

private:
    QMenuBar* makeMenuBar(QWidget* window);
    void closeModalDialogs();

    Options options_;
    Updater updater_;
    Autostart autostart_;
    std::shared_ptr<ApplicationDelegate> delegate_;
    QSystemTrayIcon* trayIcon_ = nullptr;
    std::unique_ptr<QMenu> trayMenu_;
    std::map<const TransferWindowController*, QPointer<TransferWindow>> windows_;
    QPointer<QWidget> manageDevicesWindow_;
    QPointer<QMessageBox> exportDialog_;
    std::shared_ptr<SupportExport> export_;
};

// Fills `menu` (cleared first) with the table's rows; `triggered` runs with the row chosen.
void fillStatusMenu(QMenu* menu, const std::vector<StatusMenuItem>& items,
                    const std::function<void(const StatusMenuItem&)>& triggered);

// The support export's progress dialog (application-modal, one "Cancel" button), not shown yet.
QMessageBox* makeSupportExportDialog(QWidget* parent = nullptr);

// Shows the file in the desktop's file manager (org.freedesktop.FileManager1 ShowItems on the
// session bus); where none answers, opens its folder.
void revealInFileManager(const std::filesystem::path& file);

// The program: single instance (a second launch asks the first to come forward and exits 0),
// the log, the main queue, the application's socket, the launch sequence and Qt's event loop.
// SONAVEL_QUIT_AFTER_LAUNCH=1 ends it once launch has finished.
int runApplication(int argc, char** argv);

} // namespace Sonavel_Transfer::Widgets
