#pragma once
// The application's shell on Qt: the tray item and its menu (rebuilt from the delegate's state
// every time it opens), the transfer windows, the paired-device window, the About box, the update
// and export dialogs, the file manager and the browser, and quitting. It carries out the effects
// (ShellEffects) of the Qt-free ApplicationDelegate, which holds the rules; the program makes
// both and binds them.
//
// Every transfer window carries the menu in its menu bar's application menu; where the desktop
// has no tray, the program ends when its last window closes.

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
#include "shell/model/ShellEffects.hpp"
#include "shell/model/SupportExport.hpp"
#include "transfer-window/view/TransferWindow.hpp"

class QMenu;
class QSystemTrayIcon;

namespace Sonavel_Transfer::Widgets {

class ApplicationShell : public QObject, public ShellEffects {
    Q_OBJECT
public:
    struct Options {
        // False: behave as on a desktop without a tray (tests, and SONAVEL_NO_TRAY=1).
        bool trayAllowed = true;
        // The picker sheet of each transfer window (where its phones come from); empty: the
        // picker over the system's sources.
        TransferWindow::DevicePickerFactory pickerFactory;
        // Null: the file manager over D-Bus, else the folder opened.
        std::function<void(const std::filesystem::path&)> reveal;
        // Null: the desktop's browser.
        std::function<void(const std::string&)> openURL;
    };

    explicit ApplicationShell(Options options);
    ~ApplicationShell() override;

    // The delegate whose menu and windows this shell shows (its effects are this shell). Bound
    // once, before launch.
    void bind(std::shared_ptr<ApplicationDelegate> delegate);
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

    // ---- ShellEffects ----
    StatusItemPresence createStatusItem() override;
    void installDropHandler(std::function<void(const std::vector<DroppedItemType>&)> handler) override;
    void installMenu() override;
    WindowVisibility windowVisibility() override;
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
    void showSupportExport(const std::shared_ptr<SupportExport>& supportExport) override;
    void terminate() override;

private:
    class ExportEffects;
    void closeModalDialogs();

    Options options_;
    std::shared_ptr<ApplicationDelegate> delegate_;
    QSystemTrayIcon* trayIcon_ = nullptr;
    std::unique_ptr<QMenu> trayMenu_;
    std::map<const TransferWindowController*, QPointer<TransferWindow>> windows_;
    QPointer<QWidget> manageDevicesWindow_;
    QPointer<QMessageBox> exportDialog_;
    std::shared_ptr<ExportEffects> exportEffects_;
};

// Fills `menu` (cleared first) with the table's rows; `triggered` runs with the row chosen.
void fillStatusMenu(QMenu* menu, const std::vector<StatusMenuItem>& items,
                    const std::function<void(const StatusMenuItem&)>& triggered);

// The support export's progress dialog (application-modal, one "Cancel" button), not shown yet.
QMessageBox* makeSupportExportDialog(QWidget* parent = nullptr);

// Shows the file in the desktop's file manager (org.freedesktop.FileManager1 ShowItems on the
// session bus); where none answers, opens its folder.
void revealInFileManager(const std::filesystem::path& file);

} // namespace Sonavel_Transfer::Widgets
