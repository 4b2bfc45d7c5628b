// The Wi-Fi road over a real Avahi daemon. Each test process runs inside a network and mount
// namespace of its own (scripts/avahi-netns.sh: loopback only, a private message bus and Avahi
// daemon), so no mDNS packet reaches the machine's interfaces. Where no namespace can be made,
// the tests skip and say why.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakePhone.hpp"
#include "Foundation/Data.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/Multipart.hpp"
#include "SonavelConnect/RequestError.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "Sonavel_Transfer/wifi/BonjourBrowser.hpp"
#include "Sonavel_Transfer/wifi/WiFiDevice.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceClient.hpp"
#include "Sonavel_Transfer/wifi/WiFiDeviceDiscovery.hpp"
#include "TestSupport/AvahiCrowd.hpp"
#include "TestSupport/AvahiNamespace.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/KeyPairs.hpp"
#include "TestSupport/Process.hpp"
#include "TestSupport/SendAndWait.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"

using namespace Sonavel_Transfer;
using SonavelConnect::ClientRequest;
using SonavelConnect::RequestError;
namespace M = SonavelConnectModels;

namespace {

// Path to the namespace script. TheDaemonStoppedUnderARunningBrowser calls it with its stop and
// start options to stop and restart the namespace's daemon.
const std::string netnsScript = std::string(SONAVEL_SOURCE_DIR) + "/scripts/avahi-netns.sh";

using TestSupport::ChildProcess;

// Fixture with a manual main queue, one key pair for all discoveries, and the devices found by the
// tests.
class WiFiAvahiTest : public ::testing::Test {
protected:
    // An empty reason means a namespace is available. Otherwise the test is skipped with the
    // reason shown.
    void SetUp() override {
        if (const auto why = TestSupport::whyNoAvahiNamespace(); !why.empty()) GTEST_SKIP() << why;
    }
    // Devices are released before the discovery, then the queue is drained, so work they posted
    // while ending still runs.
    void TearDown() override {
        devices.clear();
        discovery.reset();
        main->runUntilIdle();
    }

    // The key-pair provider hands out a clone of the fixture's key pair on each call. Starting the
    // browser is what begins discovery.
    std::shared_ptr<WiFiDeviceDiscovery> startDiscovery() {
        discovery = WiFiDeviceDiscovery::make(
            [this]() -> std::expected<Noise::KeyPair, Foundation::Error> { return keyPair.clone(); });
        discovery->browser().start();
        return discovery;
    }
    // The listed device of that name, once the list shows it.
    std::shared_ptr<WiFiDevice> waitForDevice(const std::string& name) {
        // Matches on the browsed service name, not the device's name, which may change to the
        // phone's own name once info arrives. If several devices match, the last one in the list
        // wins, and nothing matching within 20 seconds gives null.
        std::shared_ptr<WiFiDevice> found;
        main->runUntil(
            [&] {
                for (const auto& d : discovery->devices()) {
                    if (std::get<ServiceEndpoint>(d->browserResult().endpoint).name() == name) found = d;
                }
                return found != nullptr;
            },
            std::chrono::seconds(20));
        if (found) devices.push_back(found);
        return found;
    }
    // Drives the main queue until the predicate holds on the current list, for up to 20 seconds.
    bool waitUntilListed(const std::function<bool(const WiFiDeviceDiscovery::DeviceList&)>& done) {
        return main->runUntil([&] { return done(discovery->devices()); }, std::chrono::seconds(20));
    }
    static bool lists(const WiFiDeviceDiscovery::DeviceList& list, const std::string& name) {
        return std::ranges::any_of(list, [&](const auto& d) {
            return d->name() == name || std::get<ServiceEndpoint>(d->browserResult().endpoint).name() == name;
        });
    }

    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent scope{main};
    Noise::KeyPair keyPair = TestSupport::newKeyPair();
    std::shared_ptr<WiFiDeviceDiscovery> discovery;
    std::vector<std::shared_ptr<WiFiDevice>> devices;
};

// Starts a fake phone inside this process with the given key file. On failure it records a
// non-fatal failure and returns null, so callers must check the result.
std::unique_ptr<FakePhone::Phone> startPhone(const std::filesystem::path& keyFile) {
    FakePhone::Options options;
    options.keyFile = keyFile;
    auto phone = FakePhone::Phone::start(options);
    if (!phone) ADD_FAILURE() << phone.error();
    return phone ? std::move(*phone) : nullptr;
}

} // namespace

TEST_F(WiFiAvahiTest, AnAnnouncedFakePhoneIsFoundAndASongSentToItArrivesByteIdentical) {
    TestSupport::TempDir dir;
    // Listening on port 0 lets the system choose the port. The phone names itself "Fake Kitchen"
    // but announces the service as "Kitchen".
    ChildProcess phone({FAKE_PHONE_BINARY, "--listen", "127.0.0.1:0", "--store", (dir.path() / "store").string(),
                        "--name", "Fake Kitchen", "--announce", "Kitchen"});
    // Browsing starts only after the phone reports that its announcement is up.
    const auto announced = phone.waitForLineStartingWith("announced ");
    ASSERT_TRUE(announced) << announced.error();

    startDiscovery();
    auto device = waitForDevice("Kitchen");
    ASSERT_TRUE(device) << "the announced phone was not listed";
    // The identifier is built from the full service name: instance, type and domain.
    EXPECT_EQ(device->identifier(), "WiFiDevice_Kitchen._snvl-connect._tcp.local");
    EXPECT_EQ(discovery->devices().size(), 1u) << "one phone, one device";

    // Avahi's own browser sees the same service.
    const auto browsed = TestSupport::run("timeout 10 avahi-browse -rpt _snvl-connect._tcp");
    EXPECT_NE(browsed.output.find(";Kitchen;_snvl-connect._tcp;local;"), std::string::npos) << browsed.output;

    // A whole transfer through the found device.
    using Status = SonavelConnect::TransferTask::Status;
    // Two full chunks plus 1234 bytes, written with seeded random bytes so that a lost or
    // reordered chunk shows.
    std::string bytes(2 * SonavelConnect::multipartFileChunkSize + 1234, '\0');
    std::mt19937 random(5353);
    for (auto& c : bytes) c = static_cast<char>(random());
    const auto path = dir.path() / "wifi-song.mp3";
    std::ofstream(path, std::ios::binary) << bytes;
    const auto url = Foundation::URL::fileURL(path.string());
    auto task = SonavelConnect::TransferTask::makeWithSyncProvider<M::Song_V0>(
        "wifi-song", "wifi-song.mp3", "",
        [url]() -> std::expected<SonavelConnect::DataProvider<M::Song_V0>, Foundation::Error> {
            M::Song_V0 song;
            song.identifier = "wifi-song";
            song.title = "Over the air";
            return SonavelConnect::DataProvider<M::Song_V0>{url, std::string(M::Song_V0::containerType), song,
                                                            std::nullopt, std::nullopt};
        });
    auto manager = SonavelConnect::TransferManager::make(device);
    manager->addTasks({task});
    ASSERT_TRUE(main->runUntil([&] { return SonavelConnect::TransferTask::isFinished(task->status()); }));
    ASSERT_EQ(task->status(), Status::success) << (task->error() ? task->error()->localizedDescription() : "");
    // The name from "/v0/info" replaces the service name as the device's name.
    EXPECT_EQ(device->name(), "Fake Kitchen"); // the phone's own name, from "/v0/info"

    // The phone keeps each song under the hex form of its identifier.
    std::ifstream in(dir.path() / "store" / "songs" / Foundation::Data::fromString("wifi-song").hexString() /
                         "audio.mp3",
                     std::ios::binary);
    ASSERT_TRUE(in) << "nothing stored";
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(stored.size(), bytes.size());
    EXPECT_TRUE(stored == bytes) << "stored bytes differ";
    // Released before TearDown drains the queue.
    manager.reset();
}

TEST_F(WiFiAvahiTest, PublishedRemovedAndPublishedAgainOnAnotherPort) {
    TestSupport::TempDir dir;
    // Both phones use one key file, so they present the same identity on two different ports.
    auto first = startPhone(dir.path() / "phone.key");
    auto second = startPhone(dir.path() / "phone.key"); // the same phone app, restarted on another port
    ASSERT_TRUE(first && second);
    const auto firstPort = std::to_string(first->endpoint().port);
    const auto secondPort = std::to_string(second->endpoint().port);

    startDiscovery();
    // The service is published separately from the phones, and it points at the first phone's
    // port.
    auto publisher = std::make_unique<ChildProcess>(
        std::vector<std::string>{"avahi-publish", "-s", "Pantry", "_snvl-connect._tcp", firstPort});
    auto device = waitForDevice("Pantry");
    ASSERT_TRUE(device);
    const auto browsed = TestSupport::run("timeout 10 avahi-browse -rpt _snvl-connect._tcp");
    // The parsable line also carries the namespace's host name, the loopback address and the first
    // port.
    EXPECT_NE(browsed.output.find(";Pantry;_snvl-connect._tcp;local;sonavel-netns.local;127.0.0.1;" + firstPort + ";"),
              std::string::npos)
        << browsed.output;
    auto outcome = TestSupport::sendAndWait(device->client(), ClientRequest::info());
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error()->debugDescription();

    // Killing the publisher removes the phone from the list.
    publisher->stop();
    ASSERT_TRUE(waitUntilListed([](const auto& list) { return list.empty(); }))
        << "still listed after the publisher ended";

    // Published again with another port: listed again, and the device's next request goes there.
    first.reset();
    publisher = std::make_unique<ChildProcess>(
        std::vector<std::string>{"avahi-publish", "-s", "Pantry", "_snvl-connect._tcp", secondPort});
    ASSERT_TRUE(waitUntilListed([&](const auto& list) {
        return list.size() == 1 && list[0]->browserResult().resolved &&
               list[0]->browserResult().resolved->port == second->endpoint().port;
    })) << "not listed with the new port";
    // Same service name, same identifier, whether or not the listed device is the same object.
    EXPECT_EQ(discovery->devices()[0]->identifier(), device->identifier());
    // The device found before the removal still reaches the phone: its client resolves the service
    // afresh and finds the new port.
    outcome = TestSupport::sendAndWait(device->client(), ClientRequest::info());
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error()->debugDescription();
    auto listed = discovery->devices()[0];
    outcome = TestSupport::sendAndWait(listed->client(), ClientRequest::info());
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error()->debugDescription();
}

TEST_F(WiFiAvahiTest, APortChangeOfAListedServiceIsAChangeOfItsDevice) {
    TestSupport::TempDir dir;
    auto first = startPhone(dir.path() / "phone.key");
    auto second = startPhone(dir.path() / "phone.key");
    ASSERT_TRUE(first && second);

    startDiscovery();
    ChildProcess publisher(
        {"avahi-publish", "-s", "Office", "_snvl-connect._tcp", std::to_string(first->endpoint().port)});
    auto device = waitForDevice("Office");
    ASSERT_TRUE(device);
    // Waits for a resolved result, so the client captured next belongs to a device that has
    // already resolved the first port.
    ASSERT_TRUE(waitUntilListed([&](const auto&) { return device->browserResult().resolved.has_value(); }));
    const auto clientBefore = device->client();

    // The phone app restarts on another port: its announcement is withdrawn and the same name
    // published again at once. Whether the browser sees that as one change or as a removal and
    // an addition is Avahi's timing; either way one device for the name is listed, on the new port.
    publisher.stop();
    ChildProcess again(
        {"avahi-publish", "-s", "Office", "_snvl-connect._tcp", std::to_string(second->endpoint().port)});
    ASSERT_TRUE(waitUntilListed([&](const auto& list) {
        return list.size() == 1 && list[0]->browserResult().resolved &&
               list[0]->browserResult().resolved->port == second->endpoint().port;
    }));
    // Released only once the new port is listed; the request below can then succeed only at the
    // second phone.
    first.reset();
    auto listed = discovery->devices()[0];
    auto outcome = TestSupport::sendAndWait(listed->client(), ClientRequest::info());
    ASSERT_TRUE(outcome.isSuccess()) << outcome.error()->debugDescription();
    // A replaced device would have its own client. Only when the same device stays listed must its
    // client be unchanged.
    if (listed == device) {
        EXPECT_EQ(listed->client(), clientBefore) << "one client per service: it finds the new port itself";
    }
}

TEST_F(WiFiAvahiTest, AServiceWhoseAddressAnswersNothingFailsAfterFiveSeconds) {
    // The address to publish comes from the environment, and the test fails if that variable is
    // not set.
    const char* voidAddress = std::getenv("SONAVEL_AVAHI_NETNS_VOID");
    ASSERT_TRUE(voidAddress);
    // Publishes an address record tying void.local to that address. The service below is published
    // on that host, port 4000.
    ChildProcess address({"avahi-publish", "-a", "-R", "void.local", voidAddress});
    ChildProcess service({"avahi-publish", "-s", "-H", "void.local", "Silent", "_snvl-connect._tcp", "4000"});
    startDiscovery();
    auto device = waitForDevice("Silent");
    ASSERT_TRUE(device);
    ASSERT_TRUE(waitUntilListed([&](const auto&) {
        return device->browserResult().resolved && !device->browserResult().resolved->addresses.empty();
    }));
    // Resolution gives exactly the published address and no other.
    EXPECT_EQ(device->browserResult().resolved->addresses, std::vector<std::string>{voidAddress});

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = TestSupport::sendAndWait(device->client(), ClientRequest::info());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome.error());
    EXPECT_TRUE(outcome.error()->isConnectionError(RequestError::Kind::timeout)) << outcome.error()->debugDescription();
    // At least 4.5 seconds, leaving half a second of slack below the five-second deadline.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    // Late by up to a few seconds only when a loaded machine runs the timer late; the
    // outcome above says it was the five-second deadline that ended the request.
    EXPECT_LE(took, std::chrono::milliseconds(9000));
}

TEST_F(WiFiAvahiTest, TheDaemonStoppedUnderARunningBrowser) {
    BonjourBrowser browser;
    std::mutex mutex;
    std::vector<BonjourBrowser::State> states;
    std::optional<Foundation::Error> lastError;
    std::vector<BrowseChange::Kind> kinds;
    // The browser calls both handlers from its own threads, so everything they record is guarded
    // by the mutex.
    browser.setStateUpdateHandler([&](BonjourBrowser::State s, const std::optional<Foundation::Error>& e) {
        std::lock_guard lock(mutex);
        states.push_back(s);
        if (e) lastError = e;
    });
    browser.setBrowseResultsChangedHandler([&](const BrowseChanges& changes) {
        std::lock_guard lock(mutex);
        for (const auto& c : changes) kinds.push_back(c.kind);
    });
    // Evaluates the condition under the mutex, polling for up to 20 seconds.
    const auto holds = [&](const std::function<bool()>& condition) {
        return TestSupport::waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return condition();
            },
            std::chrono::seconds(20));
    };
    const auto listed = [&] { return browser.browseResults().size(); };

    ChildProcess publisher({"avahi-publish", "-s", "Garage", "_snvl-connect._tcp", "4242"});
    browser.start();
    ASSERT_TRUE(holds([&] { return !states.empty() && states.back() == BonjourBrowser::State::ready; }));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return listed() == 1; }, std::chrono::seconds(20)));

    // The script stops the namespace's daemon while the browser is running.
    ASSERT_EQ(TestSupport::run(netnsScript + " --stop-avahi").status, 0);
    // Losing the daemon moves the browser to waiting. It reports an error with the discovery error
    // domain, and the last change removes the listed service.
    ASSERT_TRUE(holds([&] { return states.back() == BonjourBrowser::State::waiting; })) << "the loss was not reported";
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(lastError);
        EXPECT_EQ(lastError->nsError().domain, "Sonavel_Transfer.ServiceDiscoveryError");
        EXPECT_EQ(kinds.back(), BrowseChange::Kind::removed);
    }
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(browser.state(), BonjourBrowser::State::waiting);

    // With no daemon at all: a browser started now waits, and a resolve fails at once.
    BonjourBrowser late;
    std::atomic<int> lateState{-1};
    // Records only the latest state, as an integer in an atomic, because it is read from the test
    // thread.
    late.setStateUpdateHandler(
        [&](BonjourBrowser::State s, const std::optional<Foundation::Error>&) { lateState = static_cast<int>(s); });
    late.start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return lateState == static_cast<int>(BonjourBrowser::State::waiting); }));
    // With the daemon down, the resolve must answer within three seconds, and with an error rather
    // than an address.
    auto resolver = ServiceResolver::avahi();
    ASSERT_TRUE(resolver);
    TestSupport::Waiter<ServiceResolver::Result> answer;
    auto request =
        resolver->resolve(ServiceEndpoint("Garage", connectServiceType, connectServiceDomain), answer.callback());
    const auto resolved = answer.wait(std::chrono::seconds(3));
    ASSERT_TRUE(resolved);
    ASSERT_FALSE(resolved->has_value());
    EXPECT_EQ(resolved->error().nsError().domain, "Sonavel_Transfer.ServiceDiscoveryError");
    resolver.reset();

    // avahi-publish ends with the daemon; the service comes back with a new one.
    publisher.stop();
    ASSERT_EQ(TestSupport::run(netnsScript + " --start-avahi").status, 0);
    ChildProcess again({"avahi-publish", "-s", "Garage", "_snvl-connect._tcp", "4242"});
    // The running browser returns to ready and finds the service again, without being restarted.
    ASSERT_TRUE(holds([&] { return states.back() == BonjourBrowser::State::ready; })) << "browsing did not start again";
    ASSERT_TRUE(TestSupport::waitUntil([&] { return listed() == 1; }, std::chrono::seconds(30)))
        << "the service was not found again";

    // A browser started while no daemon existed also becomes ready once one comes, and it lists
    // the service.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return lateState == static_cast<int>(BonjourBrowser::State::ready); }))
        << "a browser started without a daemon did not start browsing once it came";
    EXPECT_TRUE(TestSupport::waitUntil([&] { return late.browseResults().size() == 1; }));

    // The cancelled state is both readable at once and the last state passed to the handler.
    browser.cancel();
    EXPECT_EQ(browser.state(), BonjourBrowser::State::cancelled);
    std::lock_guard lock(mutex);
    EXPECT_EQ(states.back(), BonjourBrowser::State::cancelled);
}

TEST_F(WiFiAvahiTest, UpdatesThatArriveAfterTheDiscoveryIsGoneDoNothing) {
    ChildProcess publisher({"avahi-publish", "-s", "Cellar", "_snvl-connect._tcp", "4343"});
    startDiscovery();
    // The browser has seen the phone; its update waits on the main queue, which has not run.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return discovery->browser().browseResults().size() == 1; },
                                       std::chrono::seconds(20)));
    std::weak_ptr<WiFiDeviceDiscovery> watch = discovery;
    // Dropping the only strong reference must destroy the discovery at once, even with its update
    // still queued.
    discovery.reset();
    EXPECT_TRUE(watch.expired()) << "a pending update must not keep the discovery alive";
    // The queued update now runs with its discovery gone.
    main->runUntilIdle();
}

TEST_F(WiFiAvahiTest, TheResolverOfTheClientsFindsAnAnnouncedPhone) {
    auto resolver = ServiceResolver::avahi();
    ASSERT_TRUE(resolver);
    TestSupport::TempDir dir;
    ChildProcess phone({FAKE_PHONE_BINARY, "--listen", "127.0.0.1:0", "--store", (dir.path() / "store").string(),
                        "--announce", "Hall"});
    const auto listening = phone.waitForLineStartingWith("listening on ");
    ASSERT_TRUE(listening) << listening.error();
    const auto announced = phone.waitForLineStartingWith("announced ");
    ASSERT_TRUE(announced) << announced.error();
    TestSupport::Waiter<ServiceResolver::Result> answer;
    // Type and domain are given with trailing dots here, while other tests use the named
    // constants.
    auto request = resolver->resolve(ServiceEndpoint("Hall", "_snvl-connect._tcp.", "local."), answer.callback());
    const auto result = answer.wait();
    ASSERT_TRUE(result && result->has_value()) << (result ? result->error().localizedDescription() : "");
    EXPECT_EQ((*result)->addresses, std::vector<std::string>{"127.0.0.1"});
    // The resolved port must equal the one the phone printed when it started listening.
    EXPECT_EQ("listening on 127.0.0.1:" + std::to_string((*result)->port), *listening);
    EXPECT_EQ((*result)->hostName, "sonavel-netns.local");
}

namespace {

using TestSupport::AvahiCrowd;
using TestSupport::threadCount;

} // namespace

TEST_F(WiFiAvahiTest, ACrowdOfAnnouncedServicesCostsNoThreadsAndListsAtMostTheLimit) {
    constexpr int announced = 200;
    const auto limit = WiFiDeviceDiscovery::defaultListLimit;
    // Port 9 on loopback refuses: every device's info request fails at once, as for services
    // that only announce themselves.
    AvahiCrowd crowd;
    startDiscovery();
    // The baseline thread count is taken only after the browser is ready, so threads started by
    // browsing itself are not counted as crowd cost.
    ASSERT_TRUE(
        waitUntilListed([&](const auto&) { return discovery->browser().state() == BonjourBrowser::State::ready; }));
    const auto before = threadCount();
    ASSERT_TRUE(crowd.announce("Crowd", announced, 9));

    std::size_t most = before;
    // Samples the thread count and returns false, so runUntil keeps running the queue, and
    // sampling, until its time limit.
    const auto watch = [&] {
        most = std::max(most, threadCount());
        return false;
    };
    ASSERT_TRUE(main->runUntil(
        [&] {
            watch();
            // Waits until the browser sees all 200 services, not only the listed devices.
            return discovery->browser().browseResults().size() == announced;
        },
        std::chrono::seconds(60)))
        << discovery->browser().browseResults().size() << " found";
    // A few seconds of the listed devices' polling (one info request a second each).
    for (int second = 0; second < 4; ++second) {
        main->advance(std::chrono::seconds(1));
        // Runs the queue for half a second after each tick, sampling threads the whole time.
        main->runUntil(watch, std::chrono::milliseconds(500));
    }
    // Only the limit's worth of results become devices. The rest wait: with 200 announced, 200
    // minus the limit remain in waitingResults.
    EXPECT_EQ(discovery->foundDevices().size(), limit);
    EXPECT_EQ(discovery->devices().size(), limit);
    EXPECT_EQ(discovery->waitingResults().size(), announced - limit);
    // The process's shared loops and worker pool may start now; nothing grows with the crowd.
    EXPECT_LE(most, before + 24) << "threads before the crowd: " << before;
    RecordProperty("threadsBeforeTheCrowd", static_cast<int>(before));
    RecordProperty("mostThreadsWithTheCrowd", static_cast<int>(most));
}

TEST_F(WiFiAvahiTest, AServiceOfBothFamiliesResolvesToBothAndIsReachedOnEither) {
    auto resolver = ServiceResolver::avahi();
    ASSERT_TRUE(resolver);
    // Two address records for one host name, one IPv4 and one IPv6, so the service resolves to
    // both.
    ChildProcess v4({"avahi-publish", "-a", "-R", "dual.local", "127.0.0.1"});
    ChildProcess v6({"avahi-publish", "-a", "-R", "dual.local", "::1"});
    TestSupport::TempDir dir;
    const auto keyFile = dir.path() / "phone.key";
    // The phone listens on one family only, once on each; the other address refuses.
    for (const char* listenOn : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(listenOn);
        FakePhone::Options options;
        options.host = listenOn;
        options.keyFile = keyFile;
        auto phone = FakePhone::Phone::start(options);
        ASSERT_TRUE(phone) << phone.error();
        const auto port = std::to_string((*phone)->endpoint().port);
        // Gives "Dual 4" for the IPv4 pass and "Dual 6" for the IPv6 pass.
        const std::string name = std::string("Dual ") + (std::string(listenOn) == "::1" ? "6" : "4");
        ChildProcess service({"avahi-publish", "-s", "-H", "dual.local", name, "_snvl-connect._tcp", port});

        std::vector<std::string> addresses;
        // Up to 40 tries 250 ms apart, about ten seconds in all, because the second address may
        // appear in results later than the first.
        for (int i = 0; i < 40 && addresses.size() < 2; ++i) {
            TestSupport::Waiter<ServiceResolver::Result> answer;
            auto request =
                resolver->resolve(ServiceEndpoint(name, connectServiceType, connectServiceDomain), answer.callback());
            const auto result = answer.wait();
            if (result && result->has_value()) addresses = (*result)->addresses;
            if (addresses.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        std::ranges::sort(addresses);
        EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));

        // The device starts from an unresolved browse result and resolves through the given
        // resolver. Six requests must all succeed even though one of its two addresses refuses.
        auto device = WiFiDevice::make(
            BrowseResult{ServiceEndpoint(name, connectServiceType, connectServiceDomain), std::nullopt},
            keyPair.clone(), resolver);
        devices.push_back(device);
        for (int i = 0; i < 6; ++i) {
            const auto outcome = TestSupport::sendAndWait(device->client(), ClientRequest::info());
            EXPECT_TRUE(outcome.isSuccess()) << outcome.error()->debugDescription();
        }
    }
}

// All the tests run through this call, which per the file's header comment places the process
// inside its own namespace.
int main(int argc, char** argv) { return TestSupport::runTestsInAvahiNamespace(argc, argv); }
