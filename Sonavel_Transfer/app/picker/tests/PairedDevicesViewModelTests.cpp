// The paired-device window, its rows and the add-device sheet without Qt: the list follows a
// real store in a private folder; the sheet's pairing callback is called as the pairing module
// calls it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DeviceDiscovery/DeviceDiscovery.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "PeerConnectivity/InMemoryNetwork.hpp"
#include "picker/model/AddDeviceViewModel.hpp"
#include "picker/model/DeviceCell.hpp"
#include "picker/model/DiscoveryViewModel.hpp"
#include "picker/model/ManageDevicesViewModel.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using Device = PairedDeviceStorage::Device;

namespace {

// Builds a UUID whose last twelve digits are `n` zero-padded, so `uuid(7)` ends in "000000000007";
// the result of `fromString` is dereferenced without a check, and every caller here passes a small
// positive number that keeps the text a valid UUID.
Foundation::UUID uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *Foundation::UUID::fromString(text);
}

// Zero gives the searching line, one the singular form, and any larger count the plural; 11 covers
// a count of two digits, and `<< n` names the failing count.
TEST(DiscoveryText, CountsConnectedPhones) {
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "Searching for devices..."}, {1, "Found 1 device..."},    {2, "Found 2 devices..."},
        {3, "Found 3 devices..."},       {11, "Found 11 devices..."},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(discoveryText(n), text) << n;
}

// The pretty name wins only when present and non-empty; an empty or missing pretty name falls
// through to the host name, and a missing or empty host name falls through to the fixed text.
TEST(ComputerDisplayName, PrettyNameThenHostNameThenTheFallback) {
    EXPECT_EQ(computerDisplayName(std::string("Anna's Laptop"), std::string("anna-tp")), "Anna's Laptop");
    EXPECT_EQ(computerDisplayName(std::string(""), std::string("anna-tp")), "anna-tp");
    EXPECT_EQ(computerDisplayName(std::nullopt, std::string("anna-tp")), "anna-tp");
    EXPECT_EQ(computerDisplayName(std::nullopt, std::string("")), "Sonavel Transfer macOS");
    EXPECT_EQ(computerDisplayName(std::nullopt, std::nullopt), "Sonavel Transfer macOS");
    // The overload without arguments reads the running machine's names, which differ from host to
    // host, so only non-emptiness is checked.
    EXPECT_FALSE(computerDisplayName().empty());
}

// A cell holds an optional phone and a removal callback; `handleRemoveDevice` hands the held phone
// to the callback only when there is one, and the outcome never changes the row.
TEST(DeviceCell, ShowsItsPhoneAndHandsItToTheRemoval) {
    DeviceCell cell;
    int calls = 0;
    // Called before any phone or callback is set: it must simply return.
    cell.handleRemoveDevice(); // never set, no phone: nothing
    cell.setDevice(Device{uuid(1), "Kitchen Phone", {"u", "d"}});
    EXPECT_EQ(cell.state.title, "Kitchen Phone");
    // A second `setDevice` replaces the first phone and the title with it.
    cell.setDevice(Device{uuid(2), "Den Phone", {"u2", "d2"}});
    EXPECT_EQ(cell.state.title, "Den Phone");
    cell.handleRemoveDevice(); // the default removal does nothing

    std::vector<Device> removed;
    // This removal fails with a write error, so the test can check that a failure leaves the row
    // untouched.
    cell.removeDevice = [&](const Device& d) -> std::expected<void, PairedDeviceStorage::Error> {
        ++calls;
        removed.push_back(d);
        return std::unexpected(PairedDeviceStorage::Error{DiskCacheError::Kind::writeFailed, 5, "disk full"});
    };
    // The state is copied here so it can be compared after the failed removal.
    const auto before = cell.state;
    cell.handleRemoveDevice();
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], (Device{uuid(2), "Den Phone", {"u2", "d2"}}));
    EXPECT_EQ(cell.state, before) << "a failed removal leaves the row as it was";
    // After the failed removal `device()` still gives the phone that was handed over.
    EXPECT_EQ(cell.device(), removed[0]);

    cell.setDevice(std::nullopt);
    cell.handleRemoveDevice();
    EXPECT_EQ(calls, 1) << "a row without a phone removes nothing";
}

// Records what the window asks of its view: each reload's animation flag in order, the sheets
// begun, and the sheets ended by address; `inWindow` answers `isInWindow`, and when it is false
// the window neither shows nor ends sheets.
struct FakeEffects : ManageDevicesEffects {
    bool inWindow = true;
    std::vector<bool> reloads;
    std::vector<std::shared_ptr<AddDeviceViewModel>> begun;
    std::vector<AddDeviceViewModel*> ended;
    bool isInWindow() const override { return inWindow; }
    void reloadData(bool animated) override { reloads.push_back(animated); }
    void beginAddDeviceSheet(const std::shared_ptr<AddDeviceViewModel>& sheet) override { begun.push_back(sheet); }
    void endAddDeviceSheet(AddDeviceViewModel& sheet) override { ended.push_back(&sheet); }
};

// Counts the sheet's callbacks; when it has a store it also notes the store's size at the moment
// of `added`, which shows whether the phone was stored before the owner heard of it.
struct RecordingOwner : AddDeviceWindowDelegate {
    int added = 0, cancelled = 0;
    std::vector<std::size_t> listedWhenAdded;
    std::shared_ptr<PairedDeviceStorage> storage;
    void addDeviceWindowControllerDidAddDevice(AddDeviceViewModel&) override {
        ++added;
        if (storage) listedWhenAdded.push_back(storage->devices().size());
    }
    void addDeviceWindowControllerDidCancel(AddDeviceViewModel&) override { ++cancelled; }
};

class PairedDevicesTest : public ::testing::Test {
protected:
    // Runs what the tests left queued while the fixture's store, network and effects still live.
    void TearDown() override { main->runUntilIdle(); }

    // Each call returns a closure holding its own copy of the shared store pointer and always
    // succeeding, so the window and every sheet see the same store.
    PairedDeviceStorageProvider provider() {
        auto s = storage;
        return [s]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> { return s; };
    }
    // Each sheet gets a fixed display name, the in-memory network, a defaults file in the test's
    // folder and a console that drops its text.
    std::shared_ptr<AddDeviceViewModel> makeSheet() {
        AddDeviceOptions options;
        options.storage = provider();
        options.displayName = "Test Computer";
        options.discoveryEnvironment.network = network;
        options.discoveryEnvironment.defaults =
            std::make_shared<DeviceDiscovery::FileDefaults>(dir.path("defaults.json"));
        options.discoveryEnvironment.console = [](const std::string&) {};
        return AddDeviceViewModel::make(std::move(options));
    }
    // `makeAddDevice` calls `makeSheet` on every press, so each press gets a fresh sheet; the
    // effects are set after `make`, before any view call.
    std::shared_ptr<ManageDevicesViewModel> makeWindow() {
        ManageDevicesOptions options;
        options.storage = provider();
        options.makeAddDevice = [this] { return makeSheet(); };
        auto window = ManageDevicesViewModel::make(std::move(options));
        window->setEffects(effects);
        return window;
    }
    std::vector<std::string> names(const ManageDevicesViewModel& window) {
        std::vector<std::string> list;
        for (const auto& d : window.devices()) list.push_back(d.name);
        return list;
    }

    // Member order matters: the queue is made first and `scope` makes it current for everything
    // built after it, and members are destroyed in reverse, so the scope ends before the queue.
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    TestSupport::TempDir dir{"picker-store"};
    // The result of `make` is dereferenced directly, so the fixture relies on a store being
    // creatable in "SavedDevices" under the temporary folder.
    std::shared_ptr<PairedDeviceStorage> storage = *PairedDeviceStorage::make(dir.path() / "SavedDevices");
    std::shared_ptr<PeerConnectivity::InMemoryNetwork> network = PeerConnectivity::InMemoryNetwork::create();
    std::shared_ptr<FakeEffects> effects = std::make_shared<FakeEffects>();
};

TEST_F(PairedDevicesTest, TheListFollowsTheStoreThroughAddsAndRemovals) {
    ASSERT_TRUE(storage->add(uuid(1), "Kitchen", {"u1", "d1"}));
    auto window = makeWindow();
    window->viewWillAppear();
    // `viewWillAppear` reloads at once without animation; the store's contents come through only
    // once the queue runs, as a second, animated reload.
    EXPECT_EQ(effects->reloads, std::vector<bool>{false});
    main->runUntilIdle();
    EXPECT_EQ(names(*window), std::vector<std::string>{"Kitchen"});
    EXPECT_EQ(effects->reloads, (std::vector<bool>{false, true}));

    ASSERT_TRUE(storage->add(uuid(2), "Den", {"u2", "d2"}));
    ASSERT_TRUE(storage->add(uuid(3), "Kitchen", {"u3", "d3"}));
    main->runUntilIdle();
    // The rows are ordered by name, not by when they were added: "Den" (added second) comes first,
    // and the second "Kitchen" was stored as "Kitchen 2", so the identifiers read 2, 1, 3.
    EXPECT_EQ(names(*window), (std::vector<std::string>{"Den", "Kitchen", "Kitchen 2"}));
    EXPECT_EQ(window->rowIdentifiers(), (std::vector<Foundation::UUID>{uuid(2), uuid(1), uuid(3)}));

    // A row's remove button removes its phone without asking; the list follows the store.
    auto cell = window->makeCell(uuid(1));
    EXPECT_EQ(cell.state.title, "Kitchen");
    // A stored phone's row hides the subtitle and shows its remove button.
    EXPECT_TRUE(cell.state.subtitleHidden);
    EXPECT_FALSE(cell.state.buttonHidden);
    cell.handleRemoveDevice();
    main->runUntilIdle();
    EXPECT_EQ(names(*window), (std::vector<std::string>{"Den", "Kitchen 2"}));
    EXPECT_FALSE(storage->contains(uuid(1)));

    // `makeCell` returns a cell by value, and its removal reaches the store even though the cell
    // is a temporary.
    for (auto id : {uuid(2), uuid(3)}) window->makeCell(id).handleRemoveDevice();
    main->runUntilIdle();
    EXPECT_TRUE(window->devices().empty());
    EXPECT_TRUE(window->rowIdentifiers().empty());
    EXPECT_EQ(effects->reloads.back(), true);

    // A row whose phone has just left has no phone and removes nothing.
    auto gone = window->makeCell(uuid(2));
    EXPECT_FALSE(gone.device());
    gone.handleRemoveDevice();
}

// A second `viewWillAppear` must reload without adding a second store subscription: one store
// change after it gives exactly one animated reload.
TEST_F(PairedDevicesTest, ShowingTheWindowAgainReloadsWithoutAnimationAndKeepsFollowing) {
    auto window = makeWindow();
    window->viewWillAppear();
    main->runUntilIdle();
    window->viewWillAppear();
    main->runUntilIdle();
    effects->reloads.clear();
    ASSERT_TRUE(storage->add(uuid(4), "Hall", {"u", "d"}));
    main->runUntilIdle();
    EXPECT_EQ(effects->reloads, std::vector<bool>{true}) << "one subscription, not two";
    EXPECT_EQ(names(*window), std::vector<std::string>{"Hall"});
}

TEST_F(PairedDevicesTest, TheAddDeviceSheetsLifeCycle) {
    auto window = makeWindow();
    window->viewWillAppear();
    // `inWindow` is true, so the press makes a sheet and passes it to `beginAddDeviceSheet`.
    window->handleAddDeviceButton();
    ASSERT_EQ(effects->begun.size(), 1u);
    auto sheet = window->addDeviceWindowController();
    ASSERT_EQ(effects->begun[0], sheet);
    // The window makes itself the sheet's delegate, so the sheet's outcome comes back through the
    // window's own callbacks.
    EXPECT_EQ(sheet->delegate().get(), window.get());

    // Cancel ends the sheet and leaves the list alone; the next press makes a fresh sheet.
    effects->reloads.clear();
    // Cancel asks the view to end the sheet but does not reload; the window keeps the sheet until
    // `addDeviceSheetDidEnd`.
    window->addDeviceWindowControllerDidCancel(*sheet);
    EXPECT_EQ(effects->ended, std::vector<AddDeviceViewModel*>{sheet.get()});
    EXPECT_TRUE(effects->reloads.empty());
    window->addDeviceSheetDidEnd();
    EXPECT_FALSE(window->addDeviceWindowController());
    window->handleAddDeviceButton();
    ASSERT_EQ(effects->begun.size(), 2u);
    EXPECT_NE(effects->begun[1], sheet);

    // A stored phone: reload with animation, then the sheet ends.
    window->addDeviceWindowControllerDidAddDevice(*effects->begun[1]);
    EXPECT_EQ(effects->reloads, std::vector<bool>{true});
    EXPECT_EQ(effects->ended.size(), 2u);

    // Without a window the sheet is made but not shown, and nothing ends a sheet.
    effects->inWindow = false;
    window->handleAddDeviceButton();
    EXPECT_TRUE(window->addDeviceWindowController());
    EXPECT_EQ(effects->begun.size(), 2u);
    // With no window, neither callback ends a sheet, so the count stays at the two from before.
    window->addDeviceWindowControllerDidCancel(*window->addDeviceWindowController());
    window->addDeviceWindowControllerDidAddDevice(*window->addDeviceWindowController());
    EXPECT_EQ(effects->ended.size(), 2u);
}

TEST_F(PairedDevicesTest, APairedPhoneIsStoredOnceUnderItsNameAndTheOwnerEndsTheSheet) {
    auto sheet = makeSheet();
    auto owner = std::make_shared<RecordingOwner>();
    owner->storage = storage;
    sheet->setDelegate(owner);
    // The pairing callback stores only while this predicate returns true.
    sheet->setShownAsSheet([] { return true; });
    // Discovery announces the computer under `options.displayName`.
    EXPECT_EQ(sheet->deviceDiscovery()->peerId().displayName(), "Test Computer");

    // The callback stores the phone under its peer name, then tells the owner; `listedWhenAdded`
    // holding 1 shows that order.
    sheet->deviceDiscovery(PeerConnectivity::PeerID("Anna's Phone"), uuid(7), {"user-7", "device-7"});
    EXPECT_EQ(owner->added, 1);
    EXPECT_EQ(owner->listedWhenAdded, std::vector<std::size_t>{1}) << "stored before the owner hears of it";
    ASSERT_TRUE(storage->contains(uuid(7)));
    EXPECT_EQ(storage->devices()[0], (Device{uuid(7), "Anna's Phone", {"user-7", "device-7"}}));

    // The same phone again: nothing stored, the sheet stays open.
    sheet->deviceDiscovery(PeerConnectivity::PeerID("Anna's Phone"), uuid(7), {"other", "other"});
    EXPECT_EQ(owner->added, 1);
    EXPECT_EQ(storage->devices().size(), 1u);
    EXPECT_EQ(storage->devices()[0].token.user, "user-7");

    // Another phone of the same name gets a name of its own.
    sheet->deviceDiscovery(PeerConnectivity::PeerID("Anna's Phone"), uuid(8), {"user-8", "device-8"});
    EXPECT_EQ(owner->added, 2);
    EXPECT_EQ(storage->devices()[1].name, "Anna's Phone 2");
}

TEST_F(PairedDevicesTest, ThePairingCallbackWhenSomethingIsMissing) {
    struct Case {
        const char* what;
        bool shown;
        bool owner;
        bool storeFails;
        bool stored;
        int added;
    };
    const std::vector<Case> cases = {
        {"everything there", true, true, false, true, 1},
        {"no owner: stored, the sheet stays open", true, false, false, true, 0},
        {"not shown as a sheet: not stored", false, true, false, false, 0},
        {"the store fails: nothing, the sheet stays open", true, true, true, false, 0},
    };
    // Ids start at 101 and each case gets the next one, apart from the small numbers used by the
    // other tests; each case also has its own folder and store.
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempDir folder{"picker-case"};
        auto caseStorage = *PairedDeviceStorage::make(folder.path());
        if (c.storeFails) {
            // The store's folder is replaced by a file: every write fails.
            std::filesystem::remove_all(folder.path() / PairedDeviceStorage::storeName);
            std::ofstream(folder.path() / PairedDeviceStorage::storeName) << "not a folder";
        }
        AddDeviceOptions options;
        options.storage =
            [caseStorage]() -> std::expected<std::shared_ptr<PairedDeviceStorage>, PairedDeviceStorage::Error> {
            return caseStorage;
        };
        options.displayName = "Test Computer";
        options.discoveryEnvironment.network = network;
        options.discoveryEnvironment.defaults =
            std::make_shared<DeviceDiscovery::FileDefaults>(dir.path("defaults.json"));
        auto sheet = AddDeviceViewModel::make(options);
        // The owner is made even when it is not set, so its counts can still be read as zero.
        auto owner = std::make_shared<RecordingOwner>();
        if (c.owner) sheet->setDelegate(owner);
        sheet->setShownAsSheet([shown = c.shown] { return shown; });
        const auto id = uuid(++n);
        sheet->deviceDiscovery(PeerConnectivity::PeerID("Phone"), id, {"u", "d"});
        EXPECT_EQ(caseStorage->contains(id), c.stored);
        EXPECT_EQ(owner->added, c.added);

        // Cancel reaches the owner only when the sheet is shown and has one.
        sheet->handleCancelButton();
        // `handleCancelButton` reaches the owner only when the predicate says shown and an owner
        // is set.
        EXPECT_EQ(owner->cancelled, c.shown && c.owner ? 1 : 0);
    }
}

TEST_F(PairedDevicesTest, TheDiscoveryLineCountsConnectedPhones) {
    auto sheet = makeSheet();
    auto discovery = sheet->deviceDiscovery();
    // `deviceDiscovery()` makes the discovery once and returns the same object on every later
    // call.
    EXPECT_EQ(sheet->deviceDiscovery(), discovery) << "made once";
    DiscoveryViewModel view(discovery);
    int changes = 0;
    view.onChange = [&] { ++changes; };
    EXPECT_EQ(view.text(), "Searching for devices...");
    using DD = DeviceDiscovery::DeviceDiscovery;
    std::vector<std::shared_ptr<DD::Device>> phones;
    for (const auto* name : {"A", "B", "C"})
        phones.push_back(std::make_shared<DD::Device>(PeerConnectivity::PeerID(name)));
    // Each assignment to `devices` fires `onChange` once; reading `text()` does not, so three
    // assignments give three changes.
    discovery->devices = {phones[0]};
    EXPECT_EQ(view.text(), "Found 1 device...");
    discovery->devices = phones;
    EXPECT_EQ(view.text(), "Found 3 devices...");
    discovery->devices = std::vector<std::shared_ptr<DD::Device>>{};
    EXPECT_EQ(view.text(), "Searching for devices...");
    EXPECT_EQ(changes, 3);
}

} // namespace
