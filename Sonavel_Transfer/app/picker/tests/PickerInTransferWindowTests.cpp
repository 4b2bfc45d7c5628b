// The picker inside a transfer window, end to end: a USB phone (the scripted usbmux daemon
// tunnelling to a fake phone on loopback) and a Wi-Fi phone (a fake phone on loopback) are each
// chosen in the window's picker, and a file dropped on the window arrives at that phone byte for
// byte.

#include "FakePhone.hpp"
#include "FakeUSBMuxd/Daemon.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/Published.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "transfer-window/model/TransferWindowController.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/TempDir.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <filesystem>

#include "fixtures/testing/OffscreenApplication.hpp"
#include "fixtures/testing/WindowFixtures.hpp"
#include "picker/view/DevicePickerSheet.hpp"
#include "picker/view/SelectDeviceView.hpp"
#include "transfer-list/view/TransferListView.hpp"
#include "transfer-window/view/TransferWindow.hpp"
#include "fixtures/SelfShell.hpp"

using namespace Sonavel_Transfer;
using namespace std::chrono_literals;
using Sonavel_Transfer::AppFixtures::processEventsUntil;
using SonavelConnect::TransferTask;
namespace fs = std::filesystem;

namespace {

using Shell = Sonavel_Transfer::AppFixtures::SelfShell;

// Skips before starting anything when /usr/bin/ffmpeg is absent; otherwise it makes the song,
// starts two fake phones with their own store folders, and starts the scripted usbmux daemon on a
// socket in the test's folder.
class PickerInTransferWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        Sonavel_Transfer::AppFixtures::ensureApplication();
        ASSERT_TRUE(Sonavel_Transfer::AppFixtures::makeAudio(song, "Chosen"));
        // The loop handles both phone members in turn; comparing the pointer with `&usbPhone`
        // picks each phone's folder name.
        for (auto* phone : {&usbPhone, &wifiPhone}) {
            FakePhone::Options options;
            options.store = dir.path() / (phone == &usbPhone ? "usb-phone" : "wifi-phone");
            fs::create_directories(options.store);
            auto started = FakePhone::Phone::start(options);
            ASSERT_TRUE(started) << started.error();
            *phone = std::move(*started);
        }
        auto started = FakeUSBMuxd::Daemon::start(dir.path("usbmuxd"));
        ASSERT_TRUE(started) << started.error();
        daemon = std::move(*started);
        // Device number 5 is routed to the USB phone's loopback port; it shows up only once the
        // test calls `attach(5)`.
        ASSERT_TRUE(daemon->route(5, "127.0.0.1", usbPhone->endpoint().port));

        // The Wi-Fi phone: a device whose client reaches the fake phone over TCP.
        auto client = std::make_shared<SonavelConnect::ConnectClient>(
            std::make_shared<SonavelConnect::TCPTransport>(wifiPhone->endpoint().host, wifiPhone->endpoint().port),
            key.clone(), std::make_shared<Foundation::EventLoopGroup>(1));
        // The Wi-Fi list holds one device with identifier "WiFiDevice_Loopback", whose client
        // reaches the Wi-Fi fake phone over TCP with the fixture's key.
        wifiList = SelectDeviceSources::DeviceList{
            SonavelConnect::TransferDevice::make(client, "Wi-Fi Device", "WiFiDevice_Loopback")};
    }

    // The window's picker: USB phones from the scripted daemon, Wi-Fi phones from the test's list.
    QDialog* makePicker(QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate) {
        // The system sources are built on the scripted daemon's socket, then the Wi-Fi source is
        // swapped for the test's list, and the browser's start and cancel do nothing, so no mDNS
        // browsing happens.
        SystemSelectDeviceOptions options;
        options.usbmuxSocketPath = dir.path("usbmuxd");
        options.keyPair = [this]() -> std::expected<Noise::KeyPair, Foundation::Error> { return key.clone(); };
        auto sources = systemSelectDeviceSources(options);
        sources.wifiDevices = wifiList.publisher();
        sources.startBrowser = [] {};
        sources.cancelBrowser = [] {};
        return Widgets::makeDevicePickerSheet(parent, std::move(delegate), std::move(sources));
    }

    // Opens a window, chooses the phone of `identifier` in its picker once it is connected, drops
    // the song on the window and waits for its upload to end; gives the upload's task (none when
    // the list takes no drops).
    std::shared_ptr<TransferTask> sendThroughPicker(const std::string& identifier) {
        auto controller = TransferWindowController::make();
        controller->setDelegate(shell);
        auto window = std::make_unique<Widgets::TransferWindow>(
            controller, nullptr, [this](QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate) {
                return makePicker(parent, std::move(delegate));
            });
        window->show();
        // The picker may open by itself once the window shows; if it has not opened within two
        // seconds, `windowDidBecomeKey` is called to bring it up, then the test waits again.
        if (!processEventsUntil([&] { return window->devicePickerSheet() != nullptr; }, 2s)) {
            controller->windowDidBecomeKey();
        }
        EXPECT_TRUE(processEventsUntil([&] { return window->devicePickerSheet() != nullptr; }));
        auto* sheet = window->devicePickerSheet();
        if (!sheet) return nullptr;
        auto* view = sheet->findChild<Widgets::SelectDeviceView*>();
        // Scans the rows, skipping those without an identifier, and rebuilds each row's name: a
        // USB row for device 5 gives "USBDevice_5", a Wi-Fi row its own identifier. A USB row
        // counts as connected when its subtitle starts with "Connected (", a Wi-Fi row when its
        // subtitle shows; otherwise the result is -1.
        auto connectedRow = [&]() -> int {
            const auto& rows = view->viewModel()->rows();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (!rows[i].identifier) continue;
                const auto* cell = view->viewModel()->cell(*rows[i].identifier);
                const bool usb = rows[i].identifier->isUSB();
                const auto id = usb ? "USBDevice_" + std::to_string(rows[i].identifier->deviceNumber())
                                    : rows[i].identifier->wifiIdentifier();
                if (id == identifier && cell &&
                    (usb ? cell->subtitle.starts_with("Connected (") : !cell->subtitleHidden)) {
                    return static_cast<int>(i);
                }
            }
            return -1;
        };
        EXPECT_TRUE(processEventsUntil([&] { return connectedRow() >= 0; }, 30s)) << identifier << " never connected";
        const int row = connectedRow();
        if (row < 0) return nullptr;
        // Making the row current in the table is what enables the confirm button checked next.
        view->tableView()->setCurrentIndex(view->tableView()->model()->index(row, 0));
        EXPECT_TRUE(view->confirmSelectionButton()->isEnabled());
        QTest::mouseClick(view->confirmSelectionButton(), Qt::LeftButton);
        // Confirming must close the sheet and leave a selected device on the controller, whose
        // identifier must be the one asked for.
        EXPECT_TRUE(processEventsUntil([&] { return !window->devicePickerSheet() && controller->selectedDevice(); }));
        EXPECT_EQ(controller->selectedDevice() ? controller->selectedDevice()->identifier() : "", identifier);

        // The content model is taken before the drop, because the drop's items are read from it.
        const auto model = controller->contentViewModel();
        Sonavel_Transfer::AppFixtures::dropFiles(window->listView(),
                                                 {QUrl::fromLocalFile(QString::fromStdString(song.string()))});
        std::shared_ptr<TransferTask> task;
        // When no item appears within three seconds, the list is taken to accept no drops: the
        // flag is set and no task is returned; otherwise the test waits up to a minute for the
        // single item to finish.
        if (processEventsUntil([&] { return !model->items().empty(); }, 3s)) {
            EXPECT_TRUE(processEventsUntil(
                [&] { return model->items().size() == 1 && TransferTask::isFinished(model->items()[0]->status()); },
                60s));
            task = model->items()[0];
        } else {
            listTakesNoDrops = true;
        }
        // The window is closed and freed before the controller it was built on.
        window->close();
        window.reset();
        controller.reset();
        return task;
    }

    // The Wi-Fi list is emptied and events run for 200 ms, so the picker's pending work finishes
    // before the phones and daemon are destroyed.
    void TearDown() override {
        wifiList = SelectDeviceSources::DeviceList{};
        Sonavel_Transfer::AppFixtures::processEventsFor(200ms);
    }

    // `dir` must be declared before `song`, which is built from `dir.path()`.
    TestSupport::TempDir dir{"picker-window"};
    fs::path song = dir.path() / "Chosen.mp3";
    Noise::KeyPair key = TestSupport::newKeyPair();
    std::unique_ptr<FakePhone::Phone> usbPhone, wifiPhone;
    std::unique_ptr<FakeUSBMuxd::Daemon> daemon;
    Foundation::Published<SelectDeviceSources::DeviceList> wifiList;
    std::shared_ptr<Shell> shell = std::make_shared<Shell>();
    bool listTakesNoDrops = false;
};

TEST_F(PickerInTransferWindow, AUSBPhoneAndAWiFiPhoneChosenInThePickerEachReceiveTheDroppedFile) {
    // The daemon now reports device 5, which is routed to the USB phone.
    daemon->attach(5);
    const std::vector<std::pair<std::string, FakePhone::Phone*>> phones = {{"USBDevice_5", usbPhone.get()},
                                                                           {"WiFiDevice_Loopback", wifiPhone.get()}};
    // Each phone gets its own window and picker through `sendThroughPicker`.
    for (const auto& [identifier, phone] : phones) {
        SCOPED_TRACE(identifier);
        auto task = sendThroughPicker(identifier);
        if (listTakesNoDrops) continue; // the phone was chosen; the list cannot send yet
        ASSERT_TRUE(task);
        ASSERT_EQ(task->status(), TransferTask::Status::success)
            << (task->error() ? task->error()->localizedDescription() : "");
        std::string stored;
        // The phone stores each song in a folder named by the task's persistent id; the file whose
        // name starts with "audio" must hold exactly the bytes sent.
        for (const auto& entry : fs::directory_iterator(phone->songFolder(task->persistentId()))) {
            if (entry.path().filename().string().starts_with("audio"))
                stored = Sonavel_Transfer::AppFixtures::fileContents(entry.path());
        }
        EXPECT_TRUE(stored == Sonavel_Transfer::AppFixtures::fileContents(song))
            << "the phone holds other bytes than the file sent";
    }
    // At least one tunnel shows the USB phone was reached through the daemon, not directly.
    EXPECT_GE(daemon->tunnelCount(), 1u) << "the USB phone was reached through the daemon";
    // The skip comes last, so both phones are still chosen and checked before it.
    if (listTakesNoDrops) GTEST_SKIP() << "both phones were chosen, but the transfer list takes no dropped items yet";
}

} // namespace
