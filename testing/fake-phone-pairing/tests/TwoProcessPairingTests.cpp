// The computer's discovery session in this process pairs with fake-phone-pairing running as a
// second process, over the Unix-socket peer-to-peer layer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "DeviceDiscovery/DeviceDiscovery.hpp"
#include "Foundation/ManualMainQueue.hpp"
#include "PeerConnectivity/UnixSocketNetwork.hpp"
#include "TestSupport/ChildProcess.hpp"

namespace {

using DD = DeviceDiscovery::DeviceDiscovery;
using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::ExitStatus;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/dd-pairing-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

struct Recorder : DeviceDiscovery::DeviceDiscoveryDelegate {
    std::vector<std::tuple<std::string, Foundation::UUID, DeviceDiscovery::PushToken>> pairings;
    void deviceDiscovery(const PeerConnectivity::PeerID& peer, const Foundation::UUID& id,
                         const DeviceDiscovery::PushToken& token) override {
        pairings.emplace_back(peer.displayName(), id, token);
    }
};

TEST(TwoProcessPairing, TheDelegateReceivesThePhonesIdentifierAndTokenPair) {
    TempDir dir;
    const std::string rendezvous = dir.path + "/rendezvous";
    const std::string phoneId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    ChildProcess phone({FAKE_PHONE_PAIRING, "--rendezvous", rendezvous, "--name", "Test Phone", "--identifier", phoneId,
                        "--user", "user-token-1", "--device", "device-token-2", "--ack", "ack-3", "--once"});

    // The main queue of this test: work posted from the network's strand, run by the test thread.
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    std::mutex consoleMutex;
    std::vector<std::string> console;
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(rendezvous);
    auto defaults = std::make_shared<DeviceDiscovery::FileDefaults>(dir.path + "/defaults.json");
    auto discovery = DD::create("Test Mac", DD::pairingServiceType,
                                {network, defaults, main,
                                 [&](const std::string& line) {
                                     std::lock_guard lock(consoleMutex);
                                     console.push_back(line);
                                 },
                                 std::chrono::seconds(60)});
    auto delegate = std::make_shared<Recorder>();
    discovery->setDelegate(delegate);
    // Every list the session shows, as it shows it: the phone pairs and leaves on its own time, so
    // one turn of the queue may hold both its listing and its leaving.
    std::vector<std::vector<std::string>> lists;
    auto watch = discovery->devices.subscribe([&](const auto& devices) {
        std::vector<std::string> names;
        for (const auto& device : devices) names.push_back(device->displayName());
        lists.push_back(std::move(names));
    });
    discovery->startBrowsing();

    ASSERT_TRUE(main->runUntil([&] { return !delegate->pairings.empty(); })) << "no pairing";
    const auto& [name, id, token] = delegate->pairings[0];
    EXPECT_EQ(name, "Test Phone");
    EXPECT_EQ(id.uuidString(), phoneId);
    EXPECT_EQ(token, (DeviceDiscovery::PushToken{"user-token-1", "device-token-2"}));

    // The phone checked the acknowledgement, said so and left.
    EXPECT_EQ(phone.wait().value_or(ExitStatus{}), ExitStatus::exited(0)) << phone.output();
    const std::string output = phone.output();
    EXPECT_NE(output.find("pairing request from " + discovery->deviceId().uuidString()), std::string::npos) << output;
    EXPECT_NE(output.find("paired with " + discovery->deviceId().uuidString() + " ack=ack-3"), std::string::npos)
        << output;

    // Its leaving ends the session and takes it off the list: listed once, alone, then gone.
    ASSERT_TRUE(main->runUntil([&] { return discovery->devices.value().empty() && lists.size() > 1; }));
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{}, {"Test Phone"}, {}}));
    EXPECT_EQ(delegate->pairings.size(), 1u);
    EXPECT_EQ(DeviceDiscovery::FileDefaults(dir.path + "/defaults.json").string(DD::defaultsKey),
              discovery->deviceId().uuidString());
    discovery.reset();
    network.reset();
    std::lock_guard lock(consoleMutex);
    EXPECT_NE(std::find(console.begin(), console.end(), "connected"), console.end());
}

TEST(TwoProcessPairing, APhoneThatDeclinesIsNeverListed) {
    TempDir dir;
    const std::string rendezvous = dir.path + "/rendezvous";
    ChildProcess phone({FAKE_PHONE_PAIRING, "--rendezvous", rendezvous, "--decline"});

    // The main queue of this test: work posted from the network's strand, run by the test thread.
    auto main = std::make_shared<Foundation::ManualMainQueue>();
    std::mutex consoleMutex;
    std::vector<std::string> console;
    auto network = std::make_shared<PeerConnectivity::UnixSocketNetwork>(rendezvous);
    auto discovery =
        DD::create("Test Mac", DD::pairingServiceType,
                   {network, std::make_shared<DeviceDiscovery::FileDefaults>(dir.path + "/defaults.json"), main,
                    [&](const std::string& line) {
                        std::lock_guard lock(consoleMutex);
                        console.push_back(line);
                    },
                    std::chrono::seconds(60)});
    discovery->startBrowsing();
    auto declined = [&] {
        std::lock_guard lock(consoleMutex);
        return std::find(console.begin(), console.end(), "notConnected") != console.end();
    };
    ASSERT_TRUE(main->runUntil(declined));
    EXPECT_TRUE(discovery->devices.value().empty());
    // It says that it was interrupted and exits 1 on SIGTERM.
    EXPECT_EQ(phone.stop(), ExitStatus::exited(1)) << phone.output();
    const std::string output = phone.output();
    EXPECT_NE(output.find("declined"), std::string::npos) << output;
    EXPECT_NE(output.find("interrupted"), std::string::npos) << output;
}

} // namespace
