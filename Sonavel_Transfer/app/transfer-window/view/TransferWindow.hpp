#pragma once
// A transfer window: the connection strip at the top (the phone, its connection state, the
// reconnect button), the transfer list as content, and the title "Sonavel Transfer — <phone>".
// It binds to a TransferWindowController, forwards the window's events to it (becoming active,
// being asked to close, closing, the reconnect button) and carries out its effects: the picker
// and the stop-transfers alert as window-modal sheets, the outdated-app alert, closing, coming
// to the front.
//
// Its menu bar, with and without a tray: the application's menu, whose rows the owner fills as it
// opens (the tray menu's rows) and to which the window adds "Manage Devices..." after the first;
// "Window" with "Close"; and "Help" with "Export Support Information…". The window's own commands
// go to the controller, which passes them on to its delegate.
//
// The window is not deleted when it closes; its owner (the application's shell) decides, e.g.
// by setting Qt::WA_DeleteOnClose or deleting it after transferWindowControllerWillClose.

#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QDialog;
class QMenu;
class QMessageBox;
class QPushButton;

namespace Sonavel_Transfer {
class SelectDeviceDelegate;
class TransferWindowController;
} // namespace Sonavel_Transfer

namespace Sonavel_Transfer::Widgets {

class TransferListView;
class TransferWindowStatusStrip;

class TransferWindow : public QMainWindow {
    Q_OBJECT
public:
    // Makes the picker sheet over the window (not shown yet); the window owns and ends it.
    using DevicePickerFactory = std::function<QDialog*(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate)>;

    // `pickerFactory` empty: makeDevicePickerSheet. Runs the controller's windowDidLoad().
    explicit TransferWindow(std::shared_ptr<TransferWindowController> controller, QWidget* parent = nullptr,
                            DevicePickerFactory pickerFactory = {});
    ~TransferWindow() override;

    const std::shared_ptr<TransferWindowController>& controller() const { return controller_; }

    // Activates the window and raises it above the others.
    void makeKeyAndOrderFront();

    // The parts, for the shell, the scenes and the tests.
    TransferListView* listView() const { return listView_; }
    TransferWindowStatusStrip* statusStrip() const { return statusStrip_; }
    QPushButton* reconnectButton() const { return reconnectButton_; }
    // The menus of the menu bar, and the window's own commands in them.
    QMenu* applicationMenu() const { return applicationMenu_; }
    QMenu* helpMenu() const { return helpMenu_; }
    QAction* manageDevicesAction() const { return manageDevicesAction_; }
    QAction* exportSupportInformationAction() const { return exportSupportInformationAction_; }
    QAction* closeAction() const { return closeAction_; }
    // Fills the application's menu (emptied first) each time it is about to open; empty: the
    // menu holds only the window's own rows.
    using MenuRows = std::function<void(QMenu* menu)>;
    void setApplicationMenuRows(MenuRows rows) { applicationMenuRows_ = std::move(rows); }

    // The sheets and alerts while they are shown, else null.
    QDialog* devicePickerSheet() const;
    QMessageBox* stopTransfersAlert() const;
    QMessageBox* outdatedAppAlert() const;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class Effects;
    void refresh();
    void makeMenuBar();
    void rebuildApplicationMenu();

    std::shared_ptr<TransferWindowController> controller_;
    std::shared_ptr<Effects> effects_;
    DevicePickerFactory pickerFactory_;
    TransferListView* listView_ = nullptr;
    TransferWindowStatusStrip* statusStrip_ = nullptr;
    QPushButton* reconnectButton_ = nullptr;
    QMenu* applicationMenu_ = nullptr;
    QMenu* helpMenu_ = nullptr;
    QAction* manageDevicesAction_ = nullptr;
    QAction* exportSupportInformationAction_ = nullptr;
    QAction* closeAction_ = nullptr;
    MenuRows applicationMenuRows_;
    // Set while the controller closes the window itself: its close needs no second asking.
    bool closeConfirmed_ = false;
    bool closed_ = false;
    struct Bindings;
    std::unique_ptr<Bindings> bindings_;
};

} // namespace Sonavel_Transfer::Widgets
