// The device picker's rules without Qt: sections, rows, subtitles, the confirm button, the app
// filter and one device per USB phone, on a main queue the test drives.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>
#include <latch>
#include <mutex>

#include "Foundation/ThreadPool.hpp"
#include "USBMux/DeviceListener.hpp"
#include "Noise/CryptoFunctions.hpp"

#include "FakeUSBMuxd/Daemon.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/TempDir.hpp"
#include "picker/model/RowChanges.hpp"
#include "picker/model/ByteCount.hpp"
#include "picker/model/SelectDeviceDelegate.hpp"
#include "fixtures/SelectDeviceScriptedSources.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"

using namespace Sonavel_Transfer;
using SonavelConnect::ConnectionStatus;
using SonavelConnect::TransferDevice;

namespace {

// Each pair is a byte count and its expected text. The table shows these rules: units step by
// 1000, not 1024. Bytes and KB are whole numbers, MB has one decimal and GB and above have two.
// Halves round up, so 1500 gives "2 KB" and 1'250'000 gives "1.3 MB". Trailing zeros are dropped,
// so 1'000'000 is "1 MB". Rounding can carry into the next unit: 999'500 would be 1000 KB, so it
// shows as "1 MB". Zero has its own word, and a negative count keeps its sign.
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
    // Streaming the byte count into the failure message names the row of the table that failed.
    // The loop keeps going past a failure, so every row is still checked.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

// Only 0 and 1 are sections, for USB and Wi-Fi. Any other raw value, negative ones included, gives
// nullopt, so a caller can pass an unchecked section number and test the result.
TEST(SelectDeviceSection, RawValuesAndTitles) {
    EXPECT_EQ(selectDeviceSection(0), SelectDeviceSection::usbDevices);
    EXPECT_EQ(selectDeviceSection(1), SelectDeviceSection::wifiDevices);
    EXPECT_EQ(selectDeviceSection(2), std::nullopt);
    EXPECT_EQ(selectDeviceSection(-1), std::nullopt);
    EXPECT_EQ(sectionTitle(SelectDeviceSection::usbDevices), "USB Devices");
    EXPECT_EQ(sectionTitle(SelectDeviceSection::wifiDevices), "Wi-Fi Devices");
}

// The same status and free space drive both row kinds. A space of -1 means none has been reported,
// while 0 is a real answer and prints as "Zero KB". A USB row always gets text. A Wi-Fi row shows
// text only when it is connected and its space is known; otherwise it is hidden.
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
        // The flag is cleared before the call, so the check below proves that applying a USB
        // subtitle never hides the row.
        usb.subtitleHidden = false;
        applyUSBSubtitle(usb, c.status, c.space);
        EXPECT_EQ(usb.subtitle, c.usb);
        EXPECT_FALSE(usb.subtitleHidden) << "a USB row only changes its text";

        DeviceCellState wifi;
        // Seeding an old text lets the hidden cases prove that hiding leaves the previous subtitle
        // untouched instead of clearing it.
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

// The match is exact. Case differs, a longer suffix, another platform's name and the empty string
// are all rejected.
TEST(PhoneAppName, OnlyThePhoneAppsCount) {
    EXPECT_TRUE(isPhoneAppName("co.quillstream.sonavel-ios"));
    EXPECT_TRUE(isPhoneAppName("co.quillstream.sonavel-ios-internal"));
    for (const auto* other : {"unknown", "", "co.quillstream.sonavel-macos", "CO.QUILLSTREAM.SONAVEL-IOS",
                              "co.quillstream.sonavel-ios-internal2"}) {
        EXPECT_FALSE(isPhoneAppName(other)) << other;
    }
}

// Every selection the picker reports is appended, and cancels are only counted. Tests clear
// `chosen` between cases so each size check sees one action.
struct RecordingDelegate : SelectDeviceDelegate {
    std::vector<std::shared_ptr<TransferDevice>> chosen;
    int cancels = 0;
    void selectDeviceDidSelect(const std::shared_ptr<TransferDevice>& device) override { chosen.push_back(device); }
    void selectDeviceDidCancel() override { ++cancels; }
};

// Builds a picker over scripted sources on a manual main queue. It mirrors the rows only through
// the row-change batches, counts batches and observer calls, and records updated cells. TearDown
// then demands that the mirror equals the picker's rows, so every test also checks that its
// batches add up.
class PickerTest : public ::testing::Test {
protected:
    // The delegate is set and both subscriptions are made before viewDidLoad. Any batch emitted
    // while the view loads therefore reaches the mirror and the counters.
    void SetUp() override {
        viewModel = SelectDeviceViewModel::make(makeSources());
        viewModel->setDelegate(delegate);
        // The view's side: a mirror of the rows kept by the row-level changes alone.
        mirror = identifiersOf(viewModel->rows());
        rowSubscription = viewModel->rowChanges().subscribe([this](const SelectDeviceRowChanges& changes) {
            ++batches;
            batchLog.push_back(changes);
            applyRowChanges(mirror, changes);
            // Only update changes are recorded. Their rows are read from the picker at callback
            // time, so the recorded identifiers are the rows' new ones. The dereference assumes an
            // update only ever covers device rows, never a header.
            for (const auto& change : changes) {
                if (change.kind != RowChange<DeviceIdentifier>::Kind::update) continue;
                for (int row = change.first; row < change.first + change.count; ++row) {
                    changedCells.push_back(*viewModel->rows()[static_cast<std::size_t>(row)].identifier);
                }
            }
        });
        // Counts the picker's general change notifications, which the key and daemon tests compare
        // before and after an action.
        changeSubscription = viewModel->observe([this] { ++changes; });
        viewModel->viewDidLoad();
    }
    // Virtual because SetUp calls it. A derived fixture overrides it to add a key pair loader, and
    // by the time SetUp runs the derived members already exist.
    virtual SelectDeviceSources makeSources() { return scripted->sources(); }
    // The mirror check runs only while a picker exists, because one test drops it early. The
    // picker is released before the queue drains, so work it leaves behind runs while the queue is
    // still current.
    void TearDown() override {
        if (viewModel) {
            EXPECT_EQ(mirror, identifiersOf(viewModel->rows())) << "the row changes did not add up";
        }
        viewModel.reset();
        main->runUntilIdle();
    }
    // Header rows have no identifier and appear as nullopt. The comparison therefore also checks
    // where the headers are.
    static std::vector<std::optional<DeviceIdentifier>> identifiersOf(const std::vector<SelectDeviceRow>& rows) {
        std::vector<std::optional<DeviceIdentifier>> ids;
        for (const auto& row : rows) ids.push_back(row.identifier);
        return ids;
    }
    void appear() {
        // Running the queue until idle lets the source starts and first lists queued by
        // viewWillAppear take effect before the test looks.
        viewModel->viewWillAppear();
        main->runUntilIdle();
    }
    // Lets the picker's pending updates reach the view (it updates at most once per interval).
    void settle() {
        // Queued source events are delivered first. Advancing by one interval then lets a
        // throttled publish fire, so a single settle always reaches the view.
        main->runUntilIdle();
        main->advance(SelectDeviceViewModel::updateInterval);
    }
    // Each number becomes a device with an empty second field. The scripted USB list is replaced
    // whole, then settled, so the list given is what the picker sees, in that order.
    void attach(std::vector<std::uint32_t> numbers) {
        std::vector<USBMux::Device> list;
        for (auto n : numbers) list.push_back(USBMux::Device{n, {}});
        scripted->attached = list;
        settle();
    }
    std::vector<std::string> rowTexts() const {
        std::vector<std::string> texts;
        for (const auto& row : viewModel->rows()) {
            // Headers become "[title]" and device rows their identifier's description, such as
            // "usb(3)". A whole section layout then compares as one vector.
            texts.push_back(row.isHeader() ? "[" + sectionTitle(row.section) + "]" : row.identifier->description());
        }
        return texts;
    }
    // Returns -1 when the identifier has no row. A test can only pass that on to
    // selectionDidChange if it already knows the row exists.
    int rowOf(const DeviceIdentifier& id) const {
        const auto& rows = viewModel->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].identifier == id) return static_cast<int>(i);
        }
        return -1;
    }
    // Looks the device up by USB number among the picker's connected devices. It gives nullptr
    // when the number is not listed.
    std::shared_ptr<TransferDevice> usbDevice(std::uint32_t number) const {
        for (const auto& entry : viewModel->connectedDevices()) {
            if (entry.deviceNumber == number) return entry.device;
        }
        return nullptr;
    }
    // The service name is built from the given name, so two phones made with the same name share
    // an identifier. An empty app name skips the report, leaving a device that has not said which
    // app it runs.
    static std::shared_ptr<ScriptedDevice> wifiPhone(const std::string& name, const std::string& appName,
                                                     std::int64_t space = 1'000'000) {
        auto device = ScriptedDevice::make(name, "WiFiDevice_" + name + "._snvl-connect._tcp.local");
        if (!appName.empty()) device->report(name, appName, space);
        return device;
    }

    // The main queue is a member so tests can step it and its virtual clock. The scope, declared
    // after it, makes it current for as long as the fixture lives.
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    // The sources stay scripted and shared, so a test can change the USB and Wi-Fi lists after the
    // picker has taken them.
    std::shared_ptr<ScriptedSelectDeviceSources> scripted = ScriptedSelectDeviceSources::make();
    // Shared so a test can reset it. The picker then has no delegate left to tell.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<SelectDeviceViewModel> viewModel;
    Foundation::Cancellable rowSubscription;
    Foundation::Cancellable changeSubscription;
    std::vector<std::optional<DeviceIdentifier>> mirror;
    std::vector<SelectDeviceRowChanges> batchLog;
    // `batches` counts row-change batches, and `changes` counts calls of the general observer; the
    // two are counted apart.
    int batches = 0;
    int changes = 0;
    std::vector<DeviceIdentifier> changedCells;
};

// With no phones there are only the two headers. Neither can be selected, and selecting one leaves
// the selection empty and the confirm button off.
TEST_F(PickerTest, NoPhoneAnywhereShowsBothHeadersAndNothingToConfirm) {
    appear();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));
    EXPECT_FALSE(viewModel->confirmEnabled());
    EXPECT_FALSE(viewModel->shouldSelectRow(0));
    EXPECT_FALSE(viewModel->shouldSelectRow(1));
    viewModel->selectionDidChange(0);
    EXPECT_EQ(viewModel->selectedRow(), std::nullopt) << "a header is never selected";
    EXPECT_FALSE(viewModel->confirmEnabled());
    // A header row is 32 points high.
    EXPECT_EQ(viewModel->rows()[0].height(), 32.0);
    EXPECT_TRUE(SelectDeviceViewModel::manageDevicesButtonHidden);
}

// Each source starts once on appearing, and one listen token is alive while the picker listens.
// Disappearing cancels the browser and releases the token.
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
    // Lists published after disappearing change nothing, so only the two headers remain.
    attach({4});
    scripted->wifi = {wifiPhone("Den", "co.quillstream.sonavel-ios")};
    settle();
    EXPECT_EQ(rowTexts().size(), 2u) << "the lists are no longer followed";
}

// The listener is asked to start once. When the start fails, the picker reports not listening and
// the USB section holds only its header.
TEST_F(PickerTest, AListenerThatCannotStartLeavesTheUSBSectionEmpty) {
    scripted->listenerFails = true;
    appear();
    EXPECT_EQ(scripted->listenerStarts, 1);
    EXPECT_FALSE(viewModel->isListening());
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));
}

// A USB number keeps the same device object, and with it its status, for as long as every new list
// includes that number. Traced: {3} makes one device, and {3, 12} keeps 3's and makes one for 12,
// so two have been made. {12} drops 3, then {12, 3} makes a new one, three in all. Rows follow the
// order of the list.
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
    // A repeated number stays one row and one device, and no device is made for the repeats, so
    // the count stays at 3.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "usb(12)", "usb(3)", "[Wi-Fi Devices]"}));
    EXPECT_EQ(viewModel->connectedDevices().size(), 2u);
    EXPECT_EQ(scripted->usbDevicesMade, 3);
}

// Only devices reporting one of the phone app names get rows, in list order. Speaker runs another
// app and Quiet has reported nothing, so both are left out. Filtering happens when a list arrives:
// a later report changes membership only with the next published list.
TEST_F(PickerTest, WiFiRowsAreThePhoneAppsOnly) {
    appear();
    auto phone = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto internal = wifiPhone("Lab", "co.quillstream.sonavel-ios-internal");
    auto other = wifiPhone("Speaker", "co.example.speaker");
    auto silent = wifiPhone("Quiet", ""); // has not reported its app
    scripted->wifi = {phone, other, internal, silent};
    settle();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]",
                                                    "wifi(WiFiDevice_Kitchen._snvl-connect._tcp.local)",
                                                    "wifi(WiFiDevice_Lab._snvl-connect._tcp.local)"}));
    EXPECT_EQ(viewModel->savedDevices(), (SelectDeviceSources::DeviceList{phone, internal}));

    // A listed phone that turns out to run another app leaves with the next list.
    internal->report("Lab", "co.example.other", 5);
    silent->report("Quiet", "co.quillstream.sonavel-ios", 5);
    scripted->wifi = {phone, other, internal, silent};
    settle();
    // Lab now reports another app and Quiet the phone app. The same list therefore yields Kitchen
    // and Quiet.
    EXPECT_EQ(viewModel->savedDevices(), (SelectDeviceSources::DeviceList{phone, silent}));
}

// Two devices built from "Kitchen" share one identifier. The row stays at the first one's
// position, but the device it holds is the later one.
TEST_F(PickerTest, TheSameWiFiPhoneTwiceInAListIsOneRow) {
    appear();
    auto first = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto again = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto den = wifiPhone("Den", "co.quillstream.sonavel-ios");
    scripted->wifi = {first, den, again};
    settle();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]",
                                                    "wifi(WiFiDevice_Kitchen._snvl-connect._tcp.local)",
                                                    "wifi(WiFiDevice_Den._snvl-connect._tcp.local)"}));
    EXPECT_EQ(viewModel->savedDevices()[0], again) << "the later device replaces the earlier in place";
}

// A cell reads its device live, so a report shows at once without settling. Only the row-level
// update that tells the view waits for the next interval. A new USB device has a placeholder
// title, a status subtitle, a hidden button and a proportional subtitle font.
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
    settle();
    EXPECT_FALSE(changedCells.empty());
    usbDevice(7)->setStatus(ConnectionStatus::connecting);
    EXPECT_EQ(viewModel->cell(usb)->subtitle, "Connecting...");

    auto den = wifiPhone("Den", "co.quillstream.sonavel-ios", 2'000);
    scripted->wifi = {den};
    settle();
    const auto wifi = DeviceIdentifier::wifi(den->identifier());
    ASSERT_TRUE(viewModel->cell(wifi));
    EXPECT_TRUE(viewModel->cell(wifi)->monospacedSubtitle);
    // Den reported 2'000 bytes, which rounds to "2 KB". Wi-Fi subtitles use a monospaced font,
    // while USB ones do not.
    EXPECT_EQ(viewModel->cell(wifi)->subtitle, "2 KB available");
    den->setStatus(ConnectionStatus::disconnected);
    // Disconnecting hides a Wi-Fi subtitle but keeps its last text for when it shows again.
    EXPECT_TRUE(viewModel->cell(wifi)->subtitleHidden);
    EXPECT_EQ(viewModel->cell(wifi)->subtitle, "2 KB available");
}

// A USB row can be confirmed only when its device is connected. A Wi-Fi row can be confirmed in
// any state. A double click hands the device to the delegate exactly when the confirm button is
// enabled.
TEST_F(PickerTest, TheConfirmButtonForEachKindOfRow) {
    appear();
    attach({1, 2, 3});
    usbDevice(2)->setStatus(ConnectionStatus::connected);
    usbDevice(3)->setStatus(ConnectionStatus::connecting);
    auto connected = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto offline = wifiPhone("Den", "co.quillstream.sonavel-ios");
    offline->setStatus(ConnectionStatus::disconnected);
    scripted->wifi = {connected, offline};
    settle();

    const std::vector<std::pair<DeviceIdentifier, bool>> cases = {
        {DeviceIdentifier::usb(1), false}, // disconnected
        {DeviceIdentifier::usb(2), true},
        {DeviceIdentifier::usb(3), false}, // connecting
        {DeviceIdentifier::wifi(connected->identifier()), true},
        {DeviceIdentifier::wifi(offline->identifier()), true}, // Wi-Fi: whatever its state
    };
    for (const auto& [id, enabled] : cases) {
        // Rows are the USB header, usb(1), usb(2), usb(3), the Wi-Fi header, Kitchen and Den, and
        // rowOf finds each one's index.
        viewModel->selectionDidChange(rowOf(id));
        EXPECT_EQ(viewModel->confirmEnabled(), enabled) << id.description();
        delegate->chosen.clear();
        viewModel->handleDoubleClickSelection();
        EXPECT_EQ(delegate->chosen.size(), enabled ? 1u : 0u) << id.description();
    }
    // Clearing the selection turns the button off, and a double click with nothing selected
    // chooses nothing.
    viewModel->selectionDidChange(std::nullopt);
    EXPECT_FALSE(viewModel->confirmEnabled());
    delegate->chosen.clear();
    viewModel->handleDoubleClickSelection();
    EXPECT_TRUE(delegate->chosen.empty());
}

// The confirm flag is worked out only when the selection changes or a new list arrives, so a
// status change alone leaves it stale. A double click instead looks at the device's status at that
// moment.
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

    // A new list recomputes the flag with usb(5) now connected. The selection stays on usb(5)'s
    // row at its new index.
    attach({5, 6}); // a new list
    EXPECT_TRUE(viewModel->confirmEnabled());
    EXPECT_EQ(viewModel->selectedRow(), rowOf(DeviceIdentifier::usb(5))) << "the selection follows its row";

    usbDevice(5)->setStatus(ConnectionStatus::disconnected);
    EXPECT_TRUE(viewModel->confirmEnabled());
    viewModel->selectionDidChange(rowOf(DeviceIdentifier::usb(5)));
    EXPECT_FALSE(viewModel->confirmEnabled());
}

// When the selected phone leaves the list, the selection is cleared, the button turns off and its
// cell is gone.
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

    // With the delegate gone, confirming and cancelling still run. Having no one to tell is the
    // case under test, so nothing is asserted about the delegate.
    delegate.reset(); // the picker holds its delegate weakly
    scripted->wifi = {wifiPhone("Kitchen", "co.quillstream.sonavel-ios")};
    settle();
    // Row 2 is Kitchen, right after the two headers. As a Wi-Fi row it enables the confirm button
    // whatever its state.
    viewModel->selectionDidChange(2);
    EXPECT_TRUE(viewModel->confirmEnabled());
    viewModel->handleDoubleClickSelection();
    viewModel->cancelDeviceSelection();
}

// The picker is freed as soon as the test lets go of it, so neither the sources nor its
// subscriptions keep it alive. Lists published afterwards must not reach it, and its listen token
// is released. TearDown skips its mirror check because the picker is gone.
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

// The diff's changes are offset by three leading rows and must rebuild the new list when applied.
// Where a case lists kinds, their first rows are relative to the list, and 3 is added here. For
// remove and insert, {1,2,3} becomes {0,1,3,5}: removing 2 at index 1 leaves {1,3}. Inserting 0 at
// index 0 and 5 at index 3 then gives the new list, so insert positions count in the list after
// removals.
TEST(RowChanges, TurnOneListIntoAnother) {
    using Kind = RowChange<int>::Kind;
    struct Case {
        const char* what;
        std::vector<int> before, after;
        std::vector<std::pair<Kind, int>> expected; // kind and first row of each change; empty: not checked
    };
    const std::vector<Case> cases = {
        {"nothing changes", {1, 2, 3}, {1, 2, 3}, {}},
        {"append", {1, 2}, {1, 2, 3, 4}, {{Kind::insert, 2}}},
        {"remove in the middle", {1, 2, 3, 4}, {1, 4}, {{Kind::remove, 1}}},
        {"remove and insert", {1, 2, 3}, {0, 1, 3, 5}, {{Kind::remove, 1}, {Kind::insert, 0}, {Kind::insert, 3}}},
        {"from nothing", {}, {5, 6}, {{Kind::insert, 0}}},
        {"to nothing", {5, 6}, {}, {{Kind::remove, 0}}},
        {"moved", {1, 2, 3, 4}, {4, 1, 2, 3}, {}},
        {"reversed", {1, 2, 3, 4}, {4, 3, 2, 1}, {}},
        {"interleaved", {1, 2, 3, 4, 5, 6}, {2, 7, 4, 8, 6}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RowChangeBatch<int> changes;
        appendListChanges(changes, c.before, c.after, 3);
        // Applied to the list with three rows in front, the changes give the new list.
        std::vector<int> rows = {-1, -2, -3};
        rows.insert(rows.end(), c.before.begin(), c.before.end());
        applyRowChanges(rows, changes);
        std::vector<int> expected = {-1, -2, -3};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(rows, expected);
        // An unchanged list must produce no change at all, so the view is told nothing.
        if (c.before == c.after) {
            EXPECT_TRUE(changes.empty());
        }
        if (!c.expected.empty()) {
            ASSERT_EQ(changes.size(), c.expected.size());
            for (std::size_t i = 0; i < changes.size(); ++i) {
                EXPECT_EQ(changes[i].kind, c.expected[i].first) << i;
                EXPECT_EQ(changes[i].first, c.expected[i].second + 3) << i;
            }
        }
    }

    // Rows {9, 3, 4, 3, 5} become distinct and sorted as 3, 4, 5, 9. That gives a run at 3 of
    // length 3 and a run at 9 of length 1.
    RowChangeBatch<int> updates;
    appendUpdates(updates, {9, 3, 4, 3, 5});
    ASSERT_EQ(updates.size(), 2u) << "runs of neighbouring rows, each row once";
    EXPECT_EQ(updates[0].first, 3);
    EXPECT_EQ(updates[0].count, 3);
    EXPECT_EQ(updates[1].first, 9);
    EXPECT_EQ(updates[1].count, 1);
}

// 40 Wi-Fi phones, two USB phones and two headers make 44 rows. One phone's new free space,
// arriving with a republished but identical list, must give exactly one batch with one update
// covering only that phone's row. 3'000'000 bytes shows as "3 MB available".
TEST_F(PickerTest, OnePhonesAnswerAmongManyUpdatesOnlyItsRow) {
    appear();
    SelectDeviceSources::DeviceList phones;
    for (int i = 0; i < 40; ++i) phones.push_back(wifiPhone("Phone" + std::to_string(i), "co.quillstream.sonavel-ios"));
    scripted->wifi = phones;
    attach({1, 2});
    ASSERT_EQ(viewModel->rows().size(), 44u);
    batchLog.clear();
    changedCells.clear();

    // The phone answers with a new free space; the discovery republishes its whole list.
    auto phone = std::static_pointer_cast<ScriptedDevice>(phones[17]);
    phone->report("Phone17", "co.quillstream.sonavel-ios", 3'000'000);
    scripted->wifi = phones;
    settle();
    ASSERT_EQ(batchLog.size(), 1u);
    ASSERT_EQ(batchLog[0].size(), 1u) << "one change: no rows inserted or removed";
    EXPECT_EQ(batchLog[0][0].kind, RowChange<DeviceIdentifier>::Kind::update);
    EXPECT_EQ(batchLog[0][0].first, rowOf(DeviceIdentifier::wifi(phone->identifier())));
    EXPECT_EQ(batchLog[0][0].count, 1);
    EXPECT_EQ(viewModel->cell(DeviceIdentifier::wifi(phone->identifier()))->subtitle, "3 MB available");

    // An answer that changes nothing the row shows, and the same list again: nothing to tell.
    batchLog.clear();
    phone->report("Phone17", "co.quillstream.sonavel-ios", 3'000'000);
    scripted->wifi = phones;
    settle();
    EXPECT_TRUE(batchLog.empty());
}

// The first list from each source shows at once: Kitchen was listed before appearing, so there are
// three rows without settling. A hundred reports 10 ms apart then span one second. At most one
// batch per interval may reach the view, plus one, and at least two must.
TEST_F(PickerTest, UpdatesReachTheViewAtMostOncePerInterval) {
    auto kitchen = wifiPhone("Kitchen", "co.quillstream.sonavel-ios", 1'000);
    scripted->wifi = {kitchen};
    appear();
    // The first list of each source is shown at once.
    EXPECT_EQ(rowTexts().size(), 3u);
    attach({});
    batches = 0;

    // A phone answering every 10 ms for a second.
    for (int i = 1; i <= 100; ++i) {
        kitchen->report("Kitchen", "co.quillstream.sonavel-ios", 1'000 * (i + 1));
        main->advance(std::chrono::milliseconds(10));
    }
    const auto perSecond = std::chrono::seconds(1) / SelectDeviceViewModel::updateInterval;
    EXPECT_LE(batches, perSecond + 1);
    EXPECT_GE(batches, 2);
    settle();
    // The last report was 1'000 × 101 = 101'000 bytes, which shows as "101 KB", so the throttle
    // drops no final answer.
    EXPECT_EQ(viewModel->cell(DeviceIdentifier::wifi(kitchen->identifier()))->subtitle, "101 KB available")
        << "the last answer is shown";

    // A new list right after an update waits for the interval to pass.
    auto den = wifiPhone("Den", "co.quillstream.sonavel-ios");
    scripted->wifi = {kitchen, den};
    main->runUntilIdle();
    // The two advances together make exactly one interval, and the new list is shown once it has
    // passed.
    main->advance(SelectDeviceViewModel::updateInterval - std::chrono::milliseconds(1));
    main->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(rowTexts().size(), 4u);
}

// The selection is kept by identifier, not by index. Den starts at row 3, after two headers and
// Kitchen. Two USB rows in front move it to 5, and removing Kitchen brings it back to 4. A rename
// leaves it where it is, and a double click still picks Den.
TEST_F(PickerTest, TheSelectionFollowsItsPhoneThroughUpdates) {
    appear();
    auto kitchen = wifiPhone("Kitchen", "co.quillstream.sonavel-ios");
    auto den = wifiPhone("Den", "co.quillstream.sonavel-ios");
    scripted->wifi = {kitchen, den};
    settle();
    const auto denRow = DeviceIdentifier::wifi(den->identifier());
    viewModel->selectionDidChange(rowOf(denRow));
    ASSERT_EQ(viewModel->selectedRow(), 3);
    EXPECT_TRUE(viewModel->confirmEnabled());

    attach({4, 5}); // rows come in front of it
    EXPECT_EQ(viewModel->selectedRow(), rowOf(denRow));
    EXPECT_EQ(viewModel->selectedRow(), 5);
    scripted->wifi = {den}; // and go
    settle();
    EXPECT_EQ(viewModel->selectedRow(), rowOf(denRow));
    EXPECT_EQ(viewModel->selectedRow(), 4);
    den->report("Den Phone", "co.quillstream.sonavel-ios", 10);
    settle();
    EXPECT_EQ(viewModel->selectedRow(), 4);
    EXPECT_TRUE(viewModel->confirmEnabled());
    viewModel->handleDoubleClickSelection();
    ASSERT_EQ(delegate->chosen.size(), 1u);
    EXPECT_EQ(delegate->chosen[0], den);
}

// Each step publishes a Wi-Fi list and a USB list in a new order, including empty lists, new
// members and reversals. The mirror must still match, the device counts must equal the lists'
// sizes, and every device row must have a cell.
TEST_F(PickerTest, ListsInAnyOrderAddUpRowByRow) {
    appear();
    const std::vector<std::vector<std::uint32_t>> usb = {{1, 2, 3}, {3, 1, 2}, {2}, {4, 2, 1}, {}, {7, 8}};
    std::vector<std::shared_ptr<ScriptedDevice>> phones;
    for (const auto* name : {"A", "B", "C", "D"}) phones.push_back(wifiPhone(name, "co.quillstream.sonavel-ios"));
    const std::vector<std::vector<int>> wifi = {{0, 1}, {1, 0, 2}, {3}, {}, {2, 3, 0, 1}, {1}};
    for (std::size_t step = 0; step < usb.size(); ++step) {
        SelectDeviceSources::DeviceList list;
        for (int i : wifi[step]) list.push_back(phones[static_cast<std::size_t>(i)]);
        scripted->wifi = list;
        attach(usb[step]);
        EXPECT_EQ(mirror, identifiersOf(viewModel->rows())) << "step " << step;
        EXPECT_EQ(viewModel->connectedDevices().size(), usb[step].size());
        EXPECT_EQ(viewModel->savedDevices().size(), wifi[step].size());
        for (const auto& row : viewModel->rows()) {
            if (row.identifier) {
                EXPECT_TRUE(viewModel->cell(*row.identifier)) << row.identifier->description();
            }
        }
    }
}

// ---- The computer's key pair

// Reads answered by the test, in order, on a pool thread; each waits until the test lets it.
struct ScriptedKeyReads {
    // Guards the answers and the read count. Reads run on the pool thread, while the test reads
    // `reads` on its own.
    std::mutex mutex;
    // Answers are used in order, one per read. `at` throws once reads outnumber the scripted
    // answers.
    std::vector<KeyPairLoader::Result> answers;
    int reads = 0;
    // A single worker thread, so reads run one at a time off the main queue.
    Foundation::ThreadPool pool{1};
    // Each read takes the next answer under the lock. It returns the error, or a clone of the key,
    // leaving the scripted answer in the vector.
    std::shared_ptr<KeyPairLoader> loader = KeyPairLoader::make(
        [this]() -> KeyPairLoader::Result {
            std::lock_guard lock(mutex);
            auto& answer = answers.at(static_cast<std::size_t>(reads++));
            if (!answer) return std::unexpected(answer.error());
            return answer->clone();
        },
        pool);
};

// A fresh Curve25519 key pair. The dereference assumes generation succeeds.
Noise::KeyPair computerKey() { return *Noise::DHFunctions::C25519{}.generateKeyPair(); }

// A timeout error with its description and the place the key is kept. Both key tests use it as the
// failing read, and the text test uses it for its detail.
const KeyPairError hungKeyring{KeyPairError::Code::secretServiceTimedOut, "the Secret Service did not answer in time",
                               R"(the Secret Service (service "co.quillstream.sonavel-connect", account "pk"))"};

// Runs the picker fixture with a key pair loader over the scripted reads, so listing depends on
// the key being read first.
class KeyPickerTest : public PickerTest {
protected:
    SelectDeviceSources makeSources() override {
        auto sources = scripted->sources();
        sources.keyPair = keys->loader;
        return sources;
    }
    // Steps the main queue until the condition holds. It is needed because the key's answer comes
    // from the pool thread.
    bool pumpUntil(const std::function<bool()>& done) { return main->runUntil(done); }

    // Made before the picker (the fixture's SetUp reads it) and kept after it.
    std::shared_ptr<ScriptedKeyReads> keys = std::make_shared<ScriptedKeyReads>();
};

// While the key pair cannot be read no phone is listed (no device could speak for this
// computer), and the picker says what failed and where the key lives; "Try Again" reads it
// once more, and then the phones that were there all along are listed, the Wi-Fi one included.
TEST_F(KeyPickerTest, AFailedReadIsShownAndARetryListsThePhones) {
    // The first read fails and the second succeeds, so one retry is what turns the failure into a
    // key.
    keys->answers.push_back(std::unexpected(hungKeyring));
    keys->answers.push_back(computerKey());
    // The phones are there before the picker appears. The test can then show they were held back
    // by the missing key and not by the sources.
    scripted->attached = std::vector<USBMux::Device>{USBMux::Device{4, {}}};
    scripted->wifi = {wifiPhone("Den", "co.quillstream.sonavel-ios")};

    viewModel->viewWillAppear();
    ASSERT_TRUE(pumpUntil([&] { return viewModel->keyPairProblem().has_value(); }));
    EXPECT_EQ(*viewModel->keyPairProblem(), hungKeyring);
    // Once the failure is in, the picker is no longer reading, which lets it offer a retry.
    EXPECT_FALSE(viewModel->isReadingKeyPair());
    settle();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "[Wi-Fi Devices]"}));
    // No source starts and no USB device is made while the key is missing, so nothing could act
    // for this computer.
    EXPECT_FALSE(viewModel->listsStarted());
    EXPECT_EQ(scripted->browserStarts, 0);
    EXPECT_EQ(scripted->listenerStarts, 0);
    EXPECT_EQ(scripted->usbDevicesMade, 0) << "no device without the key";

    const int changesBefore = changes;
    // The retry reads the second answer, starts the lists and notifies the observer, and the
    // problem clears.
    viewModel->retryKeyPair();
    ASSERT_TRUE(pumpUntil([&] { return viewModel->listsStarted(); }));
    EXPECT_GT(changes, changesBefore);
    EXPECT_FALSE(viewModel->keyPairProblem());
    settle();
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"[USB Devices]", "usb(4)", "[Wi-Fi Devices]",
                                                    "wifi(WiFiDevice_Den._snvl-connect._tcp.local)"}));
    EXPECT_EQ(scripted->browserStarts, 1);
    EXPECT_EQ(scripted->listenerStarts, 1);
    EXPECT_EQ(keys->reads, 2);

    // Hidden and shown again: the key is there, the lists start at once, nothing is read again.
    viewModel->viewDidDisappear();
    EXPECT_EQ(scripted->browserCancels, 1);
    viewModel->viewWillAppear();
    ASSERT_TRUE(pumpUntil([&] { return viewModel->listsStarted(); }));
    EXPECT_EQ(keys->reads, 2);
}

// A picker open while another one's retry succeeds lists its phones too; one that stays open
// while the read fails reads nothing more by itself.
TEST_F(KeyPickerTest, AnotherPickersRetryReachesThisOne) {
    // Both pickers use the same loader, and one read serves both: after five seconds of virtual
    // time there is still one read, so neither retries by itself.
    keys->answers.push_back(std::unexpected(hungKeyring));
    keys->answers.push_back(computerKey());
    scripted->wifi = {wifiPhone("Den", "co.quillstream.sonavel-ios")};
    auto second = SelectDeviceViewModel::make(makeSources());
    viewModel->viewWillAppear();
    second->viewWillAppear();
    ASSERT_TRUE(pumpUntil([&] { return viewModel->keyPairProblem() && second->keyPairProblem(); }));
    main->advance(std::chrono::seconds(5));
    EXPECT_EQ(keys->reads, 1);

    // A retry from the second picker also starts the first picker's lists. The first then shows
    // the two headers and Den, three rows.
    second->retryKeyPair();
    ASSERT_TRUE(pumpUntil([&] { return viewModel->listsStarted() && second->listsStarted(); }));
    settle();
    EXPECT_EQ(rowTexts().size(), 3u);
    // The second picker is hidden before it goes out of scope, stopping its lists while the queue
    // is still current.
    second->viewDidDisappear();
}

// Title and retry label are fixed. The detail explains the error code, adds the error's own text
// in parentheses, names where the key lives and ends with a fixed closing line. A settings error
// calls its place "the record", and a missing home folder with empty texts leaves out the
// parentheses and the location line.
TEST(KeyPairProblemTexts, SayWhatFailedAndWhereTheKeyLives) {
    using Code = KeyPairError::Code;
    struct Case {
        KeyPairError error;
        std::string detail;
    };
    const Case cases[] = {
        {hungKeyring,
         "The Secret Service (your keyring) did not answer in time. (the Secret Service did not answer in time)\n"
         "The key lives in the Secret Service (service \"co.quillstream.sonavel-connect\", account \"pk\").\n"
         "Phones are listed once the key can be read; nothing is sent with any other key."},
        {{Code::secretServiceFailed,
          "the Secret Service item of the key pair is locked; unlock the keyring and try again",
          "the Secret Service (service \"co.quillstream.sonavel-connect\", account \"pk\")"},
         "The Secret Service (your keyring) could not hand over the key. (the Secret Service item of the key pair is "
         "locked; unlock the keyring and try again)\n"
         "The key lives in the Secret Service (service \"co.quillstream.sonavel-connect\", account \"pk\").\n"
         "Phones are listed once the key can be read; nothing is sent with any other key."},
        {{Code::invalidStoredKey, "the key stored in the key file is 33 bytes long, not a 32-byte key",
          "the key file /home/u/.local/share/Sonavel/keys/pk"},
         "The stored key is damaged: it is not a 32-byte key. (the key stored in the key file is 33 bytes long, not a "
         "32-byte key)\nThe key lives in the key file /home/u/.local/share/Sonavel/keys/pk.\n"
         "Phones are listed once the key can be read; nothing is sent with any other key."},
        {{Code::settingsFailed, "not JSON", "the settings file /home/u/.config/sonavel-transfer/key-location.json"},
         "The record of where the key is kept could not be read or written. (not JSON)\n"
         "The record is the settings file /home/u/.config/sonavel-transfer/key-location.json.\n"
         "Phones are listed once the key can be read; nothing is sent with any other key."},
        {{Code::noHomeFolder, "", ""},
         "There is no home folder to keep the key in.\n"
         "Phones are listed once the key can be read; nothing is sent with any other key."},
    };
    for (const auto& c : cases) {
        const auto texts = keyPairProblemTexts(c.error);
        EXPECT_EQ(texts.title, "Sonavel Transfer cannot read this computer's key pair");
        EXPECT_EQ(texts.detail, c.detail);
        EXPECT_EQ(texts.retryTitle, "Try Again");
    }
}

// An available daemon gives no text. Otherwise the text names what is missing and gives the
// command to run. Each expected part must appear, there must be exactly one newline, and the last
// part must come after it.
TEST(MissingDaemonText, SaysWhichPhonesCannotBeFoundAndWhatToDo) {
    using A = DaemonAvailability;
    using S = SelectDeviceSection;
    struct Case {
        S section;
        A availability;
        std::vector<std::string> says; // empty: nothing is said
    };
    const std::vector<Case> cases = {
        {S::usbDevices, A::available, {}},
        {S::wifiDevices, A::available, {}},
        // usbmuxd runs only while a phone is plugged in: not running is no fault by itself.
        {S::usbDevices,
         A::notRunning,
         {"USB phones show when plugged in", "usbmuxd starts then", "sudo systemctl start usbmuxd"}},
        {S::usbDevices, A::notInstalled, {"USB phones cannot be found", "not installed", "sudo apt install usbmuxd"}},
        {S::wifiDevices,
         A::notRunning,
         {"Wi-Fi phones cannot be found", "Avahi daemon is not running", "sudo systemctl start avahi-daemon"}},
        {S::wifiDevices,
         A::notInstalled,
         {"Wi-Fi phones cannot be found", "Avahi daemon is not installed", "sudo apt install avahi-daemon"}},
    };
    for (const auto& c : cases) {
        const auto text = missingDaemonText(c.section, c.availability);
        const auto label = sectionTitle(c.section) + " " + std::string(toString(c.availability));
        if (c.says.empty()) {
            EXPECT_EQ(text, "") << label;
        }
        for (const auto& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << label << ": " << text;
        // What is wrong, then the command on a line of its own.
        if (!c.says.empty()) {
            EXPECT_EQ(std::ranges::count(text, '\n'), 1) << text;
            EXPECT_NE(text.substr(text.find('\n') + 1).find(c.says.back()), std::string::npos) << text;
        }
    }
}

// The daemons' states reach the picker from any thread; each missing daemon is said in a text
// of its own, USB first, for as long as it is away, and goes once it is back.
TEST_F(PickerTest, AMissingDaemonIsSaidWhileItIsAway) {
    using A = DaemonAvailability;
    // The expected lines come from the same function, so this test checks when they are shown and
    // how they are joined, not their words.
    const auto usbLine = missingDaemonText(SelectDeviceSection::usbDevices, A::notInstalled);
    const auto wifiLine = missingDaemonText(SelectDeviceSection::wifiDevices, A::notRunning);
    // Set before the picker appears: the text stays empty until the lists start, then the Avahi
    // line appears.
    scripted->avahiDaemon = A::notRunning; // before the view shows: said once the lists start
    EXPECT_EQ(viewModel->daemonStatusText(), "");
    appear();
    EXPECT_EQ(viewModel->avahiDaemon(), A::notRunning);
    EXPECT_EQ(viewModel->daemonStatusText(), wifiLine);

    int before = changes;
    // The state is changed from another thread and that thread is joined. The picker's value still
    // changes only when the main queue runs.
    std::thread([&] { scripted->usbDaemon = A::notInstalled; }).join();
    EXPECT_EQ(viewModel->usbDaemon(), A::available) << "received on the main queue only";
    main->runUntilIdle();
    EXPECT_EQ(viewModel->usbDaemon(), A::notInstalled);
    // USB's line comes first, with a blank line between the two.
    EXPECT_EQ(viewModel->daemonStatusText(), usbLine + "\n\n" + wifiLine);
    EXPECT_GT(changes, before) << "the view is told";

    before = changes;
    // Publishing the state already shown notifies no one.
    scripted->usbDaemon = A::notInstalled;
    main->runUntilIdle();
    EXPECT_EQ(changes, before) << "the same state again changes nothing";

    scripted->avahiDaemon = A::available;
    main->runUntilIdle();
    EXPECT_EQ(viewModel->daemonStatusText(), usbLine);
    scripted->usbDaemon = A::available;
    main->runUntilIdle();
    EXPECT_EQ(viewModel->daemonStatusText(), "");

    // Hidden, the picker follows the daemons no more; shown again, it hears the state of now.
    viewModel->viewDidDisappear();
    scripted->usbDaemon = A::notRunning;
    main->runUntilIdle();
    EXPECT_EQ(viewModel->usbDaemon(), A::available);
    appear();
    EXPECT_EQ(viewModel->daemonStatusText(), missingDaemonText(SelectDeviceSection::usbDevices, A::notRunning));
}

// The real sources with no usbmux daemon behind their socket path: the picker says so, asks
// again every interval (writing one log line however often), lists the phones once a daemon
// comes, and says so again when it goes. Whether the program is installed is looked up in a
// folder of the test's.
TEST(PickerWithoutUSBMuxd, SaysSoUntilADaemonComesAndAgainWhenItGoes) {
    using A = DaemonAvailability;
    // The socket path lies in a fresh folder with nothing behind it. The program folder is one the
    // test controls, so installed or not depends only on the test.
    TestSupport::TempDir dir{"picker-no-usbmuxd"};
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope(main);
    SystemLog::MemoryRecorder log;
    const auto key = computerKey();
    SystemSelectDeviceOptions options;
    options.usbmuxSocketPath = dir.path("usbmuxd");
    options.usbmuxRetryInterval = std::chrono::milliseconds(200);
    options.daemonProgramFolders = {dir.path("sbin")};
    // The key pair comes from a fixed key, so the lists start without a keyring.
    options.keyPair = [&key]() -> std::expected<Noise::KeyPair, Foundation::Error> { return key.clone(); };
    auto sources = systemSelectDeviceSources(options);
    // Clearing the browser starter means Wi-Fi discovery never starts and only USB is exercised.
    sources.startBrowser = {}; // no Bonjour here: nothing goes out on the machine's network
    auto viewModel = SelectDeviceViewModel::make(std::move(sources));
    // Real time for the daemon's answers, virtual time for the retries.
    const auto driveUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (main->runUntil(done, std::chrono::milliseconds(20))) return true;
            main->advance(std::chrono::milliseconds(100));
        }
        return done();
    };
    // Counts log messages that start with the USB listing failure, under the log prefix the test
    // passes.
    const auto missingLines = [&] {
        int n = 0;
        for (const auto& m : log.messages("co.quillstream.")) n += m.starts_with("cannot list the USB phones") ? 1 : 0;
        return n;
    };

    viewModel->viewDidLoad();
    viewModel->viewWillAppear();
    // The program folder does not exist yet, so the daemon counts as not installed.
    ASSERT_TRUE(driveUntil([&] { return viewModel->usbDaemon() == A::notInstalled; }));
    EXPECT_EQ(viewModel->daemonStatusText(), missingDaemonText(SelectDeviceSection::usbDevices, A::notInstalled));

    // Installed but not running: the next try says so.
    std::filesystem::create_directories(dir.path("sbin"));
    // Any file named usbmuxd in the program folder counts as installed. The next retry then
    // reports not running, with one log line so far.
    std::ofstream(dir.path("sbin") + "/usbmuxd") << "#!/bin/sh\n";
    ASSERT_TRUE(driveUntil([&] { return viewModel->usbDaemon() == A::notRunning; }));
    EXPECT_EQ(missingLines(), 1) << "one line while the daemon stays away";

    // A fake daemon with phone 5 attached comes up on the same socket path. A later retry finds
    // it, clears the text and lists the phone.
    auto started = FakeUSBMuxd::Daemon::start(options.usbmuxSocketPath);
    ASSERT_TRUE(started) << started.error();
    auto daemon = std::move(*started);
    daemon->attach(5);
    ASSERT_TRUE(driveUntil([&] { return viewModel->usbDaemon() == A::available; }));
    EXPECT_EQ(viewModel->daemonStatusText(), "");
    ASSERT_TRUE(driveUntil([&] { return viewModel->connectedDevices().size() == 1; }));
    EXPECT_EQ(viewModel->connectedDevices()[0].deviceNumber, 5u);

    // The daemon goes (as usbmuxd does with the last phone unplugged): said again, logged again.
    daemon->detach(5);
    daemon.reset();
    ASSERT_TRUE(driveUntil([&] { return viewModel->usbDaemon() == A::notRunning; }));
    EXPECT_EQ(missingLines(), 2);

    // Hidden, the picker asks no more: a daemon that comes now hears nothing from it, however
    // many intervals go by.
    viewModel->viewDidDisappear();
    main->runUntilIdle();
    started = FakeUSBMuxd::Daemon::start(options.usbmuxSocketPath);
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    // Ten retry intervals, each with 30 ms of real time. A hidden picker that still asked would be
    // seen by the new daemon.
    for (int i = 0; i < 10; ++i) {
        main->advance(options.usbmuxRetryInterval);
        main->runUntil([] { return false; }, std::chrono::milliseconds(30));
    }
    // (A phone's device still listed may ask for its tunnel; the list is the listener's.)
    const auto listens = [&] {
        // A request counts as Listen only if its root holds a string "MessageType" equal to
        // "Listen". A missing root or a non-string value is skipped.
        return std::ranges::count_if(daemon->requests(), [](const FakeUSBMuxd::ReceivedRequest& request) {
            const auto* type = request.root ? (*request.root)["MessageType"] : nullptr;
            return type && type->string() && *type->string() == "Listen";
        });
    };
    EXPECT_EQ(listens(), 0);
    EXPECT_EQ(daemon->listenConnectionCount(), 0u);
    // The picker goes first and the queue drains while the daemon and the queue are still alive.
    viewModel.reset();
    main->runUntilIdle();
}

// The picker over the real sources, on a main queue with virtual time for the retries and real
// time for the daemon's answers.
struct RealSourcesPicker {
    // The retry interval and the key pair are always replaced, whatever was passed in. The key
    // sits in a shared_ptr held by the lambda, and each call hands out a clone. The queue, scope
    // and log are declared before `options`, so they exist while the sources are built.
    explicit RealSourcesPicker(SystemSelectDeviceOptions given) : options(std::move(given)) {
        options.usbmuxRetryInterval = std::chrono::milliseconds(200);
        options.keyPair = [key = std::make_shared<Noise::KeyPair>(computerKey())]()
            -> std::expected<Noise::KeyPair, Foundation::Error> { return key->clone(); };
        auto sources = systemSelectDeviceSources(options);
        sources.startBrowser = {}; // no Bonjour here: nothing goes out on the machine's network
        viewModel = SelectDeviceViewModel::make(std::move(sources));
        viewModel->viewDidLoad();
    }
    // The picker is freed and the queue drained in the body. The queue is still current here,
    // since members are destroyed only after the body ends.
    ~RealSourcesPicker() {
        viewModel.reset();
        main->runUntilIdle();
    }
    bool driveUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (main->runUntil(done, std::chrono::milliseconds(20))) return true;
            main->advance(std::chrono::milliseconds(100));
        }
        return done();
    }
    // Counts the USB listing failure lines in the log; the permission test expects one however
    // often it is asked.
    int failureLines() const {
        int n = 0;
        for (const auto& m : log.messages("co.quillstream.")) n += m.starts_with("cannot list the USB phones") ? 1 : 0;
        return n;
    }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    SystemLog::MemoryRecorder log;
    SystemSelectDeviceOptions options;
    std::shared_ptr<SelectDeviceViewModel> viewModel;
};

// What the picker says when usbmuxd's socket is there but cannot be used: which socket, why,
// and what to do, on two lines.
TEST(UsbmuxFailureText, SaysWhichSocketWhyAndWhatToDo) {
    // Wraps an errno code and its text in a POSIX-domain error, as a failed socket call gives.
    const auto posix = [](int code, const char* text) {
        return Foundation::Error(Foundation::NSError("NSPOSIXErrorDomain", code, text));
    };
    // The probe is called with a path and whether it is a folder. Here only the folder /var/run
    // fails.
    const auto lockedFolder = [](const std::string& path, bool folder) { return !folder || path != "/var/run"; };
    // Here every folder passes and only the socket itself fails.
    const auto lockedSocket = [](const std::string&, bool folder) { return folder; };
    struct Case {
        const char* name;
        Foundation::Error error;
        std::function<bool(const std::string&, bool)> probe;
        std::vector<std::string> says;
    };
    // EACCES is explained by whichever part the probe refuses: the folder or the socket. EPERM
    // points to a security policy. A reset or timeout reads as not answering, ENOTSOCK as the
    // wrong file, and any other error as unusable. Cases with no probe never need one. Each text
    // must have exactly one newline.
    const std::vector<Case> cases = {
        {"a folder on the way is closed",
         posix(EACCES, "Permission denied"),
         lockedFolder,
         {"not allowed to use usbmuxd's socket /var/run/usbmuxd", "may not enter the folder /var/run",
          "ls -ld /var/run"}},
        {"the socket is closed",
         posix(EACCES, "Permission denied"),
         lockedSocket,
         {"not allowed to use usbmuxd's socket /var/run/usbmuxd", "may not write to it", "ls -l /var/run/usbmuxd"}},
        {"a security policy says no",
         posix(EPERM, "Operation not permitted"),
         [](const std::string&, bool) { return true; },
         {"not allowed to use usbmuxd's socket /var/run/usbmuxd", "security policy", "journalctl"}},
        {"reset while starting",
         posix(ECONNRESET, "Connection reset by peer"),
         {},
         {"usbmuxd at /var/run/usbmuxd did not answer", "Connection reset by peer", "Trying again",
          "sudo systemctl restart usbmuxd"}},
        {"timed out", posix(ETIMEDOUT, "Connection timed out"), {}, {"did not answer", "Connection timed out"}},
        {"not a socket",
         posix(ENOTSOCK, "Socket operation on non-socket"),
         {},
         {"/var/run/usbmuxd is not usbmuxd's socket", "sudo systemctl restart usbmuxd"}},
        {"something else",
         Foundation::Error(Foundation::NSError("USBMux.ProtocolError", 2, "the request could not be encoded")),
         {},
         {"usbmuxd at /var/run/usbmuxd cannot be used", "could not be encoded", "sudo systemctl restart usbmuxd"}},
    };
    for (const auto& c : cases) {
        const auto text = usbmuxFailureText("/var/run/usbmuxd", c.error, c.probe);
        for (const auto& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(std::ranges::count(text, '\n'), 1) << c.name << ": " << text;
    }
}

// Permission denied on a real socket: the daemon is there, but a folder on the way does not let
// this user through (as root, the check runs as "nobody" in a process of its own, since root
// passes every folder). The picker says which socket and why, keeps asking (logging once), and
// once the folder lets the user through it lists the phone and the words go.
void permissionDeniedThenLetThrough() {
    // Runs in a child process, so failures are collected here and printed, and the exit code
    // carries the result instead of test assertions.
    std::vector<std::string> failures;
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
    };
    {
        TestSupport::TempDir dir{"picker-usbmuxd-denied"};
        const std::string folder = dir.path("locked");
        std::filesystem::create_directory(folder);
        auto started = FakeUSBMuxd::Daemon::start(folder + "/usbmuxd");
        // Exit code 2 separates a setup failure from a failed check, which exits with 1.
        if (!started) {
            std::fprintf(stderr, "no daemon: %s\n", started.error().c_str());
            std::_Exit(2);
        }
        auto daemon = std::move(*started);
        daemon->attach(7);
        // As usbmuxd leaves them: everyone may use the socket, and reach its folder.
        ::chmod((folder + "/usbmuxd").c_str(), 0666);
        ::chmod(dir.path().c_str(), 0755);
        // Root passes any folder, so the process becomes nobody. The folder is handed to nobody
        // first, while still root, so nobody can later change its mode back. Groups and the group
        // id are dropped before the user id, since they can no longer be changed once root is
        // given up.
        if (::geteuid() == 0) {
            constexpr uid_t nobody = 65534;
            if (::chown(folder.c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
                std::perror("cannot become nobody");
                std::_Exit(2);
            }
        }
        ::chmod(folder.c_str(), 0);

        SystemSelectDeviceOptions options;
        options.usbmuxSocketPath = folder + "/usbmuxd";
        RealSourcesPicker picker(options);
        picker.viewModel->viewWillAppear();
        check(picker.driveUntil([&] { return picker.viewModel->usbDaemon() == DaemonAvailability::failing; }),
              "the failure is said");
        const auto text = picker.viewModel->daemonStatusText();
        check(text.find("not allowed to use usbmuxd's socket " + options.usbmuxSocketPath) != std::string::npos &&
                  text.find("may not enter the folder " + folder) != std::string::npos,
              "which socket and why: " + text);
        // Five retry intervals, each with 30 ms of real time, check that repeated failures log one
        // line and keep the same text.
        for (int i = 0; i < 5; ++i) {
            picker.main->advance(picker.options.usbmuxRetryInterval);
            picker.main->runUntil([] { return false; }, std::chrono::milliseconds(30));
        }
        check(picker.failureLines() == 1,
              "one log line however often it is asked: " + std::to_string(picker.failureLines()));
        check(picker.viewModel->daemonStatusText() == text, "still said while it lasts");

        ::chmod(folder.c_str(), 0755);
        check(picker.driveUntil([&] { return picker.viewModel->connectedDevices().size() == 1; }),
              "asked again, and the phone is listed once the folder lets the user through");
        check(picker.viewModel->daemonStatusText().empty(),
              "the words go once the daemon answers: " + picker.viewModel->daemonStatusText());
        picker.viewModel->viewDidDisappear();
    }
    for (const auto& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
    // Exits with 0 only when no check failed, the code the death test expects.
    std::_Exit(failures.empty() ? 0 : 1);
}

TEST(PickerWithUSBMuxd, PermissionDeniedIsSaidAskedAgainAndGoesWhenLetThrough) {
    // The threadsafe style re-executes the test binary for the child. The child starts fresh, and
    // dropping to nobody stays inside it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any output on stderr, so only the exit code decides the result.
    EXPECT_EXIT(permissionDeniedThenLetThrough(), ::testing::ExitedWithCode(0), "");
}

// Each showing of the picker leaves one close callback on the daemon connection while it shows,
// and none once hidden, however often it is shown: the connection stays open between showings.
TEST(PickerWithUSBMuxd, ShowingAgainAddsNoCloseCallback) {
    TestSupport::TempDir dir{"picker-usbmuxd-reopen"};
    auto started = FakeUSBMuxd::Daemon::start(dir.path("usbmuxd"));
    ASSERT_TRUE(started) << started.error();
    auto daemon = std::move(*started);
    daemon->attach(3);
    SystemSelectDeviceOptions options;
    // The listener is passed in so the test can reach the same daemon connection the picker uses.
    options.listener = std::make_shared<USBMux::DeviceListener>(dir.path("usbmuxd"));
    RealSourcesPicker picker(options);
    std::optional<USBMux::ListenToken> token;
    for (int showing = 0; showing < 20; ++showing) {
        picker.viewModel->viewWillAppear();
        ASSERT_TRUE(picker.driveUntil([&] { return picker.viewModel->connectedDevices().size() == 1; }));
        // Asked on the first showing only: starting the shared listener again returns a token for
        // the connection already open, which is then kept for every later showing.
        if (!token) {
            auto open = options.listener->start(); // the open connection, not a new one
            ASSERT_TRUE(open) << open.error().localizedDescription();
            token = *open;
        }
        // This showing's callback is on the connection once its start has been answered.
        ASSERT_TRUE(picker.driveUntil([&] { return token->closeCallbackCount() >= 1; }));
        // Another 20 ms of real time lets any extra callback registration arrive, so the check for
        // exactly one is not premature.
        picker.main->runUntil([] { return false; }, std::chrono::milliseconds(20));
        EXPECT_EQ(token->closeCallbackCount(), 1u) << "showing " << showing;
        picker.viewModel->viewDidDisappear();
        picker.main->runUntilIdle();
        EXPECT_EQ(token->closeCallbackCount(), 0u) << "hidden after showing " << showing;
    }
    // Twenty showings must share a single Listen connection with the daemon.
    EXPECT_EQ(daemon->listenConnectionCount(), 1u) << "one Listen connection all along";
}

} // namespace
