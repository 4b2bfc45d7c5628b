// The transfer window widget offscreen: its strip, reconnect button and title follow the
// controller; the picker and the stop-transfers alert are window-modal sheets; the outdated-app
// alert shows the controller's texts.

#include <gtest/gtest.h>

#include <algorithm>

#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "TransferWindowFixtures.hpp"

#include <QApplication>
#include <QDialog>
#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "fixtures/testing/OffscreenApplication.hpp"
#include "transfer-list/view/TransferListView.hpp"
#include "transfer-window/view/TransferWindow.hpp"
#include "transfer-window/view/TransferWindowStatusStrip.hpp"

using namespace Sonavel_Transfer::AppFixtures;
using namespace std::chrono_literals;
using Sonavel_Transfer::AppFixtures::processEventsFor;
using Sonavel_Transfer::AppFixtures::processEventsUntil;
using Sonavel_Transfer::Widgets::TransferWindow;
using SonavelConnect::ConnectionStatus;

namespace {

// A picker with one button per phone; choosing reports to the delegate, as the real one does.
struct PickerStub {
    // The phones the stub offers, read each time the factory builds a dialog, so a test may
    // replace them after the window exists as long as the picker has not opened yet.
    std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> phones;
    // How many dialogs the factory has built, that is how many times the window opened its picker;
    // a test reads it to prove a second activation opened none.
    int made = 0;

    // The factory captures `this`, so the stub must outlive every window that calls it; the
    // fixture declares `picker` before `window`, and members are destroyed in reverse order, so
    // the window goes first.
    TransferWindow::DevicePickerFactory factory() {
        return [this](QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate) {
            ++made;
            // The stub sets no modality, so the `Qt::WindowModal` and the parent the picker test
            // checks come from the window that calls the factory.
            auto* dialog = new QDialog(parent);
            dialog->setObjectName(QStringLiteral("pickerStub"));
            auto* layout = new QVBoxLayout(dialog);
            for (const auto& phone : phones) {
                auto* button = new QPushButton(QString::fromStdString(phone->name()), dialog);
                // The object name is the phone's identifier, so tests find a phone's button with
                // `findChild`, for example "WiFiDevice_1" for the default Wi-Fi phone.
                button->setObjectName(QString::fromStdString(phone->identifier()));
                // The delegate is held weakly: a click after the controller is gone does nothing.
                // The dialog as context drops the connection when the dialog is destroyed.
                QObject::connect(button, &QPushButton::clicked, dialog, [delegate, phone] {
                    if (auto d = delegate.lock()) d->selectDeviceDidSelect(phone);
                });
                layout->addWidget(button);
            }
            // Returned unshown: showing it is left to the window.
            return dialog;
        };
    }
};

// Each test gets a fresh controller, shell and window, and an offline Wi-Fi phone already marked
// connected that the stub picker offers.
class WindowWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An application object must exist before any widget is made.
        Sonavel_Transfer::AppFixtures::ensureApplication();
        controller = TransferWindowController::make();
        controller->setDelegate(shell);
        // The offline phone cannot reach anything; marking it connected lets a choice end in the
        // connected status without a network.
        phone->setStatus(ConnectionStatus::connected);
        picker.phones = {phone};
        // The stub's factory replaces the real picker, so the window's sheets are stub dialogs.
        window = std::make_unique<TransferWindow>(controller, nullptr, picker.factory());
    }
    void TearDown() override {
        // The window goes first, then events run briefly so that what it posted while being torn
        // down runs before the next test builds its widgets.
        window.reset();
        processEventsFor(10ms);
    }

    // Shows the window and lets it become active, which opens the picker.
    QDialog* showAndWaitForPicker() {
        window->show();
        // Activation is what opens the picker, and it opens on a later turn of the event loop, so
        // the sheet is polled for up to three seconds.
        window->activateWindow();
        if (!processEventsUntil([&] { return window->devicePickerSheet() && window->devicePickerSheet()->isVisible(); },
                                3s)) {
            // A null sheet lets each caller fail with its own message.
            return nullptr;
        }
        return window->devicePickerSheet();
    }

    void choosePhone() {
        auto* sheet = showAndWaitForPicker();
        ASSERT_TRUE(sheet);
        // Found by the object name the stub gave it.
        auto* button = sheet->findChild<QPushButton*>(QString::fromStdString(phone->identifier()));
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        // Both must hold: the sheet has gone and the controller has bound the phone; only then is
        // the connected status awaited.
        ASSERT_TRUE(processEventsUntil([&] { return !window->devicePickerSheet() && controller->selectedDevice(); }));
        ASSERT_TRUE(processEventsUntil([&] { return controller->connectionStatus() == ConnectionStatus::connected; }));
    }

    std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
    std::shared_ptr<OfflineDevice> phone = wifiPhone("Studio Phone");
    PickerStub picker;
    std::shared_ptr<TransferWindowController> controller;
    std::unique_ptr<TransferWindow> window;
};

TEST_F(WindowWidgetTest, TheWindowShowsTheStripTheListAndTheTitleOfAWindowWithoutAPhone) {
    // With no phone chosen the title carries "No device selected" after an em dash.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Sonavel Transfer \u2014 No device selected"));
    auto* strip = window->statusStrip();
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->deviceLabel()->text(), QStringLiteral("Selecting Device"));
    EXPECT_EQ(strip->statusLabel()->text(), QStringLiteral("Waiting for selection..."));
    // The phone's name and its status come from the network: never laid out as markup.
    EXPECT_EQ(strip->deviceLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(strip->statusLabel()->textFormat(), Qt::PlainText);
    // With no phone there is no spinner, warning or reconnect button.
    EXPECT_TRUE(strip->spinner()->isHidden());
    EXPECT_TRUE(strip->warningImage()->isHidden());
    EXPECT_TRUE(window->reconnectButton()->isHidden());
    ASSERT_TRUE(window->listView());
    // The list view shows the controller's own content model, not a copy.
    EXPECT_EQ(window->listView()->model(), controller->contentViewModel());
}

TEST_F(WindowWidgetTest, ThePickerIsAWindowModalSheetAndAChoiceBindsThePhone) {
    auto* sheet = showAndWaitForPicker();
    ASSERT_TRUE(sheet) << "becoming active without a phone opens the picker";
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), window.get());
    // Showing and activating the window built exactly one picker.
    EXPECT_EQ(picker.made, 1);

    auto* button = sheet->findChild<QPushButton*>(QStringLiteral("WiFiDevice_1"));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    // A choice closes the sheet; the bound phone then names the title and the strip.
    ASSERT_TRUE(processEventsUntil([&] { return !window->devicePickerSheet(); }));
    EXPECT_EQ(controller->selectedDevice(), phone);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Sonavel Transfer \u2014 Studio Phone"));
    EXPECT_EQ(window->statusStrip()->deviceLabel()->text(), QStringLiteral("Studio Phone"));
    ASSERT_TRUE(processEventsUntil([&] { return controller->connectionStatus() == ConnectionStatus::connected; }));
    EXPECT_TRUE(window->isVisible());
    // Coming back to the window asks for no second phone: once it is the active window its
    // activation has been handled, and what that posted runs with the next events.
    window->activateWindow();
    // Waiting until the window is active, then running events once more, lets anything its
    // activation posted run before the count is read.
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == window.get(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(picker.made, 1);
}

TEST_F(WindowWidgetTest, TheStripAndTheReconnectButtonFollowThePhone) {
    choosePhone();
    auto* strip = window->statusStrip();
    EXPECT_EQ(strip->statusLabel()->text(), QStringLiteral("Connected"));
    EXPECT_TRUE(strip->spinner()->isHidden());
    EXPECT_TRUE(window->reconnectButton()->isHidden());

    // The phone's change reaches the strip asynchronously, so the test waits for the reconnect
    // button to appear.
    phone->setStatus(ConnectionStatus::disconnected);
    ASSERT_TRUE(processEventsUntil([&] { return !window->reconnectButton()->isHidden(); }));
    EXPECT_EQ(strip->statusLabel()->text(), QStringLiteral("Disconnected"));
    // Disconnected shows the warning and hides the spinner.
    EXPECT_FALSE(strip->warningImage()->isHidden());
    EXPECT_TRUE(strip->spinner()->isHidden());

    // The reconnect button reconnects a Wi-Fi phone: connecting, spinner running, no warning.
    // The offline phone fails again at once, so what the window showed is recorded as it changes.
    struct Shown {
        // Each snapshot is taken inside the controller's change notification, so a short-lived
        // status is still caught.
        ConnectionStatus status;
        QString label;
        // `spinnerMoving` tests a progress bar whose maximum is 0, which Qt draws as a busy
        // indicator.
        bool spinnerShown, spinnerMoving, warningShown, reconnectShown;
    };
    std::vector<Shown> shown;
    // Held in `watch` for the rest of the test, so every change is recorded.
    auto watch = controller->observe([&] {
        shown.push_back({controller->connectionStatus(), strip->statusLabel()->text(), !strip->spinner()->isHidden(),
                         strip->spinner()->maximum() == 0, !strip->warningImage()->isHidden(),
                         !window->reconnectButton()->isHidden()});
    });
    QTest::mouseClick(window->reconnectButton(), Qt::LeftButton);
    // The click marks the phone connecting at once, before any event runs.
    EXPECT_EQ(phone->status(), ConnectionStatus::connecting);
    ASSERT_TRUE(processEventsUntil([&] {
        return std::ranges::any_of(shown, [](const Shown& s) { return s.status == ConnectionStatus::connecting; });
    }));
    // The first snapshot taken while connecting, which exists by the wait above.
    const auto connecting =
        *std::ranges::find_if(shown, [](const Shown& s) { return s.status == ConnectionStatus::connecting; });
    EXPECT_EQ(connecting.label, QStringLiteral("Connecting..."));
    EXPECT_TRUE(connecting.spinnerShown);
    EXPECT_TRUE(connecting.spinnerMoving) << "an indeterminate, moving bar";
    EXPECT_FALSE(connecting.warningShown);
    EXPECT_FALSE(connecting.reconnectShown);
    // The failed attempt ends with the phone disconnected again; waiting for it keeps the attempt
    // from outliving the test.
    ASSERT_TRUE(processEventsUntil([&] { return phone->status() == ConnectionStatus::disconnected; }));
}

TEST_F(WindowWidgetTest, EscapeOnThePickerCancelsAndTheNewWindowCloses) {
    bool cancelled = false;
    // The cancel callback shows that the picker's rejection reached the controller as a cancelled
    // selection.
    controller->setOnCancelDeviceSelection([&](const auto&) { cancelled = true; });
    auto* sheet = showAndWaitForPicker();
    ASSERT_TRUE(sheet);
    sheet->reject(); // what Escape or the window system's close does
    // With no phone and the shell's default `closeWithoutDevice = true`, cancelling the picker of
    // a new window closes it.
    ASSERT_TRUE(processEventsUntil([&] { return !window->isVisible(); }));
    EXPECT_TRUE(cancelled);
    // The shell heard only the close: cancelling asked it nothing else.
    EXPECT_EQ(shell->calls, std::vector<std::string>{"willClose"});
    // Closed once: a second close runs no closing steps.
    window->close();
    EXPECT_EQ(shell->calls, std::vector<std::string>{"willClose"});
}

TEST_F(WindowWidgetTest, ClosingWithATransferRunningShowsTheStopAlertAsASheet) {
    choosePhone();
    auto manager = controller->deviceState().manager();
    // One task with an empty data provider gives the manager an unfinished transfer, which is what
    // makes a close ask first.
    manager->setTasks({std::make_shared<SonavelConnect::TransferTask>(
        "id", "Song", "Artist", SonavelConnect::TransferTask::ErasedDataProvider{})});

    // `close()` returns false: the close is refused while the alert decides.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    auto* alert = window->stopTransfersAlert();
    ASSERT_TRUE(alert);
    // The alert exists at once but becomes visible on a later turn.
    ASSERT_TRUE(processEventsUntil([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text(), QStringLiteral("Stop current transfers?"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("There are still transfers waiting or in progress. "
                                                       "Closing the window will stop all transfers."));
    const auto buttons = alert->buttons();
    ASSERT_EQ(buttons.size(), 2);
    QAbstractButton* stop = nullptr;
    for (auto* b : buttons) {
        if (b->text() == QStringLiteral("Stop Current Transfers")) stop = b;
    }
    ASSERT_TRUE(stop);
    // With exactly two buttons, whichever is not Stop must be Cancel.
    QAbstractButton* cancel = buttons[0] == stop ? buttons[1] : buttons[0];
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(alert->buttonRole(stop), QMessageBox::DestructiveRole);
    // Compared by position within the alert: the destructive button lies to the left of Cancel.
    EXPECT_LT(stop->mapTo(alert, QPoint(0, 0)).x(), cancel->mapTo(alert, QPoint(0, 0)).x()) << "destructive first";
    EXPECT_NE(alert->defaultButton(), stop) << "Return does not stop transfers";

    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return !window->stopTransfersAlert(); }));
    EXPECT_TRUE(window->isVisible());
    // Cancelling keeps the window and the same manager, so its transfers go on.
    EXPECT_EQ(controller->deviceState().manager(), manager);

    // A second close asks again; the earlier answer is not remembered.
    EXPECT_FALSE(window->close());
    alert = window->stopTransfersAlert();
    ASSERT_TRUE(alert);
    for (auto* b : alert->buttons()) {
        if (b->text() == QStringLiteral("Stop Current Transfers")) QTest::mouseClick(b, Qt::LeftButton);
    }
    ASSERT_TRUE(processEventsUntil([&] { return !window->isVisible(); }));
    // Stopping disconnects the phone and leaves the controller with no device before the shell is
    // told.
    EXPECT_EQ(phone->status(), ConnectionStatus::disconnected);
    EXPECT_EQ(controller->deviceState().kind(), DeviceState::Kind::noDevice);
    EXPECT_EQ(shell->calls.back(), "willClose");
}

TEST_F(WindowWidgetTest, TheOutdatedAppAlertShowsTheTextsWithOneDismissButton) {
    choosePhone();
    // The phone's name and the item type's word, here "Collections", fill both texts.
    controller->showOutdatedAppAlert(SonavelConnect::SyncItemType::albumCollection);
    auto* alert = window->outdatedAppAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(),
              QStringLiteral("Studio Phone is using an old version of Sonavel that doesn't support transferring "
                             "Collections"));
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("Update Sonavel from the App Store on Studio Phone and then try again."));
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), QStringLiteral("Dismiss"));
    // Dismiss is the default button, so Return answers the alert.
    EXPECT_EQ(alert->defaultButton(), alert->buttons()[0]);
    // Keys are sent only once the alert is visible.
    ASSERT_TRUE(processEventsUntil([&] { return alert->isVisible(); }));
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return !window->outdatedAppAlert(); }));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowWidgetTest, TheOutdatedAppAlertShowsAPhoneNameAsItIsNeverAsMarkup) {
    // Replaced before `choosePhone`, which opens the first picker, so the stub offers this phone
    // and not the fixture's.
    phone = wifiPhone("<b>Kitchen</b> & Co");
    phone->setStatus(ConnectionStatus::connected);
    picker.phones = {phone};
    choosePhone();
    controller->showOutdatedAppAlert(SonavelConnect::SyncItemType::albumCollection);
    auto* alert = window->outdatedAppAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->text().startsWith(QStringLiteral("<b>Kitchen</b> & Co is using")));
    // Qt's own names for the message box's two labels; each must show the name literally, as plain
    // text.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = alert->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_TRUE(label) << name;
        EXPECT_TRUE(label->text().contains(QStringLiteral("<b>Kitchen</b> & Co"))) << name;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    }
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return !window->outdatedAppAlert(); }));
}

// The menu's rows as texts: "-" for a separator.
std::vector<std::string> rowsOf(QMenu& menu) {
    std::vector<std::string> rows;
    // A separator has no text, so "-" stands for it.
    for (auto* action : menu.actions()) rows.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return rows;
}

TEST_F(WindowWidgetTest, TheMenuBarOffersManageDevicesAndTheExportAndPassesThemToTheDelegate) {
    auto* bar = window->menuBar();
    ASSERT_TRUE(bar);
    std::vector<std::string> menus;
    for (auto* action : bar->actions()) menus.push_back(action->text().toStdString());
    // The menu bar holds these three menus, in this order.
    EXPECT_EQ(menus, (std::vector<std::string>{"Sonavel Transfer", "Window", "Help"}));

    auto* application = window->applicationMenu();
    ASSERT_TRUE(application);
    EXPECT_EQ(bar->findChild<QMenu*>(QStringLiteral("applicationMenu")), application);
    // Emitting `aboutToShow` fills the menu as opening it would; with no owner rows set, only
    // Manage Devices is left.
    Q_EMIT application->aboutToShow();
    EXPECT_EQ(rowsOf(*application), std::vector<std::string>{"Manage Devices..."});
    auto* help = window->helpMenu();
    ASSERT_TRUE(help);
    EXPECT_EQ(rowsOf(*help), std::vector<std::string>{"Export Support Information\u2026"});

    application->actions().front()->trigger();
    help->actions().front()->trigger();
    // Both actions reach the shell in the order triggered.
    EXPECT_EQ(shell->calls, (std::vector<std::string>{"manageDevices", "exportSupportInformation"}));
    // Neither needs a phone, and neither asks the window for anything.
    EXPECT_FALSE(controller->selectedDevice());
    EXPECT_FALSE(window->devicePickerSheet());
}

TEST_F(WindowWidgetTest, TheApplicationMenuTakesTheOwnersRowsEachOpeningWithManageDevicesAfterTheFirst) {
    int fills = 0;
    // The owner's filler empties the menu and adds its rows on each opening; the window then puts
    // its Manage Devices row after the first one.
    window->setApplicationMenuRows([&](QMenu* menu) {
        ++fills;
        menu->clear();
        menu->addAction(QStringLiteral("New Transfer..."));
        menu->addSeparator();
        menu->addAction(QStringLiteral("Quit Sonavel Transfer"));
    });
    auto* application = window->applicationMenu();
    // Two openings: the filler runs each time, and the rows are the same, with no second Manage
    // Devices.
    for (int opening = 1; opening <= 2; ++opening) {
        Q_EMIT application->aboutToShow();
        EXPECT_EQ(fills, opening);
        EXPECT_EQ(rowsOf(*application),
                  (std::vector<std::string>{"New Transfer...", "Manage Devices...", "-", "Quit Sonavel Transfer"}));
    }
    // The window's own row outlives the owner's emptying of the menu.
    EXPECT_EQ(application->actions()[1], window->manageDevicesAction());
    // Triggering the kept action still reaches the shell.
    window->manageDevicesAction()->trigger();
    EXPECT_EQ(shell->calls, std::vector<std::string>{"manageDevices"});
}

TEST_F(WindowWidgetTest, TheWindowMenusCloseClosesTheWindowAsItsCloseButtonDoes) {
    choosePhone();
    // The standard Close key sequence of the platform.
    EXPECT_EQ(window->closeAction()->shortcut(), QKeySequence(QKeySequence::Close));
    auto manager = controller->deviceState().manager();
    manager->setTasks({std::make_shared<SonavelConnect::TransferTask>(
        "id", "Song", "Artist", SonavelConnect::TransferTask::ErasedDataProvider{})});
    // A transfer under way: asked first.
    window->closeAction()->trigger();
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(window->stopTransfersAlert());
    // Rejecting is what Escape does: the alert goes and the window stays.
    window->stopTransfersAlert()->reject();
    ASSERT_TRUE(processEventsUntil([&] { return !window->stopTransfersAlert(); }));
    // With no tasks left nothing holds the close back, so the next trigger hides the window at
    // once, without waiting for events.
    manager->setTasks({});
    window->closeAction()->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(shell->calls.back(), "willClose");
}

TEST_F(WindowWidgetTest, TheOutdatedAppAlertIsApplicationModalAndAnsweredOnceDismissed) {
    choosePhone();
    int dismissed = 0;
    // The callback runs when the user dismisses the alert, not when it is shown.
    controller->showOutdatedAppAlert(SonavelConnect::SyncItemType::albumCollection, [&] { ++dismissed; });
    auto* alert = window->outdatedAppAlert();
    ASSERT_TRUE(alert);
    ASSERT_TRUE(processEventsUntil([&] { return alert->isVisible(); }));
    // It blocks every window of the application, not its own alone.
    EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
    // The alert is the application's active modal widget, so it blocks input to every window.
    EXPECT_EQ(QApplication::activeModalWidget(), alert);
    EXPECT_EQ(dismissed, 0) << "answered while it is up";
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return !window->outdatedAppAlert(); }));
    EXPECT_EQ(dismissed, 1);
}

TEST_F(WindowWidgetTest, AWindowLeftWithoutAPhoneOffersToChooseOne) {
    // The shell now keeps a window that has no phone open.
    shell->closeWithoutDevice = false;
    auto* sheet = showAndWaitForPicker();
    ASSERT_TRUE(sheet);
    // Cancelling through the controller, as the picker's delegate would.
    controller->selectDeviceDidCancel();
    ASSERT_TRUE(processEventsUntil([&] { return !window->devicePickerSheet(); }));
    // Time for a close that must not come.
    processEventsFor(50ms);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(processEventsUntil([&] { return window->reconnectButton()->isVisible(); }));
    // With no phone the reconnect button offers a choice of device instead.
    EXPECT_EQ(window->reconnectButton()->text(), QStringLiteral("Choose Device\u2026"));
    QTest::mouseClick(window->reconnectButton(), Qt::LeftButton);
    // Its click opens the picker again.
    ASSERT_TRUE(processEventsUntil([&] { return window->devicePickerSheet() != nullptr; }));
}

} // namespace

namespace {

TEST_F(WindowWidgetTest, SyncItemsThatCouldNotBeResolvedAreToldInASheet) {
    choosePhone();
    // The message given here becomes the start of the alert's informative text.
    controller->showResolutionError("The desktop player did not answer.");
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(processEventsUntil([&] {
        // Looked up by object name and polled, since the alert appears on a later turn.
        alert = window->findChild<QMessageBox*>(QStringLiteral("resolutionErrorAlert"));
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(alert->text(), QStringLiteral("Some playlists or collections could not be added"));
    EXPECT_TRUE(alert->informativeText().startsWith(QStringLiteral("The desktop player did not answer.")));
    // The error may quote names from the player: shown as text, never as markup.
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    // Qt's own name for the message box's informative label.
    auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    // Return dismisses the alert, and the window stays open.
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(
        processEventsUntil([&] { return !window->findChild<QMessageBox*>(QStringLiteral("resolutionErrorAlert")); }));
    EXPECT_TRUE(window->isVisible());
}

} // namespace
