/*
 * Builds the main window for a transfer session and binds it to a TransferWindowController. The
 * constructor lays out a title strip, a separator and the transfer list, then builds the menu bar.
 * It hands the controller an Effects object and subscribes refresh() to the controller's changes
 * before calling windowDidLoad. The controller drives the modal UI through Effects, which opens
 * the device picker, the stop-transfers alert and plain-text warnings, and reports each result
 * through a callback. Closing passes through closeEvent, which asks the controller unless the
 * controller started the close, and runs the closing steps once per showing.
 */
#include "transfer-window/view/TransferWindow.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "transfer-window/model/DeviceConnectionStatusViewModel.hpp"
#include "transfer-window/model/TransferWindowController.hpp"
#include "transfer-window/model/TransferWindowEffects.hpp"
#include "common/model/MenuTexts.hpp"
#include "common/model/WindowTitle.hpp"
#include "picker/view/DevicePickerSheet.hpp"
#include "transfer-list/view/TransferListView.hpp"
#include "transfer-window/view/TransferWindowStatusStrip.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {
// Converts with an explicit length, so embedded NUL bytes do not cut the text short and no
// terminating null is needed.
QString qText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
} // namespace

// The window's side of the controller's effects. Held by the window; the controller holds it
// weakly, and it holds the window through a guarded pointer, so neither keeps the other alive.
class TransferWindow::Effects final : public TransferWindowEffects {
public:
    explicit Effects(TransferWindow* window) : window_(window) {}

    // If the window is gone or the factory returns null, nothing is shown and the completion is
    // dropped without being called.
    void beginDevicePickerSheet(std::weak_ptr<SelectDeviceDelegate> delegate,
                                std::function<void(SheetResponse)> completion) override {
        if (!window_) return;
        auto factory = window_->pickerFactory_ ? window_->pickerFactory_ : DevicePickerFactory(makeDevicePickerSheet);
        QDialog* dialog = factory(window_, std::move(delegate));
        if (!dialog) return;
        dialog->setWindowModality(Qt::WindowModal);
        // Replacing picker_ makes the finished handler of any earlier dialog return early at the
        // identity check below.
        picker_ = dialog;
        pickerEnded_ = false;
        pickerCompletion_ = std::move(completion);
        // The window is the connection's context, so this handler cannot run after the window is
        // destroyed, even though it captures the Effects object itself.
        QObject::connect(dialog, &QDialog::finished, window_, [this, dialog](int result) {
            if (dialog != picker_) return;
            auto response = result == QDialog::Accepted ? SheetResponse::ok : SheetResponse::cancel;
            // pickerEnded_ still false means endDevicePickerSheet was not called. The controller
            // is told of a cancel, and the response is forced to cancel even if the dialog
            // returned Accepted.
            if (!pickerEnded_) {
                // Dismissed by the window system (Escape): the same as the picker's Cancel.
                pickerEnded_ = true;
                if (window_) window_->controller_->selectDeviceDidCancel();
                response = SheetResponse::cancel;
            }
            // Clears the state and moves the completion out before calling it. A completion that
            // begins a new sheet then stores its own callback, and that callback is not wiped
            // afterwards.
            picker_ = nullptr;
            dialog->deleteLater();
            if (auto completion = std::exchange(pickerCompletion_, nullptr)) completion(response);
        });
        // open() shows the sheet window-modal and returns at once; the result arrives through
        // finished.
        dialog->open();
    }

    // pickerEnded_ is set before done(), because done() emits finished. The handler then treats
    // the close as ended by the controller and does not report a second cancel.
    void endDevicePickerSheet(SheetResponse response) override {
        if (!picker_ || pickerEnded_) return;
        pickerEnded_ = true;
        picker_->done(response == SheetResponse::ok ? QDialog::Accepted : QDialog::Rejected);
    }

    void beginStopTransfersAlert(const StopTransfersAlertTexts& texts,
                                 std::function<void(StopTransfersAlertResponse)> completion) override {
        if (!window_) return;
        // Parented to the window, so the alert is destroyed with it if it is still open.
        auto* box = new QMessageBox(window_);
        box->setObjectName(QStringLiteral("stopTransfersAlert"));
        box->setWindowModality(Qt::WindowModal);
        box->setIcon(QMessageBox::Warning);
        box->setText(qText(texts.messageText));
        box->setInformativeText(qText(texts.informativeText));
        QPushButton* stop = box->addButton(qText(texts.stopButtonTitle), QMessageBox::DestructiveRole);
        QPushButton* cancel = box->addButton(qText(texts.cancelButtonTitle), QMessageBox::RejectRole);
        // The destructive button has no key: Return and Escape both keep the transfers.
        stop->setAutoDefault(false);
        box->setDefaultButton(cancel);
        box->setEscapeButton(cancel);
        stopAlert_ = box;
        // Any close other than clicking Stop, such as Escape or Return on Cancel, yields cancel.
        // The raw button pointer stays valid because the box owns it and it is read before
        // deleteLater.
        QObject::connect(box, &QMessageBox::finished, box, [box, stop, completion = std::move(completion)](int) {
            const auto response = box->clickedButton() == stop ? StopTransfersAlertResponse::stopTransfers
                                                               : StopTransfersAlertResponse::cancel;
            box->deleteLater();
            if (completion) completion(response);
        });
        box->open();
    }

    void showOutdatedAppAlert(const OutdatedAppAlertTexts& texts) override {
        showOutdatedAppAlertUntilDismissed(texts, nullptr);
    }

    void showOutdatedAppAlertUntilDismissed(const OutdatedAppAlertTexts& texts,
                                            std::function<void()> dismissed) override {
        // With no window, the caller's dismissed callback runs at once, so anything waiting on it
        // is not left pending.
        if (!window_) {
            if (dismissed) dismissed();
            return;
        }
        // Brings the window forward first, so the application-modal alert appears over it.
        window_->makeKeyAndOrderFront();
        // The texts hold the phone's name, which comes from the network.
        auto* box = plainTextAlert("outdatedAppAlert", texts.messageText, texts.informativeText);
        QPushButton* dismiss = box->addButton(qText(texts.buttonTitle), QMessageBox::AcceptRole);
        box->setDefaultButton(dismiss);
        box->setEscapeButton(dismiss);
        outdatedAlert_ = box;
        QObject::connect(box, &QMessageBox::finished, box, [box, dismissed = std::move(dismissed)](int) {
            box->deleteLater();
            if (dismissed) dismissed();
        });
        // show(), not open(): open() would make it window-modal; the alert blocks the whole
        // application until it is dismissed.
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
    }

    // A warning on the window whose texts are never read as markup.
    QMessageBox* plainTextAlert(const char* name, const std::string& messageText, const std::string& informativeText) {
        auto* box = new QMessageBox(window_);
        box->setObjectName(QLatin1String(name));
        box->setIcon(QMessageBox::Warning);
        // Plain text keeps names that come from outside from being rendered as rich text.
        box->setTextFormat(Qt::PlainText);
        box->setText(qText(messageText));
        box->setInformativeText(qText(informativeText));
        // The informative label does not follow the box's text format: set on the label itself.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
        return box;
    }

    void showResolutionErrorAlert(const std::string& messageText, const std::string& informativeText) override {
        if (!window_) return;
        // The error may quote a playlist's or collection's name, which comes from the player.
        auto* box = plainTextAlert("resolutionErrorAlert", messageText, informativeText);
        // Has no completion and no stored pointer. The box deletes itself once closed.
        box->setStandardButtons(QMessageBox::Ok);
        QObject::connect(box, &QMessageBox::finished, box, [box](int) { box->deleteLater(); });
        box->open();
    }

    // closeConfirmed_ lets closeEvent skip windowShouldClose. close() runs windowWillClose, after
    // which the owner may delete the window, so window_ is checked again before the flag is reset.
    void closeWindow() override {
        if (!window_) return;
        window_->closeConfirmed_ = true;
        window_->close();
        if (window_) window_->closeConfirmed_ = false;
    }

    void makeKeyAndOrderFront() override {
        if (window_) window_->makeKeyAndOrderFront();
    }

    // Guarded pointers become null once their object is deleted, which is how the accessors report
    // that no sheet or alert is shown.
    QPointer<TransferWindow> window_;
    QPointer<QDialog> picker_;
    // True once the current sheet has been ended, either by the controller or by its own
    // dismissal.
    bool pickerEnded_ = false;
    std::function<void(SheetResponse)> pickerCompletion_;
    QPointer<QMessageBox> stopAlert_;
    QPointer<QMessageBox> outdatedAlert_;
};

struct TransferWindow::Bindings {
    // The subscription from controller_->observe. Resetting Bindings stops refresh() calls.
    Foundation::Cancellable controller;
};

TransferWindow::TransferWindow(std::shared_ptr<TransferWindowController> controller, QWidget* parent,
                               DevicePickerFactory pickerFactory)
    : QMainWindow(parent), controller_(std::move(controller)), pickerFactory_(std::move(pickerFactory)),
      bindings_(std::make_unique<Bindings>()) {
    setObjectName(QStringLiteral("transferWindow"));
    // Created before any child widget so it exists before setEffects hands it to the controller.
    effects_ = std::make_shared<Effects>(this);

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The strip stands where a title-bar accessory would: the phone on the left, the reconnect
    // button on the right.
    auto* top = new QWidget(central);
    top->setObjectName(QStringLiteral("titleStrip"));
    auto* row = new QHBoxLayout(top);
    // The 8-pixel right margin keeps the reconnect button off the window edge; the strip runs
    // flush left.
    row->setContentsMargins(0, 0, 8, 0);
    statusStrip_ = new TransferWindowStatusStrip(controller_->connectionStatusAccessory(), top);
    reconnectButton_ = new QPushButton(QStringLiteral("Reconnect"), top);
    reconnectButton_->setObjectName(QStringLiteral("reconnectButton"));
    reconnectButton_->setAutoDefault(false);
    row->addWidget(statusStrip_, 1);
    row->addWidget(reconnectButton_);
    column->addWidget(top);

    auto* line = new QFrame(central);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);

    listView_ = new TransferListView(controller_->contentViewModel(), central);
    column->addWidget(listView_, 1);
    setCentralWidget(central);
    resize(480, 520);

    reconnectButton_->setEnabled(true);
    connect(reconnectButton_, &QPushButton::clicked, this, [this] { controller_->reconnectDevice(); });

    makeMenuBar();

    // Order matters. Effects are installed and the observer is attached before windowDidLoad, so
    // effects and changes raised during loading reach the window. The final refresh() sets the
    // title and button for the starting state.
    controller_->setEffects(effects_);
    bindings_->controller = controller_->observe([this] { refresh(); });
    controller_->windowDidLoad();
    refresh();
}

TransferWindow::~TransferWindow() {
    // Drops the subscription first so no refresh() runs on a window being torn down. It then
    // clears window_ now, rather than when the QObject base is destroyed, so later effects do
    // nothing.
    bindings_.reset();
    effects_->window_ = nullptr;
}

void TransferWindow::makeMenuBar() {
    auto* bar = new QMenuBar(this);
    applicationMenu_ = bar->addMenu(qText(std::string(applicationDisplayName)));
    applicationMenu_->setObjectName(QStringLiteral("applicationMenu"));
    // Held by the window: emptying the menu before each opening does not delete it.
    manageDevicesAction_ = new QAction(qText(menuItemText(CommandTitles::manageDevices)), this);
    manageDevicesAction_->setObjectName(QStringLiteral("manageDevicesAction"));
    connect(manageDevicesAction_, &QAction::triggered, this, [this] { controller_->manageDevices(); });
    // Rebuilds the rows each time the menu opens, so they follow the owner's current state.
    connect(applicationMenu_, &QMenu::aboutToShow, this, [this] { rebuildApplicationMenu(); });
    // Builds once now so the menu holds "Manage Devices..." before its first opening.
    rebuildApplicationMenu();

    auto* windowMenu = bar->addMenu(QStringLiteral("Window"));
    windowMenu->setObjectName(QStringLiteral("windowMenu"));
    closeAction_ = windowMenu->addAction(QStringLiteral("Close"));
    closeAction_->setShortcut(QKeySequence::Close);
    // Goes through close() and so through closeEvent, which can still ask the controller and
    // refuse.
    connect(closeAction_, &QAction::triggered, this, [this] { close(); });

    helpMenu_ = bar->addMenu(QStringLiteral("Help"));
    helpMenu_->setObjectName(QStringLiteral("helpMenu"));
    exportSupportInformationAction_ =
        helpMenu_->addAction(qText(menuItemText(CommandTitles::exportSupportInformation)));
    exportSupportInformationAction_->setObjectName(QStringLiteral("exportSupportInformationAction"));
    connect(exportSupportInformationAction_, &QAction::triggered, this,
            [this] { controller_->exportSupportInformation(); });
    setMenuBar(bar);
}

void TransferWindow::rebuildApplicationMenu() {
    applicationMenu_->clear();
    if (applicationMenuRows_) applicationMenuRows_(applicationMenu_);
    // After the first row ("New Transfer..."), before whatever follows it.
    const auto rows = applicationMenu_->actions();
    // Inserting before a null action appends. With 0 or 1 rows the item goes last; with 3 rows it
    // lands between rows[0] and rows[1].
    applicationMenu_->insertAction(rows.size() > 1 ? rows[1] : nullptr, manageDevicesAction_);
}

void TransferWindow::makeKeyAndOrderFront() {
    // raise() and activateWindow() do not restore a minimized window, so it is restored first.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

QDialog* TransferWindow::devicePickerSheet() const { return effects_->picker_.data(); }
QMessageBox* TransferWindow::stopTransfersAlert() const { return effects_->stopAlert_.data(); }
QMessageBox* TransferWindow::outdatedAppAlert() const { return effects_->outdatedAlert_.data(); }

bool TransferWindow::event(QEvent* event) {
    // The base class handles the event first. Activation is then reported to the controller, and
    // the base result is returned unchanged.
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::WindowActivate) controller_->windowDidBecomeKey();
    return handled;
}

void TransferWindow::closeEvent(QCloseEvent* event) {
    // A window closed already (and not shown since) has run its closing steps.
    if (closed_) {
        event->accept();
        return;
    }
    // The controller may veto, for example while transfers run. Ignoring the event leaves the
    // window open.
    if (!closeConfirmed_ && !controller_->windowShouldClose()) {
        event->ignore();
        return;
    }
    // Set before windowWillClose, so a close() made from inside it is accepted by the first branch
    // without running the steps twice.
    closed_ = true;
    controller_->windowWillClose();
    QMainWindow::closeEvent(event);
    event->accept();
}

void TransferWindow::showEvent(QShowEvent* event) {
    // Each new showing re-arms the closing steps for the next close.
    closed_ = false;
    QMainWindow::showEvent(event);
}

void TransferWindow::refresh() {
    // Recomputed from the controller on every change notification, together with the reconnect
    // button's text and visibility.
    setWindowTitle(qText(Sonavel_Transfer::windowTitle(controller_->windowTitle(), controller_->windowSubtitle())));
    reconnectButton_->setText(qText(controller_->reconnectButtonTitle()));
    reconnectButton_->setHidden(controller_->isReconnectButtonHidden());
}

} // namespace Sonavel_Transfer::Widgets
