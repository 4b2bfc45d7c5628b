// WiFiDevice and WeakBox: identity from the browse result, reconnecting, the weak holder; and
// the discovery's handling of browse updates on the main queue.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "Sonavel_Transfer/usb/USBDevice.hpp"
#include "Sonavel_Transfer/base/WeakBox.hpp"
#include "Sonavel_Transfer/wifi/WiFiDevice.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceClient.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceDiscovery.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"
#include "WiFiFixtures.hpp"

using namespace Sonavel_Transfer::CoreFixtures;
using Sonavel_Transfer::WiFiDevice;
using Sonavel_Transfer::WiFiDeviceClient;
using Sonavel_Transfer::WiFiDeviceDiscovery;
using DeviceList = WiFiDeviceDiscovery::DeviceList;

namespace {

// Fixture that makes a manual main queue current for each test, gives every device a resolver that
// always fails, and records each device it makes or a discovery lists, so TearDown can check that
// none outlives its owners.
class WiFiDeviceTest : public ::testing::Test {
protected:
    // The order matters: strong references go first (kept, the subscription, the discovery), and
    // only then is the main queue run. A device that ends on the main queue expires only while
    // runUntil drives it, so checking the weak pointers without running the queue would fail.
    void TearDown() override {
        // Devices end on the main queue, once their last request has ended.
        for (const auto& d : kept) watched.push_back(d);
        // Without this clear the fixture itself would keep every device alive and the wait below
        // could never succeed.
        kept.clear();
        // Cancelled before the discovery is released, so the callback, which captures this, is not
        // called after this point.
        everyListed.cancel();
        discovery.reset();
        EXPECT_TRUE(main->runUntil([&] {
            return std::ranges::all_of(watched, [](const auto& w) { return w.expired(); });
        })) << "a device outlived its owners";
    }
    // Each device gets a fresh key pair and the failing resolver. Keeping it in kept holds it for
    // the whole test even if the caller drops its pointer; TearDown then waits for it to end.
    std::shared_ptr<WiFiDevice> make(BrowseResult result) {
        auto device = WiFiDevice::make(std::move(result), TestSupport::newKeyPair(), resolver);
        kept.push_back(device);
        return device;
    }
    // The key provider clones the one fixture key pair on every call, so each listed device
    // carries the same public key, as checked for Office below. The subscription adds every device
    // of every published list to watched; a device seen in several lists is watched more than
    // once, which all_of tolerates.
    std::shared_ptr<WiFiDeviceDiscovery> makeDiscovery() {
        discovery = WiFiDeviceDiscovery::make(
            [this]() -> std::expected<Noise::KeyPair, Foundation::Error> { return keyPair.clone(); },
            WiFiDeviceDiscovery::Options{.resolver = resolver});
        // Every device the discovery ever lists is waited for at the end.
        everyListed = discovery->foundDevicesPublisher().subscribe([this](const DeviceList& list) {
            for (const auto& d : list) watched.push_back(d);
        });
        return discovery;
    }

    // Declared before scope: members are built in declaration order, so main exists when
    // ScopedCurrent takes it, and scope is destroyed before main.
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    // Nothing on the network here: every connection attempt fails at once.
    std::shared_ptr<ScriptedResolver> resolver = [] {
        auto r = std::make_shared<ScriptedResolver>();
        r->fail();
        return r;
    }();
    Noise::KeyPair keyPair = TestSupport::newKeyPair();
    std::vector<std::shared_ptr<WiFiDevice>> kept;
    std::vector<std::weak_ptr<WiFiDevice>> watched;
    Foundation::Cancellable everyListed;
    std::shared_ptr<WiFiDeviceDiscovery> discovery;
};

// std::get throws std::bad_variant_access if a listed device has a host-and-port endpoint, so this
// is only used on lists built from service results.
std::vector<std::string> names(const DeviceList& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(std::get<ServiceEndpoint>(d->browserResult().endpoint).name());
    return out;
}

} // namespace

// The identifier is "WiFiDevice_" followed by name.type.domain, with trailing dots dropped. For
// example, "_snvl-connect._tcp." and "local." give the same identifier as
// serviceResult("Kitchen"). Dots inside the name are kept, and a resolved address or port never
// enters it.
TEST_F(WiFiDeviceTest, IdentityFromTheServiceEndpoint) {
    struct Case {
        BrowseResult result;
        const char* name;
        const char* identifier;
    };
    const std::vector<Case> cases{
        {serviceResult("Kitchen"), "Kitchen", "WiFiDevice_Kitchen._snvl-connect._tcp.local"},
        {BrowseResult{ServiceEndpoint("Kitchen", "_snvl-connect._tcp.", "local."), std::nullopt}, "Kitchen",
         "WiFiDevice_Kitchen._snvl-connect._tcp.local"},
        {serviceResult("Anna's iPhone", at("10.0.0.7", 4000)), "Anna's iPhone",
         "WiFiDevice_Anna's iPhone._snvl-connect._tcp.local"},
        {BrowseResult{ServiceEndpoint("Büro.Phone", "_snvl-connect._tcp", "example.org"), std::nullopt}, "Büro.Phone",
         "WiFiDevice_Büro.Phone._snvl-connect._tcp.example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto device = make(c.result);
        EXPECT_EQ(device->name(), c.name);
        EXPECT_EQ(device->identifier(), c.identifier);
        // These are the values of a device that has not yet talked to its phone: it is not
        // authenticated, its app name is unknown, and its disk space is -1.
        EXPECT_TRUE(device->canReconnect());
        EXPECT_FALSE(device->isAuthenticated());
        EXPECT_EQ(device->appName(), "unknown");
        EXPECT_EQ(device->availableDiskSpace(), -1);
        EXPECT_EQ(device->browserResult(), c.result);
        // The client is built from the browse endpoint, not from the resolved address, so a later
        // change of address needs no new client.
        const auto client = std::dynamic_pointer_cast<WiFiDeviceClient>(device->client());
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->endpoint(), c.result.endpoint);
        EXPECT_EQ(client->eventLoopGroup(), Foundation::EventLoopGroup::shared()) << "a phone costs no thread";
        EXPECT_EQ(client->keyPair().publicKey, device->keyPair().publicKey);
    }
    // The same service seen again (another interface, another browse) gives an equal identifier.
    EXPECT_EQ(make(serviceResult("Kitchen"))->identifier(),
              make(serviceResult("Kitchen", at("10.0.0.9", 1)))->identifier());
}

// Devices with a host-and-port endpoint have no service name to build an identity from.
TEST_F(WiFiDeviceTest, OtherEndpointsGetTheFallbackNameAndANewUUID) {
    // "WiFiDevice_" and a 36-character upper-case UUID.
    const auto isUUIDIdentifier = [](const std::string& text) {
        const std::string prefix = "WiFiDevice_";
        if (!text.starts_with(prefix) || text.size() != prefix.size() + 36) return false;
        for (std::size_t i = 0; i < 36; ++i) {
            const char c = text[prefix.size() + i];
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        }
        return true;
    };
    // a and b have equal endpoints but still get different identifiers, because each device draws
    // its own UUID.
    auto a = make(BrowseResult{HostPortEndpoint{"127.0.0.1", 1}, std::nullopt});
    auto b = make(BrowseResult{HostPortEndpoint{"127.0.0.1", 1}, std::nullopt});
    for (const auto& device : {a, b}) {
        EXPECT_EQ(device->name(), "Wi-Fi Device");
        EXPECT_TRUE(isUUIDIdentifier(device->identifier())) << device->identifier();
        EXPECT_EQ(device->identifier(), "WiFiDevice_" + device->uuid().uuidString());
        EXPECT_TRUE(device->canReconnect());
    }
    EXPECT_NE(a->identifier(), b->identifier());
}

// canReconnect depends on the device type, not on the client: a plain TransferDevice wrapping a
// WiFiDeviceClient still answers false.
TEST_F(WiFiDeviceTest, OnlyWiFiDevicesReconnect) {
    TestSupport::TempDir dir;
    auto plain = SonavelConnect::TransferDevice::make(
        std::make_shared<WiFiDeviceClient>(HostPortEndpoint{"127.0.0.1", 9}, keyPair.clone(), resolver), "Plain",
        "plain");
    auto usb = Sonavel_Transfer::USBDevice::make(USBMux::Device{1, {}}, keyPair.clone(), dir / "usbmuxd");
    EXPECT_FALSE(plain->canReconnect());
    EXPECT_FALSE(usb->canReconnect());
    EXPECT_TRUE(make(serviceResult("Kitchen"))->canReconnect());
    // Runs whatever the devices queued on the main queue at creation before the test ends them.
    main->runUntilIdle();
    // The devices' first status requests may still be connecting on a loaded machine: end them
    // before the test does, as a program does before it exits.
    for (const auto& device : {plain, std::static_pointer_cast<SonavelConnect::TransferDevice>(usb)}) {
        // cancelAll only asks the requests to stop. Waiting for requestsPending to reach zero
        // makes sure none is still running when the fixture tears down.
        device->client()->cancelAll();
        EXPECT_TRUE(TestSupport::waitUntil([&] { return device->client()->requestsPending() == 0; }));
    }
}

TEST_F(WiFiDeviceTest, WeakBoxEmptiesWhenTheDeviceGoes) {
    auto device = make(serviceResult("Kitchen"));
    Sonavel_Transfer::WeakBox<SonavelConnect::TransferDevice> box(device);
    EXPECT_EQ(box.wrappedValue(), device);
    std::weak_ptr<WiFiDevice> watch = device;
    // Leaves the local pointer as the only strong reference, so the reset below is what lets the
    // device end on the main queue.
    kept.clear();
    device.reset();
    EXPECT_TRUE(main->runUntil([&] { return watch.expired(); })) << "the box must not keep the device alive";
    EXPECT_EQ(box.wrappedValue(), nullptr);
}

// A subscription first receives the current list, which is empty here. After that, each applied
// change that is handled publishes once: two adds in one call give 1 + 2 = 3 lists.
TEST_F(WiFiDeviceTest, AddedRemovedAndIgnoredChanges) {
    auto d = makeDiscovery();
    std::vector<DeviceList> found;
    auto subscription = d->foundDevicesPublisher().subscribe([&](const DeviceList& l) { found.push_back(l); });
    ASSERT_EQ(found.size(), 1u); // the current, empty list
    EXPECT_TRUE(found[0].empty());

    // Added: appended in the order of the change set, one publication each.
    d->applyBrowseChanges(
        {BrowseChange::added(serviceResult("Kitchen")), BrowseChange::added(serviceResult("Office"))});
    EXPECT_EQ(names(d->foundDevices()), (std::vector<std::string>{"Kitchen", "Office"}));
    EXPECT_EQ(found.size(), 3u);
    d->applyBrowseChanges({BrowseChange::added(serviceResult("Garage"))});
    EXPECT_EQ(names(d->foundDevices()), (std::vector<std::string>{"Kitchen", "Office", "Garage"}));
    EXPECT_EQ(names(d->devices()), names(d->foundDevices()));
    const auto office = d->foundDevices()[1];
    EXPECT_EQ(office->identifier(), "WiFiDevice_Office._snvl-connect._tcp.local");
    EXPECT_EQ(office->keyPair().publicKey, keyPair.publicKey);

    // An equal result added again keeps the listed device: one phone, one row.
    const auto before = found.size();
    // Results are matched by service, not by resolved address, so Office at another address is not
    // a new device and nothing is published.
    d->applyBrowseChanges({BrowseChange::added(serviceResult("Office", at("10.0.0.8", 4000)))});
    EXPECT_EQ(names(d->foundDevices()), (std::vector<std::string>{"Kitchen", "Office", "Garage"}));
    EXPECT_EQ(d->foundDevices()[1], office);
    EXPECT_EQ(found.size(), before);

    // Kinds the discovery does not handle change nothing.
    d->applyBrowseChanges({BrowseChange::identical(serviceResult("Office"))});
    EXPECT_EQ(found.size(), before);

    // Removed: every equal result goes, the rest keep their order, one publication.
    d->applyBrowseChanges({BrowseChange::removed(serviceResult("Office", at("10.9.9.9", 1)))});
    EXPECT_EQ(names(d->foundDevices()), (std::vector<std::string>{"Kitchen", "Garage"}));
    EXPECT_EQ(found.size(), before + 1);
    EXPECT_EQ(names(d->devices()), (std::vector<std::string>{"Kitchen", "Garage"}));

    // A removed result that matches nothing still publishes the (unchanged) list once.
    d->applyBrowseChanges({BrowseChange::removed(serviceResult("Nowhere"))});
    EXPECT_EQ(found.size(), before + 2);
    EXPECT_EQ(names(found.back()), (std::vector<std::string>{"Kitchen", "Garage"}));
}

// Traced in order: Kitchen, Office; Kitchen removed leaves Office; Kitchen added again goes after
// Office; then Garage; Kitchen removed again leaves Office, Garage.
TEST_F(WiFiDeviceTest, OneUpdateAppliesItsChangesInOrder) {
    auto d = makeDiscovery();
    d->applyBrowseChanges({BrowseChange::added(serviceResult("Kitchen")), BrowseChange::added(serviceResult("Office")),
                           BrowseChange::removed(serviceResult("Kitchen")),
                           BrowseChange::added(serviceResult("Kitchen")), BrowseChange::added(serviceResult("Garage")),
                           BrowseChange::removed(serviceResult("Kitchen"))});
    EXPECT_EQ(names(d->foundDevices()), (std::vector<std::string>{"Office", "Garage"}));
}

TEST_F(WiFiDeviceTest, ChangedKeepsTheDeviceAndItsClient) {
    auto d = makeDiscovery();
    d->applyBrowseChanges({BrowseChange::added(serviceResult("Kitchen", at("10.0.0.7", 4000))),
                           BrowseChange::added(serviceResult("Office"))});
    std::vector<DeviceList> shown;
    // devicesPublisher, unlike foundDevicesPublisher, also republishes when a listed device
    // changes; here it delivers the current list once on subscribe.
    auto subscription = d->devicesPublisher().subscribe([&](const DeviceList& l) { shown.push_back(l); });
    const auto kitchen = d->foundDevices()[0];
    const auto office = d->foundDevices()[1];
    const auto oldClient = kitchen->client();
    const auto officeClient = office->client();
    std::weak_ptr<SonavelConnect::ConnectClient> oldWatch = oldClient;

    // A changed result updates the device in place: it keeps its position, identifier, name and
    // client, and only browserResult takes the new address and port.
    d->applyBrowseChanges({BrowseChange::changed(serviceResult("Kitchen", at("10.0.0.7", 4000)),
                                                 serviceResult("Kitchen", at("10.0.0.8", 4001)))});
    ASSERT_EQ(d->foundDevices().size(), 2u);
    EXPECT_EQ(d->foundDevices()[0], kitchen); // same object, same place
    EXPECT_EQ(kitchen->identifier(), "WiFiDevice_Kitchen._snvl-connect._tcp.local");
    EXPECT_EQ(kitchen->name(), "Kitchen");
    ASSERT_TRUE(kitchen->browserResult().resolved);
    EXPECT_EQ(kitchen->browserResult().resolved->port, 4001);
    // One client per service: it resolves the service before every connection, so the new
    // address and port are found without a new one.
    EXPECT_EQ(kitchen->client(), oldClient);
    const auto newClient = std::dynamic_pointer_cast<WiFiDeviceClient>(kitchen->client());
    ASSERT_NE(newClient, nullptr);
    EXPECT_EQ(newClient->endpoint(), kitchen->browserResult().endpoint);
    EXPECT_EQ(newClient->keyPair().publicKey, kitchen->keyPair().publicKey);
    EXPECT_EQ(office->client(), officeClient);
    EXPECT_EQ(shown.size(), 1u) << "a change of a service is not a change of the list";

    // A changed result that matches no device changes nothing.
    d->applyBrowseChanges(
        {BrowseChange::changed(serviceResult("Nowhere"), serviceResult("Nowhere", at("10.0.0.9", 1)))});
    EXPECT_EQ(names(d->foundDevices()), (std::vector<std::string>{"Kitchen", "Office"}));
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(WiFiDeviceTest, DevicesRepublishWhenADeviceChanges) {
    auto d = makeDiscovery();
    d->applyBrowseChanges(
        {BrowseChange::added(serviceResult("Kitchen")), BrowseChange::added(serviceResult("Office"))});
    std::vector<DeviceList> shown;
    auto subscription = d->devicesPublisher().subscribe([&](const DeviceList& l) { shown.push_back(l); });
    ASSERT_EQ(shown.size(), 1u);
    // The status change alone republishes the whole list, in the same order.
    d->foundDevices()[1]->setStatus(SonavelConnect::ConnectionStatus::connecting);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(names(shown[1]), (std::vector<std::string>{"Kitchen", "Office"}));

    // A device no longer listed is no longer watched, and the discovery does not keep it.
    auto office = d->foundDevices()[1];
    // After removal the discovery stops watching Office: its status change below publishes
    // nothing, while the local pointer keeps it alive.
    d->applyBrowseChanges({BrowseChange::removed(serviceResult("Office"))});
    const auto count = shown.size();
    office->setStatus(SonavelConnect::ConnectionStatus::disconnected);
    EXPECT_EQ(shown.size(), count);
}

// The result is stored in the fixture's discovery so TearDown releases it. With no key pair, no
// device can be built, and the added service is dropped.
TEST_F(WiFiDeviceTest, AKeyProviderThatFailsListsNothing) {
    discovery = WiFiDeviceDiscovery::make(
        []() -> std::expected<Noise::KeyPair, Foundation::Error> {
            return std::unexpected(Foundation::Error(Foundation::NSError("Test.Keys", 7, "no key store")));
        },
        WiFiDeviceDiscovery::Options{.resolver = resolver});
    discovery->applyBrowseChanges({BrowseChange::added(serviceResult("Kitchen"))});
    EXPECT_TRUE(discovery->foundDevices().empty());
}

// Both d and the fixture's discovery must be released. The listed device is held only weakly here,
// so it must end too once the discovery goes.
TEST_F(WiFiDeviceTest, TheDiscoveryGoesWithItsLastOwner) {
    auto d = makeDiscovery();
    d->applyBrowseChanges({BrowseChange::added(serviceResult("Kitchen"))});
    std::weak_ptr<WiFiDeviceDiscovery> watch = d;
    std::weak_ptr<WiFiDevice> device = d->foundDevices()[0];
    d.reset();
    discovery.reset();
    EXPECT_TRUE(main->runUntil([&] { return watch.expired() && device.expired(); }));
}

// With a limit of 64, announcing 0..99 lists 0..63 and leaves 36 waiting, with one "left out"
// line. Adding 100..149 grows the wait to 86 without another line.
TEST_F(WiFiDeviceTest, PastTheListLimitServicesWaitAndOneLineTellsOfEachEpisode) {
    SystemLog::MemoryRecorder recorder;
    auto d = makeDiscovery();
    const auto limit = WiFiDeviceDiscovery::defaultListLimit;
    ASSERT_EQ(limit, 64u);
    const auto name = [](std::size_t i) { return "Phone " + std::to_string(i); };
    const auto announce = [&](std::size_t from, std::size_t to) {
        BrowseChanges changes;
        for (auto i = from; i < to; ++i) changes.push_back(BrowseChange::added(serviceResult(name(i))));
        d->applyBrowseChanges(changes);
    };
    // Counts the recorded messages of the subsystem checked here that contain "left out".
    const auto leftOutLines = [&] {
        std::size_t count = 0;
        for (const auto& message : recorder.messages("co.quillstream")) {
            if (message.find("left out") != std::string::npos) ++count;
        }
        return count;
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < limit; ++i) expected.push_back(name(i));

    announce(0, 100);
    EXPECT_EQ(names(d->foundDevices()), expected);
    EXPECT_EQ(d->waitingResults().size(), 100 - limit);
    EXPECT_EQ(leftOutLines(), 1u);
    announce(100, 150); // the same episode: no further line
    EXPECT_EQ(d->foundDevices().size(), limit);
    EXPECT_EQ(leftOutLines(), 1u);

    // A listed service goes: the first one waiting takes the free place, at the end.
    d->applyBrowseChanges({BrowseChange::removed(serviceResult(name(3)))});
    // Removing Phone 3 promotes the first waiting service, Phone 64, which is appended at the end
    // rather than put in the freed slot.
    expected.erase(expected.begin() + 3);
    expected.push_back(name(limit));
    EXPECT_EQ(names(d->foundDevices()), expected);
    // A waiting service that goes is forgotten; one that changes waits with its new result.
    d->applyBrowseChanges(
        {BrowseChange::removed(serviceResult(name(limit + 1))),
         BrowseChange::changed(serviceResult(name(limit + 2)), serviceResult(name(limit + 2), at("10.0.0.2", 4000)))});
    // There were 86 waiting. Phone 64 was promoted and Phone 65 removed, leaving 84, which is 150
    // - 64 - 2. Phone 66 is now first and keeps its place with its changed port, 4000.
    EXPECT_EQ(d->waitingResults().size(), 150 - limit - 2);
    ASSERT_TRUE(d->waitingResults()[0].resolved);
    EXPECT_EQ(d->waitingResults()[0].resolved->port, 4000);

    // Every service goes: the episode ends; a new crowd starts a new one, with one more line.
    BrowseChanges gone;
    for (std::size_t i = 0; i < 150; ++i) gone.push_back(BrowseChange::removed(serviceResult(name(i))));
    // Emptying both lists ends the episode. The next batch of 65 services, one more than the
    // limit, leaves one waiting and logs a second line.
    d->applyBrowseChanges(gone);
    EXPECT_TRUE(d->foundDevices().empty());
    EXPECT_TRUE(d->waitingResults().empty());
    EXPECT_EQ(leftOutLines(), 1u);
    announce(200, 200 + limit + 1);
    EXPECT_EQ(d->foundDevices().size(), limit);
    EXPECT_EQ(leftOutLines(), 2u);
}

// With a list limit of 2 and a waiting limit of 3, P0 and P1 are listed, P2 to P4 wait, and P5 to
// P9 are dropped. The subscription is set up here by hand, as in makeDiscovery, so that TearDown
// also waits for these devices.
TEST_F(WiFiDeviceTest, TheWaitingListIsBoundedToo) {
    discovery = WiFiDeviceDiscovery::make(
        [this]() -> std::expected<Noise::KeyPair, Foundation::Error> { return keyPair.clone(); },
        WiFiDeviceDiscovery::Options{.resolver = resolver, .listLimit = 2, .waitingLimit = 3});
    everyListed = discovery->foundDevicesPublisher().subscribe([this](const DeviceList& list) {
        for (const auto& d : list) watched.push_back(d);
    });
    BrowseChanges changes;
    for (int i = 0; i < 10; ++i) changes.push_back(BrowseChange::added(serviceResult("P" + std::to_string(i))));
    discovery->applyBrowseChanges(changes);
    EXPECT_EQ(names(discovery->foundDevices()), (std::vector<std::string>{"P0", "P1"}));
    std::vector<std::string> waiting;
    for (const auto& r : discovery->waitingResults()) waiting.push_back(std::get<ServiceEndpoint>(r.endpoint).name());
    EXPECT_EQ(waiting, (std::vector<std::string>{"P2", "P3", "P4"}));
    // Removing both listed services promotes waiting results in their order: P2, then P3.
    discovery->applyBrowseChanges(
        {BrowseChange::removed(serviceResult("P0")), BrowseChange::removed(serviceResult("P1"))});
    EXPECT_EQ(names(discovery->foundDevices()), (std::vector<std::string>{"P2", "P3"}));
}
