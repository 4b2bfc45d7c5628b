// The device picker's rules without Qt: sections, rows, subtitles, the confirm button, the app
// filter and one device per USB phone, on a main queue the test drives.

#include <gtest/gtest.h>

#include <climits>

#include "Foundation/ManualMainQueue.hpp"
#include "picker/model/ByteCount.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"
#include "fixtures/SelectDeviceScriptedSources.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"

using namespace Sonavel_Transfer;
using SonavelConnect::ConnectionStatus;
using SonavelConnect::TransferDevice;

namespace {

TEST(ByteCount, DecimalUnitsWithTheirOwnPrecision) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {1'000'000, "1 MB"},
        {1'234'567, "1.2 MB"},
        {1'250'000, "1.3 MB"},
        {999'950'000, "1 GB"},
        {1'500'000'000, "1.5 GB"},
        {1'234'567'890, "1.23 GB"},
        {64'250'000'000, "64.25 GB"},
        {1'000'000'000'000, "1 TB"},
        {2'345'678'901'234'567, "2.35 PB"},
        {LLONG_MAX, "9.22 EB"},
        {-1500, "-2 KB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

TEST(SelectDeviceSection, RawValuesAndTitles) {
    EXPECT_EQ(selectDeviceSection(0), SelectDeviceSection::usbDevices);
    EXPECT_EQ(selectDeviceSection(1), SelectDeviceSection::wifiDevices);
    EXPECT_EQ(selectDeviceSection(2), std::nullopt);
    EXPECT_EQ(selectDeviceSection(-1), std::nullopt);
    EXPECT_EQ(sectionTitle(SelectDeviceSection::usbDevices), "USB Devices");
    EXPECT_EQ(sectionTitle(SelectDeviceSection::wifiDevices), "Wi-Fi Devices");
}

TEST(DeviceRowSubtitle, FollowsStatusAndFreeSpace) {
    struct Case {
        ConnectionStatus status;
        std::int64_t space;
        std::string usb;
        std::optional<std::string> wifi; // none: hidden, text kept
    };
    const std::vector<Case> cases = {
        {ConnectionStatus::connecting, -1, "Connecting...", std::nullopt},
        {ConnectionStatus::connecting, 5'000, "Connecting...", std::nullopt},
        {ConnectionStatus::connected, -1, "Connected", std::nullopt},
        {ConnectionStatus::connected, 0, "Connected (Zero KB available)", "Zero KB available"},
        {ConnectionStatus::connected, 1'500'000'000, "Connected (1.5 GB available)", "1.5 GB available"},
        {ConnectionStatus::disconnected, -1, "Open Sonavel on this device to connect", std::nullopt},
        {ConnectionStatus::disconnected, 1'000, "Open Sonavel on this device to connect", std::nullopt},
    };
    for (const auto& c : cases) {
        DeviceCellState usb;
        usb.subtitleHidden = false;
        applyUSBSubtitle(usb, c.status, c.space);
        EXPECT_EQ(usb.subtitle, c.usb);
        EXPECT_FALSE(usb.subtitleHidden) << "a USB row only changes its text";

        DeviceCellState wifi;
        wifi.subtitle = "earlier text";
        applyWiFiSubtitle(wifi, c.status, c.space);
        if (c.wifi) {
            EXPECT_EQ(wifi.subtitle, *c.wifi);
            EXPECT_FALSE(wifi.subtitleHidden);
        } else {
            EXPECT_TRUE(wifi.subtitleHidden) << toString(c.status) << " " << c.space;
            EXPECT_EQ(wifi.subtitle, "earlier text");
        }
    }
}

TEST(PhoneAppName, OnlyThePhoneAppsCount) {
    EXPECT_TRUE(isPhoneAppName("co.quillstream.sonavel-ios"));
    EXPECT_TRUE(isPhoneAppName("co.quillstream.sonavel-ios-internal"));
    for (const auto* other : {"unknown", "", "co.quillstream.sonavel-macos", "CO.QUILLSTREAM.SONAVEL-IOS",
                              "co.quillstream.sonavel-ios-internal2"}) {
        EXPECT_FALSE(isPhoneAppName(other)) << other;
    }
}

struct RecordingDelegate : SelectDeviceDelegate {
    std::vector<std::shared_ptr<TransferDevice>> chosen;
    int cancels = 0;
    void selectDeviceDidSelect(const std::shared_ptr<TransferDevice>& device) override { chosen.push_back(device); }
    void selectDeviceDidCancel() override { ++cancels; }
};

class PickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewModel = SelectDeviceViewModel::make(scripted->sources());
        viewModel->setDelegate(delegate);
        SelectDeviceViewModel::Observer observer;
        observer.snapshotApplied = [this] { ++snapshots; };
        observer.cellChanged = [this](const DeviceIdentifier& id) { changedCells.push_back(id); };
        viewModel->setObserver(observer);
        viewModel->viewDidLoad();
    }
    void TearDown() override {
        viewModel.reset();
        main->runUntilIdle();
    }
    void appear() {
        viewModel->viewWillAppear();
        main->runUntilIdle();
    }
    void attach(std::vector<std::uint32_t> numbers) {
        std::vector<USBMux::Device> list;
        for (auto n : numbers) list.push_back(USBMux::Device{n, {}});
        scripted->attached = list;
        main->runUntilIdle();
    }
    std::vector<std::string> rowTexts() const {
        std::vector<std::string> texts;
        for (const auto& row : viewModel->rows()) {
            texts.push_back(row.isHeader() ? "[" + sectionTitle(row.section) + "]" : row.identifier->description());
        }
        return texts;
    }
    int rowOf(const DeviceIdentifier& id) const {
        const auto& rows = viewModel->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].identifier == id) return static_cast<int>(i);
        }
        return -1;
    }
    std::shared_ptr<TransferDevice> usbDevice(std::uint32_t number) const {
        for (const auto& entry : viewModel->connectedDevices()) {
            if (entry.deviceNumber == number) return entry.device;
        }
        return nullptr;
    }
    static std::shared_ptr<ScriptedDevice> wifiPhone(const std::string& name, const std::string& appName,
                                                     std::int64_t space = 1'000'000) {
        auto device = ScriptedDevice::make(name, "WiFiDevice_" + name + "._snvl-connect._tcp.local");
        if (!appName.empty()) device->report(name, appName, space);
        return device;
    }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    std::shared_ptr<ScriptedSelectDeviceSources> scripted = ScriptedSelectDeviceSources::make();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<SelectDeviceViewModel> viewModel;
    int snapshots = 0;
    std::vector<DeviceIdentifier> changedCells;
};

TEST_F(PickerTest, NoPhoneAnywhereShowsBothHeadersAndNothingToConfirm) {
    appear();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));
    EXPECT_FALSE(viewModel->confirmEnabled());
    EXPECT_FALSE(viewModel->shouldSelectRow(0));
    EXPECT_FALSE(viewModel->shouldSelectRow(1));
    viewModel->selectionDidChange(0);
    EXPECT_EQ(viewModel->selectedRow(), std::nullopt) << "a header is never selected";
    EXPECT_FALSE(viewModel->confirmEnabled());
    EXPECT_EQ(viewModel->rows()[0].height(), 32.0);
    EXPECT_TRUE(SelectDeviceViewModel::manageDevicesButtonHidden);
}

TEST_F(PickerTest, AppearingStartsBothSourcesAndDisappearingStopsThem) {
    appear();
    EXPECT_EQ(scripted->browserStarts, 1);
    EXPECT_EQ(scripted->listenerStarts, 1);
    EXPECT_TRUE(viewModel->isListening());
    EXPECT_EQ(scripted->liveListenTokens(), 1);

    viewModel->viewDidDisappear();
    EXPECT_EQ(scripted->browserCancels, 1);
    EXPECT_FALSE(viewModel->isListening());
    EXPECT_EQ(scripted->liveListenTokens(), 0);
    attach({4});
    scripted->wifi = {wifiPhone("Den", "co.quillstream.sonavel-ios")};
    EXPECT_EQ(rowTexts().size(), 2u) << "the lists are no longer followed";
}

TEST_F(PickerTest, AListenerThatCannotStartLeavesTheUSBSectionEmpty) {
    scripted->listenerFails = true;
    appear();
    EXPECT_EQ(scripted->listenerStarts, 1);
    EXPECT_FALSE(viewModel->isListening());
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));
}

TEST_F(PickerTest, OneDevicePerUSBNumberForAsLongAsItIsListed) {
    appear();
    attach({3});
    auto three = usbDevice(3);
    ASSERT_TRUE(three);
    three->setStatus(ConnectionStatus::connected);
    attach({3, 12});
    EXPECT_EQ(usbDevice(3), three) << "the same phone keeps its device and status";
    EXPECT_EQ(usbDevice(3)->status(), ConnectionStatus::connected);
    EXPECT_EQ(scripted->usbDevicesMade, 2);
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "usb(3)", "usb(12)", "[Wi-Fi Devices]"}));

    attach({12});
    attach({12, 3});
    EXPECT_NE(usbDevice(3), three) << "a phone attached again gets a new device";
    EXPECT_EQ(scripted->usbDevicesMade, 3);
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "usb(12)", "usb(3)", "[Wi-Fi Devices]"}));

    // The same number twice in one list stays one row and one device.
    attach({12, 3, 12, 3});
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "usb(12)", "usb(3)", "[Wi-Fi Devices]"}));
    EXPECT_EQ(viewModel->connectedDevices().size(), 2u);
    EXPECT_EQ(scripted->usbDevicesMade, 3);
}

TEST_F(PickerTest, WiFiRowsAreThePhoneAppsOnly) {
    appear();
    auto phone = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto internal = wifiPhone("Lab", "co.quillstream.sonavel-ios-internal");
    auto other = wifiPhone("Speaker", "co.example.speaker");
    auto silent = wifiPhone("Quiet", ""); // has not reported its app
    scripted->wifi = {phone, other, internal, silent};
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]",
                                                    "wifi(WiFiDevice_Kitchen._snvl-connect._tcp.local)",
                                                    "wifi(WiFiDevice_Lab._snvl-connect._tcp.local)"}));
    EXPECT_EQ(viewModel->savedDevices(), (SelectDeviceSources::DeviceList{phone, internal}));

    // A listed phone that turns out to run another app leaves with the next list.
    internal->report("Lab", "co.example.other", 5);
    silent->report("Quiet", "co.quillstream.sonavel-ios", 5);
    scripted->wifi = {phone, other, internal, silent};
    EXPECT_EQ(viewModel->savedDevices(), (SelectDeviceSources::DeviceList{phone, silent}));
}

TEST_F(PickerTest, TheSameWiFiPhoneTwiceInAListIsOneRow) {
    appear();
    auto first = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto again = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto den = wifiPhone("Den", "co.quillstream.sonavel-ios");
    scripted->wifi = {first, den, again};
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]",
                                                    "wifi(WiFiDevice_Kitchen._snvl-connect._tcp.local)",
                                                    "wifi(WiFiDevice_Den._snvl-connect._tcp.local)"}));
    EXPECT_EQ(viewModel->savedDevices()[0], again) << "the later device replaces the earlier in place";
}

TEST_F(PickerTest, CellsFollowTheirDevicesLive) {
    appear();
    attach({7});
    const auto usb = DeviceIdentifier::usb(7);
    ASSERT_TRUE(viewModel->cell(usb));
    EXPECT_EQ(viewModel->cell(usb)->title, "USB Device");
    EXPECT_EQ(viewModel->cell(usb)->subtitle, "Open Sonavel on this device to connect");
    EXPECT_TRUE(viewModel->cell(usb)->buttonHidden);
    EXPECT_FALSE(viewModel->cell(usb)->monospacedSubtitle);

    changedCells.clear();
    std::static_pointer_cast<ScriptedDevice>(usbDevice(7))
        ->report("Anna's Phone", "co.quillstream.sonavel-ios", 1'500'000'000);
    EXPECT_EQ(viewModel->cell(usb)->title, "Anna's Phone");
    EXPECT_EQ(viewModel->cell(usb)->subtitle, "Connected (1.5 GB available)");
    EXPECT_FALSE(changedCells.empty());
    usbDevice(7)->setStatus(ConnectionStatus::connecting);
    EXPECT_EQ(viewModel->cell(usb)->subtitle, "Connecting...");

    auto den = wifiPhone("Den", "co.quillstream.sonavel-ios", 2'000);
    scripted->wifi = {den};
    const auto wifi = DeviceIdentifier::wifi(den->identifier());
    ASSERT_TRUE(viewModel->cell(wifi));
    EXPECT_TRUE(viewModel->cell(wifi)->monospacedSubtitle);
    EXPECT_EQ(viewModel->cell(wifi)->subtitle, "2 KB available");
    den->setStatus(ConnectionStatus::disconnected);
    EXPECT_TRUE(viewModel->cell(wifi)->subtitleHidden);
    EXPECT_EQ(viewModel->cell(wifi)->subtitle, "2 KB available");
}

TEST_F(PickerTest, TheConfirmButtonForEachKindOfRow) {
    appear();
    attach({1, 2, 3});
    usbDevice(2)->setStatus(ConnectionStatus::connected);
    usbDevice(3)->setStatus(ConnectionStatus::connecting);
    auto connected = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto offline = wifiPhone("Den", "co.quillstream.sonavel-ios");
    offline->setStatus(ConnectionStatus::disconnected);
    scripted->wifi = {connected, offline};

    const std::vector<std::pair<DeviceIdentifier, bool>> cases = {
        {DeviceIdentifier::usb(1), false}, // disconnected
        {DeviceIdentifier::usb(2), true},
        {DeviceIdentifier::usb(3), false}, // connecting
        {DeviceIdentifier::wifi(connected->identifier()), true},
        {DeviceIdentifier::wifi(offline->identifier()), true}, // Wi-Fi: whatever its state
    };
    for (const auto& [id, enabled] : cases) {
        viewModel->selectionDidChange(rowOf(id));
        EXPECT_EQ(viewModel->confirmEnabled(), enabled) << id.description();
        delegate->chosen.clear();
        viewModel->handleDoubleClickSelection();
        EXPECT_EQ(delegate->chosen.size(), enabled ? 1u : 0u) << id.description();
    }
    viewModel->selectionDidChange(std::nullopt);
    EXPECT_FALSE(viewModel->confirmEnabled());
    delegate->chosen.clear();
    viewModel->handleDoubleClickSelection();
    EXPECT_TRUE(delegate->chosen.empty());
}

TEST_F(PickerTest, AStatusChangeAloneDoesNotRecomputeTheConfirmButton) {
    appear();
    attach({5});
    viewModel->selectionDidChange(rowOf(DeviceIdentifier::usb(5)));
    EXPECT_FALSE(viewModel->confirmEnabled());

    usbDevice(5)->setStatus(ConnectionStatus::connected);
    EXPECT_FALSE(viewModel->confirmEnabled()) << "only a selection or a new list recomputes it";
    // A double click looks at the status of the moment.
    viewModel->handleDoubleClickSelection();
    ASSERT_EQ(delegate->chosen.size(), 1u);
    EXPECT_EQ(delegate->chosen[0], usbDevice(5));

    attach({5, 6}); // a new list
    EXPECT_TRUE(viewModel->confirmEnabled());
    EXPECT_EQ(viewModel->selectedRow(), rowOf(DeviceIdentifier::usb(5))) << "the selection follows its row";

    usbDevice(5)->setStatus(ConnectionStatus::disconnected);
    EXPECT_TRUE(viewModel->confirmEnabled());
    viewModel->selectionDidChange(rowOf(DeviceIdentifier::usb(5)));
    EXPECT_FALSE(viewModel->confirmEnabled());
}

TEST_F(PickerTest, ASelectedPhoneThatIsDetachedTakesTheSelectionWithIt) {
    appear();
    attach({8, 9});
    usbDevice(8)->setStatus(ConnectionStatus::connected);
    viewModel->selectionDidChange(rowOf(DeviceIdentifier::usb(8)));
    EXPECT_TRUE(viewModel->confirmEnabled());
    attach({9});
    EXPECT_EQ(viewModel->selectedRow(), std::nullopt);
    EXPECT_FALSE(viewModel->confirmEnabled());
    EXPECT_EQ(viewModel->cell(DeviceIdentifier::usb(8)), nullptr);
}

TEST_F(PickerTest, CancelTellsTheDelegateOnceAndWithoutADelegateNothingHappens) {
    appear();
    viewModel->cancelDeviceSelection();
    EXPECT_EQ(delegate->cancels, 1);
    EXPECT_TRUE(delegate->chosen.empty());

    delegate.reset(); // the picker holds its delegate weakly
    scripted->wifi = {wifiPhone("Kitchen", "co.quillstream.sonavel-ios")};
    viewModel->selectionDidChange(2);
    EXPECT_TRUE(viewModel->confirmEnabled());
    viewModel->handleDoubleClickSelection();
    viewModel->cancelDeviceSelection();
}

TEST_F(PickerTest, ThePickerGoesWhileItsListsStillPublish) {
    appear();
    attach({1});
    std::weak_ptr<SelectDeviceViewModel> watch = viewModel;
    viewModel.reset();
    EXPECT_TRUE(watch.expired());
    attach({1, 2});
    scripted->wifi = {wifiPhone("Kitchen", "co.quillstream.sonavel-ios")};
    EXPECT_EQ(scripted->liveListenTokens(), 0);
}

} // namespace
