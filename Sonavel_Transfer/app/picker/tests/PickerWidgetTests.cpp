// The picker sheet, the paired-device window and the add-device sheet as widgets on the
// offscreen platform: fed by scripted lists, by the scripted usbmux daemon, and paired for real
// with fake-phone-pairing running as a second process.

#include "FakeUSBMuxd/Daemon.hpp"
#include "PeerConnectivity/UnixSocketNetwork.hpp"
#include "picker/model/AddDeviceViewModel.hpp"
#include "picker/model/DeviceCell.hpp"
#include "picker/model/ManageDevicesViewModel.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"
#include "fixtures/SelectDeviceScriptedSources.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "fixtures/testing/OffscreenApplication.hpp"
#include "picker/view/AddDeviceSheet.hpp"
#include "picker/view/DeviceCellView.hpp"
#include "picker/view/DevicePickerSheet.hpp"
#include "picker/view/DiscoveryView.hpp"
#include "picker/view/ManageDevicesWindow.hpp"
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

struct RecordingDelegate : SelectDeviceDelegate {
    std::vector<std::shared_ptr<SonavelConnect::TransferDevice>> chosen;
    int cancels = 0;
    void selectDeviceDidSelect(const std::shared_ptr<SonavelConnect::TransferDevice>& device) override {
        chosen.push_back(device);
    }
    void selectDeviceDidCancel() override { ++cancels; }
};

// Each row of the picker's list as text: "[title]" for a header, "title | subtitle" for a
// phone (subtitle left out while hidden).
std::vector<std::string> rowTexts(QListWidget* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i) {
        auto* widget = list->itemWidget(list->item(i));
        if (auto* header = qobject_cast<SelectDeviceSectionHeaderView*>(widget)) {
            texts.push_back("[" + header->titleLabel()->text().toStdString() + "]");
        } else if (auto* cell = qobject_cast<DeviceCellView*>(widget)) {
            auto text = cell->titleLabel()->text().toStdString();
            if (!cell->subtitleLabel()->isHidden()) text += " | " + cell->subtitleLabel()->text().toStdString();
            texts.push_back(text);
        } else {
            texts.push_back("?");
        }
    }
    return texts;
}

class PickerWidgetTest : public ::testing::Test {
protected:
    void SetUp() override { Sonavel_Transfer::AppFixtures::ensureApplication(); }
    void TearDown() override { processEventsFor(std::chrono::milliseconds(20)); }
};

TEST_F(PickerWidgetTest, TheSheetShowsBothSectionsAndForwardsTheChoice) {
    auto scripted = ScriptedSelectDeviceSources::make();
    auto delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<QDialog> sheet(makeDevicePickerSheet(nullptr, delegate, scripted->sources()));
    auto* view = sheet->findChild<SelectDeviceView*>();
    ASSERT_TRUE(view);
    sheet->show();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(rowTexts(view->tableView()), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));
    EXPECT_TRUE(view->manageDevicesButton()->isHidden());
    EXPECT_FALSE(view->confirmSelectionButton()->isEnabled());
    EXPECT_EQ(scripted->browserStarts, 1);
    EXPECT_EQ(scripted->listenerStarts, 1);

    auto kitchen = ScriptedDevice::make("Kitchen", "WiFiDevice_Kitchen._snvl-connect._tcp.local");
    kitchen->report("Kitchen iPad", "co.quillstream.sonavel-ios", 64'250'000'000);
    scripted->wifi = {kitchen};
    scripted->attached = {USBMux::Device{3, {}}};
    ASSERT_TRUE(processEventsUntil([&] { return view->tableView()->count() == 4; }));
    EXPECT_EQ(rowTexts(view->tableView()),
              (std::vector<std::string>{"[USB Devices]", "USB Device | Open Sonavel on this device to connect",
                                        "[Wi-Fi Devices]", "Kitchen iPad | 64.25 GB available"}));
    EXPECT_EQ(view->tableView()->item(0)->sizeHint().height(), 32);
    EXPECT_EQ(view->tableView()->item(1)->sizeHint().height(), 48);
    EXPECT_FALSE(view->tableView()->item(0)->flags() & Qt::ItemIsSelectable);

    // The USB phone without the app: selectable, but nothing to confirm.
    view->tableView()->setCurrentRow(1);
    EXPECT_FALSE(view->confirmSelectionButton()->isEnabled());
    view->tableView()->setCurrentRow(3);
    EXPECT_TRUE(view->confirmSelectionButton()->isEnabled());
    QTest::mouseClick(view->confirmSelectionButton(), Qt::LeftButton);
    ASSERT_EQ(delegate->chosen.size(), 1u);
    EXPECT_EQ(delegate->chosen[0], kitchen);

    // A live subtitle, without a new list.
    kitchen->setStatus(SonavelConnect::ConnectionStatus::disconnected);
    EXPECT_EQ(rowTexts(view->tableView())[3], "Kitchen iPad");

    // Escape is Cancel: the delegate hears it and ends the sheet itself.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_EQ(delegate->cancels, 1);
    EXPECT_TRUE(sheet->isVisible()) << "the picker never ends its own sheet";
    QTest::mouseClick(view->cancelSelectionButton(), Qt::LeftButton);
    EXPECT_EQ(delegate->cancels, 2);

    sheet->done(0);
    EXPECT_EQ(scripted->browserCancels, 1);
    EXPECT_EQ(scripted->liveListenTokens(), 0);
}

TEST_F(PickerWidgetTest, AScriptedDaemonsAttachShowsARowAndItsDetachRemovesIt) {
    TestSupport::TempDir dir{"picker-usbmuxd"};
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
    ASSERT_TRUE((*daemon)->waitFor([&] { return (*daemon)->listenConnectionCount() == 1; }));
    EXPECT_TRUE(view->viewModel()->isListening());

    (*daemon)->attach(5);
    ASSERT_TRUE(processEventsUntil([&] { return view->tableView()->count() == 3; })) << "no row for the phone";
    ASSERT_EQ(view->viewModel()->connectedDevices().size(), 1u);
    auto device = view->viewModel()->connectedDevices()[0].device;
    EXPECT_EQ(device->identifier(), "USBDevice_5");
    // The daemon has no route to the phone app: the device stays disconnected.
    ASSERT_TRUE(processEventsUntil(
        [&] { return rowTexts(view->tableView())[1] == "USB Device | Open Sonavel on this device to connect"; }));

    (*daemon)->attach(9);
    ASSERT_TRUE(processEventsUntil([&] { return view->tableView()->count() == 4; }));
    EXPECT_EQ(view->viewModel()->connectedDevices()[0].device, device) << "phone 5 keeps its device";

    (*daemon)->detach(5);
    ASSERT_TRUE(processEventsUntil([&] { return view->tableView()->count() == 3; })) << "the row stayed";
    EXPECT_EQ(view->viewModel()->connectedDevices()[0].device->identifier(), "USBDevice_9");
    EXPECT_EQ((*daemon)->listenConnectionCount(), 1u) << "one Listen connection for the picker";
    sheet.reset();
}

TEST_F(PickerWidgetTest, TheAddDeviceSheetShowsTheInstructionsInTheBodyFont) {
    QFont body("DejaVu Serif", 17);
    const auto html = addDeviceInstructions(body);
    ASSERT_FALSE(html.isEmpty()) << "the instructions are bundled";
    QTextDocument document;
    document.setHtml(html);
    EXPECT_NE(document.toPlainText().indexOf(QStringLiteral("Open Sonavel on your phone")), -1);
    // Every fragment in the given font; bold and italic spans included.
    for (auto block = document.begin(); block != document.end(); block = block.next()) {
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
    TestSupport::ChildProcess phone({FAKE_PHONE_PAIRING_BINARY, "--rendezvous", rendezvous, "--name", "Test Phone",
                                     "--identifier", phoneId, "--user", "user-token-1", "--device", "device-token-2",
                                     "--once"});
    ASSERT_TRUE(phone.started()) << phone.error();

    auto storage = PairedDeviceStorage::make(dir.path() / "SavedDevices");
    ASSERT_TRUE(storage);
    auto store = *storage;
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(rendezvous);
    ManageDevicesOptions options;
    options.storage = [store]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> {
        return store;
    };
    options.makeAddDevice = [&] {
        AddDeviceOptions sheet;
        sheet.storage = options.storage;
        sheet.displayName = "Picker Test Computer";
        sheet.discoveryEnvironment.network = network;
        sheet.discoveryEnvironment.defaults =
            std::make_shared<DeviceDiscovery::FileDefaults>(dir.path("defaults.json"));
        sheet.discoveryEnvironment.console = [](const std::string&) {};
        return AddDeviceViewModel::make(std::move(sheet));
    };
    ManageDevicesWindow window(ManageDevicesViewModel::make(options));
    window.showAndRaise();
    ASSERT_TRUE(processEventsUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(window.tableView()->count(), 0);

    QTest::mouseClick(window.addDeviceButton(), Qt::LeftButton);
    ASSERT_TRUE(window.addDeviceSheet());
    auto* sheet = window.addDeviceSheet();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->discoveryView()->spinner()->isAnimating());

    ASSERT_TRUE(processEventsUntil([&] { return window.tableView()->count() == 1 && !window.addDeviceSheet(); },
                                   std::chrono::seconds(60)))
        << phone.output();
    auto* cell = qobject_cast<DeviceCellView*>(window.tableView()->itemWidget(window.tableView()->item(0)));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->titleLabel()->text().toStdString(), "Test Phone");
    EXPECT_TRUE(cell->subtitleLabel()->isHidden());
    EXPECT_FALSE(window.viewModel()->addDeviceWindowController()) << "the window drops the ended sheet";
    EXPECT_EQ(phone.wait().value_or(TestSupport::ExitStatus{}), TestSupport::ExitStatus::exited(0)) << phone.output();

    const auto checked = TestSupport::run(
        "python3 " +
        TestSupport::quoted(SONAVEL_SOURCE_DIR "/Sonavel_Transfer/app/picker/tests/check_paired_phone.py") + " " +
        TestSupport::quoted((dir.path() / "SavedDevices" / PairedDeviceStorage::storeName).string()) + " " + phoneId +
        " 'Test Phone' user-token-1 device-token-2 2>&1");
    EXPECT_EQ(checked.output, "ok\n");
    EXPECT_EQ(checked.status, 0);

    // The row's remove button forgets the phone at once.
    QTest::mouseClick(cell->button(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return window.tableView()->count() == 0; }));
    EXPECT_FALSE(store->contains(*Foundation::UUID::fromString(phoneId)));
}

TEST_F(PickerWidgetTest, CancellingTheAddDeviceSheetEndsItAndStoresNothing) {
    TestSupport::TempDir dir{"picker-cancel"};
    auto store = *PairedDeviceStorage::make(dir.path());
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(dir.path("rendezvous"));
    ManageDevicesOptions options;
    options.storage = [store]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> {
        return store;
    };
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
    EXPECT_EQ(sheet->discoveryView()->textLabel()->text().toStdString(), "Searching for devices...");
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return !window.addDeviceSheet(); }));
    EXPECT_FALSE(window.viewModel()->addDeviceWindowController());
    EXPECT_TRUE(store->devices().empty());

    // The next press makes a fresh sheet; Escape is Cancel too.
    QTest::mouseClick(window.addDeviceButton(), Qt::LeftButton);
    ASSERT_TRUE(window.addDeviceSheet());
    QTest::keyClick(window.addDeviceSheet(), Qt::Key_Escape);
    ASSERT_TRUE(processEventsUntil([&] { return !window.addDeviceSheet(); }));
}

} // namespace
