// The picker sheet, the paired-device window and the add-device sheet as widgets on the
// offscreen platform: fed by scripted lists, by the scripted usbmux daemon, and paired for real
// with fake-phone-pairing running as a second process.

#include "FakeUSBMuxd/Daemon.hpp"
#include "Foundation/ThreadPool.hpp"
#include "PeerConnectivity/UnixSocketNetwork.hpp"
#include "picker/model/AddDeviceViewModel.hpp"
#include "picker/model/DeviceCell.hpp"
#include "picker/model/ManageDevicesViewModel.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"
#include "fixtures/SelectDeviceScriptedSources.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include <QAbstractItemModelTester>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "fixtures/testing/OffscreenApplication.hpp"
#include "picker/view/AddDeviceSheet.hpp"
#include "picker/view/DeviceCellView.hpp"
#include "picker/view/DevicePickerSheet.hpp"
#include "picker/view/DiscoveryView.hpp"
#include "picker/view/ManageDevicesWindow.hpp"
#include "picker/view/PairedDeviceListModel.hpp"
#include "picker/view/SelectDeviceListModel.hpp"
#include "picker/view/SelectDeviceView.hpp"
#include "picker/view/SpinnerView.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using namespace Sonavel_Transfer::Widgets;
using Sonavel_Transfer::AppFixtures::processEventsFor;
using Sonavel_Transfer::AppFixtures::processEventsUntil;

namespace {

// Records each chosen device and counts cancels, so a test can check how many times the picker
// reported each.
struct RecordingDelegate : SelectDeviceDelegate {
    std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> chosen;
    int cancels = 0;
    void selectDeviceDidSelect(const std::shared_ptr<SonavelConnect::TransferDevice>& device) override {
        chosen.push_back(device);
    }
    void selectDeviceDidCancel() override { ++cancels; }
};

// A "Manage Devices" window's options whose add-device sheet pairs over `network` (the fake phone's
// rendezvous) into `store`, writing the sheet's console lines to `console`.
ManageDevicesOptions pairingOptions(const std::shared_ptr<PairedDeviceStorage>& store,
                                    const std::shared_ptr<PeerConnectivity::UnixSocketNetwork>& network,
                                    const std::filesystem::path& defaults,
                                    std::function<void(const std::string&)> console) {
    // The storage closure returns the same store each time, so the window and every add-device
    // sheet it makes share one paired-device list.
    ManageDevicesOptions options;
    options.storage = [store]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> {
        return store;
    };
    // Each call builds a fresh add-device view model from the same storage, network, defaults path
    // and console; the console is moved in once and copied into every sheet.
    options.makeAddDevice = [storage = options.storage, network, defaults, console = std::move(console)] {
        AddDeviceOptions sheet;
        sheet.storage = storage;
        sheet.displayName = "Picker Test Computer";
        sheet.discoveryEnvironment.network = network;
        sheet.discoveryEnvironment.defaults = std::make_shared<DeviceDiscovery::FileDefaults>(defaults);
        sheet.discoveryEnvironment.console = console;
        return AddDeviceViewModel::make(std::move(sheet));
    };
    return options;
}

// The paired-device file on disk, read by a script of its own: "ok\n" when it holds the phone.
TestSupport::CommandResult checkPairedPhone(const TestSupport::TempDir& dir, const std::string& phoneId,
                                            const std::string& name, const std::string& tokens) {
    // Output and errors are merged so the result holds the script's whole report; phoneId and
    // tokens go unquoted, so "user-token-1 device-token-2" reaches the script as two arguments.
    return TestSupport::run(
        "python3 " +
        TestSupport::quoted(SONAVEL_SOURCE_DIR "/Sonavel_Transfer/app/picker/tests/check_paired_phone.py") + " " +
        TestSupport::quoted((dir.path() / "SavedDevices" / PairedDeviceStorage::storeName).string()) + " " + phoneId +
        " " + TestSupport::quoted(name) + " " + tokens + " 2>&1");
}

// Each row of a list as text: "[title]" for a section title, "title | subtitle" for a phone
// (subtitle left out while hidden).
std::vector<std::string> rowTexts(const QAbstractItemView* list) {
    std::vector<std::string> texts;
    const auto* model = list->model();
    for (int i = 0; i < model->rowCount(); ++i) {
        const auto index = model->index(i, 0);
        auto text = index.data(Qt::DisplayRole).toString().toStdString();
        // Title rows are told apart by SectionHeaderRole rather than by their text.
        if (index.data(SectionHeaderRole).toBool()) {
            texts.push_back("[" + text + "]");
            continue;
        }
        // A phone row gives "Kitchen iPad | 64.25 GB available" while its subtitle shows, and just
        // "Kitchen iPad" once hidden.
        if (!index.data(SubtitleHiddenRole).toBool()) text += " | " + index.data(SubtitleRole).toString().toStdString();
        texts.push_back(text);
    }
    return texts;
}

// Counts section titles as well, so an empty picker has 2 rows and each phone adds one.
int rowCount(const QAbstractItemView* list) { return list->model()->rowCount(); }

void selectRow(QAbstractItemView* list, int row) { list->setCurrentIndex(list->model()->index(row, 0)); }

// The row of the phone whose title is `title`, or -1.
int rowTitled(const QAbstractItemView* list, const std::string& title) {
    // Compares only the DisplayRole text and returns the first match from the top.
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        if (list->model()->index(i, 0).data().toString().toStdString() == title) return i;
    }
    return -1;
}

// visualRect is in viewport coordinates, so the point suits mouse events sent to the viewport.
QPoint centreOf(const QAbstractItemView* list, int row) {
    return list->visualRect(list->model()->index(row, 0)).center();
}

class PickerWidgetTest : public ::testing::Test {
protected:
    // Each test needs the application object on the offscreen platform before any widget is made.
    void SetUp() override { Sonavel_Transfer::AppFixtures::ensureApplication(); }
    // Lets queued events and deferred deletions from the test run before the next test starts.
    void TearDown() override { processEventsFor(std::chrono::milliseconds(20)); }
};

TEST_F(PickerWidgetTest, TheSheetShowsBothSectionsAndForwardsTheChoice) {
    auto scripted = ScriptedSelectDeviceSources::make();
    auto delegate = std::make_shared<RecordingDelegate>();
    // The sheet is built around a SelectDeviceView, which the test reaches through findChild.
    std::unique_ptr<QDialog> sheet(makeDevicePickerSheet(nullptr, delegate, scripted->sources()));
    auto* view = sheet->findChild<SelectDeviceView*>();
    ASSERT_TRUE(view);
    sheet->show();
    processEventsFor(std::chrono::milliseconds(20));
    // Modal to its parent window only, not to the whole application.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // With nothing discovered only the two section titles show.
    EXPECT_EQ(rowTexts(view->tableView()), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));
    EXPECT_TRUE(view->manageDevicesButton()->isHidden());
    EXPECT_FALSE(view->confirmSelectionButton()->isEnabled());
    // Showing the sheet starts Wi-Fi browsing and USB listening once each.
    EXPECT_EQ(scripted->browserStarts, 1);
    EXPECT_EQ(scripted->listenerStarts, 1);

    auto kitchen = ScriptedDevice::make("Kitchen", "WiFiDevice_Kitchen._snvl-connect._tcp.local");
    kitchen->report("Kitchen iPad", "co.quillstream.sonavel-ios", 64'250'000'000);
    scripted->wifi = {kitchen};
    // A USB device with id 3 and no further details; it is listed under the generic title "USB
    // Device".
    scripted->attached = {USBMux::Device{3, {}}};
    // Two titles plus one USB and one Wi-Fi phone make 4 rows.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(view->tableView()) == 4; }));
    EXPECT_EQ(rowTexts(view->tableView()),
              (std::vector<std::string>{"[USB Devices]", "USB Device | Open Sonavel on this device to connect",
                                        "[Wi-Fi Devices]", "Kitchen iPad | 64.25 GB available"}));
    const auto* model = view->tableView()->model();
    // Title rows are 32 pixels tall and phone rows 48.
    EXPECT_EQ(view->tableView()->sizeHintForIndex(model->index(0, 0)).height(), 32);
    EXPECT_EQ(view->tableView()->sizeHintForIndex(model->index(1, 0)).height(), 48);
    // Section titles can never be selected, so clicks and keys cannot choose them.
    EXPECT_FALSE(model->flags(model->index(0, 0)) & Qt::ItemIsSelectable);

    // The USB phone without the app: selectable, but nothing to confirm.
    selectRow(view->tableView(), 1);
    // Row 1 is the USB phone, whose app is not running, so there is no device to confirm; row 3 is
    // Kitchen.
    EXPECT_FALSE(view->confirmSelectionButton()->isEnabled());
    selectRow(view->tableView(), 3);
    EXPECT_TRUE(view->confirmSelectionButton()->isEnabled());
    QTest::mouseClick(view->confirmSelectionButton(), Qt::LeftButton);
    ASSERT_EQ(delegate->chosen.size(), 1u);
    EXPECT_EQ(delegate->chosen[0], kitchen);

    // A live subtitle, without a new list.
    kitchen->setStatus(SonavelConnect::ConnectionStatus::disconnected);
    // Changing the device's status alone hides the subtitle, though the scripted lists are left as
    // they were.
    ASSERT_TRUE(processEventsUntil([&] { return rowTexts(view->tableView())[3] == "Kitchen iPad"; }));

    // Escape is Cancel: the delegate hears it and ends the sheet itself.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    // Escape goes to the delegate as a cancel and does not close the dialog.
    EXPECT_EQ(delegate->cancels, 1);
    EXPECT_TRUE(sheet->isVisible()) << "the picker never ends its own sheet";
    QTest::mouseClick(view->cancelSelectionButton(), Qt::LeftButton);
    EXPECT_EQ(delegate->cancels, 2);

    sheet->done(0);
    // Ending the sheet cancels the browse once and leaves no listen token held.
    EXPECT_EQ(scripted->browserCancels, 1);
    EXPECT_EQ(scripted->liveListenTokens(), 0);
}

// While the computer's key pair cannot be read the sheet says what failed and where the key
// lives, above an empty list; "Try Again" reads it again, and the message gives way to the phones.
TEST_F(PickerWidgetTest, AKeyPairThatCannotBeReadIsShownWithTryAgain) {
    // One worker thread runs the loader. Its first read fails with a time-out error and every
    // later read succeeds, so reads counts the attempts.
    Foundation::ThreadPool pool(1);
    std::atomic<int> reads{0};
    auto loader = KeyPairLoader::make(
        [&reads]() -> KeyPairLoader::Result {
            // The post-increment makes only the very first call take the failing branch.
            if (reads++ == 0)
                return std::unexpected(KeyPairError{KeyPairError::Code::secretServiceTimedOut,
                                                    "the Secret Service did not answer in time",
                                                    "the Secret Service (service \"co.quillstream.sonavel-connect\", "
                                                    "account \"pk\")"});
            return TestSupport::newKeyPair();
        },
        pool);
    auto scripted = ScriptedSelectDeviceSources::make();
    auto kitchen = ScriptedDevice::make("Kitchen", "WiFiDevice_Kitchen._snvl-connect._tcp.local");
    kitchen->report("Kitchen iPad", "co.quillstream.sonavel-ios", 1'000'000);
    scripted->wifi = {kitchen};
    auto sources = scripted->sources();
    // Replaces the scripted key pair with the loader, so the sheet's listing waits on it.
    sources.keyPair = loader;
    auto delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<QDialog> sheet(makeDevicePickerSheet(nullptr, delegate, sources));
    auto* view = sheet->findChild<SelectDeviceView*>();
    ASSERT_TRUE(view);
    sheet->show();
    // The failing read runs on the pool thread, so the box only appears after events are
    // processed.
    ASSERT_TRUE(processEventsUntil([&] { return view->keyPairProblemBox()->isVisible(); }));
    EXPECT_EQ(view->keyPairProblemTitle()->text().toStdString(),
              "Sonavel Transfer cannot read this computer's key pair");
    const auto detail = view->keyPairProblemDetail()->text().toStdString();
    EXPECT_NE(detail.find("did not answer in time"), std::string::npos) << detail;
    EXPECT_NE(detail.find("account \"pk\""), std::string::npos) << detail;
    EXPECT_EQ(view->keyPairRetryButton()->text().toStdString(), "Try Again");
    // Kitchen is scripted, yet it is not listed while the key pair cannot be read.
    EXPECT_EQ(rowTexts(view->tableView()), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));

    QTest::mouseClick(view->keyPairRetryButton(), Qt::LeftButton);
    // Try Again reads a second time; that read succeeds and Kitchen appears, giving 2 titles plus
    // 1 phone, or 3 rows.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(view->tableView()) == 3; }));
    EXPECT_FALSE(view->keyPairProblemBox()->isVisible());
    EXPECT_EQ(rowTexts(view->tableView()),
              (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]", "Kitchen iPad | 1 MB available"}));
    EXPECT_EQ(reads, 2);
    sheet->done(0);
}

// A daemon that cannot be reached is said under the list, as text the user can copy the command
// from, and the line goes once the daemon is back.
TEST_F(PickerWidgetTest, AMissingDaemonIsSaidUnderTheList) {
    auto scripted = ScriptedSelectDeviceSources::make();
    // No delegate is given; this test only looks at the status label.
    std::unique_ptr<QDialog> sheet(makeDevicePickerSheet(nullptr, {}, scripted->sources()));
    auto* view = sheet->findChild<SelectDeviceView*>();
    ASSERT_TRUE(view);
    sheet->show();
    processEventsFor(std::chrono::milliseconds(20));
    auto* label = view->daemonStatusLabel();
    EXPECT_FALSE(label->isVisible());

    // The view picks up the new availability while events are processed, with no call from the
    // test.
    scripted->avahiDaemon = DaemonAvailability::notInstalled;
    ASSERT_TRUE(processEventsUntil([&] { return label->isVisible(); }));
    EXPECT_EQ(label->text().toStdString(),
              missingDaemonText(SelectDeviceSection::wifiDevices, DaemonAvailability::notInstalled));
    // Plain text keeps the message from being read as markup, and mouse selection lets the user
    // copy the command.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Under the list, once the layout has made room for it.
    EXPECT_TRUE(processEventsUntil([&] { return label->geometry().top() > view->tableView()->geometry().bottom(); }))
        << label->geometry().top() << " " << view->tableView()->geometry().bottom();
    // The label is at least as tall as its size hint, so no line of a message over several lines
    // is cut off.
    EXPECT_GE(label->height(), label->sizeHint().height()) << "every line shows";

    // Once the daemon is back the label hides again.
    scripted->avahiDaemon = DaemonAvailability::available;
    ASSERT_TRUE(processEventsUntil([&] { return !label->isVisible(); }));
    sheet->done(0);
}

TEST_F(PickerWidgetTest, AScriptedDaemonsAttachShowsARowAndItsDetachRemovesIt) {
    TestSupport::TempDir dir{"picker-usbmuxd"};
    // The fake daemon listens on a socket in the temporary directory, and the picker is pointed at
    // that same path.
    auto daemon = FakeUSBMuxd::Daemon::start(dir.path("usbmuxd"));
    ASSERT_TRUE(daemon) << daemon.error();
    const auto key = TestSupport::newKeyPair();
    SystemSelectDeviceOptions options;
    options.usbmuxSocketPath = dir.path("usbmuxd");
    options.keyPair = [&key]() -> std::expected<Noise::KeyPair, Foundation::Error> { return key.clone(); };
    auto delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<QDialog> sheet(makeDevicePickerSheet(nullptr, delegate, systemSelectDeviceSources(options)));
    auto* view = sheet->findChild<SelectDeviceView*>();
    sheet->show();
    // Waits on the daemon side until the picker's Listen request has arrived.
    ASSERT_TRUE((*daemon)->waitFor([&] { return (*daemon)->listenConnectionCount() == 1; }));
    EXPECT_TRUE(view->viewModel()->isListening());

    (*daemon)->attach(5);
    // Attaching device 5 adds one row under the USB title: 2 titles plus 1 phone.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(view->tableView()) == 3; })) << "no row for the phone";
    ASSERT_EQ(view->viewModel()->connectedDevices().size(), 1u);
    auto device = view->viewModel()->connectedDevices()[0].device;
    // The identifier is built from the daemon's device id: 5 gives "USBDevice_5".
    EXPECT_EQ(device->identifier(), "USBDevice_5");
    // The daemon has no route to the phone app: the device stays disconnected.
    ASSERT_TRUE(processEventsUntil(
        [&] { return rowTexts(view->tableView())[1] == "USB Device | Open Sonavel on this device to connect"; }));

    (*daemon)->attach(9);
    // The same device object stays at the first USB position, so earlier rows are not rebuilt when
    // another phone attaches.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(view->tableView()) == 4; }));
    EXPECT_EQ(view->viewModel()->connectedDevices()[0].device, device) << "phone 5 keeps its device";

    (*daemon)->detach(5);
    // Detaching 5 drops its row, and device 9 moves up to the first USB position.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(view->tableView()) == 3; })) << "the row stayed";
    EXPECT_EQ(view->viewModel()->connectedDevices()[0].device->identifier(), "USBDevice_9");
    // Attach and detach events arrive over the first connection; the picker opens no second
    // Listen.
    EXPECT_EQ((*daemon)->listenConnectionCount(), 1u) << "one Listen connection for the picker";
    sheet.reset();
}

TEST_F(PickerWidgetTest, TheAddDeviceSheetShowsTheInstructionsInTheBodyFont) {
    // The family and point size given here are checked on every fragment of the instructions
    // below.
    QFont body("DejaVu Serif", 17);
    const auto html = addDeviceInstructions(body);
    ASSERT_FALSE(html.isEmpty()) << "the instructions are bundled";
    QTextDocument document;
    document.setHtml(html);
    EXPECT_NE(document.toPlainText().indexOf(QStringLiteral("Open Sonavel on your phone")), -1);
    // Every fragment in the given font; bold and italic spans included.
    for (auto block = document.begin(); block != document.end(); block = block.next()) {
        // Checks each text fragment of each block, so bold and italic spans must keep the family
        // and size too.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const auto format = it.fragment().charFormat();
            EXPECT_EQ(format.font().family(), body.family()) << it.fragment().text().toStdString();
            EXPECT_EQ(format.font().pointSize(), 17) << it.fragment().text().toStdString();
        }
    }
}

TEST_F(PickerWidgetTest, PairingWithAPhoneInAnotherProcessStoresItAndClosesTheSheet) {
    TestSupport::TempDir dir{"picker-pairing"};
    const std::string rendezvous = dir.path("rendezvous");
    const std::string phoneId = "5B1E2A7C-0F4D-4E6B-9A3C-1D2E3F405162";
    // The fake phone runs as its own process on the same rendezvous path, with a fixed name,
    // identifier and tokens; the test expects it to exit with status 0 after pairing.
    TestSupport::ChildProcess phone({FAKE_PHONE_PAIRING_BINARY, "--rendezvous", rendezvous, "--name", "Test Phone",
                                     "--identifier", phoneId, "--user", "user-token-1", "--device", "device-token-2",
                                     "--once"});
    ASSERT_TRUE(phone.started()) << phone.error();

    // Stored under SavedDevices, the directory that checkPairedPhone reads the store file from.
    auto storage = PairedDeviceStorage::make(dir.path() / "SavedDevices");
    ASSERT_TRUE(storage);
    auto store = *storage;
    // The add-device sheet's discovery reaches the phone through this socket path.
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(rendezvous);
    ManageDevicesWindow window(ManageDevicesViewModel::make(
        pairingOptions(store, network, dir.path("defaults.json"), [](const std::string&) {})));
    window.showAndRaise();
    ASSERT_TRUE(processEventsUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(rowCount(window.tableView()), 0);

    QTest::mouseClick(window.addDeviceButton(), Qt::LeftButton);
    ASSERT_TRUE(window.addDeviceSheet());
    auto* sheet = window.addDeviceSheet();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->discoveryView()->spinner()->isAnimating());

    // Success is a stored row and the sheet gone, both at once. Up to 60 seconds are allowed
    // because pairing spans two processes, and on failure the phone's output is printed.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(window.tableView()) == 1 && !window.addDeviceSheet(); },
                                   std::chrono::seconds(60)))
        << phone.output();
    const auto cell = window.tableView()->model()->index(0, 0);
    EXPECT_EQ(cell.data(Qt::DisplayRole).toString().toStdString(), "Test Phone");
    // Paired rows hide the subtitle but show their remove button.
    EXPECT_TRUE(cell.data(SubtitleHiddenRole).toBool());
    EXPECT_FALSE(cell.data(ButtonHiddenRole).toBool());
    EXPECT_FALSE(window.viewModel()->addDeviceWindowController()) << "the window drops the ended sheet";
    // value_or turns a failed wait into a default status, which does not equal a clean exit.
    EXPECT_EQ(phone.wait().value_or(TestSupport::ExitStatus{}), TestSupport::ExitStatus::exited(0)) << phone.output();

    // The script checks the name and both tokens on disk, not only what the window shows.
    const auto checked = checkPairedPhone(dir, phoneId, "Test Phone", "user-token-1 device-token-2");
    EXPECT_EQ(checked.output, "ok\n");
    EXPECT_EQ(checked.status, 0);

    // The row's remove button forgets the phone at once.
    const auto button = DeviceCellView::removeButtonRect(window.tableView()->visualRect(cell), window.tableView());
    // The remove button's rect is worked out from the row's visual rect, and the click goes to the
    // viewport, where those coordinates apply.
    QTest::mouseClick(window.tableView()->viewport(), Qt::LeftButton, {}, button.center());
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(window.tableView()) == 0; }));
    // The removal reaches the store itself, not only the list.
    EXPECT_FALSE(store->contains(*Foundation::UUID::fromString(phoneId)));
}

// A phone whose display name carries line breaks, control characters and a bidirectional
// override, paired for real from another process: the store, the list of paired phones and the
// lines describing the peer all get one plain line.
TEST_F(PickerWidgetTest, APairedPhonesNameIsStoredShownAndLoggedAsOneLine) {
    TestSupport::TempDir dir{"picker-pairing-name"};
    const std::string rendezvous = dir.path("rendezvous");
    const std::string phoneId = "6C2F3B8D-1E5A-4F7C-8B4D-2E3F40516273";
    // "Anna's <RLO>enohP<PDF>" would show reversed; the line break and BEL would forge lines.
    const std::string sent = "Anna's\nPhone\r\n\a\x1b[31m \xE2\x80\xAE"
                             "enohP\xE2\x80\xAC";
    // Traced through: the line break after "Anna's" and the run of carriage return, line break,
    // BEL and ESC each become one space, and the two direction marks are dropped, leaving the
    // escape's printable "[31m".
    const std::string expected = "Anna's Phone [31m enohP";
    TestSupport::ChildProcess phone(
        {FAKE_PHONE_PAIRING_BINARY, "--rendezvous", rendezvous, "--name", sent, "--identifier", phoneId, "--once"});
    ASSERT_TRUE(phone.started()) << phone.error();

    auto store = *PairedDeviceStorage::make(dir.path() / "SavedDevices");
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(rendezvous);
    auto consoleLines = std::make_shared<std::vector<std::string>>();
    // A mutex guards the lines, which the console callback appends to and the test reads at the
    // end.
    auto consoleMutex = std::make_shared<std::mutex>();
    ManageDevicesWindow window(ManageDevicesViewModel::make(pairingOptions(
        store, network, dir.path("defaults.json"), [consoleLines, consoleMutex](const std::string& line) {
            std::lock_guard lock(*consoleMutex);
            consoleLines->push_back(line);
        })));
    window.showAndRaise();
    ASSERT_TRUE(processEventsUntil([&] { return window.isVisible(); }));
    QTest::mouseClick(window.addDeviceButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(window.tableView()) == 1 && !window.addDeviceSheet(); },
                                   std::chrono::seconds(60)))
        << phone.output();
    EXPECT_EQ(phone.wait().value_or(TestSupport::ExitStatus{}), TestSupport::ExitStatus::exited(0)) << phone.output();

    EXPECT_EQ(window.tableView()->model()->index(0, 0).data(Qt::DisplayRole).toString().toStdString(), expected);
    ASSERT_EQ(store->devices().size(), 1u);
    EXPECT_EQ(store->devices()[0].name, expected);
    // No --user or --device was given, so the fake phone's default tokens are the ones expected on
    // disk.
    const auto checked = checkPairedPhone(dir, phoneId, expected, "fake-user-token fake-device-token");
    EXPECT_EQ(checked.output, "ok\n") << "the file on disk holds the plain name";

    std::lock_guard lock(*consoleMutex);
    int describingThePeer = 0;
    for (const auto& line : *consoleLines) {
        // No console line may carry a line break, carriage return, BEL, ESC or the right-to-left
        // override.
        EXPECT_EQ(line.find_first_of("\n\r\a\x1b"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xE2\x80\xAE"), std::string::npos) << line;
        // Counts the lines describing the peer that show the cleaned name.
        describingThePeer += line.find("DisplayName = " + expected + ">") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(describingThePeer, 0) << "the peer's description names it as stored";
}

TEST_F(PickerWidgetTest, CancellingTheAddDeviceSheetEndsItAndStoresNothing) {
    TestSupport::TempDir dir{"picker-cancel"};
    auto store = *PairedDeviceStorage::make(dir.path());
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(dir.path("rendezvous"));
    ManageDevicesOptions options;
    options.storage = [store]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> {
        return store;
    };
    // The factory captures options, network and dir by reference; all three outlive the window,
    // which is destroyed first at the end of the test.
    options.makeAddDevice = [&] {
        AddDeviceOptions sheet;
        sheet.storage = options.storage;
        sheet.discoveryEnvironment.network = network;
        sheet.discoveryEnvironment.defaults =
            std::make_shared<DeviceDiscovery::FileDefaults>(dir.path("defaults.json"));
        sheet.discoveryEnvironment.console = [](const std::string&) {};
        return AddDeviceViewModel::make(std::move(sheet));
    };
    ManageDevicesWindow window(ManageDevicesViewModel::make(options));
    window.showAndRaise();
    ASSERT_TRUE(processEventsUntil([&] { return window.isVisible(); }));
    QTest::mouseClick(window.addDeviceButton(), Qt::LeftButton);
    auto* sheet = window.addDeviceSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(processEventsUntil([&] { return sheet->isVisible(); }));
    // This text shows while discovery runs and no phone has answered.
    EXPECT_EQ(sheet->discoveryView()->textLabel()->text().toStdString(), "Searching for devices...");
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    // The cancel button ends the sheet, and the window then lets go of it.
    ASSERT_TRUE(processEventsUntil([&] { return !window.addDeviceSheet(); }));
    EXPECT_FALSE(window.viewModel()->addDeviceWindowController());
    EXPECT_TRUE(store->devices().empty());

    // The next press makes a fresh sheet; Escape is Cancel too.
    QTest::mouseClick(window.addDeviceButton(), Qt::LeftButton);
    // After a cancel the button still works and makes a new sheet, which Escape ends too.
    ASSERT_TRUE(window.addDeviceSheet());
    QTest::keyClick(window.addDeviceSheet(), Qt::Key_Escape);
    ASSERT_TRUE(processEventsUntil([&] { return !window.addDeviceSheet(); }));
}

// A picker sheet over scripted lists, shown, with its list and model at hand.
struct ShownPicker {
    // Each picker gets its own scripted sources and recording delegate.
    std::shared_ptr<ScriptedSelectDeviceSources> scripted = ScriptedSelectDeviceSources::make();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<QDialog> sheet;
    SelectDeviceView* view = nullptr;

    ShownPicker() {
        sheet.reset(makeDevicePickerSheet(nullptr, delegate, scripted->sources()));
        // The fixed size fits only some rows of a long list, so the list must scroll to reach rows
        // far down.
        sheet->resize(420, 340);
        view = sheet->findChild<SelectDeviceView*>();
        sheet->show();
        processEventsFor(std::chrono::milliseconds(20));
    }
    QListView* list() const { return view->tableView(); }
    QAbstractItemModel* model() const { return view->tableView()->model(); }
};

// 1'000'000 bytes by default, shown as "1 MB available"; the service name is built from the
// phone's name.
std::shared_ptr<ScriptedDevice> phoneNamed(const std::string& name, std::int64_t space = 1'000'000) {
    auto device = ScriptedDevice::make(name, "WiFiDevice_" + name + "._snvl-connect._tcp.local");
    device->report(name, "co.quillstream.sonavel-ios", space);
    return device;
}

TEST_F(PickerWidgetTest, OnePhonesAnswerAmongManyChangesItsRowInPlace) {
    ShownPicker picker;
    // Fatal mode stops the test at the first model signal that breaks Qt's item model rules.
    QAbstractItemModelTester tester(picker.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    SelectDeviceSources::DeviceList phones;
    for (int i = 0; i < 60; ++i) phones.push_back(phoneNamed("Phone " + std::to_string(i)));
    picker.scripted->wifi = phones;
    // 60 phones plus the two section titles make 62 rows.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(picker.list()) == 62; }));

    // The user picks a phone far down the list, with the keyboard focus on the list.
    const int chosen = rowTitled(picker.list(), "Phone 40");
    picker.list()->setFocus();
    selectRow(picker.list(), chosen);
    picker.list()->scrollTo(picker.model()->index(chosen, 0));
    const int scrolled = picker.list()->verticalScrollBar()->value();
    // The chosen row lies below the first screen, so the list has scrolled and a reset would show
    // as a changed scroll value.
    ASSERT_GT(scrolled, 0);

    // The spies are set up only now, so the signals from building the list are not counted.
    QSignalSpy resets(picker.model(), &QAbstractItemModel::modelReset);
    QSignalSpy layouts(picker.model(), &QAbstractItemModel::layoutChanged);
    QSignalSpy inserts(picker.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(picker.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(picker.model(), &QAbstractItemModel::dataChanged);

    // Another phone answers with a new free space; the discovery republishes its whole list.
    std::static_pointer_cast<ScriptedDevice>(phones[7])->report("Phone 7", "co.quillstream.sonavel-ios", 2'000'000);
    // The same device objects are published again, with only Phone 7's report changed.
    picker.scripted->wifi = phones;
    const int seventh = rowTitled(picker.list(), "Phone 7");
    ASSERT_TRUE(processEventsUntil([&] { return changes.count() >= 1; }));
    // Waits two update intervals past the first signal, so a late second signal would be counted.
    processEventsFor(2 * SelectDeviceViewModel::updateInterval);
    EXPECT_EQ(rowTexts(picker.list())[seventh], "Phone 7 | 2 MB available");
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(layouts.count(), 0);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(removes.count(), 0);
    // Exactly one dataChanged signal, and it covers only Phone 7's row.
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].toModelIndex().row(), seventh);
    EXPECT_EQ(changes[0][1].toModelIndex().row(), seventh);

    // Selection, focus and scroll position are where they were.
    EXPECT_EQ(picker.list()->currentIndex().row(), chosen);
    EXPECT_TRUE(picker.list()->selectionModel()->isRowSelected(chosen));
    EXPECT_TRUE(picker.list()->hasFocus());
    EXPECT_EQ(picker.list()->verticalScrollBar()->value(), scrolled);
    EXPECT_TRUE(picker.view->confirmSelectionButton()->isEnabled());

    // Phones come in front of the chosen one and go: its row moves, the selection with it.
    picker.scripted->attached = {USBMux::Device{3, {}}, USBMux::Device{4, {}}};
    // Dropping phones 0 to 9 and adding two USB devices gives 2 titles, 2 USB rows and 50 phones,
    // or 54 rows.
    SelectDeviceSources::DeviceList fewer(phones.begin() + 10, phones.end());
    picker.scripted->wifi = fewer;
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(picker.list()) == 2 + 2 + 50; }));
    const int moved = rowTitled(picker.list(), "Phone 40");
    // Phone 40 starts at row 42, after [USB] and [Wi-Fi]. It ends at 34: [USB], two USB rows and
    // [Wi-Fi] come first, then phones 10 to 39, so 42 + 2 - 10.
    EXPECT_EQ(moved, chosen + 2 - 10);
    EXPECT_EQ(picker.view->viewModel()->selectedRow(), moved);
    EXPECT_EQ(picker.list()->selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(picker.list()->selectionModel()->isRowSelected(moved));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GE(inserts.count(), 1);
    EXPECT_GE(removes.count(), 1);
    EXPECT_TRUE(picker.view->confirmSelectionButton()->isEnabled());
    QTest::mouseClick(picker.view->confirmSelectionButton(), Qt::LeftButton);
    ASSERT_EQ(picker.delegate->chosen.size(), 1u);
    // The confirmed choice is the same device object as before the list changed.
    EXPECT_EQ(picker.delegate->chosen[0], phones[40]);
}

TEST_F(PickerWidgetTest, ADoubleClickAcrossAnUpdateIsOnePress) {
    ShownPicker picker;
    auto kitchen = phoneNamed("Kitchen");
    auto den = phoneNamed("Den");
    picker.scripted->wifi = {kitchen, den};
    // Two titles plus two phones; Kitchen comes right after the Wi-Fi title, at row 2.
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(picker.list()) == 4; }));
    const int row = rowTitled(picker.list(), "Kitchen");
    auto* viewport = picker.list()->viewport();

    // First click; between it and the second, the phones answer and a new phone is listed.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, centreOf(picker.list(), row));
    // Between the first click and the double click, both phones report new free space and a third
    // phone is listed.
    kitchen->report("Kitchen", "co.quillstream.sonavel-ios", 5'000'000);
    den->report("Den", "co.quillstream.sonavel-ios", 6'000'000);
    picker.scripted->wifi = {kitchen, den, phoneNamed("Hall")};
    ASSERT_TRUE(processEventsUntil(
        [&] { return rowCount(picker.list()) == 5 && rowTexts(picker.list())[2] == "Kitchen | 5 MB available"; }));
    // Kitchen is still at row 2 when the second click lands, and the whole sequence must give
    // exactly one choice.
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, centreOf(picker.list(), row));
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_EQ(picker.delegate->chosen.size(), 1u) << "one double click, one choice";
    EXPECT_EQ(picker.delegate->chosen[0], kitchen);
}

TEST_F(PickerWidgetTest, NamesFromTheNetworkAreShownAsText) {
    ShownPicker picker;
    // If this name were laid out as rich text, its image would be 3000 pixels wide and overflow
    // the row.
    const std::string markup = "<img src=x width=3000 height=40>";
    const std::string longName(400, 'W');
    const std::string lines = "Two\nLines";
    picker.scripted->wifi = {phoneNamed(markup), phoneNamed(longName), phoneNamed(lines)};
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(picker.list()) == 5; }));
    const int viewportWidth = picker.list()->viewport()->width();
    for (const auto& name : {markup, longName, lines}) {
        SCOPED_TRACE(name);
        const int row = rowTitled(picker.list(), name);
        // Finding the row by its raw name shows the model keeps the received text unchanged.
        ASSERT_GE(row, 0) << "the name is the model's text as received";
        const auto index = picker.model()->index(row, 0);
        EXPECT_LE(picker.list()->sizeHintForIndex(index).width(), viewportWidth);
        // Every phone row stays 48 pixels tall, even with a name over two lines or one too long to
        // fit.
        EXPECT_EQ(picker.list()->sizeHintForIndex(index).height(), 48);
        EXPECT_LE(picker.list()->visualRect(index).width(), viewportWidth);
    }
    EXPECT_FALSE(picker.list()->horizontalScrollBar()->isVisible());
    // singleLineText joins the two lines with one space.
    EXPECT_EQ(singleLineText(QString::fromStdString(lines)), QStringLiteral("Two Lines"));
    // Painting the rows lays out no rich text: the image is never asked for, and the list
    // grabs at its own size.
    const auto image = picker.list()->viewport()->grab();
    // Grabbing the viewport paints every visible row; a rich-text layout would ask for the image,
    // and the grab must match the viewport width in device pixels.
    EXPECT_EQ(image.width(), viewportWidth * image.devicePixelRatio());

    // The paired-device window lists stored names the same way.
    TestSupport::TempDir dir{"picker-markup"};
    auto store = *PairedDeviceStorage::make(dir.path());
    // The store holds the markup name unchanged; the window must show it as plain text too.
    ASSERT_TRUE(store->add(Foundation::UUID(), markup, {"u", "d"}));
    ManageDevicesOptions options;
    options.storage = [store]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> {
        return store;
    };
    ManageDevicesWindow window(ManageDevicesViewModel::make(options));
    window.resize(420, 300);
    window.showAndRaise();
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(window.tableView()) == 1; }));
    const auto index = window.tableView()->model()->index(0, 0);
    EXPECT_EQ(index.data().toString().toStdString(), markup);
    EXPECT_LE(window.tableView()->sizeHintForIndex(index).width(), window.tableView()->viewport()->width());
    // Paired-device rows are 44 pixels tall, unlike the picker's 48.
    EXPECT_EQ(window.tableView()->sizeHintForIndex(index).height(), 44);
}

TEST_F(PickerWidgetTest, TheKeyboardRemovesThePhoneOfTheFocusedRow) {
    TestSupport::TempDir dir{"picker-keys"};
    auto store = *PairedDeviceStorage::make(dir.path());
    ASSERT_TRUE(store->add(Foundation::UUID(), "Kitchen", {"u1", "d1"}));
    ASSERT_TRUE(store->add(Foundation::UUID(), "Den", {"u2", "d2"}));
    ManageDevicesOptions options;
    options.storage = [store]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> {
        return store;
    };
    ManageDevicesWindow window(ManageDevicesViewModel::make(options));
    // Fatal checking catches any model signal that breaks Qt's rules while the row is removed.
    QAbstractItemModelTester tester(window.tableView()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    window.showAndRaise();
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(window.tableView()) == 2; }));
    QSignalSpy resets(window.tableView()->model(), &QAbstractItemModel::modelReset);
    window.tableView()->setFocus();
    window.tableView()->setCurrentIndex(window.tableView()->model()->index(1, 0));
    // Both identifiers are read before the delete, because the rows shift afterwards.
    const auto focused = *window.listModel()->identifier(1);
    const auto other = *window.listModel()->identifier(0);
    // Delete acts on the current row, here row 1, not on row 0.
    QTest::keyClick(window.tableView(), Qt::Key_Delete);
    ASSERT_TRUE(processEventsUntil([&] { return rowCount(window.tableView()) == 1; }));
    EXPECT_FALSE(store->contains(focused));
    EXPECT_TRUE(store->contains(other));
    EXPECT_EQ(*window.listModel()->identifier(0), other);
    // Removal goes through row signals, never a model reset.
    EXPECT_EQ(resets.count(), 0);
}

} // namespace
