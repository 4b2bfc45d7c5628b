// The shell's widgets on the offscreen platform: the menu built from the table, quitting with a
// sheet or a modal dialog open, the window menu's Close, and the export dialog's Cancel.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenuBar>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "Foundation/MainQueue.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "fixtures/testing/OffscreenApplication.hpp"
#include "picker/view/ManageDevicesWindow.hpp"
#include "shell/view/ApplicationShell.hpp"
#include "transfer-window/view/TransferWindow.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using namespace Sonavel_Transfer::Widgets;
using namespace std::chrono_literals;

namespace {

// Services that start nothing: no crash reporter, no logger, no player.
class QuietLaunch : public LaunchServices {
public:
    void setUSBClientNames(std::string_view, std::string_view) override {}
    void startCrashReporter() override {}
    void installLogger() override {}
    // A fixed build number of 1, so the delegate has a constant value to work with.
    std::int64_t buildNumber() override { return 1; }
};

// Desktop-player services for a player that is not installed, whose connect socket path lies
// inside the test's temporary home.
class AbsentPlayer : public DesktopPlayerServices {
public:
    explicit AbsentPlayer(std::filesystem::path socket) : socket_(std::move(socket)) {}
    std::optional<std::string> connectSocketPath() override { return socket_.string(); }
    bool isInstalled() override { return false; }
    // Each call hands back a new TransferSyncManager that runs on the current main queue with a
    // default-constructed Noise::KeyPair.
    std::unique_ptr<TransferSyncManager> makeSyncManager(TransferSyncManagerDelegate& delegate) override {
        return std::make_unique<TransferSyncManager>(delegate, Foundation::MainQueue::current(), Noise::KeyPair{});
    }

private:
    std::filesystem::path socket_;
};

// The shell bound to a delegate over those services, as the program binds them.
struct BoundShell {
    // The services are declared before shell, so they are constructed before it and destroyed
    // after it; the delegate is given them while all of them are alive.
    BoundShell(ApplicationShell::Options options, const std::filesystem::path& home,
               std::vector<std::string> arguments = {}, SupportExport::Write write = {})
        : player(home / "data/Sonavel/connect"), openAtLogin(home / "autostart", "/usr/bin/sonavel-transfer"),
          shell(std::move(options)) {
        // When no writer is passed in, this one writes into the temporary home's Desktop with a
        // visitor that adds nothing and succeeds, so a full export run stays inside the test's
        // folder.
        if (!write) {
            // Never the user's Desktop.
            write = [folder = home / "Desktop"](const std::function<bool()>& isCancelled) {
                return SupportFileWriter(
                           folder,
                           [](const SupportFileWriter::Visit&) -> std::expected<void, std::string> { return {}; })
                    .write(isCancelled);
            };
        }
        // The delegate is shared-owned and given to the shell by bind; from then on delegate()
        // reaches it through the shell rather than through this local.
        auto delegate = std::make_shared<ApplicationDelegate>(shell, ApplicationServices{
                                                                         .launch = launch,
                                                                         .desktopPlayer = player,
                                                                         .updater = updater,
                                                                         .openAtLogin = openAtLogin,
                                                                         .supportWriter = std::move(write),
                                                                         .arguments = std::move(arguments),
                                                                     });
        shell.bind(delegate);
    }
    ApplicationDelegate& delegate() { return shell.delegate(); }

    QuietLaunch launch;
    AbsentPlayer player;
    Updater updater;
    Autostart openAtLogin;
    // Declared last, so it is destroyed first, before the services the delegate was built over.
    ApplicationShell shell;
};

class ShellWidgetTest : public ::testing::Test {
protected:
    // Qt needs a QApplication before any widget is made, so every test starts by making sure one
    // exists.
    void SetUp() override { Sonavel_Transfer::AppFixtures::ensureApplication(); }
    // Each visible top-level widget left by a test is closed, then events run for 20 ms so the
    // close events are handled before the next test starts.
    void TearDown() override {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible()) widget->close();
        }
        Sonavel_Transfer::AppFixtures::processEventsFor(20ms);
    }

    // The tray is turned off, and opening a URL or revealing a file only records it in opened or
    // revealed, so tests can check these instead of reaching the desktop.
    ApplicationShell::Options options() {
        ApplicationShell::Options options;
        options.trayAllowed = false;
        options.openURL = [this](const std::string& url) { opened.push_back(url); };
        options.reveal = [this](const std::filesystem::path& file) { revealed.push_back(file); };
        return options;
    }

    // Flattens a menu to one string per action: a separator becomes "-", and a checked checkable
    // item gets a prefix, so a ticked "Open at Login" reads "[x] Open at Login".
    std::vector<std::string> titles(QMenu& menu) {
        std::vector<std::string> out;
        for (auto* action : menu.actions()) {
            std::string row = action->isSeparator() ? "-" : action->text().toStdString();
            if (action->isCheckable() && action->isChecked()) row = "[x] " + row;
            out.push_back(row);
        }
        return out;
    }

    // Each test gets its own temporary home, which keeps the autostart entry, the Desktop export
    // and the data folder out of the user's real ones.
    TestSupport::TempDir home{"sonavel-shell"};
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
};

} // namespace

// Builds the same QMenu twice, first with false and then with true; the second build adds the
// export item and drops "Report an Issue", and it also shows the tick that the toggle between the
// two builds turned on.
TEST_F(ShellWidgetTest, MenuIsBuiltFromTheTableOnEveryOpening) {
    BoundShell bound(options(), home.path());
    auto& shell = bound.shell;
    QMenu menu;
    shell.rebuildMenu(&menu, false);
    const auto first = titles(menu);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "New Transfer...");
    EXPECT_EQ(first.back(), "Quit Sonavel Transfer");
    EXPECT_NE(std::ranges::find(first, "Report an Issue"), first.end());
    // This build has no update source: the check item says so on hover.
    for (auto* action : menu.actions()) {
        if (action->text() == "Check for Updates...") {
            EXPECT_EQ(action->toolTip(), "This copy has no update source");
        }
    }

    // "Open at Login" toggles the autostart entry, and the next build shows the tick.
    for (auto* action : menu.actions()) {
        // Triggering the item writes sonavel-transfer.desktop under home/autostart, which the next
        // line checks.
        if (action->text() == "Open at Login") action->trigger();
    }
    EXPECT_TRUE(std::filesystem::exists(home.path() / "autostart" / "sonavel-transfer.desktop"));
    // Rebuilding the same menu object must reflect the new state, so its rows come from current
    // state on each build and are not kept from the last one.
    shell.rebuildMenu(&menu, true);
    const auto second = titles(menu);
    EXPECT_NE(std::ranges::find(second, "[x] Open at Login"), second.end());
    EXPECT_NE(std::ranges::find(second, "Export Support Information\u2026"), second.end());
    EXPECT_EQ(std::ranges::find(second, "Report an Issue"), second.end());

    for (auto* action : menu.actions()) {
        if (action->text() == "About Sonavel Transfer") action->trigger();
    }
    // The About window is looked for by its object name among top-level widgets only after events
    // have run for 20 ms.
    Sonavel_Transfer::AppFixtures::processEventsFor(20ms);
    bool aboutShown = false;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "aboutWindow" && widget->isVisible()) aboutShown = true;
    }
    EXPECT_TRUE(aboutShown);
}

// A window-modal sheet on a main window and an application-modal dialog are both open when the
// quit action runs; both must be closed, and the application-modal one must end as rejected.
TEST_F(ShellWidgetTest, QuitClosesSheetsAndModalDialogsFirst) {
    BoundShell bound(options(), home.path());
    auto& shell = bound.shell;
    QMainWindow window;
    window.show();
    // The sheet is owned by the main window; a QPointer becomes null if that dialog is deleted.
    QPointer<QDialog> sheet = new QDialog(&window);
    sheet->setWindowModality(Qt::WindowModal);
    // open() shows the dialog without blocking, unlike exec(), so the test can go on while both
    // dialogs are up.
    sheet->open();
    QDialog modal;
    modal.setWindowModality(Qt::ApplicationModal);
    modal.open();
    Sonavel_Transfer::AppFixtures::processEventsFor(20ms);
    ASSERT_TRUE(sheet->isVisible());
    ASSERT_TRUE(modal.isVisible());

    bool quit = false;
    auto connection = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quit = true; });
    // The checks follow right after this call with no event processing, so the dialogs are closed
    // within perform itself.
    shell.delegate().perform(StatusMenuAction::terminateApp);
    EXPECT_FALSE(modal.isVisible());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(modal.result(), QDialog::Rejected);
    // The lambda captures the local quit by reference, so the connection is removed before that
    // variable goes out of scope.
    QObject::disconnect(connection);
    (void)quit;
}

// handleQuitCommand is tried twice: once while a window-modal sheet is the active window, which
// must hide the sheet and its parent, and once with a plain active window, which must just close
// it.
TEST_F(ShellWidgetTest, CloseCommandEndsTheKeySheetAndClosesItsWindow) {
    BoundShell bound(options(), home.path());
    auto& shell = bound.shell;
    QMainWindow window;
    window.show();
    auto* sheet = new QDialog(&window);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    // The command is issued only once the sheet is Qt's active window, waiting up to 2 s, and the
    // failure message says that the offscreen platform is what did not activate it.
    sheet->activateWindow();
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return QApplication::activeWindow() == sheet; }, 2s))
        << "the offscreen platform did not activate the sheet";
    shell.handleQuitCommand();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(window.isVisible());

    // An ordinary key window just closes.
    QMainWindow other;
    other.show();
    // The same wait applies to the plain window, so the second call runs with that window active.
    other.activateWindow();
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return QApplication::activeWindow() == &other; }, 2s));
    shell.handleQuitCommand();
    EXPECT_FALSE(other.isVisible());
}

// Starts an export, checks the dialog's texts and its single Cancel button, then cancels while the
// writer is running and expects nothing revealed and the export marked as cancelled.
TEST_F(ShellWidgetTest, ExportDialogCancelShowsNothing) {
    const auto desktop = home.path() / "Desktop";
    BoundShell bound(options(), home.path());
    auto& shell = bound.shell;
    shell.delegate().perform(StatusMenuAction::exportDebugLogs);
    QPointer<QMessageBox> dialog = shell.supportExportDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->text(), "Exporting Support Information");
    EXPECT_TRUE(dialog->informativeText().startsWith("Sonavel Transfer is collecting information"));
    ASSERT_EQ(dialog->buttons().size(), 1);
    EXPECT_EQ(dialog->buttons()[0]->text(), "Cancel");
    // Application-modal while it runs: it blocks the other windows.
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return dialog->isVisible(); }, 2s));
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    // While it is up, the dialog is Qt's active modal widget.
    EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());
    // The file is written in the background; Cancel before the minimum time is over.
    ASSERT_TRUE(
        Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return std::filesystem::exists(desktop); }, 10s));
    // The Desktop folder appearing within 10 s shows that the background writer has started before
    // Cancel is clicked.
    dialog->buttons()[0]->click();
    Sonavel_Transfer::AppFixtures::processEventsFor(50ms);
    // After Cancel the dialog may be deleted, which nulls the QPointer, or it may only be hidden;
    // this check passes in either case.
    EXPECT_FALSE(dialog && dialog->isVisible());
    // A cancelled export hands no file to options.reveal.
    EXPECT_TRUE(revealed.empty());
    ASSERT_TRUE(shell.delegate().supportExport());
    EXPECT_TRUE(shell.delegate().supportExport()->isCancelled());
}

TEST_F(ShellWidgetTest, WithoutATrayTheWindowOpensWhateverTheRuleAndCarriesTheMenu) {
    // No desktop player socket in this home.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1), 0);
    // The "-NoWindow" argument is passed, yet with trayAllowed false a window is still expected
    // after launch, as asserted below.
    BoundShell bound(options(), home.path(), {"-NoWindow"});
    auto& shell = bound.shell;
    shell.delegate().applicationDidFinishLaunching();
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(shell.trayIcon());
    EXPECT_FALSE(shell.delegate().hasStatusItem());
    ASSERT_EQ(shell.delegate().transferControllers().size(), 1u);
    auto* window = shell.windowFor(*shell.delegate().transferControllers().front());
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    // With no tray, quitting when the last window closes stays on.
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());

    // The menu bar's application menu is the tray menu, built as it opens.
    auto* menu = window->menuBar()->findChild<QMenu*>("applicationMenu");
    ASSERT_TRUE(menu);
    // Emitting aboutToShow runs the build without popping the menu up, since the rows are filled
    // in as the menu opens.
    Q_EMIT menu->aboutToShow();
    auto rows = titles(*menu);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "New Transfer...");
    EXPECT_EQ(rows.back(), "Quit Sonavel Transfer");

    // "New Transfer..." from it brings the same window (still without a phone) forward.
    menu->actions().front()->trigger();
    EXPECT_EQ(shell.delegate().transferControllers().size(), 1u);

    // Closing the window forgets it.
    window->close();
    // Closing the window removes its controller only after events have run, so the test waits up
    // to 5 s for the list to empty.
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil(
        [&] { return shell.delegate().transferControllers().empty(); }, 5s));
}

// A reopen opens a window only when none shows: a shown transfer window counts, a menu or a
// tooltip does not (Qt::Popup's flags include those of every window).
TEST_F(ShellWidgetTest, AShownWindowCountsAsVisibleAndAMenuDoesNot) {
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1), 0);
    BoundShell bound(options(), home.path(), {"-NoWindow"});
    auto& shell = bound.shell;
    // Before launch no window is shown; a popped-up menu, waited on for up to 5 s, must still
    // leave the answer as noWindowVisible.
    EXPECT_EQ(shell.windowVisibility(), WindowVisibility::noWindowVisible);
    QMenu menu;
    menu.addAction(QStringLiteral("Row"));
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil([&] { return menu.isVisible(); }, 5s));
    EXPECT_EQ(shell.windowVisibility(), WindowVisibility::noWindowVisible);
    menu.close();

    // Launching then opens a transfer window, and a shown transfer window changes the answer to
    // someWindowVisible.
    shell.delegate().applicationDidFinishLaunching();
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(shell.delegate().transferControllers().size(), 1u);
    auto* window = shell.windowFor(*shell.delegate().transferControllers().front());
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_EQ(shell.windowVisibility(), WindowVisibility::someWindowVisible);
}

TEST_F(ShellWidgetTest, APhoneNameWithAnAmpersandShowsAsItIsAndMarksNoShortcut) {
    QMenu menu;
    std::vector<std::size_t> chosen;
    const std::vector<std::string> names{"Tom & Jerry", "R&B Phone", "Kitchen"};
    // Three device names, two of them holding "&", fill a menu from the status table; the callback
    // records the device index of each selectOpenTransferDevice item it is given.
    fillStatusMenu(&menu, statusMenuItems({names}), [&](const StatusMenuItem& item) {
        if (item.action == StatusMenuAction::selectOpenTransferDevice) chosen.push_back(item.device);
    });
    const auto actions = menu.actions();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The device rows start at the third action, so "Tom & Jerry" at i = 0 is actions[2] and
        // "Kitchen" at i = 2 is actions[4].
        auto* action = actions[static_cast<qsizetype>(2 + i)];
        // What the menu shows, its shortcut letters taken out.
        EXPECT_EQ(action->iconText().toStdString(), names[i]);
        // An empty mnemonic means the text marks no shortcut letter, so the "&" in "R&B Phone"
        // does not make B a shortcut.
        EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty()) << names[i];
        action->trigger();
    }
    // Triggering the rows in order gives the device indexes 0, 1 and 2, one for each name.
    EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 1, 2}));
}

TEST_F(ShellWidgetTest, AWindowsMenuBarReachesThePairedDeviceWindowAndTheExport) {
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1), 0);
    // The paired-device store is the test's too, until the end.
    struct Unset {
        ~Unset() { ::unsetenv("XDG_DATA_HOME"); }
    } unset;
    BoundShell bound(options(), home.path());
    auto& shell = bound.shell;
    shell.delegate().applicationDidFinishLaunching();
    ASSERT_EQ(shell.delegate().transferControllers().size(), 1u);
    auto* window = shell.windowFor(*shell.delegate().transferControllers().front());
    ASSERT_TRUE(window);

    // "Manage Devices..." follows "New Transfer..." in the application's menu.
    auto* menu = window->menuBar()->findChild<QMenu*>("applicationMenu");
    ASSERT_TRUE(menu);
    // Building the rows on aboutToShow, as above, lets the test read them and trigger one.
    Q_EMIT menu->aboutToShow();
    const auto rows = titles(*menu);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "New Transfer...");
    EXPECT_EQ(rows[1], "Manage Devices...");
    // "Manage Devices..." appears exactly once, so the menu bar does not add a second copy to the
    // one the table gives.
    EXPECT_EQ(std::ranges::count(rows, "Manage Devices..."), 1);
    EXPECT_EQ(rows.back(), "Quit Sonavel Transfer");
    // Index 1 is "Manage Devices...", as rows[1] has just shown.
    menu->actions()[1]->trigger();
    ASSERT_TRUE(shell.manageDevicesWindow());
    ASSERT_TRUE(Sonavel_Transfer::AppFixtures::processEventsUntil(
        [&] { return shell.manageDevicesWindow()->isVisible(); }, 2s));
    // Its add-device sheet is reachable from there.
    auto* devices = qobject_cast<ManageDevicesWindow*>(shell.manageDevicesWindow());
    ASSERT_TRUE(devices);
    ASSERT_TRUE(devices->addDeviceButton());
    EXPECT_TRUE(devices->addDeviceButton()->isVisible());
    EXPECT_TRUE(devices->addDeviceButton()->isEnabled());

    // Help's "Export Support Information…" opens the export, as the tray's Alt item does.
    QMenu* help = nullptr;
    // Help is found by the text of its top-level menu-bar action.
    for (auto* action : window->menuBar()->actions()) {
        if (action->text() == "Help") help = action->menu();
    }
    ASSERT_TRUE(help);
    // Help holds exactly one row, the export item.
    ASSERT_EQ(titles(*help), std::vector<std::string>{"Export Support Information\u2026"});
    help->actions().front()->trigger();
    QPointer<QMessageBox> dialog = shell.supportExportDialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(shell.delegate().supportExport());
    // Right after the trigger, the export is already in its writing phase.
    EXPECT_EQ(shell.delegate().supportExport()->phase(), SupportExportPhase::writing);
    // Cancelled here: the file is the export suite's business.
    dialog->buttons()[0]->click();
    Sonavel_Transfer::AppFixtures::processEventsFor(50ms);
    EXPECT_TRUE(shell.delegate().supportExport()->isCancelled());
}
